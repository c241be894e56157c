// The menu payload the shell publishes (`tamble-tray-menu`, and the answer of `tray_menu_ready`).
import type { Platform } from '../ui/keycaps';

export type Row = Record<string, unknown> & { kind?: unknown };

export interface MenuPayload {
  rows: Row[];
  theme: Record<string, unknown> | null;
  direction: 'rtl' | 'ltr';
  platform: Platform;
  reduced_motion: boolean;
  // In page pixels; Infinity when the shell gives no bound.
  max_width: number;
  max_height: number;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function bound(value: unknown): number {
  return typeof value === 'number' && !Number.isNaN(value) ? value : Infinity;
}

// Rows that are not objects are dropped; a payload without a list of rows is no payload.
export function readPayload(value: unknown): MenuPayload | null {
  if (!isObject(value) || !Array.isArray(value.rows)) return null;
  return {
    rows: readRows(value.rows),
    theme: isObject(value.theme) ? value.theme : null,
    direction: value.direction === 'rtl' ? 'rtl' : 'ltr',
    platform: value.platform === 'macos' || value.platform === 'linux' ? value.platform : 'windows',
    reduced_motion: value.reduced_motion === true,
    max_width: bound(value.max_width),
    max_height: bound(value.max_height),
  };
}

export function readRows(value: unknown): Row[] {
  return Array.isArray(value) ? value.filter(isObject) : [];
}

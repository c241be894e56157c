// How one row of the menu is drawn, decided from the shell's row alone (no DOM here).
import { keycaps, type Platform } from '../ui/keycaps';
import { formatElapsed, formatWhen, isPositiveNumber, localFormats, type TimeFormats } from '../ui/time';
import type { Row } from './payload';

export type Trailing =
  | { kind: 'none' }
  | { kind: 'switch'; on: boolean }
  | { kind: 'keys'; caps: string[]; chord: string }
  | { kind: 'value'; text: string };

export type Glyph = { kind: 'none' } | { kind: 'tick' } | { kind: 'icon'; name: string };

export interface ItemView {
  type: 'item';
  id: string | null;
  label: string;
  glyph: Glyph;
  trailing: Trailing;
  chevron: boolean; // opens a submenu
  role: 'menuitem' | 'menuitemcheckbox';
  checked: boolean | null; // for check and switch rows
  enabled: boolean;
  tone: 'danger' | 'primary' | null;
  rows: Row[] | null; // a submenu's rows
}

export interface StatusView {
  type: 'status';
  id: string | null;
  label: string;
  detail: string;
  badge: 'mic' | 'loader' | 'alert' | 'hourglass' | 'mark';
  tone: 'recording' | 'working' | 'failed' | 'starting' | 'ready';
  sinceMs: number | null; // the recording's start, for the running clock
  enabled: boolean;
}

export type RowView =
  | { type: 'separator' }
  | { type: 'heading'; label: string; atMs: number | null }
  | { type: 'note'; label: string }
  | StatusView
  | ItemView;

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const TONES = ['recording', 'working', 'failed', 'starting', 'ready'] as const;
const BADGES = { recording: 'mic', working: 'loader', failed: 'alert', starting: 'hourglass', ready: 'mark' } as const;

export function rowView(row: Row, platform: Platform): RowView {
  switch (row.kind) {
    case 'divider':
      return { type: 'separator' };
    case 'heading':
      return { type: 'heading', label: text(row.label), atMs: isPositiveNumber(row.at_ms) ? row.at_ms : null };
    case 'note':
      return { type: 'note', label: text(row.label) };
    case 'status': {
      const tone = (TONES as readonly unknown[]).includes(row.tone) ? (row.tone as StatusView['tone']) : 'ready';
      return {
        type: 'status',
        id: typeof row.id === 'string' && row.id !== '' ? row.id : null,
        label: text(row.label),
        detail: text(row.detail),
        badge: BADGES[tone],
        tone,
        sinceMs: tone === 'recording' && isPositiveNumber(row.since_ms) ? row.since_ms : null,
        enabled: row.enabled !== false,
      };
    }
    default:
      return itemView(row, platform);
  }
}

function itemView(row: Row, platform: Platform): ItemView {
  const kind = row.kind;
  const id = typeof row.id === 'string' && row.id !== '' && kind !== 'submenu' ? row.id : null;
  const checkable = kind === 'check' || kind === 'switch';
  const checked = checkable ? row.checked === true : null;
  const detail = text(row.detail);
  let glyph: Glyph;
  if (kind === 'check') glyph = checked ? { kind: 'tick' } : { kind: 'none' };
  else glyph = typeof row.icon === 'string' && row.icon !== '' ? { kind: 'icon', name: row.icon } : { kind: 'none' };
  let trailing: Trailing;
  if (kind === 'switch') trailing = { kind: 'switch', on: checked === true };
  else if (row.keys === true && detail !== '') trailing = { kind: 'keys', caps: keycaps(detail, platform), chord: detail };
  else if (detail !== '') trailing = { kind: 'value', text: detail };
  else trailing = { kind: 'none' };
  return {
    type: 'item',
    id,
    label: text(row.label),
    glyph,
    trailing,
    chevron: kind === 'submenu',
    role: checkable ? 'menuitemcheckbox' : 'menuitem',
    checked,
    enabled: row.enabled !== false,
    tone: id === 'quit' || id === 'cancel' ? 'danger' : id === 'dictate' ? 'primary' : null,
    rows: kind === 'submenu' && Array.isArray(row.rows) ? (row.rows as Row[]) : kind === 'submenu' ? [] : null,
  };
}

// Rows the keyboard and the mouse can highlight.
export function isNavigable(view: RowView): view is ItemView | StatusView {
  return (view.type === 'item' || view.type === 'status') && view.enabled;
}

export function headingText(label: string, atMs: number | null, nowMs: number, formats: TimeFormats = localFormats) {
  return atMs === null ? label : `${label} · ${formatWhen(atMs, nowMs, formats)}`;
}

export function statusLabel(view: StatusView, nowMs: number): string {
  return view.sinceMs === null ? view.label : `${view.label} · ${formatElapsed(nowMs - view.sinceMs, { hours: true })}`;
}

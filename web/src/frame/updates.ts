// The update status as the shell reports it: read every second, a check 10 s after start and
// every 360 minutes, and the user's actions, whose answers replace the shown status.
import type { Host } from '../clients/api';
import type { Timers } from '../session/ports';
import { record } from './settings';

export const STATUS_INTERVAL_MS = 1000;
export const FIRST_CHECK_MS = 10_000;
export const CHECK_INTERVAL_MS = 360 * 60 * 1000;
// The page's own version, shown until the shell reports the installed one.
export const PAGE_VERSION = '0.41.4';

export interface UpdateStatus {
  stage: string;
  available: string | null;
  installed: string | null;
  notes: string | null;
  downloaded: number | null;
  total: number | null;
  checked_at: number | null;
  error: string | null;
}

export interface UpdateState {
  status: UpdateStatus | null;
  // The last failed command's text, or empty.
  failure: string;
}

function readStatus(value: unknown): UpdateStatus | null {
  const status = record(value);
  if (!status || typeof status.stage !== 'string') return null;
  const text = (key: string) => (typeof status[key] === 'string' ? (status[key] as string) : null);
  const number = (key: string) => (typeof status[key] === 'number' ? (status[key] as number) : null);
  return {
    stage: status.stage,
    available: text('available'),
    installed: text('installed'),
    notes: text('notes'),
    downloaded: number('downloaded'),
    total: number('total'),
    checked_at: number('checked_at'),
    error: text('error'),
  };
}

export function shownVersion(state: UpdateState): string {
  return state.status?.installed ?? PAGE_VERSION;
}

// "Update ready" in the top bar, with its title; null unless a downloaded update is ready.
export function updateReady(state: UpdateState): { label: string; title: string; version: string } | null {
  const status = state.status;
  if (status?.stage !== 'ready') return null;
  const version = status.available ?? '';
  return { label: 'Update ready', title: `Version ${version} is downloaded and checked`, version };
}

export type UpdateAction = 'updates_check' | 'updates_download' | 'updates_install' | 'updates_cancel';

export class Updates {
  private value: UpdateState = { status: null, failure: '' };
  private statusTimer: unknown = null;
  private checkTimer: unknown = null;
  private stopped = false;
  private readonly listeners = new Set<(state: UpdateState) => void>();

  constructor(
    private readonly host: Host,
    private readonly timers: Timers,
  ) {}

  get state(): UpdateState {
    return this.value;
  }

  subscribe(listener: (state: UpdateState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    if (!this.host.hosted()) return;
    this.scheduleStatus(0);
    this.scheduleCheck(FIRST_CHECK_MS);
  }

  stop(): void {
    this.stopped = true;
    if (this.statusTimer !== null) this.timers.clearTimeout(this.statusTimer);
    if (this.checkTimer !== null) this.timers.clearTimeout(this.checkTimer);
    this.statusTimer = this.checkTimer = null;
  }

  async act(action: UpdateAction): Promise<void> {
    try {
      const answer = await this.host.invoke<unknown>(action);
      if (action === 'updates_cancel') await this.refresh();
      else this.update({ status: readStatus(answer) ?? this.value.status, failure: '' });
    } catch (error) {
      this.update({ failure: error instanceof Error ? error.message : String(error) });
    }
  }

  private async refresh(): Promise<void> {
    try {
      const status = readStatus(await this.host.invoke<unknown>('updates_status'));
      if (status) this.update({ status });
    } catch {
      // The next read tries again; the last status stays shown.
    }
  }

  private scheduleStatus(ms: number): void {
    if (this.stopped) return;
    this.statusTimer = this.timers.setTimeout(() => {
      this.statusTimer = null;
      void this.refresh().then(() => this.scheduleStatus(STATUS_INTERVAL_MS));
    }, ms);
  }

  private scheduleCheck(ms: number): void {
    if (this.stopped) return;
    this.checkTimer = this.timers.setTimeout(() => {
      this.checkTimer = null;
      void this.act('updates_check').then(() => this.scheduleCheck(CHECK_INTERVAL_MS));
    }, ms);
  }

  private update(change: Partial<UpdateState>): void {
    if (this.stopped) return;
    // The status is read every second; an unchanged answer re-renders nothing.
    const next = { ...this.value, ...change };
    if (JSON.stringify(next) === JSON.stringify(this.value)) return;
    this.value = next;
    for (const listener of [...this.listeners]) listener(this.value);
  }
}

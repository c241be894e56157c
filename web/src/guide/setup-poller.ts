// Reads the setup document while the guide is open: the next read comes 2 s after the previous one
// ended while something is moving (a download, a verification, the worker starting or stopping),
// else 6 s. An action's answer replaces the document at once; a read that was already under way
// when that answer arrived is dropped, so an older document never overwrites a newer one.

import type { SetupDocument } from './setup';
import { setupPollDelay } from './steps';

export interface SetupPollerHooks {
  read(): Promise<SetupDocument>;
  onDocument(doc: SetupDocument): void;
  onError?(error: unknown): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export interface SetupPoller {
  replace(doc: SetupDocument): void;
  current(): SetupDocument | null;
  stop(): void;
}

export function startSetupPoller(hooks: SetupPollerHooks): SetupPoller {
  let doc: SetupDocument | null = null;
  let generation = 0;
  let stopped = false;
  let timer: unknown = null;

  const read = async () => {
    timer = null;
    if (stopped) return;
    const started = generation;
    try {
      const next = await hooks.read();
      if (!stopped && started === generation) {
        doc = next;
        hooks.onDocument(next);
      }
    } catch (error) {
      if (!stopped) hooks.onError?.(error);
    }
    if (!stopped) timer = hooks.setTimer(() => void read(), setupPollDelay(doc));
  };

  void read();
  return {
    replace(next) {
      if (stopped) return;
      generation++;
      doc = next;
      hooks.onDocument(next);
      // A faster pace may now apply: restart the wait from this answer.
      if (timer !== null) {
        hooks.clearTimer(timer);
        timer = hooks.setTimer(() => void read(), setupPollDelay(doc));
      }
    },
    current: () => doc,
    stop() {
      stopped = true;
      if (timer !== null) hooks.clearTimer(timer);
      timer = null;
    },
  };
}

// A stored key that is neither checked nor verified is checked once per page life.
export function keysToCheck(
  doc: SetupDocument,
  state: (provider: string) => { verified: boolean; checked: boolean },
  alreadyAsked: Set<string>,
): string[] {
  const due: string[] = [];
  for (const p of doc.cloud) {
    if (p.credential === 'absent' || p.credential === 'unreadable' || alreadyAsked.has(p.provider)) continue;
    const s = state(p.provider);
    if (s.verified || s.checked) continue;
    alreadyAsked.add(p.provider);
    due.push(p.provider);
  }
  return due;
}

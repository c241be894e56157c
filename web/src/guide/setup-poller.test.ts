import { describe, expect, it } from 'vitest';
import { keysToCheck, startSetupPoller } from './setup-poller';
import type { SetupDocument } from './setup';
import { model, setupDoc, withWeights } from './fixture';

function harness() {
  const timers: { fn: () => void; ms: number; live: boolean }[] = [];
  const pending: { resolve: (d: SetupDocument) => void; reject: (e: unknown) => void }[] = [];
  const shown: SetupDocument[] = [];
  const errors: unknown[] = [];
  const poller = startSetupPoller({
    read: () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
    onDocument: (d) => shown.push(d),
    onError: (e) => errors.push(e),
    setTimer: (fn, ms) => {
      const t = { fn, ms, live: true };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      (t as { live: boolean }).live = false;
    },
  });
  const live = () => timers.filter((t) => t.live);
  const tick = () => new Promise((r) => setTimeout(r, 0));
  const fire = () => {
    const t = live()[0];
    t.live = false;
    t.fn();
  };
  return { poller, live, fire, pending, shown, errors, tick };
}

const m = model('pocketsphinx-en-us', 37_007_360, ['en']);
const quiet = setupDoc({ models: [m] });
const downloading = setupDoc({ models: [withWeights(m, { state: 'downloading', downloaded_bytes: 1, total_bytes: 2 })] });

describe('setup polling', () => {
  it('reads every 6 s when quiet and every 2 s while a download runs', async () => {
    const h = harness();
    h.pending.shift()!.resolve(quiet);
    await h.tick();
    expect(h.live().map((t) => t.ms)).toEqual([6000]);
    h.fire();
    h.pending.shift()!.resolve(downloading);
    await h.tick();
    expect(h.live().map((t) => t.ms)).toEqual([2000]);
    expect(h.shown).toEqual([quiet, downloading]);
  });

  it('shows an action answer at once and restarts the wait at its pace', async () => {
    const h = harness();
    h.pending.shift()!.resolve(quiet);
    await h.tick();
    h.poller.replace(downloading);
    expect(h.shown.at(-1)).toBe(downloading);
    expect(h.live().map((t) => t.ms)).toEqual([2000]);
  });

  it('drops a read that was under way when an action answered', async () => {
    const h = harness();
    h.poller.replace(downloading); // the first read is still out
    h.pending.shift()!.resolve(quiet);
    await h.tick();
    expect(h.poller.current()).toBe(downloading);
    expect(h.shown).toEqual([downloading]);
    expect(h.live().map((t) => t.ms)).toEqual([2000]);
  });

  it('keeps reading after a failure and stops for good', async () => {
    const h = harness();
    h.pending.shift()!.reject(new Error('offline'));
    await h.tick();
    expect(h.errors).toHaveLength(1);
    expect(h.live()).toHaveLength(1);
    h.poller.stop();
    expect(h.live()).toHaveLength(0);
  });
});

describe('automatic key check', () => {
  it('checks each stored, unproven key once per page life', () => {
    const doc = setupDoc({
      cloud: [
        { provider: 'a', models: ['x'], credential: 'protected_store' },
        { provider: 'b', models: ['x'], credential: 'absent' },
        { provider: 'c', models: ['x'], credential: 'environment' },
        { provider: 'd', models: ['x'], credential: 'unreadable' },
      ],
    });
    const asked = new Set<string>();
    const state = (p: string) => ({ verified: p === 'c', checked: false });
    expect(keysToCheck(doc, state, asked)).toEqual(['a']);
    expect(keysToCheck(doc, state, asked)).toEqual([]);
  });
});

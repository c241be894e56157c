import { describe, expect, it } from 'vitest';
import {
  MICROPHONE_POLL_MS,
  SYSTEM_DEFAULT_LABEL,
  UNAVAILABLE_LABEL,
  UNAVAILABLE_TEXT,
  microphoneSelector,
  startMicrophonePoller,
  type MicrophoneList,
} from './microphones';

describe('microphone selector', () => {
  const usb = { id: 'usb', label: 'USB headset' };
  const cases: [string, MicrophoneList, string, string[], string | null][] = [
    ['system default', { devices: [usb], selected_id: null }, '', [SYSTEM_DEFAULT_LABEL, 'USB headset'], null],
    ['a listed device', { devices: [usb], selected_id: 'usb' }, 'usb', [SYSTEM_DEFAULT_LABEL, 'USB headset'], null],
    ['a device that went away', { devices: [usb], selected_id: 'gone' }, 'gone', [SYSTEM_DEFAULT_LABEL, 'USB headset', UNAVAILABLE_LABEL], UNAVAILABLE_TEXT],
    ['no devices at all', { devices: [], selected_id: 'gone' }, 'gone', [SYSTEM_DEFAULT_LABEL, UNAVAILABLE_LABEL], UNAVAILABLE_TEXT],
  ];
  it.each(cases)('%s', (_name, list, value, labels, warning) => {
    const model = microphoneSelector(list);
    expect(model.value).toBe(value);
    expect(model.options.map((o) => o.label)).toEqual(labels);
    expect(model.warning).toBe(warning);
  });
});

// A hand-driven clock and focus source, and a read the test settles itself.
function harness() {
  const timers: { fn: () => void; ms: number; live: boolean }[] = [];
  const focus: (() => void)[] = [];
  const pending: { resolve: (l: MicrophoneList) => void; reject: (e: unknown) => void }[] = [];
  const seen: MicrophoneList[] = [];
  const errors: unknown[] = [];
  const poller = startMicrophonePoller({
    read: () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
    onList: (l) => seen.push(l),
    onError: (e) => errors.push(e),
    setTimer: (fn, ms) => {
      const t = { fn, ms, live: true };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      (t as { live: boolean }).live = false;
    },
    onFocus: (fn) => {
      focus.push(fn);
      return () => focus.splice(focus.indexOf(fn), 1);
    },
  });
  const live = () => timers.filter((t) => t.live);
  const fire = () => {
    const t = live()[0];
    t.live = false;
    t.fn();
  };
  const settle = async (list: MicrophoneList) => {
    pending.shift()!.resolve(list);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { poller, timers, live, fire, focus, pending, seen, errors, settle };
}

const one: MicrophoneList = { devices: [{ id: 'a', label: 'A' }], selected_id: null };
const two: MicrophoneList = { devices: [{ id: 'a', label: 'A' }, { id: 'b', label: 'B' }], selected_id: null };

describe('microphone polling', () => {
  it('reads at once and again 2 s after each read ends', async () => {
    const h = harness();
    expect(h.pending).toHaveLength(1);
    expect(h.live()).toHaveLength(0); // no timer while a read is under way
    await h.settle(one);
    expect(h.live().map((t) => t.ms)).toEqual([MICROPHONE_POLL_MS]);
    h.fire();
    await h.settle(two);
    expect(h.seen).toEqual([one, two]);
    expect(h.live()).toHaveLength(1);
  });

  it('reads at once on focus, replacing the waiting timer', async () => {
    const h = harness();
    await h.settle(one);
    const waiting = h.live()[0];
    h.focus.forEach((f) => f());
    expect(waiting.live).toBe(false);
    expect(h.pending).toHaveLength(1);
    await h.settle(two);
    expect(h.seen).toEqual([one, two]);
    expect(h.live()).toHaveLength(1);
  });

  it('never runs two reads at once, but reads again after a focus during a read', async () => {
    const h = harness();
    h.focus.forEach((f) => f());
    h.poller.refresh();
    expect(h.pending).toHaveLength(1);
    await h.settle(one);
    expect(h.pending).toHaveLength(1); // the one queued read
    expect(h.live()).toHaveLength(0);
    await h.settle(two);
    expect(h.live()).toHaveLength(1);
  });

  it('keeps polling after a failed read', async () => {
    const h = harness();
    h.pending.shift()!.reject(new Error('list_microphones failed'));
    await new Promise((r) => setTimeout(r, 0));
    expect(h.errors).toHaveLength(1);
    expect(h.live()).toHaveLength(1);
  });

  it('reports nothing and schedules nothing after stop', async () => {
    const h = harness();
    h.poller.stop();
    await h.settle(one);
    expect(h.seen).toEqual([]);
    expect(h.live()).toHaveLength(0);
    expect(h.focus).toHaveLength(0);
  });
});

import { describe, expect, it } from 'vitest';
import {
  CANNOT_START,
  FINAL_SAVE_UNCONFIRMED,
  NativeCapture,
  STOP_FIRST,
  STORAGE_FULL_NOTHING_RECORDED,
  type CaptureSnapshot,
  type LevelReading,
} from './capture';
import { FakeApi, FakeHost, uuid } from './fixture';
import type { Timers } from './jobs';

// Timers run only when the test says so.
function stepTimers() {
  const due: Array<{ run: () => void; ms: number; handle: number }> = [];
  let next = 0;
  const timers: Timers = {
    set: (run, ms) => {
      next += 1;
      due.push({ run, ms, handle: next });
      return next;
    },
    clear: (handle) => {
      const index = due.findIndex((entry) => entry.handle === handle);
      if (index >= 0) due.splice(index, 1);
    },
  };
  const tick = async () => {
    const entry = due.shift();
    entry?.run();
    await new Promise((resolve) => setTimeout(resolve, 0));
    return entry?.ms;
  };
  return { timers, due, tick };
}

function status(id: string, overrides: Record<string, unknown> = {}) {
  return { id, active: true, listening: true, error: null, elapsed: 100, saved_bytes: 80, level_sequence: 0, rms: 0, peak: 0, ...overrides };
}

function setup() {
  const host = new FakeHost();
  const api = new FakeApi();
  const { timers, due, tick } = stepTimers();
  const capture = new NativeCapture({ host, fetch: api.fetch, timers });
  const states: CaptureSnapshot[] = [];
  const levels: LevelReading[] = [];
  capture.subscribe((snapshot) => states.push(snapshot));
  capture.subscribeLevels((reading) => levels.push(reading));
  return { host, api, capture, states, levels, due, tick };
}

describe('native capture', () => {
  it('starts, polls every 100 ms, passes new level readings once and stops with the final status', async () => {
    const { host, capture, states, levels, tick } = setup();
    const id = uuid();
    let sequence = 0;
    host
      .answer('capture_start', () => status(id, { listening: false }))
      .answer('capture_status', () => status(id, { level_sequence: (sequence = Math.min(sequence + 1, 2)), rms: 0.1, peak: 0.3 }))
      .answer('capture_stop', () => status(id, { active: false, saved_bytes: 4000 }));
    await capture.start('en', id);
    expect(host.commands('capture_start')).toEqual([{ id, language: 'en' }]);
    expect(states[0]).toMatchObject({ state: 'requesting', recordingId: id });
    expect(capture.snapshot).toMatchObject({ state: 'recording', listening: false });
    expect(await tick()).toBe(100);
    expect(await tick()).toBe(100);
    expect(await tick()).toBe(100);
    expect(levels).toEqual([
      { sequence: 1, rms: 0.1, peak: 0.3 },
      { sequence: 2, rms: 0.1, peak: 0.3 },
    ]);
    expect(capture.snapshot.listening).toBe(true);
    await capture.stopAndDrain(true);
    expect(host.commands('capture_stop')).toEqual([{ transcribe: true }]);
    expect(capture.snapshot).toMatchObject({ state: 'idle', savedBytes: 4000 });
    expect(states.map((s) => s.state)).toContain('stopping');
  });

  it.each([
    ['storage full', new Error('storage_full'), STORAGE_FULL_NOTHING_RECORDED, 'storage_full'],
    ['a refusal', new Error('No microphone.'), 'No microphone.', null],
    ['no sentence', new Error(''), CANNOT_START, null],
  ])('a start that fails with %s ends idle with its text', async (_name, failure, text, code) => {
    const { host, capture } = setup();
    host.answer('capture_start', () => Promise.reject(failure));
    await capture.start('en', uuid());
    expect(capture.snapshot).toMatchObject({ state: 'idle', error: text, errorCode: code });
  });

  it('closes a capture at once when the stop came while it was opening', async () => {
    const { host, capture, due } = setup();
    const id = uuid();
    let open!: (value: unknown) => void;
    host
      .answer('capture_start', () => new Promise((resolve) => (open = resolve)))
      .answer('capture_stop', () => status(id, { active: false }));
    const starting = capture.start('en', id);
    const stopping = capture.stopAndDrain(true);
    open(status(id));
    await starting;
    await stopping;
    expect(host.commands('capture_stop')).toEqual([{ transcribe: false }]);
    expect(capture.snapshot.state).toBe('idle');
    expect(due).toEqual([]);
  });

  it('stops without transcription when a poll fails, and tells when the stop is not confirmed', async () => {
    const { host, capture, tick } = setup();
    const id = uuid();
    host
      .answer('capture_start', () => status(id))
      .answer('capture_status', () => Promise.reject(new Error('Native recorder is unavailable.')))
      .answer('capture_stop', () => Promise.reject(new Error('gone')));
    await capture.start('en', id);
    await tick();
    expect(host.commands('capture_stop')).toEqual([{ transcribe: false }]);
    expect(capture.snapshot).toMatchObject({ state: 'idle', error: FINAL_SAVE_UNCONFIRMED });
  });

  it('takes status events only for the active recording', async () => {
    const { host, capture } = setup();
    const id = uuid();
    host.answer('capture_start', () => status(id, { elapsed: 1 }));
    await capture.start('en', id);
    await new Promise((resolve) => setTimeout(resolve, 0));
    host.emit('tamble-capture-status', status(uuid(), { elapsed: 500 }));
    expect(capture.snapshot.elapsed).toBe(1);
    host.emit('tamble-capture-status', status(id, { elapsed: 700 }));
    expect(capture.snapshot.elapsed).toBe(700);
  });

  it('refuses to delete the recording being captured', async () => {
    const { host, capture } = setup();
    const id = uuid();
    host.answer('capture_start', () => status(id)).answer('capture_delete', () => null);
    await capture.start('en', id);
    await expect(capture.delete(id)).rejects.toThrow(STOP_FIRST);
    const other = uuid();
    await capture.delete(other);
    expect(host.commands('capture_delete')).toEqual([{ id: other }]);
  });

  it('exports the saved WAV, or says it is unavailable', async () => {
    const { api, capture } = setup();
    const id = uuid();
    api.route(`GET /native/audio/${id}`, () => ({ body: new Uint8Array([82, 73, 70, 70]) }));
    const exported = await capture.export(id);
    expect(exported.id).toBe(id);
    expect(new Uint8Array(await exported.audio.arrayBuffer())).toEqual(new Uint8Array([82, 73, 70, 70]));
    await expect(capture.export(uuid())).rejects.toThrow('Saved audio unavailable.');
  });
});

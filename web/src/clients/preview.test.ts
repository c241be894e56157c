import { describe, expect, it } from 'vitest';
import { MemoryDatabases, RECEIPTS_DATABASE } from './database';
import { FakeHost, uuid } from './fixture';
import type { Timers } from './jobs';
import { barHeight, LevelBars } from './levels';
import { LivePreview } from './preview';
import { StartReceipts } from './receipts';

const LOCAL = { selection: { provider: 'local', model: 'pocketsphinx-en-us' } };

describe('live preview', () => {
  it('shows previews of its own session only, until stopped', async () => {
    const host = new FakeHost().answer('capture_preview_start', () => null);
    const preview = new LivePreview(host);
    const id = uuid();
    const selection = { provider: 'local', model: 'pocketsphinx-en-us' };
    await preview.start(id, { selection, input_language: 'en', cleanup: { mode: 'super' } });
    expect(host.commands('capture_preview_start')).toEqual([
      { id, options: { selection, input_language: 'en', cleanup: { mode: 'off' } } },
    ]);
    host.emit('tamble-preview', { id: uuid(), text: 'other' });
    host.emit('tamble-preview', { id, text: 'hello' });
    expect(preview.text).toBe('hello');
    preview.stop();
    host.emit('tamble-preview', { id, text: 'late' });
    expect(preview.text).toBe('hello');
    expect(host.listeners('tamble-preview')).toBe(0);
  });

  it('a new start clears the text and drops the previous session', async () => {
    const host = new FakeHost().answer('capture_preview_start', () => null);
    const preview = new LivePreview(host);
    const first = uuid();
    await preview.start(first, LOCAL);
    host.emit('tamble-preview', { id: first, text: 'one' });
    await preview.start(uuid(), LOCAL);
    expect(preview.text).toBe('');
    host.emit('tamble-preview', { id: first, text: 'stale' });
    expect(preview.text).toBe('');
    expect(host.listeners('tamble-preview')).toBe(1);
  });

  it.each([
    ['a cloud provider', { selection: { provider: 'openai', model: 'gpt-transcribe' } }, true],
    ['no options', null, true],
    ['no shell', LOCAL, false],
  ])('starts nothing for %s', async (_name, options, present) => {
    const host = new FakeHost();
    host.present = present;
    await new LivePreview(host).start(uuid(), options);
    expect(host.calls).toEqual([]);
  });
});

describe('level bars', () => {
  it.each([
    [1, 1],
    [0.1, 2 / 3],
    [0.001, 0],
    [0.0001, 0],
    [0, 0],
    [-1, 0],
    [Number.NaN, 0],
    [4, 1],
  ])('rms %d is a bar of %d', (rms, height) => {
    expect(barHeight(rms)).toBeCloseTo(height, 10);
  });

  it('shifts readings in from the right and falls silent 400 ms after the last', () => {
    let time = 0;
    const due: Array<() => void> = [];
    const timers: Timers = { set: (run) => due.push(run), clear: () => undefined };
    const bars = new LevelBars(3, () => time, timers);
    bars.push(1);
    bars.push(0.1);
    expect(bars.bars.map((b) => Number(b.toFixed(3)))).toEqual([0, 1, 0.667]);
    for (time = 100; time < 400; time += 100) due.shift()?.();
    expect(bars.bars[1]).toBe(1);
    time = 400;
    due.shift()?.();
    expect(bars.bars).toEqual([0, 0, 0]);
  });
});

describe('start receipts', () => {
  it('reserves a session id once, also for a later opening of the same profile', async () => {
    const profile = new MemoryDatabases();
    const id = uuid();
    expect(await (await StartReceipts.open(profile.open)).reserve(id)).toBe(true);
    const reopened = await StartReceipts.open(profile.open);
    expect(await reopened.reserve(id)).toBe(false);
    expect(await reopened.reserve(uuid())).toBe(true);
    expect(profile.store(RECEIPTS_DATABASE).values.get(id)).toBe(true);
  });
});

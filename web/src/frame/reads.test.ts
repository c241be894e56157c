import { describe, expect, it } from 'vitest';
import { FakeTimers } from '../session/fakes.test-support';
import { advance, fakeApi, settle } from './fakes.test-support';
import { FrameReads, SETUP_INTERVAL_MS } from './reads';
import { SETTINGS_BUSY, SETUP_UNREACHABLE } from './setup-errors';

function reads(api = fakeApi()) {
  const timers = new FakeTimers();
  let changes = 0;
  const frame = new FrameReads(api.fetch, timers, () => (changes += 1));
  return { frame, timers, api, changes: () => changes };
}

const count = (calls: string[], path: string) => calls.filter((call) => call === path).length;

describe('the periodic reads', () => {
  it('reads setup every 3 s after the previous read ended, each followed by health, providers and vocabulary', async () => {
    const r = reads();
    r.api.state.hold.add('/api/v1/setup');
    r.frame.start();
    await settle();
    // The first read has not ended yet: no second read however long it takes.
    await advance(r.timers, 10_000);
    expect(count(r.api.state.calls, '/api/v1/setup')).toBe(1);
    expect(count(r.api.state.calls, '/api/v1/health')).toBe(0);
    r.api.release('/api/v1/setup');
    await settle();
    for (const path of ['/api/v1/health', '/api/v1/providers', '/api/v1/vocabulary'])
      expect([path, count(r.api.state.calls, path)]).toEqual([path, 1]);
    await advance(r.timers, SETUP_INTERVAL_MS - 1);
    expect(count(r.api.state.calls, '/api/v1/setup')).toBe(1);
    await advance(r.timers, 1);
    expect(count(r.api.state.calls, '/api/v1/setup')).toBe(2);
    expect(count(r.api.state.calls, '/api/v1/vocabulary')).toBe(2);
    r.frame.stop();
  });

  it('reads at the shortest interval a shown view asks for, and back at 3 s once it lets go', async () => {
    const r = reads();
    r.frame.start();
    await settle();
    const release = r.frame.demandSetup(2000);
    const idle = r.frame.demandSetup(10_000);
    await advance(r.timers, 2000);
    expect(count(r.api.state.calls, '/api/v1/setup')).toBe(2);
    await advance(r.timers, 2000);
    expect(count(r.api.state.calls, '/api/v1/setup')).toBe(3);
    release();
    // The read already planned comes as planned; from then on the frame's own 3 s hold, as a
    // longer interval asked for never slows the frame's reads.
    await advance(r.timers, 2000);
    expect(count(r.api.state.calls, '/api/v1/setup')).toBe(4);
    await advance(r.timers, 2999);
    expect(count(r.api.state.calls, '/api/v1/setup')).toBe(4);
    await advance(r.timers, 1);
    expect(count(r.api.state.calls, '/api/v1/setup')).toBe(5);
    idle();
    r.frame.stop();
  });

  it('keeps going after a failed read and keeps the last good values', async () => {
    const r = reads();
    r.frame.start();
    await settle();
    expect(r.frame.state).toMatchObject({ setupOk: true, api: 'online', vocabularyOk: true });
    const providers = r.frame.state.providers;
    r.api.state.online = false;
    await advance(r.timers, SETUP_INTERVAL_MS);
    expect(r.frame.state).toMatchObject({ setupOk: false, api: 'offline', vocabularyOk: false, providers });
    expect(r.frame.state.setup).not.toBeNull();
    r.api.state.online = true;
    await advance(r.timers, SETUP_INTERVAL_MS);
    expect(r.frame.state).toMatchObject({ setupOk: true, api: 'online', vocabularyOk: true });
    r.frame.stop();
  });

  it('tells nobody when a round of reads brings back what is held, and tells of a change', async () => {
    const r = reads();
    r.frame.start();
    await settle();
    const afterFirst = r.changes();
    await advance(r.timers, SETUP_INTERVAL_MS);
    await advance(r.timers, SETUP_INTERVAL_MS);
    expect(count(r.api.state.calls, '/api/v1/setup')).toBe(3);
    expect(r.changes()).toBe(afterFirst);
    r.api.state.online = false;
    await advance(r.timers, SETUP_INTERVAL_MS);
    expect(r.changes()).toBeGreaterThan(afterFirst);
    expect(r.frame.state.api).toBe('offline');
    r.frame.stop();
  });

  it('refuses a setup document without its members', async () => {
    const api = fakeApi();
    const fetch = api.fetch;
    const r = reads({
      ...api,
      fetch: async (path, init) =>
        path === '/api/v1/setup'
          ? new Response(JSON.stringify({ api_version: '1', data: { models: [], runtime: { worker: {} } } }))
          : fetch(path, init),
    });
    r.frame.start();
    await settle();
    expect(r.frame.state).toMatchObject({ setupAttempted: true, setupOk: false, setup: null });
    r.frame.stop();
  });

  it('puts the enabled vocabulary into the settings and keeps it across setup reads', async () => {
    const r = reads();
    r.frame.start();
    await settle();
    await advance(r.timers, SETUP_INTERVAL_MS);
    expect(r.frame.state.settings.transcription.vocabulary).toEqual({
      hints: ['Sorvane', 'bare'],
      corrections: [{ from: 'tamble', to: 'Tamble' }],
      snippets: [{ phrase: 'sig', text: 'Best regards' }],
    });
    r.frame.stop();
  });
});

describe('saving settings', () => {
  it('adopts the settings at once and the answer after, vocabulary kept', async () => {
    const r = reads();
    r.frame.start();
    await settle();
    const next = structuredClone(r.frame.state.settings);
    next.transcription.selection = { provider: 'openai', model: 'gpt-transcribe' };
    const saving = r.frame.saveSettings(next);
    expect(r.frame.state.settings.transcription.selection).toEqual({ provider: 'openai', model: 'gpt-transcribe' });
    expect(await saving).toBeNull();
    expect(r.frame.state.settings.transcription.vocabulary).toMatchObject({ hints: ['Sorvane', 'bare'] });
    r.frame.stop();
  });

  it('marks the setup read failed until the next good read and gives the error words', async () => {
    const cases: Array<[number, string | null, string]> = [
      [409, 'idempotency_conflict', SETTINGS_BUSY],
      [500, 'internal', SETUP_UNREACHABLE],
    ];
    for (const [status, code, words] of cases) {
      const r = reads(fakeApi({ saveStatus: status, saveCode: code }));
      r.frame.start();
      await settle();
      expect(await r.frame.saveSettings(r.frame.state.settings)).toBe(words);
      expect(r.frame.state.setupOk).toBe(false);
      await advance(r.timers, SETUP_INTERVAL_MS);
      expect(r.frame.state.setupOk).toBe(true);
      r.frame.stop();
    }
  });

  it('does not let a setup read that started before a save undo it', async () => {
    const r = reads();
    r.frame.start();
    await settle();
    r.api.state.hold.add('/api/v1/setup');
    await advance(r.timers, SETUP_INTERVAL_MS);
    const next = structuredClone(r.frame.state.settings);
    next.transcription.input_language = 'he';
    r.api.state.hold.add('/api/v1/settings');
    const saving = r.frame.saveSettings(next);
    r.api.release('/api/v1/setup');
    await settle();
    expect(r.frame.state.settings.transcription.input_language).toBe('he');
    r.api.release('/api/v1/settings');
    await saving;
    expect(r.frame.state.settings.transcription.input_language).toBe('he');
    r.frame.stop();
  });
});

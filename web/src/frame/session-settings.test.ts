// The frame's reads feeding a real session owner (its clients faked).
import { describe, expect, it } from 'vitest';
import { SessionOwner } from '../session/owner';
import { FakeCapture, FakeDelivery, FakeTimers, FakeTracker, flush, uuid } from '../session/fakes.test-support';
import { DEFAULT_ADDRESS } from './address';
import { advance, fakeApi, settle } from './fakes.test-support';
import { SETUP_INTERVAL_MS } from './reads';
import { FrameStore } from './store';

async function frameWithOwner(api = fakeApi()) {
  const timers = new FakeTimers();
  const store = new FrameStore({
    fetch: api.fetch,
    timers,
    host: { hosted: () => false, invoke: () => Promise.reject(new Error('Native host unavailable.')), listen: async () => () => undefined },
    address: { read: () => DEFAULT_ADDRESS, write: (change) => ({ ...DEFAULT_ADDRESS, ...change }) },
  });
  const capture = new FakeCapture();
  const tracker = new FakeTracker();
  const owner = new SessionOwner({
    capture,
    openTracker: async () => tracker,
    delivery: new FakeDelivery(),
    preview: { start: () => undefined, stop: () => undefined, subscribe: () => () => undefined },
    receipts: { reserve: async () => true },
    settings: store.sessionSettings,
    timers,
    newId: uuid,
  });
  await owner.open();
  store.onInputs(() => owner.settingsLoaded());
  const command = (action: 'start' | 'stop', session: string) => owner.command(action, session);
  // One dictation from start to the end of its stop.
  const dictate = async () => {
    const session = uuid();
    expect((await owner.dispatch(command('start', session))).outcome).toBe('accepted');
    await flush();
    await owner.dispatch(command('stop', session));
    await settle();
    return session;
  };
  return { api, timers, store, owner, tracker, capture, dictate };
}

describe('the frame feeding the session owner', () => {
  it('keeps a dictation saved while the API is offline and transcribes the next once it is back', async () => {
    const f = await frameWithOwner(fakeApi({ online: false }));
    f.store.reads.start();
    await settle();
    const first = await f.dictate();
    expect(f.owner.snapshot).toMatchObject({ state: 'saved', session_id: first, audio_saved: true });
    expect(f.tracker.runs).toEqual([]);

    f.api.state.online = true;
    await advance(f.timers, SETUP_INTERVAL_MS);
    const second = await f.dictate();
    expect(f.tracker.runs).toHaveLength(1);
    expect(f.tracker.runs[0]).toMatchObject({ id: second, options: { input_language: 'en', cleanup: { mode: 'off' } } });
    f.store.reads.stop();
  });

  it('makes a dictation wait while the vocabulary was not read yet and submits it once the reads finish', async () => {
    const api = fakeApi();
    api.state.hold.add('/api/v1/vocabulary');
    const f = await frameWithOwner(api);
    f.store.reads.start();
    await settle();
    expect(f.store.sessionSettings().loading).toBe(true);
    const session = await f.dictate();
    expect(f.tracker.runs).toEqual([]);
    // Shown as saving while it waits for the settings.
    expect(f.owner.snapshot.state).toBe('saving');

    api.release('/api/v1/vocabulary');
    await settle();
    expect(f.tracker.runs).toHaveLength(1);
    expect(f.tracker.runs[0]).toMatchObject({
      id: session,
      options: { vocabulary: { hints: ['Sorvane', 'bare'] } },
    });
    f.store.reads.stop();
  });
});

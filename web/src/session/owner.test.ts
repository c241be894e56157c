import { describe, expect, it } from 'vitest';
import { readMessage } from './messages';
import { DISCARD_FAILED, openRetryDelayMs, sessionOwnerOpener } from './owner';
import { deferred, flush, harness, job, recording, uuid } from './fakes.test-support';

async function opened(settings = {}) {
  const h = harness(settings);
  await h.owner.open();
  return h;
}

// Start S and let the microphone open.
async function capturing(h: Awaited<ReturnType<typeof opened>>) {
  const session = uuid();
  const start = h.command('start', session);
  expect((await h.owner.dispatch(start)).outcome).toBe('accepted');
  await flush();
  expect(h.owner.snapshot.state).toBe('capturing');
  return { session, key: start.command_id };
}

describe('dispatch', () => {
  it('answers every rule of the command memory', async () => {
    const h = await opened();
    const other = uuid();
    const stale = { ...h.command('start', uuid()), epoch: uuid() };
    const stop = h.command('stop', other);
    const start = h.command('start', uuid());
    const table: Array<[string, unknown, string, string | null]> = [
      ['an earlier page load', stale, 'rejected', 'stale_epoch'],
      ['a stop for another session', stop, 'rejected', 'stale_session'],
      ['the same rejection again', stop, 'rejected', 'stale_session'],
      ['a start', start, 'accepted', null],
      ['the same start again', start, 'duplicate', null],
      ['its id with another text', { ...start, action: 'stop' }, 'rejected', 'invalid_message'],
      ['a start while one is opening', h.command('start', uuid()), 'rejected', 'busy'],
      ['a retry of the current session while busy', h.command('retry', start.session_id), 'rejected', 'busy'],
      ['a retry of another session', h.command('retry', other), 'rejected', 'stale_session'],
    ];
    for (const [name, command, outcome, code] of table) {
      const ack = await h.owner.dispatch(command);
      expect([name, ack.outcome, ack.error_code]).toEqual([name, outcome, code]);
      expect(readMessage(ack)).not.toBeNull();
    }
  });

  it('throws invalid_message for anything but a valid command', async () => {
    const h = await opened();
    expect(() => h.owner.dispatch({ ...h.command('start', uuid()), extra: 1 })).toThrow('invalid_message');
    expect(() => h.owner.dispatch(h.owner.snapshot)).toThrow('invalid_message');
  });

  it('refuses commands until it is open', async () => {
    const h = harness();
    expect((await h.owner.dispatch(h.command('snapshot', null))).error_code).toBe('owner_unavailable');
  });

  it('forgets the oldest command when a 257th is remembered', async () => {
    const h = await opened();
    const commands = Array.from({ length: 257 }, () => h.command('snapshot', null));
    for (const command of commands) await h.owner.dispatch(command);
    expect((await h.owner.dispatch(commands[0])).outcome).toBe('accepted');
    expect((await h.owner.dispatch(commands[2])).outcome).toBe('duplicate');
  });

  it('makes a start queued behind a running stop wait, and a cancel for it rejects it as canceled', async () => {
    const h = await opened();
    const { session } = await capturing(h);
    h.capture.drain = deferred();
    await h.owner.dispatch(h.command('stop', session));
    const queued = uuid();
    const waiting = h.owner.dispatch(h.command('start', queued));
    await flush();
    expect((await h.owner.dispatch(h.command('start', queued))).outcome).toBe('duplicate');
    expect((await h.owner.dispatch(h.command('cancel', queued))).outcome).toBe('accepted');
    h.capture.drain.resolve();
    expect(await waiting).toMatchObject({ outcome: 'rejected', error_code: 'canceled' });
    expect(h.owner.snapshot.session_id).toBe(session);
  });

  it('starts a queued start once the stop has saved', async () => {
    const h = await opened();
    const { session } = await capturing(h);
    h.capture.drain = deferred();
    await h.owner.dispatch(h.command('stop', session));
    const next = uuid();
    const waiting = h.owner.dispatch(h.command('start', next));
    h.capture.drain.resolve();
    expect((await waiting).outcome).toBe('accepted');
    expect(h.tracker.runs.map((run) => run.id)).toEqual([session]);
  });
});

describe('a dictation', () => {
  it('goes from the shortcut to the delivered text once, with checked levels in between', async () => {
    const h = await opened();
    const { session, key } = await capturing(h);
    h.capture.level(NaN, 0.5);
    h.capture.level(0.6, 0.2);
    h.capture.level(0.1, 0.3);
    const levels = h.published.filter((m) => m.kind === 'level');
    expect(levels.map((m) => [m.sequence, m.rms, m.peak])).toEqual([
      [1, 0.6, 0.6],
      [2, 0.1, 0.3],
    ]);
    for (const message of h.published) expect(readMessage(message)).not.toBeNull();

    await h.owner.dispatch(h.command('stop', session));
    await flush();
    expect(h.tracker.runs).toEqual([{ id: session, options: { input_language: 'en' }, key }]);
    expect(h.owner.snapshot.state).toBe('saving');

    const jobId = uuid();
    h.tracker.report!(session, job(jobId, session, key, 'transcribing', { recovery: { attempts_started: 2 } }));
    expect(h.owner.snapshot).toMatchObject({ state: 'transcribing', progress: 'retrying_1', job_id: jobId });
    const done = job(jobId, session, key, 'succeeded', { raw_text: 'hello' });
    h.tracker.report!(session, done);
    h.tracker.report!(session, done);
    await flush();
    expect(h.delivery.calls).toHaveLength(1);
    expect(h.owner.snapshot.state).toBe('success');
    expect(h.owner.delivery.message).toBe('Inserted');
    h.tracker.report!(session, done);
    await flush();
    expect(h.delivery.calls).toHaveLength(1);
    expect(h.states()).toEqual(['requesting', 'capturing', 'saving', 'saving', 'transcribing', 'transcribing', 'success', 'success']);
  });

  it('never delivers a job again after a reload: it is shown as success', async () => {
    const h = harness();
    const session = uuid();
    h.capture.store.set(session, recording(session));
    h.tracker.attempts.set(session, {
      id: session,
      request: { recording_id: session, idempotency_key: 'k', options: {} },
      job: job(uuid(), session, 'k', 'succeeded', { raw_text: 'hi' }),
      history: [],
    });
    await h.owner.open();
    expect(h.owner.snapshot.state).toBe('success');
    expect(h.delivery.calls).toHaveLength(0);
  });

  it('stays saved when transcription is not set up', async () => {
    const h = await opened({ options: null });
    const { session } = await capturing(h);
    await h.owner.dispatch(h.command('stop', session));
    await flush();
    expect(h.owner.snapshot.state).toBe('saved');
    expect(h.tracker.runs).toEqual([]);
  });

  it('waits for loading settings and submits with the start key once they arrive', async () => {
    const h = await opened({ loading: true });
    const { session, key } = await capturing(h);
    await h.owner.dispatch(h.command('stop', session));
    await flush();
    expect(h.owner.snapshot.state).toBe('saving');
    h.current.loading = false;
    h.owner.settingsLoaded();
    await flush();
    expect(h.tracker.runs).toEqual([{ id: session, options: { input_language: 'en' }, key }]);
  });

  type H = Awaited<ReturnType<typeof opened>>;
  it.each([
    ['a session id started before, in any run', (h: H, s: string) => void h.reserved.add(s), 'session_exists', false],
    ['a session id whose recording exists', (h: H, s: string) => void h.capture.store.set(s, recording(s)), 'session_exists', true],
    ['a capture that never opens', (h: H) => void (h.capture.startOpens = false), 'capture_failed', false],
    [
      'a full disk',
      (h: H) => {
        h.capture.start = async () => h.capture.set({ state: 'idle', errorCode: 'storage_full', error: 'full' });
      },
      'storage_full',
      false,
    ],
    [
      'a capture store that cannot be read',
      (h: H) => {
        h.capture.get = () => Promise.reject(new Error('broken'));
      },
      'storage_failed',
      false,
    ],
  ])('%s fails the start', async (_name, arrange, code, saved) => {
    const h = await opened();
    const session = uuid();
    arrange(h, session);
    await h.owner.dispatch(h.command('start', session));
    await flush();
    expect(h.owner.snapshot).toMatchObject({ state: 'error', error_code: code, audio_saved: saved, session_id: session });
    expect(h.capture.snapshot.state).toBe('idle');
  });

  it('publishes capturing first when stopped while the microphone warms up', async () => {
    const h = await opened();
    h.capture.start = async (_language, id) => h.capture.set({ state: 'recording', listening: false, recordingId: id });
    const session = uuid();
    await h.owner.dispatch(h.command('start', session));
    await flush();
    expect(h.owner.snapshot.state).toBe('requesting');
    await h.owner.dispatch(h.command('stop', session));
    await flush();
    expect(h.states()).toEqual(['requesting', 'capturing', 'saving', 'saving']);
    expect(h.tracker.runs).toHaveLength(1);
  });

  it.each([
    ['a failed job carries its own code', (h: H, s: string, k: string) =>
      h.tracker.report!(s, job(uuid(), s, k, 'failed', { error: 'provider_timeout' })), 'provider_timeout'],
    ['a tracker failure carries its code', (h: H, s: string) => h.tracker.report!(s, undefined, 'backend_or_storage_unavailable'),
      'backend_or_storage_unavailable'],
  ])('%s', async (_name, report, code) => {
    const h = await opened();
    const { session, key } = await capturing(h);
    await h.owner.dispatch(h.command('stop', session));
    await flush();
    report(h, session, key);
    expect(h.owner.snapshot).toMatchObject({ state: 'error', error_code: code, audio_saved: true });
  });

  it('cancels a stop before the microphone opened instead of saving', async () => {
    const h = await opened();
    h.capture.startOpens = false;
    h.capture.start = () => new Promise(() => undefined);
    const session = uuid();
    await h.owner.dispatch(h.command('start', session));
    await h.owner.dispatch(h.command('stop', session));
    expect(h.states()).toEqual(['requesting', 'canceled']);
  });

  it('ends a recording without bytes in audio_missing', async () => {
    const h = await opened();
    h.capture.bytesOnStop = 0;
    const { session } = await capturing(h);
    await h.owner.dispatch(h.command('stop', session));
    await flush();
    expect(h.owner.snapshot).toMatchObject({ state: 'error', error_code: 'audio_missing', audio_saved: false });
  });
});

describe('a second dictation during the first one\'s transcription', () => {
  it('still delivers the first text, counted as waiting meanwhile, then the second', async () => {
    const h = await opened();
    const waiting: number[] = [];
    h.owner.subscribeWaiting((count) => void waiting.push(count));
    const first = await capturing(h);
    await h.owner.dispatch(h.command('stop', first.session));
    await flush();
    const firstJob = uuid();
    h.tracker.report!(first.session, job(firstJob, first.session, first.key, 'transcribing'));

    const second = await capturing(h);
    expect(h.owner.waiting).toBe(1);
    h.tracker.report!(first.session, job(firstJob, first.session, first.key, 'succeeded', { raw_text: 'one' }));
    await flush();
    expect(h.delivery.calls.map((j) => j.status.result?.transcript?.raw_text)).toEqual(['one']);
    expect(h.owner.snapshot).toMatchObject({ session_id: second.session, state: 'capturing' });
    expect(h.owner.waiting).toBe(0);

    await h.owner.dispatch(h.command('stop', second.session));
    await flush();
    h.tracker.report!(second.session, job(uuid(), second.session, second.key, 'succeeded', { raw_text: 'two' }));
    await flush();
    expect(h.delivery.calls.map((j) => j.status.result?.transcript?.raw_text)).toEqual(['one', 'two']);
    expect(waiting).toEqual([1, 0]);
  });
});

describe('cancel and discard', () => {
  async function transcribing() {
    const h = await opened();
    const { session, key } = await capturing(h);
    await h.owner.dispatch(h.command('stop', session));
    await flush();
    h.tracker.report!(session, job(uuid(), session, key, 'transcribing'));
    return { h, session };
  }

  it('cancels the job and deletes the audio 2 s later', async () => {
    const { h, session } = await transcribing();
    await h.owner.dispatch(h.command('cancel', session));
    expect(h.owner.snapshot.state).toBe('canceled');
    await flush();
    expect(h.tracker.canceled).toEqual([session]);
    await h.timers.advance(1999);
    expect(h.capture.deleted).toEqual([]);
    await h.timers.advance(1);
    expect(h.capture.deleted).toEqual([session]);
    expect(h.tracker.forgotten).toEqual([session]);
  });

  it('deletes at once when canceled while recording, and says the audio is gone', async () => {
    const h = await opened();
    const { session } = await capturing(h);
    await h.owner.dispatch(h.command('cancel', session));
    await flush();
    expect(h.owner.snapshot).toMatchObject({ state: 'canceled', audio_saved: false });
    expect(h.capture.deleted).toEqual([session]);
    expect(h.tracker.runs).toEqual([]);
  });

  it('keeps the audio when kept within the undo delay', async () => {
    const { h, session } = await transcribing();
    expect((await h.owner.discardWithUndo(5000)).outcome).toBe('accepted');
    await h.timers.advance(4000);
    expect(h.owner.keep(session)).toBe(true);
    await h.timers.advance(10000);
    expect(h.capture.deleted).toEqual([]);
    expect(h.owner.keep(session)).toBe(false);
  });

  it('says so when the audio could not be deleted after every attempt', async () => {
    const { h, session } = await transcribing();
    h.capture.deleteFails = true;
    await h.owner.dispatch(h.command('cancel', session));
    await h.timers.advance(59 * 2000);
    expect(h.owner.delivery.message).toBe('');
    await h.timers.advance(2000);
    expect(h.owner.delivery.message).toBe(DISCARD_FAILED);
    expect(h.timers.pending).toEqual([]);
  });
});

describe('retry', () => {
  it('submits a settled recording with the retry id as key, and a used key is a duplicate', async () => {
    const h = await opened();
    const { session } = await capturing(h);
    await h.owner.dispatch(h.command('stop', session));
    await flush();
    const retry = h.command('retry', session);
    expect((await h.owner.dispatch(retry)).outcome).toBe('accepted');
    await flush();
    expect(h.tracker.runs.at(-1)).toMatchObject({ id: session, key: retry.command_id });
    // Shown as saving while submitted; a new revision ends it when no job came of it.
    expect(h.published.at(-1)).toMatchObject({ kind: 'snapshot', state: 'saved' });
    expect(h.published.at(-2)).toMatchObject({ kind: 'snapshot', state: 'saving' });

    const used = h.command('retry', session);
    h.tracker.completed.add(used.command_id);
    expect((await h.owner.dispatch(used)).outcome).toBe('duplicate');
  });
});

describe('opening the owner', () => {
  it('shares one creation, keeps the owner, and after a failure releases the clients and tries afresh', async () => {
    const open = sessionOwnerOpener();
    const failing = harness();
    let disposed = 0;
    failing.capture.list = () => Promise.reject(new Error('unreadable'));
    failing.capture.dispose = () => void (disposed += 1);
    await expect(open(() => failing.deps)).rejects.toThrow('unreadable');
    expect(disposed).toBe(1);

    const working = harness();
    let made = 0;
    const counted = () => {
      made += 1;
      return working.deps;
    };
    const [a, b] = await Promise.all([open(counted), open(counted)]);
    expect(a).toBe(b);
    expect(await open(counted)).toBe(a);
    expect(made).toBe(1);
    await a.dispose();
    expect(await open(counted)).not.toBe(a);
  });

  it('shows a job still transcribing at a reload, and its success later is not pasted by this page', async () => {
    const h = harness();
    const session = uuid();
    const jobId = uuid();
    h.capture.store.set(session, recording(session));
    h.tracker.attempts.set(session, {
      id: session,
      request: { recording_id: session, idempotency_key: 'k', options: {} },
      job: job(jobId, session, 'k', 'transcribing'),
      history: [],
    });
    await h.owner.open();
    expect(h.owner.snapshot).toMatchObject({ state: 'transcribing', job_id: jobId });
    h.tracker.report!(session, job(jobId, session, 'k', 'succeeded', { raw_text: 'late' }));
    await flush();
    expect(h.owner.snapshot.state).toBe('success');
    expect(h.delivery.calls).toEqual([]);
  });
});

describe('opening again', () => {
  it.each([
    [0, 1000],
    [1, 2000],
    [4, 16000],
    [5, 30000],
    [40, 30000],
  ])('after failure %i the next attempt waits %i ms', (n, ms) => {
    expect(openRetryDelayMs(n)).toBe(ms);
  });
});

import { describe, expect, it, vi } from 'vitest';
import { ATTEMPTS_DATABASE, MemoryDatabases } from './database';
import { apiFailure, envelope, FakeApi, FakeHost, uuid } from './fixture';
import { JobTracker, type Timers } from './jobs';
import type { Job, SavedAttempt } from './types';

const OPTIONS = { provider: 'local', cleanup: { mode: 'super' } };

function job(recording: string, key: string, state: Job['status']['state'], overrides: Partial<Job> = {}): Job {
  return {
    id: uuid(),
    request: { recording_id: recording, idempotency_key: key, options: { provider: 'local', cleanup: { mode: 'off' } } },
    created_at_ms: 1,
    updated_at_ms: 10,
    status: state === 'succeeded' ? { state, result: { transcript: { raw_text: 'hello there' } } } : { state },
    ...overrides,
  };
}

// Timers that only record what was scheduled; tests poll by hand.
function manualTimers() {
  const delays: number[] = [];
  const timers: Timers = { set: (_run, ms) => delays.push(ms), clear: () => undefined };
  return { timers, delays };
}

async function setup(stored: SavedAttempt[] = [], fromShell: SavedAttempt[] = []) {
  const databases = new MemoryDatabases();
  const store = databases.store<SavedAttempt>(ATTEMPTS_DATABASE);
  for (const attempt of stored) await store.put(attempt.id, attempt);
  const host = new FakeHost().answer('saved_attempts', () => fromShell).answer('capture_import', () => null);
  const api = new FakeApi();
  const submitted: Job[] = [];
  api.route('POST /api/v1/transcriptions', ({ init }) => {
    const request = JSON.parse(String(init?.body)).data;
    const made = job(request.recording_id, request.idempotency_key, 'queued', { request });
    submitted.push(made);
    return envelope(made);
  });
  const { timers, delays } = manualTimers();
  const tracker = await JobTracker.load({ host, fetch: api.fetch, store, timers });
  const reports: Array<[string, string | undefined, string | undefined]> = [];
  tracker.subscribe((id, reported, code) => reports.push([id, reported?.status.state, code]));
  return { tracker, host, api, store, submitted, reports, delays };
}

describe('submitting a recording', () => {
  it('saves the attempt before the upload and submits with the key and cleanup off', async () => {
    const { tracker, host, store, submitted, reports } = await setup();
    const recording = uuid();
    const key = uuid();
    let storedAtImport: unknown;
    host.answer('capture_import', async () => {
      storedAtImport = await store.get(recording);
      return null;
    });
    await tracker.run({ id: recording }, OPTIONS, key);
    expect(storedAtImport).toMatchObject({ request: { idempotency_key: key } });
    expect(submitted[0]?.request).toEqual({ recording_id: recording, idempotency_key: key, options: { provider: 'local', cleanup: { mode: 'off' } } });
    expect(reports).toEqual([[recording, 'queued', undefined]]);
    expect((await store.get(recording))?.job?.id).toBe(submitted[0]?.id);
  });

  it('submits a resumed attempt again with its original key', async () => {
    const recording = uuid();
    const original = uuid();
    const attempt: SavedAttempt = { id: recording, request: { recording_id: recording, idempotency_key: original, options: OPTIONS }, history: [] };
    const { tracker, submitted } = await setup([attempt]);
    await tracker.run({ id: recording }, null, uuid());
    expect(submitted.map((made) => made.request.idempotency_key)).toEqual([original]);
  });

  it('makes a retry after a finished job a new attempt that names the old job', async () => {
    const recording = uuid();
    const first = job(recording, uuid(), 'succeeded');
    const { tracker, submitted } = await setup([{ id: recording, request: first.request, job: first, history: [] }]);
    const retryKey = uuid();
    await tracker.run({ id: recording }, OPTIONS, retryKey);
    expect(submitted[0]?.request).toMatchObject({ idempotency_key: retryKey, retry_of_job_id: first.id });
    expect(tracker.get(recording)?.history.map((old) => old.id)).toEqual([first.id]);
    expect(tracker.hasCompletedCommand(first.request.idempotency_key)).toBe(true);
    expect(tracker.hasCompletedCommand(retryKey)).toBe(true);
  });

  it('answers a key that already made a job with the saved job, submitting nothing', async () => {
    const recording = uuid();
    const done = job(recording, uuid(), 'failed');
    const { tracker, submitted, reports } = await setup([{ id: recording, request: done.request, job: done, history: [] }]);
    await tracker.run({ id: recording }, OPTIONS, done.request.idempotency_key);
    expect(submitted).toEqual([]);
    expect(reports).toEqual([[recording, 'failed', undefined]]);
  });

  it('submits a retry after a cancel that came before the job existed', async () => {
    const recording = uuid();
    const original = uuid();
    const attempt: SavedAttempt = { id: recording, request: { recording_id: recording, idempotency_key: original, options: OPTIONS }, history: [] };
    const { tracker, submitted, reports } = await setup([attempt]);
    await tracker.cancel(recording);
    await tracker.run({ id: recording }, OPTIONS, uuid());
    expect(submitted.map((made) => made.request.idempotency_key)).toEqual([original]);
    expect(reports).toEqual([[recording, 'queued', undefined]]);
  });

  it('stops a submission canceled while its audio is imported', async () => {
    const { tracker, host, submitted } = await setup();
    const recording = uuid();
    host.answer('capture_import', () => {
      void tracker.cancel(recording);
      return null;
    });
    await tracker.run({ id: recording }, OPTIONS, uuid());
    expect(submitted).toEqual([]);
  });

  it('submits nothing without options', async () => {
    const { tracker, host, submitted, reports } = await setup();
    const recording = uuid();
    await tracker.run({ id: recording }, null, uuid());
    expect(submitted).toEqual([]);
    expect(host.commands('capture_import')).toEqual([]);
    expect(reports).toEqual([[recording, undefined, undefined]]);
  });

  it('sends nothing when the attempt cannot be saved, and saves it on the next poll', async () => {
    const { tracker, host, store, reports } = await setup();
    const recording = uuid();
    (store as unknown as { failWrites: number }).failWrites = 1;
    await tracker.run({ id: recording }, OPTIONS, uuid());
    expect(host.commands('capture_import')).toEqual([]);
    expect(reports).toEqual([[recording, undefined, 'backend_or_storage_unavailable']]);
    expect(tracker.busy).toBe(true);
    await tracker.poll();
    expect(await store.get(recording)).toBeDefined();
  });

  it.each([
    ['the import finds storage full', 'capture_import', 'storage_full'],
    ['the submission answers 507', 'submit507', 'storage_full'],
    ['the submission answers 500', 'submit500', 'backend_or_storage_unavailable'],
    ['the import fails otherwise', 'capture_import_other', 'backend_or_storage_unavailable'],
  ])('reports the failure code when %s', async (_name, failure, code) => {
    const { tracker, host, api, reports } = await setup();
    if (failure === 'capture_import') host.answer('capture_import', () => Promise.reject(new Error('storage_full')));
    if (failure === 'capture_import_other') host.answer('capture_import', () => Promise.reject(new Error('Disk error.')));
    if (failure === 'submit507') api.route('POST /api/v1/transcriptions', () => apiFailure(507));
    if (failure === 'submit500') api.route('POST /api/v1/transcriptions', () => apiFailure(500));
    const recording = uuid();
    await tracker.run({ id: recording }, OPTIONS, uuid());
    expect(reports).toEqual([[recording, undefined, code]]);
  });

  it('refuses a job answer for another request', async () => {
    const { tracker, api, reports } = await setup();
    api.route('POST /api/v1/transcriptions', () => envelope(job(uuid(), uuid(), 'queued')));
    const recording = uuid();
    await tracker.run({ id: recording }, OPTIONS, uuid());
    expect(reports).toEqual([[recording, undefined, 'backend_or_storage_unavailable']]);
    expect(tracker.get(recording)?.job).toBeUndefined();
  });
});

describe('following a job', () => {
  async function withSaved(state: Job['status']['state']) {
    const recording = uuid();
    const saved = job(recording, uuid(), state);
    const context = await setup([{ id: recording, request: saved.request, job: saved, history: [] }]);
    return { ...context, recording, saved };
  }

  it('ignores an older event and applies a newer one', async () => {
    const { tracker, host, recording, saved, reports } = await withSaved('queued');
    host.emit('tamble-job-status', { ...saved, updated_at_ms: 5, status: { state: 'transcribing' } });
    host.emit('tamble-job-status', { ...saved, updated_at_ms: 20, status: { state: 'transcribing' } });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(reports).toEqual([[recording, 'transcribing', undefined]]);
    expect(tracker.get(recording)?.job?.updated_at_ms).toBe(20);
  });

  it('applies an event that arrives during a submission after it', async () => {
    const { tracker, host, api, reports } = await setup();
    const recording = uuid();
    api.route('POST /api/v1/transcriptions', ({ init }) => {
      const request = JSON.parse(String(init?.body)).data;
      const made = job(recording, request.idempotency_key, 'queued', { request });
      host.emit('tamble-job-status', { ...made, updated_at_ms: 50, status: { state: 'succeeded', result: { transcript: { raw_text: 'done' } } } });
      return envelope(made);
    });
    await tracker.run({ id: recording }, OPTIONS, uuid());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(reports.map(([, state]) => state)).toEqual(['queued', 'succeeded']);
    expect(tracker.get(recording)?.job?.status.state).toBe('succeeded');
  });

  it('keeps a succeeded text when a later answer changes it', async () => {
    const { tracker, host, api, recording, saved, reports } = await withSaved('succeeded');
    const changed = { ...saved, updated_at_ms: 99, status: { state: 'succeeded', result: { transcript: { raw_text: 'other' } } } };
    host.emit('tamble-job-status', changed);
    await tracker.updateJob(changed).catch(() => undefined);
    api.route(`GET /api/v1/jobs/${saved.id}`, () => envelope(changed));
    expect(reports).toEqual([]);
    expect(tracker.get(recording)?.job?.status.result?.transcript?.raw_text).toBe('hello there');
  });

  it('polls an active job until it settles, faster while active', async () => {
    const { tracker, api, recording, saved, reports, delays } = await withSaved('transcribing');
    expect(delays.at(-1)).toBe(150);
    api.route(`GET /api/v1/jobs/${saved.id}`, () => envelope({ ...saved, updated_at_ms: 30, status: { state: 'failed', error: { code: 'provider_failed', message: 'x' } } }));
    const scheduled = delays.length;
    await tracker.poll();
    expect(reports).toEqual([[recording, 'failed', undefined]]);
    // Settled, nothing is left to visit: no further poll is scheduled.
    expect(delays.length).toBe(scheduled);
    expect(tracker.busy).toBe(false);
  });

  it('reports an unchanged job on each poll without writing it again, and writes a changed one', async () => {
    const { tracker, api, store, recording, saved, reports } = await withSaved('transcribing');
    const writes = vi.spyOn(store, 'put');
    api.route(`GET /api/v1/jobs/${saved.id}`, () => envelope(saved));
    await tracker.poll();
    await tracker.poll();
    expect(reports).toEqual([
      [recording, 'transcribing', undefined],
      [recording, 'transcribing', undefined],
    ]);
    expect(writes).not.toHaveBeenCalled();
    const done = { ...saved, updated_at_ms: 40, status: { state: 'succeeded', result: { transcript: { raw_text: 'hello there' } } } };
    api.route(`GET /api/v1/jobs/${saved.id}`, () => envelope(done));
    await tracker.poll();
    expect(writes).toHaveBeenCalledTimes(1);
    expect((await store.get(recording))?.job?.status.state).toBe('succeeded');
  });

  it('schedules no poll while nothing is active, and one when an event makes a job active again', async () => {
    const { host, saved, delays } = await withSaved('failed');
    expect(delays).toEqual([]);
    host.emit('tamble-job-status', { ...saved, updated_at_ms: 25, status: { state: 'queued' } });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(delays).toEqual([150]);
    // Further events while the poll is due do not push it back.
    host.emit('tamble-job-status', { ...saved, updated_at_ms: 26, status: { state: 'transcribing' } });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(delays).toEqual([150]);
  });

  it('asks a canceled job to stop retrying, once', async () => {
    const { tracker, api, recording, saved } = await withSaved('queued');
    api.route(`POST /api/v1/jobs/${saved.id}/cancel-retries`, () => envelope({ ...saved, updated_at_ms: 40, recovery: { canceled: true } }));
    api.route(`GET /api/v1/jobs/${saved.id}`, () => envelope({ ...saved, updated_at_ms: 40, recovery: { canceled: true } }));
    await tracker.cancel(recording);
    await tracker.poll();
    expect(api.count(`POST /api/v1/jobs/${saved.id}/cancel-retries`)).toBe(1);
    expect(tracker.get(recording)?.job?.recovery?.canceled).toBe(true);
  });

  it('forgets a recording in the browser store', async () => {
    const { tracker, store, recording } = await withSaved('succeeded');
    await tracker.forget(recording);
    expect(tracker.get(recording)).toBeUndefined();
    expect(await store.get(recording)).toBeUndefined();
  });
});

describe('loading', () => {
  it('adds the shell’s saved attempts the browser lacks; the browser copy wins', async () => {
    const shared = uuid();
    const onlyShell = uuid();
    const browser = job(shared, uuid(), 'succeeded');
    const shell = job(shared, uuid(), 'failed');
    const other = job(onlyShell, uuid(), 'succeeded');
    const { tracker } = await setup(
      [{ id: shared, request: browser.request, job: browser, history: [] }],
      [
        { id: shared, request: shell.request, job: shell, history: [] },
        { id: onlyShell, request: other.request, job: other, history: [] },
      ],
    );
    expect(tracker.get(shared)?.job?.id).toBe(browser.id);
    expect(tracker.get(onlyShell)?.job?.id).toBe(other.id);
  });
});

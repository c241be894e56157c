// The job tracker: one durable transcription attempt per recording, submitted with an
// idempotency key so a reload or a repeated command finds the same job, then followed by polling
// and by the shell's job-status events until it settles.
import { apiRequest, isStorageFull, jsonRequest, type Fetch, type Host } from './api';
import type { KeyedStore } from './database';
import { isActiveJob, rawText, type Job, type RecordingMetadata, type SavedAttempt, type TranscriptionOptions } from './types';

export type JobReport = (recordingId: string, job: Job | undefined, errorCode?: string) => void;

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const browserTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface JobTrackerDeps {
  host: Host;
  fetch: Fetch;
  store: KeyedStore<SavedAttempt>;
  timers?: Timers;
}

const ACTIVE_POLL_MS = 150;
const IDLE_POLL_MS = 1000;

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// A job as the API answers it, or null when its shape is not one.
export function readJob(value: unknown): Job | null {
  const job = record(value);
  const request = record(job?.request);
  const status = record(job?.status);
  if (!job || !request || !status || typeof job.id !== 'string') return null;
  if (typeof request.recording_id !== 'string' || typeof request.idempotency_key !== 'string') return null;
  if (!['queued', 'transcribing', 'succeeded', 'failed'].includes(status.state as string)) return null;
  if (typeof job.updated_at_ms !== 'number') return null;
  return job as unknown as Job;
}

function readAttempt(value: unknown): SavedAttempt | null {
  const attempt = record(value);
  const request = record(attempt?.request);
  if (!attempt || typeof attempt.id !== 'string' || !request || typeof request.idempotency_key !== 'string') return null;
  const job = attempt.job === undefined || attempt.job === null ? undefined : readJob(attempt.job);
  if (job === null) return null;
  const history = Array.isArray(attempt.history) ? attempt.history.map(readJob).filter((j): j is Job => j !== null) : [];
  return { id: attempt.id, request: attempt.request as SavedAttempt['request'], ...(job ? { job } : {}), history };
}

export class JobCheckError extends Error {}

// A job answer belongs to an attempt only when it is that attempt's request; once the attempt's
// job has succeeded its text never changes under the user.
export function checkJob(attempt: SavedAttempt, value: unknown): Job {
  const job = readJob(value);
  if (
    !job ||
    job.request.recording_id !== attempt.request.recording_id ||
    job.request.idempotency_key !== attempt.request.idempotency_key ||
    (attempt.job !== undefined && attempt.job.id !== job.id) ||
    (job.status.state === 'succeeded' && rawText(job) === null)
  ) {
    throw new JobCheckError('stale_job');
  }
  if (attempt.job?.status.state === 'succeeded' && rawText(job) !== rawText(attempt.job)) {
    throw new JobCheckError('raw_changed');
  }
  return job;
}

export function failureCode(error: unknown): string {
  return isStorageFull(error) ? 'storage_full' : 'backend_or_storage_unavailable';
}

export class JobTracker {
  private readonly saved = new Map<string, SavedAttempt>();
  private readonly pending = new Map<string, SavedAttempt>();
  private readonly locks = new Map<string, Promise<void>>();
  private readonly runs = new Map<string, Promise<void>>();
  private readonly canceled = new Set<string>();
  private readonly deferred = new Map<string, Job>();
  private readonly reports = new Set<JobReport>();
  private readonly timers: Timers;
  private timer: unknown = null;
  private polling: Promise<void> | null = null;
  private unlisten: (() => void) | null = null;
  private disposed = false;

  private constructor(private readonly deps: JobTrackerDeps) {
    this.timers = deps.timers ?? browserTimers;
  }

  // Loads the browser's attempts and the shell's saved jobs (the browser's copy wins), then
  // follows job-status events and starts polling.
  static async load(deps: JobTrackerDeps): Promise<JobTracker> {
    const tracker = new JobTracker(deps);
    for (const value of await deps.store.all()) {
      const attempt = readAttempt(value);
      if (attempt) tracker.saved.set(attempt.id, attempt);
    }
    const fromShell = await deps.host.invoke<unknown>('saved_attempts');
    for (const value of Array.isArray(fromShell) ? fromShell : []) {
      const attempt = readAttempt(value);
      if (attempt && !tracker.saved.has(attempt.id)) tracker.saved.set(attempt.id, attempt);
    }
    tracker.unlisten = await deps.host.listen<unknown>('tamble-job-status', (payload) => tracker.onJobStatus(payload));
    tracker.schedule();
    return tracker;
  }

  subscribe(report: JobReport): () => void {
    this.reports.add(report);
    return () => this.reports.delete(report);
  }

  get(recordingId: string): SavedAttempt | undefined {
    const attempt = this.pending.get(recordingId) ?? this.saved.get(recordingId);
    return attempt && structuredClone(attempt);
  }

  list(): SavedAttempt[] {
    const ids = new Set([...this.saved.keys(), ...this.pending.keys()]);
    return [...ids].map((id) => this.get(id) as SavedAttempt);
  }

  // True when a job was ever made with this idempotency key.
  hasCompletedCommand(key: string): boolean {
    return this.list().some((attempt) => this.keyUsed(attempt, key));
  }

  get busy(): boolean {
    return this.locks.size > 0 || this.pending.size > 0 || [...this.saved.values()].some((a) => isActiveJob(a.job));
  }

  run(metadata: Pick<RecordingMetadata, 'id'>, options: TranscriptionOptions | null, key: string): Promise<void> {
    const id = metadata.id;
    const running = this.runs.get(id);
    if (running) return running;
    const run = this.withLock(id, () => this.submit(id, options, key)).finally(() => {
      this.runs.delete(id);
      this.schedule();
    });
    this.runs.set(id, run);
    return run;
  }

  cancel(recordingId: string): Promise<void> {
    this.canceled.add(recordingId);
    return this.withLock(recordingId, async () => {
      const attempt = this.saved.get(recordingId);
      if (!attempt?.job || !isActiveJob(attempt.job) || attempt.job.recovery?.canceled) return;
      try {
        const answer = await this.cancelRetries(attempt.job.id);
        await this.accept(attempt, checkJob(attempt, answer));
      } catch (error) {
        if (!(error instanceof JobCheckError)) this.report(recordingId, undefined, failureCode(error));
      }
    });
  }

  forget(recordingId: string): Promise<void> {
    return this.withLock(recordingId, async () => {
      await this.deps.store.delete(recordingId);
      this.saved.delete(recordingId);
      this.pending.delete(recordingId);
      this.canceled.delete(recordingId);
      this.deferred.delete(recordingId);
    });
  }

  async updateJob(value: unknown): Promise<void> {
    const job = readJob(value);
    const attempt = job ? this.saved.get(job.request.recording_id) : undefined;
    if (!job || !attempt?.job || attempt.job.id !== job.id) return;
    await this.accept(attempt, checkJob(attempt, job));
  }

  // One visit of every recording with an unsaved attempt or an active job; one at a time.
  poll(): Promise<void> {
    if (this.polling) return this.polling;
    this.polling = this.pollOnce().finally(() => {
      this.polling = null;
      this.schedule();
    });
    return this.polling;
  }

  dispose(): void {
    this.disposed = true;
    this.unlisten?.();
    this.unlisten = null;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.reports.clear();
  }

  private keyUsed(attempt: SavedAttempt, key: string): boolean {
    return (
      (attempt.request.idempotency_key === key && attempt.job !== undefined) ||
      attempt.history.some((job) => job.request.idempotency_key === key)
    );
  }

  private async submit(id: string, options: TranscriptionOptions | null, key: string): Promise<void> {
    // A run is a new request of the owner: a cancel from before it would otherwise stop a
    // resumed attempt's retry before it is sent, without a word. A cancel during the run
    // still stops it.
    this.canceled.delete(id);
    try {
      const unsaved = this.pending.get(id);
      if (unsaved) await this.remember(unsaved);
      const saved = this.saved.get(id);
      if (saved?.job && isActiveJob(saved.job)) {
        const job = checkJob(saved, await apiRequest<unknown>(this.deps.fetch, `/api/v1/jobs/${saved.job.id}`));
        await this.accept(saved, job);
        return;
      }
      const used = this.list().find((attempt) => this.keyUsed(attempt, key));
      if (used) {
        this.report(id, this.saved.get(id)?.job);
        return;
      }
      const waiting = saved !== undefined && saved.job === undefined;
      if (options === null && !waiting) {
        this.report(id, undefined);
        return;
      }
      let attempt: SavedAttempt;
      if (waiting) {
        attempt = saved;
      } else {
        const old = saved?.job;
        attempt = {
          id,
          request: {
            recording_id: id,
            idempotency_key: key,
            options: { ...(options as TranscriptionOptions), cleanup: { mode: 'off' } },
            ...(old ? { retry_of_job_id: old.id } : {}),
          },
          history: [...(saved?.history ?? []), ...(old ? [old] : [])],
        };
      }
      await this.remember(attempt);
      await this.deps.host.invoke('capture_import', { id });
      if (this.disposed || this.canceled.has(id)) return;
      const answer = await apiRequest<unknown>(this.deps.fetch, '/api/v1/transcriptions', jsonRequest('POST', attempt.request));
      await this.accept(attempt, checkJob(attempt, answer));
    } catch (error) {
      this.report(id, undefined, error instanceof JobCheckError ? 'backend_or_storage_unavailable' : failureCode(error));
    }
  }

  private async pollOnce(): Promise<void> {
    const ids = new Set([...this.pending.keys()]);
    for (const [id, attempt] of this.saved) if (isActiveJob(attempt.job)) ids.add(id);
    for (const id of ids) {
      if (this.disposed) return;
      if (this.locks.has(id)) continue;
      await this.withLock(id, () => this.visit(id));
    }
  }

  private async visit(id: string): Promise<void> {
    try {
      const unsaved = this.pending.get(id);
      if (unsaved) {
        await this.remember(unsaved);
        this.report(id, unsaved.job);
        return;
      }
      const attempt = this.saved.get(id);
      if (!attempt?.job || !isActiveJob(attempt.job)) return;
      let answer: unknown = await apiRequest<unknown>(this.deps.fetch, `/api/v1/jobs/${attempt.job.id}`);
      const fetched = readJob(answer);
      if (this.canceled.has(id) && fetched && isActiveJob(fetched) && !fetched.recovery?.canceled) {
        answer = await this.cancelRetries(attempt.job.id);
      }
      await this.accept(attempt, checkJob(attempt, answer));
    } catch (error) {
      if (!(error instanceof JobCheckError)) this.report(id, undefined, failureCode(error));
    }
  }

  private cancelRetries(jobId: string): Promise<unknown> {
    return apiRequest<unknown>(this.deps.fetch, `/api/v1/jobs/${jobId}/cancel-retries`, jsonRequest('POST', null));
  }

  private onJobStatus(payload: unknown): void {
    const job = readJob(payload);
    if (!job || this.disposed) return;
    const id = job.request.recording_id;
    if (this.locks.has(id)) {
      const held = this.deferred.get(id);
      if (!held || held.updated_at_ms <= job.updated_at_ms) this.deferred.set(id, job);
      return;
    }
    void this.applyEvent(job);
  }

  private async applyEvent(job: Job): Promise<void> {
    const attempt = this.saved.get(job.request.recording_id);
    if (!attempt?.job || job.updated_at_ms < attempt.job.updated_at_ms) return;
    if (JSON.stringify(job) === JSON.stringify(attempt.job)) return;
    let checked: Job;
    try {
      checked = checkJob(attempt, job);
    } catch {
      return;
    }
    const next = { ...attempt, job: checked };
    if (checked.status.state === 'succeeded') {
      this.saved.set(next.id, next);
      this.report(next.id, checked);
      await this.deps.store.put(next.id, next).catch(() => this.pending.set(next.id, next));
    } else {
      await this.remember(next).catch(() => undefined);
      this.report(next.id, checked);
    }
    this.wake();
  }

  private async accept(attempt: SavedAttempt, job: Job): Promise<void> {
    // A job the store already holds as it is (no write waiting for this recording) is not
    // written again: while a job runs, a poll mostly finds it unchanged.
    const stored = !this.pending.has(attempt.id) && this.saved.get(attempt.id) === attempt;
    if (stored && attempt.job && JSON.stringify(attempt.job) === JSON.stringify(job)) {
      this.report(attempt.id, job);
      return;
    }
    const next = { ...attempt, job };
    await this.remember(next);
    this.report(next.id, job);
  }

  // The attempt waits as a pending write until the store has it, so nothing leaves the page
  // that a reload would not find again.
  private async remember(attempt: SavedAttempt): Promise<void> {
    this.pending.set(attempt.id, attempt);
    await this.deps.store.put(attempt.id, attempt);
    if (this.pending.get(attempt.id) === attempt) this.pending.delete(attempt.id);
    this.saved.set(attempt.id, attempt);
  }

  private report(id: string, job: Job | undefined, errorCode?: string): void {
    for (const report of [...this.reports]) {
      try {
        report(id, job && structuredClone(job), errorCode);
      } catch {
        // A listener's fault is its own.
      }
    }
  }

  private withLock(id: string, work: () => Promise<void>): Promise<void> {
    const before = this.locks.get(id) ?? Promise.resolve();
    const mine: Promise<void> = before.then(work, work).finally(() => {
      if (this.locks.get(id) !== mine) return;
      this.locks.delete(id);
      const event = this.deferred.get(id);
      this.deferred.delete(id);
      if (event) void this.applyEvent(event);
    });
    this.locks.set(id, mine);
    return mine;
  }

  // A poll only visits pending writes and active jobs, so with neither no timer runs: an idle
  // page stays asleep, and a run or a job-status event that leaves work schedules the next poll.
  private schedule(): void {
    if (this.disposed) return;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    const active = [...this.saved.values()].some((attempt) => isActiveJob(attempt.job));
    if (!active && this.pending.size === 0) return;
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.poll();
    }, active ? ACTIVE_POLL_MS : IDLE_POLL_MS);
  }

  // Schedules a poll unless one is due or running; a stream of events does not postpone it.
  private wake(): void {
    if (this.timer === null && this.polling === null) this.schedule();
  }
}

// Rules the session and the job tracker apply to jobs: progress shown while a job waits or runs,
// whether an answer still belongs to its attempt, and the attempt a new submission makes.
import type { Progress } from './messages';
import type { Job, SavedAttempt } from './ports';

export function isActive(job: Job): boolean {
  return job.status === 'queued' || job.status === 'transcribing';
}

// Waiting for capacity first; otherwise the number of extra attempts already begun.
export function jobProgress(job: Job): Progress | null {
  if (!isActive(job)) return null;
  if (job.recovery?.waiting_for_capacity) return 'waiting_for_capacity';
  const started = typeof job.recovery?.attempts_started === 'number' ? job.recovery.attempts_started : 0;
  const retries = started - (job.status === 'transcribing' ? 1 : 0);
  if (retries >= 2) return 'retrying_2';
  if (retries === 1) return 'retrying_1';
  return null;
}

export type JobCheck = { ok: true } | { ok: false; code: 'stale_job' | 'raw_changed' };

// An answer belongs to the attempt when it names the attempt's recording, key and job; once the
// saved job has succeeded its text never changes under the user.
export function checkJob(attempt: SavedAttempt, job: Job): JobCheck {
  const request = attempt.request;
  if (
    !request ||
    job.recording_id !== request.recording_id ||
    job.idempotency_key !== request.idempotency_key ||
    (attempt.job !== null && attempt.job.id !== job.id) ||
    (job.status === 'succeeded' && typeof job.raw_text !== 'string')
  )
    return { ok: false, code: 'stale_job' };
  const saved = attempt.job;
  if (saved && saved.status === 'succeeded' && (job.status !== 'succeeded' || job.raw_text !== saved.raw_text))
    return { ok: false, code: 'raw_changed' };
  return { ok: true };
}

// Whether a job-status event should replace the saved job: not older, and not the same.
export function newerEvent(saved: Job | null, event: Job): boolean {
  if (!saved) return false;
  if (event.updated_at_ms < saved.updated_at_ms) return false;
  return JSON.stringify(saved) !== JSON.stringify(event);
}

// The attempt a submission sends: a saved attempt still without its job is resumed as it is
// (same idempotency key); otherwise a new one follows the old job, with cleanup off.
export function nextAttempt(
  saved: SavedAttempt | undefined,
  recordingId: string,
  key: string,
  options: Record<string, unknown>,
): SavedAttempt {
  if (saved && saved.request && saved.job === null) return saved;
  const old = saved?.job ?? null;
  const request: SavedAttempt['request'] = {
    recording_id: recordingId,
    idempotency_key: key,
    options: { ...options, cleanup: { mode: 'off' } },
  };
  if (old) request.retry_of_job_id = old.id;
  return { id: recordingId, request, job: null, history: [...(saved?.history ?? []), ...(old ? [old] : [])] };
}

// Some attempt already used `key`, as its request or in the history of its earlier jobs.
export function usedKey(attempts: Iterable<SavedAttempt>, key: string): boolean {
  for (const attempt of attempts) {
    if (attempt.job && attempt.request?.idempotency_key === key) return true;
    if (attempt.history.some((job) => job.idempotency_key === key)) return true;
  }
  return false;
}

import { describe, expect, it } from 'vitest';
import { checkJob, jobProgress, newerEvent, nextAttempt, usedKey } from './jobs';
import type { Job, SavedAttempt } from './ports';

const R = 'rec';
const base: Job = { id: 'job-1', recording_id: R, idempotency_key: 'key-1', status: 'queued', updated_at_ms: 10 };
const attempt = (job: Job | null, history: Job[] = []): SavedAttempt => ({
  id: R,
  request: { recording_id: R, idempotency_key: 'key-1', options: {} },
  job,
  history,
});

describe('progress of an active job', () => {
  it.each([
    ['queued, first attempt', { status: 'queued' }, null],
    ['waiting for capacity wins', { status: 'transcribing', recovery: { waiting_for_capacity: true, attempts_started: 3 } }, 'waiting_for_capacity'],
    ['queued after one attempt', { status: 'queued', recovery: { attempts_started: 1 } }, 'retrying_1'],
    ['transcribing its first attempt', { status: 'transcribing', recovery: { attempts_started: 1 } }, null],
    ['transcribing its second attempt', { status: 'transcribing', recovery: { attempts_started: 2 } }, 'retrying_1'],
    ['transcribing a later attempt', { status: 'transcribing', recovery: { attempts_started: 5 } }, 'retrying_2'],
    ['a finished job has none', { status: 'succeeded', raw_text: 'x', recovery: { attempts_started: 5 } }, null],
  ] as const)('%s', (_name, change, progress) => {
    expect(jobProgress({ ...base, ...change } as Job)).toBe(progress);
  });
});

describe('an answer checked against its attempt', () => {
  const done: Job = { ...base, status: 'succeeded', raw_text: 'hello' };
  it.each([
    ['the attempt’s own job', attempt(base), { ...base, status: 'transcribing' }, null],
    ['another recording', attempt(base), { ...base, recording_id: 'other' }, 'stale_job'],
    ['another key', attempt(base), { ...base, idempotency_key: 'key-2' }, 'stale_job'],
    ['another job id', attempt(base), { ...base, id: 'job-2' }, 'stale_job'],
    ['success without text', attempt(base), { ...base, status: 'succeeded' }, 'stale_job'],
    ['the first job of an attempt', attempt(null), done, null],
    ['the same success again', attempt(done), done, null],
    ['a success with another text', attempt(done), { ...done, raw_text: 'changed' }, 'raw_changed'],
    ['a success going back to queued', attempt(done), base, 'raw_changed'],
  ] as const)('%s', (_name, saved, answer, code) => {
    const check = checkJob(saved, answer as Job);
    expect(check.ok ? null : check.code).toBe(code);
  });
});

describe('job-status events', () => {
  it.each([
    ['no saved job', null, base, false],
    ['older', { ...base, updated_at_ms: 11 }, base, false],
    ['the same', base, { ...base }, false],
    ['newer and different', base, { ...base, status: 'transcribing', updated_at_ms: 12 }, true],
    ['same time, different', base, { ...base, status: 'transcribing' }, true],
  ] as const)('%s', (_name, saved, event, taken) => {
    expect(newerEvent(saved as Job | null, event as Job)).toBe(taken);
  });
});

describe('the next attempt', () => {
  it('resumes an attempt that never got its job with its original key', () => {
    const pending = attempt(null);
    expect(nextAttempt(pending, R, 'key-new', { input_language: 'en' })).toBe(pending);
  });

  it('follows a finished job with a new key, the old job in history and retry_of_job_id', () => {
    const first: Job = { ...base, id: 'job-0', idempotency_key: 'key-0', status: 'failed' };
    const next = nextAttempt(attempt({ ...base, status: 'failed' }, [first]), R, 'key-2', {
      input_language: 'en',
      cleanup: { mode: 'enabled' },
    });
    expect(next.request).toEqual({
      recording_id: R,
      idempotency_key: 'key-2',
      options: { input_language: 'en', cleanup: { mode: 'off' } },
      retry_of_job_id: 'job-1',
    });
    expect(next.history.map((job) => job.id)).toEqual(['job-0', 'job-1']);
    expect(next.job).toBeNull();
  });

  it('has no retry_of_job_id for a recording submitted the first time', () => {
    expect(nextAttempt(undefined, R, 'key-1', {}).request).not.toHaveProperty('retry_of_job_id');
  });

  it('knows a key used by a job or by the history', () => {
    const withHistory = attempt({ ...base, idempotency_key: 'key-3' }, [base]);
    withHistory.request!.idempotency_key = 'key-3';
    expect(usedKey([withHistory], 'key-1')).toBe(true);
    expect(usedKey([withHistory], 'key-3')).toBe(true);
    expect(usedKey([attempt(null)], 'key-1')).toBe(false);
  });
});

import { describe, expect, it } from 'vitest';
import { jobProgress } from './jobs';
import type { Job } from './ports';

const base: Job = {
  id: 'job-1',
  request: { recording_id: 'rec', idempotency_key: 'key-1', options: {} },
  created_at_ms: 1,
  updated_at_ms: 10,
  status: { state: 'queued' },
};

describe('progress of an active job', () => {
  it.each([
    ['queued, first attempt', 'queued', undefined, null],
    ['waiting for capacity wins', 'transcribing', { waiting_for_capacity: true, attempts_started: 3 }, 'waiting_for_capacity'],
    ['queued after one attempt', 'queued', { attempts_started: 1 }, 'retrying_1'],
    ['transcribing its first attempt', 'transcribing', { attempts_started: 1 }, null],
    ['transcribing its second attempt', 'transcribing', { attempts_started: 2 }, 'retrying_1'],
    ['transcribing a later attempt', 'transcribing', { attempts_started: 5 }, 'retrying_2'],
    ['a finished job has none', 'succeeded', { attempts_started: 5 }, null],
  ] as const)('%s', (_name, state, recovery, progress) => {
    expect(jobProgress({ ...base, status: { state }, recovery })).toBe(progress);
  });
});

// How the session shows a job that waits or runs.
import type { Progress } from './messages';
import { isActiveJob as isActive } from '../clients/types';
import type { Job } from './ports';

export { isActive };

// Waiting for capacity first; otherwise the number of extra attempts already begun.
export function jobProgress(job: Job): Progress | null {
  if (!isActive(job)) return null;
  if (job.recovery?.waiting_for_capacity) return 'waiting_for_capacity';
  const started = typeof job.recovery?.attempts_started === 'number' ? job.recovery.attempts_started : 0;
  const retries = started - (job.status.state === 'transcribing' ? 1 : 0);
  if (retries >= 2) return 'retrying_2';
  if (retries === 1) return 'retrying_1';
  return null;
}

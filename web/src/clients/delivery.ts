// Delivery of a finished job's text into the target window: the captured mode's result when one
// is bound, else the dictionary-corrected transcript, else the raw transcript. Each job is
// delivered at most once for the life of the page.
import { apiRequest, errorMessage, isNotFound, type Fetch, type Host } from './api';
import { attemptState, rawText, type DeliveryOutcome, type Job } from './types';

export const NO_SPEECH = 'No speech detected.';
export const DISCARDED = 'The dictation was discarded before its text was inserted.';
export const DELIVERY_FAILED = 'Text delivery failed. Copy your saved transcript from history.';
export const PROCESSING_INCOMPLETE =
  'Mode processing is incomplete. Your original transcript is saved; check processing history.';

const LIVE_POLL_MS = 250;
const LIVE_WAIT_MS = 930_000;
// Reads of the live processing that may fail in a row before the wait gives up on it.
const LIVE_FAILURES = 3;

export interface DeliveryDeps {
  host: Host;
  fetch: Fetch;
  sleep(ms: number): Promise<void>;
  now(): number;
}

const nothing = (message = ''): DeliveryOutcome => ({ copied: false, pasted: false, message });

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function readOutcome(value: unknown): DeliveryOutcome {
  const answer = record(value);
  return {
    copied: answer?.copied === true,
    pasted: answer?.pasted === true,
    message: typeof answer?.message === 'string' ? answer.message : '',
    app: typeof answer?.app === 'string' ? answer.app : null,
  };
}

// What the live-processing wait found: a text to deliver, a note to tell instead of the
// delivery's own message, or neither (deliver the transcript as it is).
interface LiveResult {
  text?: string;
  note?: string;
}

export class DeliveryClient {
  private readonly results = new Map<string, Promise<DeliveryOutcome>>();

  constructor(private readonly deps: DeliveryDeps) {}

  deliver(job: Job, wanted: () => boolean): Promise<DeliveryOutcome> {
    const earlier = this.results.get(job.id);
    if (earlier) return earlier;
    const running = this.run(job, wanted);
    this.results.set(job.id, running);
    return running;
  }

  private async run(job: Job, wanted: () => boolean): Promise<DeliveryOutcome> {
    const raw = rawText(job);
    if (!this.deps.host.hosted() || raw === null) return nothing();
    if (raw.trim() === '') return nothing(wanted() ? NO_SPEECH : DISCARDED);

    let prepared: unknown;
    try {
      prepared = await this.deps.host.invoke('prepare_delivery', { jobId: job.id });
    } catch {
      prepared = undefined;
    }
    if (typeof prepared === 'string') return this.send(job, prepared, wanted);
    const answer = record(prepared);
    if (answer && typeof answer.text === 'string') {
      const outcome = await this.send(job, answer.text, wanted);
      if ((outcome.copied || outcome.pasted) && typeof answer.notice === 'string') {
        const original = answer.original_used === true ? 'Original ' : '';
        const verb = outcome.pasted ? 'inserted' : 'copied';
        const lead = original ? `${original}${verb}` : verb.charAt(0).toUpperCase() + verb.slice(1);
        return { ...outcome, message: `${lead} — ${answer.notice}` };
      }
      return outcome;
    }

    const live = await this.waitForLiveProcessing(job.id);
    if (live.text !== undefined) return this.send(job, live.text, wanted);
    let text = raw;
    try {
      const processed = record(await apiRequest<unknown>(this.deps.fetch, `/api/v1/jobs/${job.id}/processed`));
      if (typeof processed?.text === 'string') text = processed.text;
    } catch {
      // The raw transcript is delivered instead.
    }
    const outcome = await this.send(job, text, wanted);
    return live.note !== undefined && (outcome.copied || outcome.pasted) ? { ...outcome, message: live.note } : outcome;
  }

  // Follows the job's live mode processing until it binds a result. The wait ends early when
  // nothing is bound, when the job has no processing at all (404) and after a few failed reads
  // in a row, so a broken route never holds the text back for the whole wait.
  private async waitForLiveProcessing(jobId: string): Promise<LiveResult> {
    const deadline = this.deps.now() + LIVE_WAIT_MS;
    let failures = 0;
    for (;;) {
      try {
        const live = record(await apiRequest<unknown>(this.deps.fetch, `/api/v1/jobs/${jobId}/live-processing`));
        failures = 0;
        if (live?.bound === false) return {};
        const state = attemptState(live?.attempt);
        if (state.state === 'succeeded' && state.text !== null) return { text: state.text };
        if (state.state === 'failed') {
          const message = state.error?.message;
          return { note: `Mode processing failed: ${typeof message === 'string' ? message : ''} The original is saved.` };
        }
      } catch (error) {
        if (isNotFound(error)) return {};
        failures += 1;
        if (failures >= LIVE_FAILURES) return {};
      }
      if (this.deps.now() + LIVE_POLL_MS > deadline) return { note: PROCESSING_INCOMPLETE };
      await this.deps.sleep(LIVE_POLL_MS);
    }
  }

  private async send(job: Job, text: string, wanted: () => boolean): Promise<DeliveryOutcome> {
    if (!wanted()) return nothing(DISCARDED);
    if (text.trim() === '') return nothing(NO_SPEECH);
    try {
      const answer = await this.deps.host.invoke<unknown>('deliver_transcript', {
        sessionId: job.request.recording_id,
        jobId: job.id,
        text,
      });
      return readOutcome(answer);
    } catch (error) {
      const message = errorMessage(error);
      return nothing(message !== '' ? message : DELIVERY_FAILED);
    }
  }
}

// The records the session clients exchange with the shell and the local API, as far as the
// page reads them. Unknown members are carried along untouched.

export type JobState = 'queued' | 'transcribing' | 'succeeded' | 'failed';

export interface CleanupOptions {
  mode: string;
  [key: string]: unknown;
}

export interface TranscriptionOptions {
  selection?: { provider?: string; model?: string };
  cleanup?: CleanupOptions;
  [key: string]: unknown;
}

export interface TranscriptionRequest {
  recording_id: string;
  idempotency_key: string;
  options: TranscriptionOptions;
  retry_of_job_id?: string;
}

export interface JobStatus {
  state: JobState;
  result?: { transcript?: { raw_text?: unknown; [key: string]: unknown }; [key: string]: unknown };
  error?: { code?: string; message?: string };
  [key: string]: unknown;
}

export interface JobRecovery {
  attempts_started?: number;
  waiting_for_capacity?: boolean;
  canceled?: boolean;
  [key: string]: unknown;
}

export interface Job {
  id: string;
  request: TranscriptionRequest;
  created_at_ms: number;
  updated_at_ms: number;
  status: JobStatus;
  recovery?: JobRecovery;
  [key: string]: unknown;
}

export interface SavedAttempt {
  id: string;
  request: TranscriptionRequest;
  job?: Job;
  history: Job[];
}

export interface DeliveryOutcome {
  copied: boolean;
  pasted: boolean;
  message: string;
  app?: string | null;
}

export interface CaptureStatus {
  id?: string | null;
  active: boolean;
  listening?: boolean;
  error?: string | null;
  elapsed?: number;
  saved_bytes?: number;
  level_sequence?: number;
  rms?: number;
  peak?: number;
}

export interface RecordingMetadata {
  id: string;
  created_at_ms: number;
  mime_type: string;
  byte_length: number;
  duration_ms: number;
  input_language: unknown;
  capture_state: string;
  [key: string]: unknown;
}

export function rawText(job: Job | undefined): string | null {
  const text = job?.status.state === 'succeeded' ? job.status.result?.transcript?.raw_text : undefined;
  return typeof text === 'string' ? text : null;
}

export function isActiveJob(job: Job | undefined): boolean {
  return job?.status.state === 'queued' || job?.status.state === 'transcribing';
}

// The state of a processing attempt as the live-processing route writes it: an object tagged by
// its own `state` (`pending`; `succeeded` with `text`; `failed` with `error`) inside the attempt's
// `state`. An attempt written flat, with the tag and its fields on the attempt itself, reads the same.
export interface AttemptStateView {
  state: 'pending' | 'succeeded' | 'failed' | null;
  text: string | null;
  error: Record<string, unknown> | null;
}

export function attemptState(attempt: unknown): AttemptStateView {
  const asRecord = (value: unknown) =>
    value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  const outer = asRecord(attempt);
  const inner = asRecord(outer?.state) ?? outer;
  const tag = inner?.state;
  return {
    state: tag === 'pending' || tag === 'succeeded' || tag === 'failed' ? tag : null,
    text: typeof inner?.text === 'string' ? inner.text : null,
    error: asRecord(inner?.error),
  };
}

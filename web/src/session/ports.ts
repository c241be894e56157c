// What the session owner needs of the capture, job, delivery and preview clients and of the
// start receipts. The clients themselves live in ../clients; tests hand in small fakes.

export type CaptureState = 'idle' | 'requesting' | 'recording' | 'stopping';

export interface CaptureSnapshot {
  state: CaptureState;
  error: string | null;
  errorCode: 'storage_full' | null;
  elapsed: number;
  savedBytes: number;
  listening: boolean;
  recordingId: string | null;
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

export interface LevelReading {
  sequence: number;
  rms: number;
  peak: number;
}

export interface CapturePort {
  readonly snapshot: CaptureSnapshot;
  subscribe(listener: (snapshot: CaptureSnapshot) => void): () => void;
  // Raw native readings; the owner checks them before publishing.
  subscribeLevels(listener: (reading: LevelReading) => void): () => void;
  start(language: unknown, id: string): Promise<void>;
  stopAndDrain(transcribe: boolean): Promise<void>;
  get(id: string): Promise<RecordingMetadata | null>;
  list(): Promise<RecordingMetadata[]>;
  delete(id: string): Promise<void>;
  dispose(): void;
}

export type JobState = 'queued' | 'transcribing' | 'succeeded' | 'failed';

export interface TranscriptionRequest {
  recording_id: string;
  idempotency_key: string;
  options: Record<string, unknown>;
  retry_of_job_id?: string;
}

export interface Job {
  id: string;
  request: TranscriptionRequest;
  created_at_ms: number;
  updated_at_ms: number;
  status: {
    state: JobState;
    result?: { transcript?: { raw_text?: unknown; [key: string]: unknown }; [key: string]: unknown };
    error?: { code?: string; message?: string };
    [key: string]: unknown;
  };
  recovery?: { waiting_for_capacity?: boolean; attempts_started?: number; canceled?: boolean; [key: string]: unknown };
  [key: string]: unknown;
}

export interface SavedAttempt {
  id: string;
  request: TranscriptionRequest;
  job?: Job;
  history: Job[];
}

export type JobReport = (recordingId: string, job: Job | undefined, errorCode?: string) => void;

// The job tracker, already loaded (its saved attempts read, its events followed).
export interface TrackerPort {
  run(metadata: Pick<RecordingMetadata, 'id'>, options: Record<string, unknown> | null, key: string): Promise<void>;
  cancel(recordingId: string): Promise<void>;
  forget(recordingId: string): Promise<void>;
  get(recordingId: string): SavedAttempt | undefined;
  hasCompletedCommand(key: string): boolean;
  readonly busy: boolean;
  subscribe(report: JobReport): () => void;
  dispose(): void;
}

export interface DeliveryOutcome {
  copied: boolean;
  pasted: boolean;
  message: string;
}

export interface DeliveryPort {
  deliver(job: Job, wanted: () => boolean): Promise<DeliveryOutcome>;
}

export interface PreviewPort {
  start(sessionId: string, options: Record<string, unknown> | null): Promise<void> | void;
  stop(): void;
  subscribe(listener: (text: string) => void): () => void;
}

// Start receipts: a session id is reserved at most once, across reloads and restarts.
export interface ReceiptsPort {
  reserve(sessionId: string): Promise<boolean>;
}

export interface SessionSettings {
  language: unknown;
  options: Record<string, unknown> | null;
  loading: boolean;
}

export interface Timers {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

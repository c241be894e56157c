// What the session owner needs of the capture, job, delivery and preview clients and of the
// start receipts. The clients themselves live in ../clients; tests hand in small fakes. The records
// are the clients' own.
import type { CaptureSnapshot, LevelReading } from '../clients/capture';
import type { DeliveryOutcome, Job, RecordingMetadata, SavedAttempt } from '../clients/types';

export type { DeliveryOutcome, Job, JobState, RecordingMetadata, SavedAttempt, TranscriptionRequest } from '../clients/types';

export type { CaptureSnapshot, CaptureState, LevelReading } from '../clients/capture';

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

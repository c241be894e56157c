// History rows from what the page holds: the capture store's recordings, the job tracker's saved
// attempts, the mode results read for successful jobs and what the session owner is working on.

import type { Job, RecordingMetadata, SavedAttempt } from '../clients/types';
import { attemptState, rawText } from '../clients/types';
import type { HistoryRow, ModeResultStatus, ProfileKind } from './history';
import { latestSuccessfulJob, modeResultStatus } from './results';

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export interface ModeInfo {
  status: ModeResultStatus;
  kind: ProfileKind;
  name: string;
  text: string;
  originalUsed: boolean;
  originalReason: string | null;
  originalSentences: number;
  delivery: HistoryRow['delivery'];
  stopToDeliveryMs: number | null;
  errorMessage: string | null;
  profileId: string | null;
  selectedModel: string | null;
  processingMs: number | null;
  // Work reused from a draft: made at release, or while the user spoke.
  prepared: 'release' | 'speaking' | null;
}

function profileKind(value: unknown): ProfileKind {
  return value === 'super' || value === 'command' ? value : 'regular';
}

// A job's live-processing answer as the history and the reader show it; null when unbound.
export function modeInfo(live: unknown): ModeInfo | null {
  const status = modeResultStatus(live);
  if (status === 'none') return null;
  const body = record(live);
  const attempt = record(body?.selected_attempt) ?? record(body?.attempt);
  const state = attemptState(attempt);
  const profile = record(attempt?.profile);
  const diagnostics = record(attempt?.diagnostics);
  const delivery = record(body?.delivery);
  const originalUsed = diagnostics?.original_used === true || delivery?.original_used === true;
  return {
    status,
    kind: profileKind(profile?.kind),
    name: typeof profile?.name === 'string' ? profile.name : '',
    text: state.text ?? '',
    originalUsed,
    originalReason: typeof diagnostics?.original_reason === 'string' ? diagnostics.original_reason : null,
    originalSentences: typeof diagnostics?.original_sentences === 'number' ? diagnostics.original_sentences : 0,
    delivery: delivery
      ? {
          pasted: delivery.pasted === true,
          copied: delivery.copied === true,
          app: typeof delivery.app === 'string' && delivery.app !== '' ? delivery.app : null,
          originalUsed,
        }
      : null,
    stopToDeliveryMs: typeof delivery?.stop_to_delivery_ms === 'number' ? delivery.stop_to_delivery_ms : null,
    profileId: typeof profile?.id === 'string' ? profile.id : null,
    selectedModel: typeof diagnostics?.selected_model === 'string' ? diagnostics.selected_model : null,
    processingMs: typeof diagnostics?.processing_ms === 'number' ? diagnostics.processing_ms : null,
    prepared: diagnostics?.prepared_at_release === true ? 'release' : diagnostics?.reused_draft === true ? 'speaking' : null,
    errorMessage: typeof state.error?.message === 'string' ? state.error.message : null,
  };
}

function jobState(job: Job | undefined): HistoryRow['jobState'] {
  switch (job?.status.state) {
    case 'queued':
      return 'queued';
    case 'transcribing':
      return 'running';
    case 'succeeded':
      return 'succeeded';
    case 'failed':
      return 'failed';
    default:
      return null;
  }
}

function jobProgress(job: Job | undefined): HistoryRow['jobProgress'] {
  const state = job?.status.state;
  if (state !== 'queued' && state !== 'transcribing') return null;
  if (job?.recovery?.waiting_for_capacity) return 'waiting_capacity';
  const started = typeof job?.recovery?.attempts_started === 'number' ? job.recovery.attempts_started : 0;
  const retries = state === 'transcribing' ? started - 1 : started;
  if (retries >= 2) return 'retry_2';
  if (retries === 1) return 'retry_1';
  return state === 'queued' ? 'queued' : 'transcribing';
}

// The job whose transcript a row shows: the newest successful one among the current and earlier.
export function successfulJob(attempt: SavedAttempt | undefined): Job | null {
  if (!attempt) return null;
  const pick = latestSuccessfulJob(
    attempt.job ? { ...attempt.job, state: attempt.job.status.state } : null,
    attempt.history.map((job) => ({ ...job, state: job.status.state })),
  );
  return pick;
}

export interface RowInputs {
  recording: RecordingMetadata;
  attempt: SavedAttempt | undefined;
  working: boolean;
  uploadProgress?: string | null;
  mode?: ModeInfo | null;
  reference?: HistoryRow['reference'];
  timeText: string;
}

export function historyRow(inputs: RowInputs): HistoryRow {
  const { recording, attempt } = inputs;
  const success = successfulJob(attempt);
  const mode = inputs.mode ?? null;
  return {
    recordingId: recording.id,
    createdAtMs: recording.created_at_ms,
    timeText: inputs.timeText,
    language: typeof recording.input_language === 'string' ? recording.input_language : 'en',
    interrupted: recording.capture_state === 'interrupted' || recording.capture_state === 'capturing',
    jobState: jobState(attempt?.job),
    jobProgress: jobProgress(attempt?.job),
    transcript: (success && rawText(success)) ?? '',
    hasSuccessfulJob: success !== null,
    working: inputs.working,
    uploadProgress: inputs.uploadProgress ?? null,
    mode: mode ? { status: mode.status, kind: mode.kind, name: mode.name, text: mode.text, originalUsed: mode.originalUsed } : null,
    delivery: mode?.delivery ?? null,
    reference: inputs.reference ?? null,
  };
}

// Recordings newest first, one per id; `incoming` replaces an older copy of the same recording.
export function mergeRecordings(list: readonly RecordingMetadata[], incoming: RecordingMetadata): RecordingMetadata[] {
  return [incoming, ...list.filter((r) => r.id !== incoming.id)].sort((a, b) => b.created_at_ms - a.created_at_ms);
}

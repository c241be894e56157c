// The session's states, their ordinary transitions, publishing a snapshot and the snapshot as
// presented to the shell and the overlay.
import { readMessage, type LevelMessage, type Progress, type SessionState, type SnapshotMessage } from './messages';

export const INVALID_TRANSITION = 'invalid_transition';
export const DEFAULT_ERROR_CODE = 'capture_failed';

const NEXT: Record<SessionState, readonly SessionState[]> = {
  idle: ['requesting'],
  requesting: ['capturing', 'canceled', 'error'],
  capturing: ['saving', 'error'],
  saving: ['saved', 'canceled', 'error'],
  saved: ['queued', 'error', 'requesting'],
  queued: ['transcribing', 'success', 'error', 'canceled'],
  transcribing: ['queued', 'success', 'error', 'canceled'],
  success: ['queued', 'requesting'],
  canceled: ['queued', 'requesting'],
  error: ['queued', 'requesting'],
};

export const SETTLED_STATES: readonly SessionState[] = ['idle', 'saved', 'success', 'canceled', 'error'];

export function isSettled(state: SessionState): boolean {
  return SETTLED_STATES.includes(state);
}

// A state may always be published again as itself.
export function canTransition(from: SessionState, to: SessionState): boolean {
  return from === to || NEXT[from].includes(to);
}

export function idleSnapshot(epoch: string): SnapshotMessage {
  return {
    version: 1,
    kind: 'snapshot',
    epoch,
    revision: 0,
    session_id: null,
    job_id: null,
    state: 'idle',
    audio_saved: false,
    error_code: null,
  };
}

export interface PublishFields {
  session_id?: string | null;
  job_id?: string | null;
  audio_saved?: boolean;
  error_code?: string | null;
  progress?: Progress | null;
}

// The snapshot that follows `previous` when `state` is published with `fields`. Unless forced
// the step must be an ordinary transition. Throws when the result breaks the message rules.
export function nextSnapshot(
  previous: SnapshotMessage,
  state: SessionState,
  fields: PublishFields = {},
  force = false,
): SnapshotMessage {
  if (!force && !canTransition(previous.state, state)) throw new Error(INVALID_TRANSITION);
  const { progress, error_code, ...rest } = fields;
  const next: SnapshotMessage = {
    version: 1,
    kind: 'snapshot',
    epoch: previous.epoch,
    revision: previous.revision + 1,
    session_id: rest.session_id !== undefined ? rest.session_id : previous.session_id,
    job_id: rest.job_id !== undefined ? rest.job_id : previous.job_id,
    state,
    audio_saved: rest.audio_saved !== undefined ? rest.audio_saved : previous.audio_saved,
    error_code: state === 'error' ? (error_code ?? DEFAULT_ERROR_CODE) : null,
  };
  if ((state === 'queued' || state === 'transcribing') && progress) next.progress = progress;
  if (!readMessage(next)) throw new Error(`The ${state} snapshot breaks the message rules.`);
  return next;
}

export interface PresentedInputs {
  canceled: boolean;
  submitting: boolean;
  liveSession: boolean;
  hasOptions: boolean;
  waitingForSettings: boolean;
}

// A stored `saved` reads as `saving` until its job exists: while it is being submitted, or while
// it is the live session and will be submitted (settings have options, or are still loading).
export function presented(snapshot: SnapshotMessage, inputs: PresentedInputs): SnapshotMessage {
  if (snapshot.state !== 'saved' || inputs.canceled) return snapshot;
  const pending = inputs.submitting || (inputs.liveSession && (inputs.hasOptions || inputs.waitingForSettings));
  return pending ? { ...snapshot, state: 'saving' } : snapshot;
}

// Checks a native level reading before it becomes a message: a reading that is not two finite
// numbers is dropped; otherwise both are clamped to 0…1 and the peak is raised to the rms.
export function checkedReading(rms: unknown, peak: unknown): { rms: number; peak: number } | null {
  if (typeof rms !== 'number' || typeof peak !== 'number' || !Number.isFinite(rms) || !Number.isFinite(peak)) return null;
  const clamp = (value: number) => Math.min(1, Math.max(0, value));
  const r = clamp(rms);
  return { rms: r, peak: Math.max(r, clamp(peak)) };
}

export function levelMessage(
  snapshot: SnapshotMessage,
  sequence: number,
  reading: { rms: number; peak: number },
): LevelMessage | null {
  if (snapshot.state !== 'capturing' || snapshot.session_id === null) return null;
  return {
    version: 1,
    kind: 'level',
    epoch: snapshot.epoch,
    revision: snapshot.revision,
    session_id: snapshot.session_id,
    sequence,
    rms: reading.rms,
    peak: reading.peak,
  };
}

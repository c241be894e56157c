// The session messages the overlay page follows: which snapshots and level readings it takes.

export const SESSION_STATES = [
  'idle',
  'requesting',
  'capturing',
  'saving',
  'saved',
  'queued',
  'transcribing',
  'success',
  'canceled',
  'error',
] as const;
export type SessionState = (typeof SESSION_STATES)[number];

export const PROGRESS_VALUES = ['waiting_for_capacity', 'retrying_1', 'retrying_2', 'processing_text'] as const;
export type Progress = (typeof PROGRESS_VALUES)[number];

// The fields of a snapshot the page reads; anything else it carries is ignored.
export interface Snapshot {
  epoch: unknown;
  revision: unknown;
  session_id: unknown;
  state: SessionState;
  progress: Progress | null;
  audio_saved: boolean;
  error_code: string | null;
}

export interface Level {
  epoch: unknown;
  revision: unknown;
  session_id: unknown;
  sequence: number;
  rms: unknown;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// A `tamble-session` payload of kind "snapshot", or null. An unknown state reads as idle.
export function readSnapshot(payload: unknown): Snapshot | null {
  const message = record(payload);
  if (!message || message.kind !== 'snapshot') return null;
  const state = (SESSION_STATES as readonly unknown[]).includes(message.state) ? (message.state as SessionState) : 'idle';
  const progress = (PROGRESS_VALUES as readonly unknown[]).includes(message.progress)
    ? (message.progress as Progress)
    : null;
  return {
    epoch: message.epoch,
    revision: message.revision,
    session_id: message.session_id,
    state,
    progress,
    audio_saved: message.audio_saved === true,
    error_code: typeof message.error_code === 'string' && message.error_code !== '' ? message.error_code : null,
  };
}

// A `tamble-session` payload of kind "level", or null.
export function readLevel(payload: unknown): Level | null {
  const message = record(payload);
  if (!message || message.kind !== 'level') return null;
  if (typeof message.sequence !== 'number' || !Number.isFinite(message.sequence)) return null;
  return {
    epoch: message.epoch,
    revision: message.revision,
    session_id: message.session_id,
    sequence: message.sequence,
    rms: message.rms,
  };
}

// A snapshot is stale when the held one has the same epoch and a revision at least as new.
export function isStale(held: Snapshot | null, next: Snapshot): boolean {
  if (!held || held.epoch !== next.epoch) return false;
  return typeof held.revision === 'number' && typeof next.revision === 'number' && held.revision >= next.revision;
}

// Both snapshots show one running capture: the meter and the elapsed time carry on.
export function sameCapture(held: Snapshot | null, next: Snapshot): boolean {
  return (
    held !== null &&
    held.state === 'capturing' &&
    next.state === 'capturing' &&
    held.session_id === next.session_id &&
    held.epoch === next.epoch
  );
}

// A level reading belongs to the capture on show and is newer than the last one taken.
export function acceptsLevel(current: Snapshot | null, level: Level, lastSequence: number): boolean {
  return (
    current !== null &&
    current.state === 'capturing' &&
    level.epoch === current.epoch &&
    level.session_id === current.session_id &&
    level.revision === current.revision &&
    level.sequence > lastSequence
  );
}

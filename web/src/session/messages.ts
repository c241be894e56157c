// Session messages between the page's session owner and the shell: one JSON object per message,
// at most 4096 bytes of UTF-8 JSON, four kinds, each with exactly its own keys.
import { PROGRESS_VALUES, SESSION_STATES, type Progress, type SessionState } from '../overlay/session';

export { PROGRESS_VALUES, SESSION_STATES, type Progress, type SessionState };

export const MESSAGE_LIMIT_BYTES = 4096;
export const INVALID_MESSAGE = 'invalid_message';

export const ACTIONS = ['start', 'stop', 'cancel', 'retry', 'snapshot'] as const;
export type Action = (typeof ACTIONS)[number];
export const OUTCOMES = ['accepted', 'duplicate', 'rejected'] as const;
export type Outcome = (typeof OUTCOMES)[number];

export interface CommandMessage {
  version: 1;
  kind: 'command';
  epoch: string;
  command_id: string;
  action: Action;
  session_id: string | null;
}

export interface SnapshotMessage {
  version: 1;
  kind: 'snapshot';
  epoch: string;
  revision: number;
  session_id: string | null;
  job_id: string | null;
  state: SessionState;
  audio_saved: boolean;
  error_code: string | null;
  progress?: Progress | null;
}

export interface LevelMessage {
  version: 1;
  kind: 'level';
  epoch: string;
  revision: number;
  session_id: string;
  sequence: number;
  rms: number;
  peak: number;
}

export interface AckMessage {
  version: 1;
  kind: 'ack';
  epoch: string;
  command_id: string;
  outcome: Outcome;
  error_code: string | null;
}

export type SessionMessage = CommandMessage | SnapshotMessage | LevelMessage | AckMessage;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const ERROR_CODE = /^[a-z][a-z0-9_]{0,63}$/;
const COMMON = ['version', 'kind', 'epoch'];
const KEYS: Record<SessionMessage['kind'], readonly string[]> = {
  command: [...COMMON, 'command_id', 'action', 'session_id'],
  snapshot: [...COMMON, 'revision', 'session_id', 'job_id', 'state', 'audio_saved', 'error_code'],
  level: [...COMMON, 'revision', 'session_id', 'sequence', 'rms', 'peak'],
  ack: [...COMMON, 'command_id', 'outcome', 'error_code'],
};

export function isUuid(value: unknown): value is string {
  return typeof value === 'string' && UUID.test(value);
}

export function isErrorCode(value: unknown): value is string {
  return typeof value === 'string' && ERROR_CODE.test(value);
}

function isCount(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

function oneOf<T extends string>(list: readonly T[], value: unknown): value is T {
  return typeof value === 'string' && (list as readonly string[]).includes(value);
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function exactKeys(message: Record<string, unknown>, wanted: readonly string[], optional: readonly string[]): boolean {
  const keys = Object.keys(message);
  for (const key of wanted) if (!Object.hasOwn(message, key)) return false;
  return keys.every((key) => wanted.includes(key) || optional.includes(key));
}

const encoder = new TextEncoder();

// Bytes of the message's JSON text, or Infinity when it has none (a cycle, a BigInt).
export function encodedBytes(value: unknown): number {
  try {
    const text = JSON.stringify(value);
    return text === undefined ? Infinity : encoder.encode(text).length;
  } catch {
    return Infinity;
  }
}

function snapshotConsistent(m: Record<string, unknown>): boolean {
  const state = m.state as SessionState;
  if (state === 'idle') {
    if (m.session_id !== null || m.job_id !== null || m.audio_saved !== false) return false;
  } else if (!isUuid(m.session_id)) return false;
  if ((state === 'queued' || state === 'transcribing' || state === 'success') && (!isUuid(m.job_id) || m.audio_saved !== true))
    return false;
  if (state === 'saved' && m.audio_saved !== true) return false;
  return state === 'error' ? m.error_code !== null : m.error_code === null;
}

function fieldsValid(m: Record<string, unknown>): boolean {
  switch (m.kind) {
    case 'command':
      return (
        isUuid(m.command_id) &&
        oneOf(ACTIONS, m.action) &&
        (m.action === 'snapshot' ? m.session_id === null : isUuid(m.session_id))
      );
    case 'snapshot':
      return (
        isCount(m.revision) &&
        (m.session_id === null || isUuid(m.session_id)) &&
        (m.job_id === null || isUuid(m.job_id)) &&
        oneOf(SESSION_STATES, m.state) &&
        typeof m.audio_saved === 'boolean' &&
        (m.error_code === null || isErrorCode(m.error_code)) &&
        (!Object.hasOwn(m, 'progress') ||
          m.progress === null ||
          ((m.state === 'queued' || m.state === 'transcribing') && oneOf(PROGRESS_VALUES, m.progress))) &&
        snapshotConsistent(m)
      );
    case 'level':
      return (
        isCount(m.revision) &&
        isUuid(m.session_id) &&
        isCount(m.sequence) &&
        typeof m.rms === 'number' &&
        typeof m.peak === 'number' &&
        Number.isFinite(m.rms) &&
        Number.isFinite(m.peak) &&
        0 <= m.rms &&
        m.rms <= m.peak &&
        m.peak <= 1
      );
    case 'ack':
      return (
        isUuid(m.command_id) &&
        oneOf(OUTCOMES, m.outcome) &&
        (m.outcome === 'rejected' ? isErrorCode(m.error_code) : m.error_code === null)
      );
    default:
      return false;
  }
}

// The message when it follows every rule of its kind, else null.
export function readMessage(value: unknown): SessionMessage | null {
  const m = record(value);
  if (!m || m.version !== 1 || !isUuid(m.epoch) || !oneOf(Object.keys(KEYS), m.kind)) return null;
  const kind = m.kind as SessionMessage['kind'];
  if (!exactKeys(m, KEYS[kind], kind === 'snapshot' ? ['progress'] : [])) return null;
  if (!fieldsValid(m)) return null;
  // With exactly its keys and every value a UUID, a short code, a number, a boolean or null, a
  // message stays far below the limit (a few hundred bytes), so its size needs no encoding here.
  return m as unknown as SessionMessage;
}

export function isMessage(value: unknown): value is SessionMessage {
  return readMessage(value) !== null;
}

// A command message, or the "invalid_message" error for anything else.
export function readCommand(value: unknown): CommandMessage {
  const message = readMessage(value);
  if (!message || message.kind !== 'command') throw new Error(INVALID_MESSAGE);
  return message;
}

// The comparable text of a command: its keys in one fixed order, so the same command written
// with its keys in another order is still the same command.
export function commandText(command: CommandMessage): string {
  return `${command.epoch} ${command.command_id} ${command.action} ${command.session_id ?? 'null'}`;
}

// Resumable upload of a saved recording's audio to the API's recording store, used before a
// batch reprocessing. The server's checkpoint says how much it has durably confirmed; the page
// sends the rest in 1 MiB chunks and falls back to a whole-file upload where resuming is missing.
import { ApiError, apiRequest, isNotFound, jsonRequest, type Fetch } from './api';
import type { RecordingMetadata } from './types';

export const CHUNK_BYTES = 1024 * 1024;
// Checkpoint re-reads after failed chunks that may pass without the server confirming more
// than before; past them the chunk's failure stands.
const RECHECKS_WITHOUT_PROGRESS = 3;

export const MISMATCH = 'Saved server audio does not match this session. Keep your browser copy.';
export const LENGTH_CHANGED = 'Browser audio length changed. Restore saved recordings before retrying.';
export const INVALID_CHECKPOINT = 'Server upload checkpoint is invalid. Keep the saved audio.';
export const UNCONFIRMED_CHUNK = 'Server did not confirm the uploaded chunk. Retry saved audio.';
export const NOT_ACKNOWLEDGED = 'Server has not durably acknowledged this audio. Retry the saved recording.';

export interface UploadDeps {
  fetch: Fetch;
  // The recording's WAV as the page reads it from `/native/audio/{id}`.
  readAudio(id: string): Promise<Uint8Array>;
  report(text: string): void;
  locale?: string;
}

export interface Checkpoint {
  session_id: string;
  saved: boolean;
  expires_at_ms: number;
  sha256: string;
  offset: number;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function readCheckpoint(value: unknown, sha256: string, size: number): Checkpoint {
  const c = record(value);
  const offset = c?.offset;
  const valid =
    c !== null &&
    typeof c.session_id === 'string' &&
    UUID.test(c.session_id) &&
    typeof c.saved === 'boolean' &&
    Number.isSafeInteger(c.expires_at_ms) &&
    c.sha256 === sha256 &&
    typeof offset === 'number' &&
    Number.isSafeInteger(offset) &&
    offset >= 0 &&
    offset <= size &&
    (!c.saved || offset === size);
  if (!valid) throw new Error(INVALID_CHECKPOINT);
  return c as unknown as Checkpoint;
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>));
  return [...digest].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

type ServerAudio = 'saved' | 'absent' | 'other';

async function serverAudio(deps: UploadDeps, local: RecordingMetadata): Promise<ServerAudio> {
  let server: Record<string, unknown> | null;
  try {
    server = record(await apiRequest<unknown>(deps.fetch, `/api/v1/recordings/${local.id}`));
  } catch (error) {
    if (isNotFound(error)) return 'absent';
    throw error;
  }
  const metadata = record(server?.metadata);
  const state = record(server?.audio)?.state;
  const differs =
    metadata?.byte_length !== local.byte_length ||
    metadata?.mime_type !== local.mime_type ||
    metadata?.created_at_ms !== local.created_at_ms;
  if (differs || state === 'deleted') throw new Error(MISMATCH);
  return state === 'saved' ? 'saved' : 'other';
}

function uploadMetadata(local: RecordingMetadata): Record<string, unknown> {
  return {
    id: local.id,
    created_at_ms: local.created_at_ms,
    duration_ms: local.duration_ms,
    byte_length: local.byte_length,
    mime_type: local.mime_type,
    input_language: local.input_language,
    capture_state: local.capture_state,
  };
}

export async function uploadSavedRecording(deps: UploadDeps, local: RecordingMetadata): Promise<void> {
  const base = `/api/v1/recordings/${local.id}`;
  const found = await serverAudio(deps, local);
  const audio = await deps.readAudio(local.id);
  if (audio.byteLength !== local.byte_length) throw new Error(LENGTH_CHANGED);
  const size = audio.byteLength;
  deps.report('Checking saved audio…');
  const sha256 = await sha256Hex(audio);

  const askCheckpoint = async (): Promise<Checkpoint> =>
    readCheckpoint(
      await apiRequest<unknown>(deps.fetch, `${base}/upload`, jsonRequest('POST', { metadata: uploadMetadata(local), sha256 })),
      sha256,
      size,
    );

  let checkpoint: Checkpoint;
  try {
    checkpoint = await askCheckpoint();
  } catch (error) {
    if (error instanceof ApiError && (error.status === 404 || error.status === 405)) {
      return wholeFileUpload(deps, local, audio, found);
    }
    throw error;
  }

  const verb = checkpoint.offset > 0 && !checkpoint.saved ? 'Resuming' : 'Uploading';
  const number = (n: number) => n.toLocaleString(deps.locale);
  let confirmed = checkpoint.offset;
  let recheckedWithoutProgress = 0;
  while (!checkpoint.saved && checkpoint.offset < size) {
    deps.report(`${verb} saved audio · ${number(checkpoint.offset)} / ${number(size)} bytes confirmed`);
    const chunk = audio.subarray(checkpoint.offset, Math.min(size, checkpoint.offset + CHUNK_BYTES));
    try {
      const next = readCheckpoint(
        await apiRequest<unknown>(deps.fetch, `${base}/upload`, {
          method: 'PATCH',
          headers: {
            'Content-Type': 'application/octet-stream',
            'Upload-Session': checkpoint.session_id,
            'Upload-Offset': String(checkpoint.offset),
          },
          body: chunk as Uint8Array<ArrayBuffer>,
        }),
        sha256,
        size,
      );
      if (next.offset !== checkpoint.offset + chunk.byteLength) throw new Error(UNCONFIRMED_CHUNK);
      checkpoint = next;
    } catch (failure) {
      const server = await askCheckpoint();
      const stuck = server.session_id === checkpoint.session_id && server.offset === checkpoint.offset && !server.saved;
      if (stuck) throw failure;
      // A server that keeps answering with no more confirmed than before would have us send
      // the same bytes forever.
      if (server.offset > confirmed || server.saved) recheckedWithoutProgress = 0;
      else if (++recheckedWithoutProgress >= RECHECKS_WITHOUT_PROGRESS) throw failure;
      checkpoint = server;
    }
    confirmed = Math.max(confirmed, checkpoint.offset);
  }

  if (!checkpoint.saved) {
    deps.report('Verifying uploaded audio…');
    try {
      checkpoint = readCheckpoint(
        await apiRequest<unknown>(deps.fetch, `${base}/upload/finish`, {
          method: 'POST',
          headers: { 'Upload-Session': checkpoint.session_id },
        }),
        sha256,
        size,
      );
    } catch {
      const server = await askCheckpoint().catch(() => null);
      if (server?.saved) checkpoint = server;
    }
    if (!checkpoint.saved) throw new Error(NOT_ACKNOWLEDGED);
  }
  deps.report('Audio saved on server. Submitting transcription…');
}

async function wholeFileUpload(
  deps: UploadDeps,
  local: RecordingMetadata,
  audio: Uint8Array,
  found: ServerAudio,
): Promise<void> {
  if (found === 'saved') return;
  deps.report('Retrying full upload from saved audio · this server does not support byte resume');
  const form = new FormData();
  form.append(
    'metadata',
    new Blob([JSON.stringify({ api_version: '1', data: uploadMetadata(local) })], { type: 'application/json' }),
  );
  form.append('audio', new Blob([audio as Uint8Array<ArrayBuffer>], { type: local.mime_type }), 'recording');
  try {
    await apiRequest<unknown>(deps.fetch, '/api/v1/recordings', { method: 'POST', body: form });
  } catch (error) {
    const now = await serverAudio(deps, local).catch(() => 'other' as const);
    if (now !== 'saved') throw error;
  }
}

import { describe, expect, it } from 'vitest';
import { apiFailure, envelope, FakeApi, uuid, type RouteAnswer } from './fixture';
import type { RecordingMetadata } from './types';
import {
  CHUNK_BYTES,
  INVALID_CHECKPOINT,
  LENGTH_CHANGED,
  MISMATCH,
  NOT_ACKNOWLEDGED,
  sha256Hex,
  UNCONFIRMED_CHUNK,
  uploadSavedRecording,
} from './upload';

const SIZE = 2 * CHUNK_BYTES + 1000;

function metadata(): RecordingMetadata {
  return {
    id: uuid(),
    created_at_ms: 1700,
    mime_type: 'audio/wav',
    byte_length: SIZE,
    duration_ms: 4000,
    input_language: 'en',
    capture_state: 'complete',
  };
}

// An upload route that keeps the confirmed offset; `patch` may replace the answer to a chunk.
function uploadServer(
  local: RecordingMetadata,
  audio: Uint8Array,
  options: {
    start?: number;
    patch?: (offset: number, chunk: number, call: number) => RouteAnswer | null;
    recheck?: (offset: number, call: number) => number;
    finish?: () => RouteAnswer;
    recording?: RouteAnswer;
  } = {},
) {
  const api = new FakeApi();
  const base = `/api/v1/recordings/${local.id}`;
  const state = { session: uuid(), offset: options.start ?? 0, saved: false, posts: 0, patches: 0 };
  let digest = '';
  const checkpoint = () =>
    envelope({ session_id: state.session, saved: state.saved, expires_at_ms: 99, sha256: digest, offset: state.offset });
  api.route(`GET ${base}`, () => options.recording ?? apiFailure(404));
  api.route(`POST ${base}/upload`, async ({ init }) => {
    digest = JSON.parse(String(init?.body)).data.sha256;
    state.posts += 1;
    if (options.recheck && state.posts > 1) state.offset = options.recheck(state.offset, state.posts - 1);
    return checkpoint();
  });
  api.route(`PATCH ${base}/upload`, ({ init }) => {
    const headers = new Headers(init?.headers);
    const length = (init?.body as Uint8Array).byteLength;
    state.patches += 1;
    const scripted = options.patch?.(Number(headers.get('Upload-Offset')), length, state.patches);
    if (scripted) return scripted;
    state.offset += length;
    return checkpoint();
  });
  api.route(`POST ${base}/upload/finish`, () => {
    if (options.finish) return options.finish();
    state.saved = state.offset === audio.byteLength;
    return checkpoint();
  });
  return { api, state };
}

function run(api: FakeApi, local: RecordingMetadata, audio: Uint8Array) {
  const reports: string[] = [];
  const done = uploadSavedRecording(
    { fetch: api.fetch, readAudio: async () => audio, report: (text) => reports.push(text), locale: 'en-US' },
    local,
  );
  return { done, reports };
}

describe('resumable upload', () => {
  it('sends the audio in confirmed chunks with its digest, then finishes', async () => {
    const local = metadata();
    const audio = new Uint8Array(SIZE).map((_, i) => i % 251);
    const { api, state } = uploadServer(local, audio);
    const { done, reports } = run(api, local, audio);
    await done;
    expect(state.saved).toBe(true);
    expect(reports).toEqual([
      'Checking saved audio…',
      'Uploading saved audio · 0 / 2,098,152 bytes confirmed',
      'Uploading saved audio · 1,048,576 / 2,098,152 bytes confirmed',
      'Uploading saved audio · 2,097,152 / 2,098,152 bytes confirmed',
      'Verifying uploaded audio…',
      'Audio saved on server. Submitting transcription…',
    ]);
    const post = JSON.parse(String(api.requests.find((r) => r.method === 'POST')?.init?.body));
    expect(post.data.sha256).toBe(await sha256Hex(audio));
    expect(post.data.metadata).toEqual(local);
  });

  it('resumes from the offset the server already holds', async () => {
    const local = metadata();
    const audio = new Uint8Array(SIZE);
    const { api, state } = uploadServer(local, audio, { start: 2 * CHUNK_BYTES });
    const { done, reports } = run(api, local, audio);
    await done;
    expect(state.patches).toBe(1);
    expect(reports[1]).toBe('Resuming saved audio · 2,097,152 / 2,098,152 bytes confirmed');
  });

  // Chunk failures: after a failure the checkpoint is read again and the upload goes on from it,
  // unless it shows no change, or the server keeps giving back no more than it confirmed before.
  const failingChunk = apiFailure(500, 'Disk busy.');
  const cases: Array<{
    name: string;
    patch: (offset: number, chunk: number, call: number) => RouteAnswer | null;
    recheck?: (offset: number, call: number) => number;
    error: string | null;
  }> = [
    { name: 'a failed chunk the server did take goes on', patch: (_o, _c, call) => (call === 1 ? failingChunk : null), recheck: (o) => o + CHUNK_BYTES, error: null },
    { name: 'a failed chunk with an unchanged checkpoint stands', patch: () => failingChunk, error: 'Disk busy.' },
    { name: 'a wrong confirmation with an unchanged checkpoint stands', patch: (o, _c) => envelope({ bad: o }), error: INVALID_CHECKPOINT },
    { name: 'a server that lowers the offset every time ends after three re-checks', patch: (o) => (o >= CHUNK_BYTES ? failingChunk : null), recheck: () => 0, error: 'Disk busy.' },
    { name: 'a server that steps the offset back by one byte ends too', patch: () => failingChunk, recheck: (o) => Math.max(0, o - 1), error: 'Disk busy.' },
  ];

  it.each(cases)('$name', async ({ patch, recheck, error }) => {
    const local = metadata();
    const audio = new Uint8Array(SIZE);
    const { api, state } = uploadServer(local, audio, { patch, recheck });
    const { done } = run(api, local, audio);
    if (error === null) await expect(done).resolves.toBeUndefined();
    else await expect(done).rejects.toThrow(error);
    expect(state.patches).toBeLessThan(20);
  });

  it('refuses a confirmation that does not add up to the chunk', async () => {
    const local = metadata();
    const audio = new Uint8Array(SIZE);
    let digest = '';
    const { api } = uploadServer(local, audio, {
      patch: (offset) => envelope({ session_id: uuid(), saved: false, expires_at_ms: 1, sha256: digest, offset: offset + 10 }),
    });
    digest = await sha256Hex(audio);
    await expect(run(api, local, audio).done).rejects.toThrow(UNCONFIRMED_CHUNK);
  });

  it('fails when the finish is not acknowledged, even on a re-read', async () => {
    const local = metadata();
    const audio = new Uint8Array(SIZE);
    const { api } = uploadServer(local, audio, { finish: () => apiFailure(500) });
    await expect(run(api, local, audio).done).rejects.toThrow(NOT_ACKNOWLEDGED);
  });

  it.each([
    ['another length', { byte_length: SIZE + 1 }, 'saved'],
    ['another type', { mime_type: 'audio/ogg' }, 'saved'],
    ['deleted audio', {}, 'deleted'],
  ])('refuses a server recording with %s', async (_name, change, audioState) => {
    const local = metadata();
    const audio = new Uint8Array(SIZE);
    const { api } = uploadServer(local, audio, {
      recording: envelope({ metadata: { ...local, ...change }, audio: { state: audioState } }),
    });
    await expect(run(api, local, audio).done).rejects.toThrow(MISMATCH);
  });

  it('refuses browser audio whose length changed', async () => {
    const local = metadata();
    const { api } = uploadServer(local, new Uint8Array(SIZE));
    await expect(run(api, local, new Uint8Array(SIZE - 1)).done).rejects.toThrow(LENGTH_CHANGED);
  });
});

describe('whole-file upload where resuming is missing', () => {
  function withoutResume(local: RecordingMetadata, recording: () => RouteAnswer, upload: () => RouteAnswer) {
    const api = new FakeApi();
    api.route(`GET /api/v1/recordings/${local.id}`, recording);
    api.route(`POST /api/v1/recordings/${local.id}/upload`, () => apiFailure(405));
    api.route('POST /api/v1/recordings', upload);
    return api;
  }

  it('posts the metadata and audio as a form', async () => {
    const local = metadata();
    const audio = new Uint8Array(SIZE);
    const api = withoutResume(local, () => apiFailure(404), () => envelope({}));
    const { done, reports } = run(api, local, audio);
    await done;
    expect(reports.at(-1)).toBe('Retrying full upload from saved audio · this server does not support byte resume');
    const form = api.requests.find((r) => r.path === '/api/v1/recordings')?.init?.body as FormData;
    expect(JSON.parse(await (form.get('metadata') as Blob).text())).toEqual({ api_version: '1', data: local });
    expect((form.get('audio') as File).name).toBe('recording');
    expect((form.get('audio') as File).size).toBe(SIZE);
  });

  it('sends nothing when the server already holds the audio', async () => {
    const local = metadata();
    const api = withoutResume(local, () => envelope({ metadata: local, audio: { state: 'saved' } }), () => apiFailure(500));
    await run(api, local, new Uint8Array(SIZE)).done;
    expect(api.count('POST /api/v1/recordings')).toBe(0);
  });

  it('forgives a failed post once the server shows the audio saved', async () => {
    const local = metadata();
    let posted = false;
    const api = withoutResume(
      local,
      () => (posted ? envelope({ metadata: local, audio: { state: 'saved' } }) : apiFailure(404)),
      () => {
        posted = true;
        return apiFailure(500, 'Connection lost.');
      },
    );
    await expect(run(api, local, new Uint8Array(SIZE)).done).resolves.toBeUndefined();
  });
});

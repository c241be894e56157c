import { describe, expect, it } from 'vitest';
import { ATTEMPTS_DATABASE, MemoryDatabases, RECEIPTS_DATABASE } from './database';
import { envelope, FakeApi, FakeHost, uuid } from './fixture';
import { createClients } from './index';

describe('the page’s clients', () => {
  it('fail to open and release their stores when the saved attempts cannot be read', async () => {
    const profile = new MemoryDatabases();
    const host = new FakeHost().answer('saved_attempts', () => Promise.reject(new Error('Could not restore saved attempts.')));
    await expect(createClients({}, { host, open: profile.open, timers: { set: () => 0, clear: () => undefined } })).rejects.toThrow(
      'Could not restore saved attempts.',
    );
    expect(profile.store(ATTEMPTS_DATABASE).closed).toBe(true);
    expect(profile.store(RECEIPTS_DATABASE).closed).toBe(true);
  });

  it('upload the saved audio read from the capture store', async () => {
    const profile = new MemoryDatabases();
    const host = new FakeHost().answer('saved_attempts', () => []);
    const api = new FakeApi();
    const id = uuid();
    api.route(`GET /native/audio/${id}`, () => ({ body: new Uint8Array(10) }));
    api.route(`GET /api/v1/recordings/${id}`, () => envelope({ metadata: { byte_length: 10, mime_type: 'audio/wav', created_at_ms: 5 }, audio: { state: 'saved' } }));
    api.route(`POST /api/v1/recordings/${id}/upload`, () => ({ status: 404 }));
    const clients = await createClients({}, { host, fetch: api.fetch, open: profile.open, timers: { set: () => 0, clear: () => undefined } });
    await clients.upload(
      { id, byte_length: 10, mime_type: 'audio/wav', created_at_ms: 5, duration_ms: 1, input_language: 'en', capture_state: 'complete' },
      () => undefined,
    );
    expect(api.count(`GET /native/audio/${id}`)).toBe(1);
    expect(api.count('POST /api/v1/recordings')).toBe(0);
    clients.dispose();
    expect(profile.store(ATTEMPTS_DATABASE).closed).toBe(true);
  });
});

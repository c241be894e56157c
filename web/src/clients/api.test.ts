import { describe, expect, it } from 'vitest';
import { ApiError, apiRequest, isStorageFull, jsonRequest, shellHost } from './api';
import { FakeApi, type RouteAnswer } from './fixture';

describe('API answer reader', () => {
  const cases: Array<{ name: string; answer: RouteAnswer; data?: unknown; error?: string; status?: number }> = [
    { name: 'envelope data', answer: { body: { api_version: '1', data: { n: 1 } } }, data: { n: 1 } },
    { name: 'null data', answer: { body: { api_version: '1', data: null } }, data: null },
    { name: 'enveloped failure', answer: { status: 409, body: { api_version: '1', error: { code: 'conflict', message: 'Busy now.' } } }, error: 'Busy now.', status: 409 },
    { name: 'failure without envelope', answer: { status: 502, body: { error: { message: 'hidden' } } }, error: 'Request failed (502). Saved audio is still available.', status: 502 },
    { name: 'failure with plain text', answer: { status: 500, body: undefined }, error: 'Request failed (500). Saved audio is still available.', status: 500 },
    { name: 'success without data', answer: { body: { api_version: '1' } }, error: 'The server returned an invalid response. Saved audio is still available.', status: 200 },
    { name: 'success of another version', answer: { body: { api_version: '2', data: 1 } }, error: 'The server returned an invalid response. Saved audio is still available.', status: 200 },
  ];

  it.each(cases)('$name', async ({ answer, data, error, status }) => {
    const api = new FakeApi().route('GET /api/v1/x', () => answer);
    const reading = apiRequest(api.fetch, '/api/v1/x');
    if (error === undefined) {
      await expect(reading).resolves.toEqual(data);
      return;
    }
    const failure = await reading.catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect((failure as ApiError).message).toBe(error);
    expect((failure as ApiError).status).toBe(status);
  });

  it('sends bodies as an envelope of JSON', async () => {
    const init = jsonRequest('PUT', { a: [1] });
    expect(init.method).toBe('PUT');
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json');
    expect(JSON.parse(String(init.body))).toEqual({ api_version: '1', data: { a: [1] } });
  });

  it.each([
    [new ApiError('x', 507), true],
    [new ApiError('x', 500, 'storage_full'), true],
    [new Error('storage_full'), true],
    ['storage_full', true],
    [new ApiError('Storage is full', 500), false],
    [new Error('Disk error.'), false],
  ])('recognises storage full: %s', (error, full) => {
    expect(isStorageFull(error)).toBe(full);
  });
});

describe('shell host', () => {
  it('is not hosted without the shell, and its commands and listeners fail there', async () => {
    const host = shellHost({});
    expect(host.hosted()).toBe(false);
    await expect(host.invoke('capture_list')).rejects.toBeInstanceOf(Error);
    await expect(host.listen('tamble-preview', () => undefined)).rejects.toBeInstanceOf(Error);
  });
});

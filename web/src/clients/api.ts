// Reader of the local API's answers (`/api/v1/` on the page's own origin, answered in process by
// the shell) and the page's access to the shell's named commands and events.
import { invoke, listen, type ShellInterface } from '../bridge';

export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly code: string | null = null,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

async function jsonBody(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return undefined;
  }
}

// Fetches `path` and returns the `data` of its envelope; a failure keeps the answer's status.
export async function apiRequest<T>(fetcher: Fetch, path: string, init?: RequestInit): Promise<T> {
  const response = await fetcher(path, init);
  const body = record(await jsonBody(response));
  if (!response.ok) {
    const error = record(body?.error);
    const enveloped = body?.api_version === '1' && typeof error?.message === 'string';
    const message = enveloped
      ? (error?.message as string)
      : `Request failed (${response.status}). Saved audio is still available.`;
    const code = typeof error?.code === 'string' ? error.code : null;
    throw new ApiError(message, response.status, code);
  }
  if (!body || body.api_version !== '1' || !('data' in body)) {
    throw new ApiError('The server returned an invalid response. Saved audio is still available.', response.status);
  }
  return body.data as T;
}

export function jsonRequest(method: string, data: unknown, headers: Record<string, string> = {}): RequestInit {
  return {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify({ api_version: '1', data }),
  };
}

export function isStorageFull(error: unknown): boolean {
  if (error === 'storage_full') return true;
  if (error instanceof ApiError) return error.status === 507 || error.code === 'storage_full';
  if (error instanceof Error) return error.message === 'storage_full';
  return false;
}

export function isNotFound(error: unknown): boolean {
  return error instanceof ApiError && error.status === 404;
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

// The shell as the clients reach it. `hosted` is false in a plain browser, where every command
// fails (the bridge gives the sentence).
export interface Host {
  hosted(): boolean;
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => void>;
}

export function shellHost(window: { sorvane?: ShellInterface }): Host {
  return {
    hosted: () => window.sorvane !== undefined,
    invoke: (command, args = {}) => invoke(command, args, window),
    listen: async (event, handler) => listen(event, handler, window),
  };
}

// Test doubles of the clients' surroundings: a shell with scripted commands and events, an API
// with scripted routes, and a clock whose sleeps pass at once.
import type { Fetch, Host } from './api';
import type { Job } from './types';

export type CommandAnswer = (args: Record<string, unknown>) => unknown;

export class FakeHost implements Host {
  readonly calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  readonly answers = new Map<string, CommandAnswer>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();
  present = true;

  hosted(): boolean {
    return this.present;
  }

  answer(command: string, answer: CommandAnswer): this {
    this.answers.set(command, answer);
    return this;
  }

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    if (!this.present) throw new Error('Native host unavailable.');
    const answer = this.answers.get(command);
    if (!answer) throw new Error(`${command} is not available yet.`);
    return (await answer(args)) as T;
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
    const set = this.handlers.get(event) ?? new Set();
    const wrapped = handler as (payload: unknown) => void;
    set.add(wrapped);
    this.handlers.set(event, set);
    return () => set.delete(wrapped);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  commands(name: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.command === name).map((call) => call.args);
  }
}

export interface RouteAnswer {
  status?: number;
  body?: unknown;
  headers?: Record<string, string>;
}

export type Route = (request: { method: string; path: string; init?: RequestInit }) => RouteAnswer | Promise<RouteAnswer>;

export function envelope(data: unknown): RouteAnswer {
  return { body: { api_version: '1', data } };
}

export function apiFailure(status: number, message = 'Backend unavailable.', code = 'failed'): RouteAnswer {
  return { status, body: { api_version: '1', error: { code, message } } };
}

// Routes are matched by "METHOD /path"; an unmatched request answers 404.
export class FakeApi {
  readonly requests: Array<{ method: string; path: string; init?: RequestInit }> = [];
  readonly routes = new Map<string, Route>();

  route(key: string, route: Route): this {
    this.routes.set(key, route);
    return this;
  }

  count(key: string): number {
    return this.requests.filter((request) => `${request.method} ${request.path}` === key).length;
  }

  readonly fetch: Fetch = async (path, init) => {
    const method = init?.method ?? 'GET';
    const request = { method, path, init };
    this.requests.push(request);
    const route = this.routes.get(`${method} ${path}`);
    const answer = route ? await route(request) : { status: 404, body: { api_version: '1', error: { code: 'not_found', message: 'Not found.' } } };
    const body = answer.body instanceof Uint8Array ? answer.body : answer.body === undefined ? null : JSON.stringify(answer.body);
    return new Response(body as BodyInit | null, { status: answer.status ?? 200, headers: answer.headers });
  };
}

export class FakeClock {
  time = 1_000_000;
  readonly sleeps: number[] = [];

  now = (): number => this.time;

  sleep = async (ms: number): Promise<void> => {
    this.sleeps.push(ms);
    this.time += ms;
  };
}

let counter = 0;
export function uuid(): string {
  counter += 1;
  return `00000000-0000-4000-8000-${counter.toString(16).padStart(12, '0')}`;
}

export function succeededJob(text: string, overrides: Partial<Job> = {}): Job {
  const recording = uuid();
  return {
    id: uuid(),
    request: { recording_id: recording, idempotency_key: uuid(), options: { provider: 'local', cleanup: { mode: 'off' } } },
    created_at_ms: 1,
    updated_at_ms: 2,
    status: { state: 'succeeded', result: { transcript: { raw_text: text } } },
    ...overrides,
  };
}

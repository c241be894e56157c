// A small stand-in for the local API's setup, settings, health, providers and vocabulary routes.
import type { Fetch } from '../clients/api';

export interface FakeApiState {
  online: boolean;
  setupFails: boolean;
  vocabularyFails: boolean;
  saveStatus: number;
  saveCode: string | null;
  selection: { provider: string; model: string };
  inputLanguage: string;
  providers: Array<{ id: string; configured: boolean; available: boolean; models: string[] }>;
  vocabulary: Record<string, unknown>;
  // Routes whose answer waits until released.
  held: Map<string, Array<() => void>>;
  hold: Set<string>;
  calls: string[];
  saved: unknown[];
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export function fakeApi(change: Partial<FakeApiState> = {}) {
  const state: FakeApiState = {
    online: true,
    setupFails: false,
    vocabularyFails: false,
    saveStatus: 200,
    saveCode: null,
    selection: { provider: 'local', model: 'pocketsphinx-en-us' },
    inputLanguage: 'en',
    providers: [
      { id: 'local', configured: true, available: true, models: ['pocketsphinx-en-us'] },
      { id: 'openai', configured: false, available: false, models: ['gpt-transcribe'] },
    ],
    vocabulary: {
      hints: [{ id: 'h1', text: 'Sorvane', enabled: true }, { id: 'h2', text: 'off', enabled: false }, 'bare'],
      corrections: [{ id: 'c1', from: 'tamble', to: 'Tamble' }],
      snippets: [{ id: 's1', phrase: 'sig', text: 'Best regards', enabled: true }],
    },
    held: new Map(),
    hold: new Set(),
    calls: [],
    saved: [],
    ...change,
  };
  const settings = () => ({
    ui_language: 'en',
    transcription: {
      selection: state.selection,
      input_language: state.inputLanguage,
      output_language: { mode: 'preserve' },
      vocabulary: { hints: [], corrections: [], snippets: [] },
      cleanup: { mode: 'off' },
    },
  });
  const answer = async (path: string, init?: RequestInit): Promise<Response> => {
    if (path === '/api/v1/health') return state.online ? json(200, { status: 'ok' }) : json(503, {});
    if (path === '/api/v1/providers') return state.online ? json(200, { providers: state.providers }) : json(503, {});
    if (!state.online) return json(503, {});
    if (path === '/api/v1/setup') {
      if (state.setupFails) return json(500, {});
      return json(200, { api_version: '1', data: { models: [], cloud: [], runtime: { worker: { state: 'ready' } }, settings: settings() } });
    }
    if (path === '/api/v1/vocabulary')
      return state.vocabularyFails ? json(500, {}) : json(200, { api_version: '1', data: state.vocabulary });
    if (path === '/api/v1/settings' && init?.method === 'PUT') {
      const body = JSON.parse(init.body as string);
      state.saved.push(body.data);
      if (state.saveStatus !== 200)
        return json(state.saveStatus, { api_version: '1', error: { code: state.saveCode ?? 'internal', message: 'No.' } });
      state.selection = body.data.transcription.selection;
      state.inputLanguage = body.data.transcription.input_language;
      return json(200, { api_version: '1', data: settings() });
    }
    return json(404, {});
  };
  const fetch: Fetch = async (path, init) => {
    state.calls.push(path);
    if (state.hold.has(path)) {
      await new Promise<void>((resolve) => {
        const list = state.held.get(path) ?? [];
        list.push(resolve);
        state.held.set(path, list);
      });
    }
    return answer(path, init);
  };
  const release = (path: string) => {
    state.hold.delete(path);
    for (const resolve of state.held.get(path) ?? []) resolve();
    state.held.delete(path);
  };
  return { state, fetch, release };
}

// Lets fetches, body reads and their follow-ups finish (they take more than microtasks).
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await new Promise<void>((resolve) => setTimeout(resolve, 0));
}

// Advances fake time and lets what it started finish.
export async function advance(timers: { advance(ms: number): Promise<void> }, ms: number): Promise<void> {
  await timers.advance(ms);
  await settle();
}

// The frame's periodic reads of the local API: the setup document every 3 s (counted from the end
// of the previous read), and after each completed setup read the health and provider list
// together and the vocabulary. Every failed read keeps the last good values; `changed` is told
// after every change of what was read.
import { apiRequest, jsonRequest, type Fetch } from '../clients/api';
import type { Timers } from '../session/ports';
import type { ProviderEntry } from './context';
import { defaultSettings, EMPTY_VOCABULARY, enabledVocabulary, readSettings, readSetup, record, withVocabulary, type Settings, type Vocabulary } from './settings';
import { settingsSaveError } from './setup-errors';

export const SETUP_INTERVAL_MS = 3000;

export type ApiState = 'connecting' | 'online' | 'offline';

export interface ReadState {
  setup: Record<string, unknown> | null;
  setupAttempted: boolean;
  // The last setup read succeeded and no save failed since.
  setupOk: boolean;
  settings: Settings;
  api: ApiState;
  providers: ProviderEntry[];
  providersAttempted: boolean;
  vocabulary: Vocabulary;
  vocabularyAttempted: boolean;
  vocabularyOk: boolean;
}

const DISPLAY_NAMES: Record<string, string> = {
  openai: 'OpenAI',
  gemini: 'Gemini',
  grok: 'Grok',
  local: 'Local',
  openrouter: 'OpenRouter',
};

export function providerName(id: string): string {
  return DISPLAY_NAMES[id] ?? id;
}

function readProviders(value: unknown): ProviderEntry[] | null {
  const list = record(value)?.providers;
  if (!Array.isArray(list)) return null;
  return list.flatMap((item) => {
    const entry = record(item);
    if (!entry || typeof entry.id !== 'string') return [];
    return [
      {
        id: entry.id,
        name: providerName(entry.id),
        configured: entry.configured === true,
        available: entry.available === true,
        models: Array.isArray(entry.models) ? entry.models.filter((m): m is string => typeof m === 'string') : [],
      },
    ];
  });
}

async function plainJson(fetcher: Fetch, path: string): Promise<unknown> {
  const response = await fetcher(path);
  if (!response.ok) throw new Error(`Request failed (${response.status}).`);
  return response.json();
}

export class FrameReads {
  private value: ReadState = {
    setup: null,
    setupAttempted: false,
    setupOk: false,
    settings: defaultSettings(),
    api: 'connecting',
    providers: [],
    providersAttempted: false,
    vocabulary: EMPTY_VOCABULARY,
    vocabularyAttempted: false,
    vocabularyOk: false,
  };
  private timer: unknown = null;
  private stopped = false;
  private statusRunning: Promise<void> | null = null;
  private vocabularyRunning: Promise<void> | null = null;
  private saveGeneration = 0;
  private readonly demands = new Map<number, number>();
  private demandIds = 0;

  constructor(
    private readonly fetcher: Fetch,
    private readonly timers: Timers,
    private readonly changed: () => void,
  ) {}

  get state(): ReadState {
    return this.value;
  }

  // Starts the setup loop; the other reads follow each completed setup read.
  start(): void {
    void this.readSetup();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  // A shown view that wants the setup document more often than every 3 s (a download in progress)
  // asks for its interval; the loop follows the shortest one asked. Returns the release.
  demandSetup(intervalMs: number): () => void {
    const id = ++this.demandIds;
    const before = this.interval();
    this.demands.set(id, intervalMs);
    if (this.timer !== null && intervalMs < before) {
      this.timers.clearTimeout(this.timer);
      this.timer = this.timers.setTimeout(() => {
        this.timer = null;
        void this.readSetup();
      }, intervalMs);
    }
    return () => this.demands.delete(id);
  }

  private interval(): number {
    return Math.min(SETUP_INTERVAL_MS, ...this.demands.values());
  }

  // The health, providers and vocabulary reads, now.
  reconnect(): Promise<void> {
    return Promise.all([this.readStatus(), this.readVocabulary()]).then(() => undefined);
  }

  // Adopts `settings` at once and saves them; resolves with the error text, or null when saved.
  async saveSettings(settings: Record<string, unknown>): Promise<string | null> {
    const adopted = readSettings(settings);
    if (!adopted) return settingsSaveError(null);
    const generation = ++this.saveGeneration;
    this.update({ settings: withVocabulary(adopted, this.value.vocabulary) });
    try {
      const answer = await apiRequest<unknown>(this.fetcher, '/api/v1/settings', jsonRequest('PUT', this.value.settings));
      const saved = readSettings(answer);
      if (saved && generation === this.saveGeneration) this.update({ settings: withVocabulary(saved, this.value.vocabulary) });
      return null;
    } catch (error) {
      this.update({ setupOk: false });
      return settingsSaveError(error);
    }
  }

  // A read that brings back what is already held tells nobody: the reads repeat every 3 s, and
  // each change re-renders the frame and feeds the session owner.
  private update(change: Partial<ReadState>): void {
    const keys = Object.keys(change) as (keyof ReadState)[];
    if (keys.every((key) => sameValue(this.value[key], change[key]))) return;
    this.value = { ...this.value, ...change };
    this.changed();
  }

  private async readSetup(): Promise<void> {
    if (this.stopped) return;
    const generation = this.saveGeneration;
    try {
      const setup = readSetup(await apiRequest<unknown>(this.fetcher, '/api/v1/setup'));
      if (this.stopped) return;
      // A save made while this read was under way is newer than the document it answers.
      const settings = generation === this.saveGeneration ? readSettings(setup.settings)! : this.value.settings;
      this.update({ setup, setupAttempted: true, setupOk: true, settings: withVocabulary(settings, this.value.vocabulary) });
    } catch {
      if (this.stopped) return;
      this.update({ setupAttempted: true, setupOk: false });
    }
    void this.reconnect();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.readSetup();
    }, this.interval());
  }

  private readStatus(): Promise<void> {
    if (!this.statusRunning)
      this.statusRunning = this.statusRead().finally(() => {
        this.statusRunning = null;
      });
    return this.statusRunning;
  }

  private async statusRead(): Promise<void> {
    const [health, providers] = await Promise.all([
      plainJson(this.fetcher, '/api/v1/health').catch(() => null),
      plainJson(this.fetcher, '/api/v1/providers').catch(() => null),
    ]);
    if (this.stopped) return;
    const list = readProviders(providers);
    if (record(health)?.status === 'ok' && list) this.update({ api: 'online', providers: list, providersAttempted: true });
    else this.update({ api: 'offline', providersAttempted: true });
  }

  private readVocabulary(): Promise<void> {
    if (!this.vocabularyRunning)
      this.vocabularyRunning = this.vocabularyRead().finally(() => {
        this.vocabularyRunning = null;
      });
    return this.vocabularyRunning;
  }

  private async vocabularyRead(): Promise<void> {
    try {
      const vocabulary = enabledVocabulary(await apiRequest<unknown>(this.fetcher, '/api/v1/vocabulary'));
      if (this.stopped) return;
      this.update({
        vocabulary,
        vocabularyAttempted: true,
        vocabularyOk: true,
        settings: withVocabulary(this.value.settings, vocabulary),
      });
    } catch {
      if (this.stopped) return;
      this.update({ vocabularyAttempted: true, vocabularyOk: false });
    }
  }
}

function sameValue(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

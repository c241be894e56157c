// The Dictionary's saved document, its draft and the one save loop: every change becomes the
// pending draft, sent with `If-Match` of the last version; a conflict keeps the draft and the
// document it was based on for review; any other failure keeps the draft for "Retry saving".
import { ApiError, apiRequest, errorMessage, jsonRequest, type Fetch } from '../clients/api';
import { adoptKeys, carryIds, INVALID_VOCABULARY, readVocabularyDocument, wireDocument, type VocabularyDocument } from './model';

export const VOCABULARY_PATH = '/api/v1/vocabulary';
export const LEARNING_PATH = '/api/v1/vocabulary/learning';
export const TYPING_SAVE_MS = 500;

export const CONFLICT = 'The saved dictionary changed while you were editing.';
export const CONFLICT_NOTICE =
  'The saved dictionary changed while you were editing. Your last change was not saved, and your unsaved changes are kept for review.';
const UNPROCESSABLE = 'Check for blank entries or oversized settings.';
const TOO_LARGE = 'Settings exceed the 256 KiB request limit.';
const UNREACHABLE = 'Could not access saved vocabulary. Your edits are still here; try again.';

export type Status = 'Loading…' | 'Saving…' | 'Not saved' | 'Saved' | '';

export interface DictionaryState {
  phase: 'loading' | 'failed' | 'ready';
  // The saved document as last read or saved.
  saved: VocabularyDocument | null;
  version: string | null;
  // What the page shows: the saved document or the newest unsaved change.
  draft: VocabularyDocument;
  status: Status;
  // The last save's failure (not a conflict), kept until the next save.
  error: string | null;
  // A draft that met a newer saved document, with the document it was based on.
  conflict: { base: VocabularyDocument; draft: VocabularyDocument } | null;
}

export interface StoreTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

function saveError(error: unknown): string {
  if (error instanceof ApiError) {
    if (error.status === 412) return CONFLICT;
    if (error.status === 422) return UNPROCESSABLE;
    if (error.status === 413) return TOO_LARGE;
  }
  if (error instanceof Error && error.message === INVALID_VOCABULARY) return INVALID_VOCABULARY;
  return UNREACHABLE;
}

// Reads the vocabulary route, keeping the ETag.
async function readWithVersion(fetcher: Fetch, init?: RequestInit): Promise<{ doc: VocabularyDocument; version: string | null }> {
  let version: string | null = null;
  const tagging: Fetch = async (input, options) => {
    const response = await fetcher(input, options);
    if (response.ok) version = response.headers.get('ETag');
    return response;
  };
  const data = await apiRequest<unknown>(tagging, VOCABULARY_PATH, init);
  return { doc: readVocabularyDocument(data), version };
}

export class DictionaryStore {
  private value: DictionaryState = { phase: 'loading', saved: null, version: null, draft: { hints: [], corrections: [], snippets: [] }, status: 'Loading…', error: null, conflict: null };
  private pending: VocabularyDocument | null = null;
  private running: Promise<void> | null = null;
  private typing: unknown = null;
  private readonly listeners = new Set<(state: DictionaryState) => void>();
  loadError = '';

  constructor(
    private readonly fetcher: Fetch,
    private readonly timers: StoreTimers,
    // Told after every successful save (the frame re-reads the vocabulary it submits).
    private readonly saved: () => void = () => undefined,
  ) {}

  get state(): DictionaryState {
    return this.value;
  }

  get editable(): boolean {
    return this.value.phase === 'ready' && this.value.conflict === null;
  }

  // Something is pending, saving or waiting for the typing pause.
  get busy(): boolean {
    return this.pending !== null || this.running !== null || this.typing !== null;
  }

  subscribe(listener: (state: DictionaryState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async load(): Promise<void> {
    this.set({ phase: this.value.saved ? 'ready' : 'loading', status: this.value.saved ? this.value.status : 'Loading…' });
    try {
      const { doc, version } = await readWithVersion(this.fetcher);
      this.set({ phase: 'ready', saved: doc, version, draft: doc, status: this.value.status === 'Loading…' ? '' : this.value.status });
    } catch (error) {
      this.loadError = errorMessage(error);
      if (!this.value.saved) this.set({ phase: 'failed', status: '' });
    }
  }

  // The sync event: another device's change reloads the document while nothing is going on here.
  reloadIfIdle(editing: boolean): void {
    if (!editing && !this.busy && this.value.conflict === null && this.value.phase === 'ready') void this.load();
  }

  // A change that saves at once (add, delete, switch).
  change(doc: VocabularyDocument): void {
    if (!this.editable) return;
    this.cancelTyping();
    this.set({ draft: doc });
    this.pending = doc;
    this.kick();
  }

  // Typing in an entry: saved 500 ms after the last keystroke, or at `flush`.
  type(doc: VocabularyDocument): void {
    if (!this.editable) return;
    this.cancelTyping();
    this.set({ draft: doc });
    this.typing = this.timers.setTimeout(() => {
      this.typing = null;
      this.change(this.value.draft);
    }, TYPING_SAVE_MS);
  }

  flush(): void {
    if (this.typing === null) return;
    this.cancelTyping();
    this.change(this.value.draft);
  }

  retry(): void {
    if (this.value.error === null) return;
    this.pending = this.value.draft;
    this.kick();
  }

  // Resolves the conflict by discarding the kept draft.
  discardConflict(): void {
    if (!this.value.conflict || !this.value.saved) return;
    this.set({ conflict: null, draft: this.value.saved });
  }

  // Resolves the conflict with the reviewed result as the new draft.
  resolveConflict(result: VocabularyDocument | null): void {
    if (!this.value.conflict) return;
    this.set({ conflict: null, draft: this.value.saved ?? result ?? this.value.draft });
    if (result) this.change(result);
  }

  // Resolves when the loop has nothing left to send (tests and the page's unload).
  idle(): Promise<void> {
    return this.running ?? Promise.resolve();
  }

  private cancelTyping(): void {
    if (this.typing === null) return;
    this.timers.clearTimeout(this.typing);
    this.typing = null;
  }

  private kick(): void {
    if (!this.running)
      this.running = this.loop().finally(() => {
        this.running = null;
      });
  }

  private async loop(): Promise<void> {
    while (this.pending) {
      const sent = this.pending;
      const base = this.value.saved!;
      this.pending = null;
      this.set({ status: 'Saving…', error: null });
      try {
        const headers: Record<string, string> = this.value.version ? { 'If-Match': this.value.version } : {};
        const { doc, version } = await readWithVersion(this.fetcher, jsonRequest('PUT', wireDocument(sent), headers));
        const answer = adoptKeys(doc, sent);
        if (this.pending) {
          const newer = carryIds(this.pending, answer);
          this.pending = newer;
          this.set({ saved: answer, version: version ?? this.value.version, draft: newer });
        } else if (this.typing !== null) {
          // Typing went on meanwhile: the typed draft stays, with the ids it was given.
          this.set({ saved: answer, version: version ?? this.value.version, draft: carryIds(this.value.draft, answer), status: 'Saved' });
        } else {
          this.set({ saved: answer, version: version ?? this.value.version, draft: answer, status: 'Saved' });
        }
        this.saved();
      } catch (error) {
        const message = saveError(error);
        if (message === CONFLICT) {
          const draft = this.pending ?? this.value.draft;
          this.pending = null;
          this.set({ conflict: { base, draft }, status: 'Not saved' });
          await this.load();
          this.set({ draft: this.value.saved ?? draft });
          return;
        }
        this.pending = null;
        this.set({ status: 'Not saved', error: message });
        return;
      }
    }
  }

  private set(change: Partial<DictionaryState>): void {
    this.value = { ...this.value, ...change };
    for (const listener of [...this.listeners]) listener(this.value);
  }
}

export interface Mishearing {
  heard: string;
  meant: string;
  when?: string;
}

export async function readMishearings(fetcher: Fetch): Promise<Mishearing[]> {
  const data = await apiRequest<{ mishearings?: unknown }>(fetcher, LEARNING_PATH);
  if (!Array.isArray(data?.mishearings)) throw new Error(INVALID_VOCABULARY);
  return data.mishearings.flatMap((item) => {
    const entry = item as Record<string, unknown>;
    if (typeof entry?.heard !== 'string' || typeof entry.meant !== 'string') return [];
    return [{ heard: entry.heard, meant: entry.meant, ...(typeof entry.when === 'string' ? { when: entry.when } : {}) }];
  });
}

// Sends the list without `forgotten`.
export async function forgetMishearing(fetcher: Fetch, all: Mishearing[], forgotten: Mishearing): Promise<Mishearing[]> {
  const rest = all.filter((entry) => entry !== forgotten);
  await apiRequest<unknown>(fetcher, LEARNING_PATH, jsonRequest('PUT', { mishearings: rest }));
  return rest;
}

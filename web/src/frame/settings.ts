// The transcription settings the frame holds: the default before anything is read, the vocabulary
// copy the frame keeps inside them, and the reading of the setup, settings and vocabulary answers.

export type Settings = Record<string, unknown> & { ui_language: string; transcription: Record<string, unknown> };

export interface Vocabulary {
  hints: string[];
  corrections: Array<{ from: string; to: string }>;
  snippets: Array<{ phrase: string; text: string }>;
}

export const EMPTY_VOCABULARY: Vocabulary = { hints: [], corrections: [], snippets: [] };

export function defaultSettings(): Settings {
  return {
    ui_language: 'en',
    transcription: {
      selection: { provider: 'openai', model: 'gpt-transcribe' },
      input_language: 'en',
      output_language: { mode: 'preserve' },
      vocabulary: { hints: [], corrections: [], snippets: [] },
      cleanup: { mode: 'off' },
    },
  };
}

export function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// A settings document as the API answers it, or null when it lacks its two members.
export function readSettings(value: unknown): Settings | null {
  const settings = record(value);
  const transcription = record(settings?.transcription);
  if (!settings || !transcription) return null;
  return { ...settings, ui_language: settings.ui_language === 'he' ? 'he' : 'en', transcription: { ...transcription } };
}

// `settings` with the frame's own vocabulary copy in its options.
export function withVocabulary(settings: Settings, vocabulary: Vocabulary): Settings {
  return { ...settings, transcription: { ...settings.transcription, vocabulary: structuredClone(vocabulary) } };
}

export const INVALID_SETUP = 'The server returned an invalid setup document.';

// The setup document's data, checked for the members the page relies on.
export function readSetup(value: unknown): Record<string, unknown> {
  const setup = record(value);
  const worker = record(record(setup?.runtime)?.worker);
  const settings = readSettings(setup?.settings);
  if (!setup || !Array.isArray(setup.models) || !Array.isArray(setup.cloud) || typeof worker?.state !== 'string' || !settings)
    throw new Error(INVALID_SETUP);
  return setup;
}

function enabled(entry: Record<string, unknown>): boolean {
  return entry.enabled !== false;
}

function entries(value: unknown): Record<string, unknown>[] {
  if (!Array.isArray(value)) throw new Error('The server returned invalid vocabulary settings.');
  return value.map((entry) => (typeof entry === 'string' ? { text: entry } : (record(entry) ?? {})));
}

// The enabled entries of a vocabulary document as the options carry them.
export function enabledVocabulary(document: unknown): Vocabulary {
  const value = record(document);
  if (!value) throw new Error('The server returned invalid vocabulary settings.');
  const hints = entries(value.hints);
  const corrections = entries(value.corrections);
  const snippets = entries(value.snippets);
  const text = (entry: Record<string, unknown>, key: string) => (typeof entry[key] === 'string' ? (entry[key] as string) : '');
  return {
    hints: hints.filter(enabled).map((hint) => text(hint, 'text')),
    corrections: corrections.filter(enabled).map((entry) => ({ from: text(entry, 'from'), to: text(entry, 'to') })),
    snippets: snippets.filter(enabled).map((entry) => ({ phrase: text(entry, 'phrase'), text: text(entry, 'text') })),
  };
}

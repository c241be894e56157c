// The transcription settings the frame holds: the default before anything is read, the vocabulary
// copy the frame keeps inside them, and the reading of the setup, settings and vocabulary answers.
// The vocabulary is read by the Dictionary's own reader.
import { readVocabularyDocument } from '../dictionary/model';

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

// The enabled entries of a vocabulary document as the options carry them.
export function enabledVocabulary(document: unknown): Vocabulary {
  const value = readVocabularyDocument(document);
  return {
    hints: value.hints.filter((hint) => hint.enabled).map((hint) => hint.text),
    corrections: value.corrections.filter((entry) => entry.enabled).map(({ from, to }) => ({ from, to })),
    snippets: value.snippets.filter((entry) => entry.enabled).map(({ phrase, text }) => ({ phrase, text })),
  };
}

// What each speech model understands: the cloud rows are built in, the local rows come from the
// same curated catalogue the setup API serves. The page uses them for names, languages and the
// capability check of the options it submits.
import catalogue from '../../../apps/api/src/desktop_settings/artifact_manifest.json';

export type ExecutionLocation = 'cloud' | 'self_hosted_server';

export interface ModelCapability {
  selection: { provider: string; model: string };
  display_name: string;
  input_languages: string[];
  translation_targets: string[];
  execution_location: ExecutionLocation;
  language_control: string;
}

export interface CatalogueEntry {
  id: string;
  display_name: string;
  bytes: number;
  input_languages: string[];
  notes: string;
  [key: string]: unknown;
}

export const LOCAL_CATALOGUE: readonly CatalogueEntry[] = catalogue as CatalogueEntry[];

const ALL_LANGUAGES = ['en', 'he', 'mixed'];

function cloud(provider: string, model: string, languages: string[], control: string): ModelCapability {
  return {
    selection: { provider, model },
    display_name: model,
    input_languages: languages,
    translation_targets: [],
    execution_location: 'cloud',
    language_control: control,
  };
}

const CLOUD_ROWS: ModelCapability[] = [
  ...['gpt-transcribe', 'gpt-4o-transcribe', 'gpt-4o-mini-transcribe', 'whisper-1'].map((model) =>
    cloud('openai', model, ALL_LANGUAGES, 'The language is passed to the model as a hint.'),
  ),
  cloud('gemini', 'gemini-3.8-flash', ALL_LANGUAGES, 'The language is named in the request.'),
  cloud('grok', 'grok-voice-transcribe-2.0', ['en'], 'English only.'),
];

const LOCAL_ROWS: ModelCapability[] = LOCAL_CATALOGUE.map((entry) => ({
  selection: { provider: 'local', model: entry.id },
  display_name: entry.display_name,
  input_languages: [...entry.input_languages],
  translation_targets: [],
  execution_location: 'self_hosted_server',
  language_control: entry.notes,
}));

export const MODEL_CAPABILITIES: readonly ModelCapability[] = [...CLOUD_ROWS, ...LOCAL_ROWS];

export const NO_CAPABILITIES = 'The selected model has no registered language capabilities.';
export const LANGUAGE_UNSUPPORTED =
  'The selected model does not support this input language. ivrit-turbo supports Hebrew only.';
export const TRANSLATION_UNSUPPORTED =
  'Translation is explicitly selected but is not supported by this adapter. Select preserved spoken language.';

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function capabilityOf(selection: unknown): ModelCapability | null {
  const chosen = record(selection);
  if (!chosen) return null;
  return (
    MODEL_CAPABILITIES.find(
      (row) => row.selection.provider === chosen.provider && row.selection.model === chosen.model,
    ) ?? null
  );
}

// The model's display name, or the selection's own model name when the model is not listed.
export function modelName(selection: unknown): string {
  const row = capabilityOf(selection);
  if (row) return row.display_name;
  const model = record(selection)?.model;
  return typeof model === 'string' ? model : '';
}

// Empty when the options pass; else the first problem's text.
export function capabilityCheck(transcription: unknown): string {
  const options = record(transcription);
  const row = capabilityOf(options?.selection);
  if (!row) return NO_CAPABILITIES;
  if (!row.input_languages.includes(options?.input_language as string)) return LANGUAGE_UNSUPPORTED;
  const output = record(options?.output_language);
  if (output?.mode === 'translate' && !row.translation_targets.includes(output.language as string))
    return TRANSLATION_UNSUPPORTED;
  return '';
}

// The mode settings as the Modes section edits them: defaults filled in on reading, the canonical
// JSON that decides whether the draft is dirty, the stored limits, the import checks and the
// scores of the prompt comparison.

export type Profile = Record<string, unknown> & { id: string; name: string; kind: string };
export interface ModeSettings {
  active: string;
  profiles: Profile[];
  [key: string]: unknown;
}

export const MAX_PROFILES = 100;
export const IMPORT_LIMIT_BYTES = 256 * 1024;
export const IMPORT_TOO_LARGE = 'Mode settings file exceeds 256 KiB.';
export const IMPORT_NOT_EXPORT = 'Choose a Velloran Sorvane mode-settings export.';
export const IMPORT_INVALID = 'The export contains invalid or excessive mode profiles.';
export const IMPORTED = 'Imported as new profiles. Review and save to apply.';

const FORMATTING_DEFAULTS = { rewrite: 'polished', layout: 'automatic', lists: true, remove_fillers: true, self_corrections: true, spoken_punctuation: true };

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function withDefaults(profile: Record<string, unknown>): Profile {
  return {
    process_while_speaking: false,
    fast_processing: true,
    polish_check: 'balanced',
    fallback_after_ms: 1500,
    polish_timeout_ms: 3000,
    ...profile,
    formatting: { ...FORMATTING_DEFAULTS, ...(record(profile.formatting) ?? {}) },
  } as unknown as Profile;
}

export function readModeSettings(value: unknown): ModeSettings {
  const data = record(value);
  if (!data || !Array.isArray(data.profiles) || typeof data.active !== 'string') throw new Error('The server returned invalid mode settings.');
  return { ...data, active: data.active, profiles: data.profiles.map((p) => withDefaults(record(p) ?? {})) };
}

// JSON with sorted keys and the defaults filled: two drafts that differ only in key order or in
// a default left out are the same.
export function canonicalJson(settings: ModeSettings): string {
  const sort = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(sort);
    const object = record(value);
    if (!object) return value;
    return Object.fromEntries(Object.keys(object).sort().map((key) => [key, sort(object[key])]));
  };
  return JSON.stringify(sort({ ...settings, profiles: settings.profiles.map(withDefaults) }));
}

export function isDirty(draft: ModeSettings, saved: ModeSettings): boolean {
  return canonicalJson(draft) !== canonicalJson(saved);
}

// Seconds typed in steps of 0.25, stored in ms clamped to 250..15000.
export function fallbackWaitMs(seconds: number): number {
  const steps = Math.round(seconds * 4) / 4;
  return Math.min(15_000, Math.max(250, Math.round(steps * 1000)));
}

export function polishTimeoutMs(seconds: number): number {
  const steps = Math.round(seconds * 4) / 4;
  return Math.min(30_000, Math.max(1000, Math.round(steps * 1000)));
}

export function effectiveWaitMs(profile: Record<string, unknown>): number {
  const timeout = typeof profile.polish_timeout_ms === 'number' ? profile.polish_timeout_ms : 3000;
  const after = typeof profile.fallback_after_ms === 'number' ? profile.fallback_after_ms : 1500;
  return Math.max(timeout, profile.fallback_model ? after + 2000 : 0);
}

const KINDS = ['regular', 'super', 'command'];
const TEXT_PROVIDERS = ['local', 'openai', 'gemini', 'grok', 'openrouter'];
const CLOUD_PROVIDERS = ['openai', 'gemini', 'grok', 'openrouter'];

function validSelection(value: unknown, providers: string[]): boolean {
  const s = record(value);
  return !!s && typeof s.provider === 'string' && providers.includes(s.provider) && typeof s.model === 'string' && s.model !== '';
}

function validFormatting(value: unknown): boolean {
  if (value === undefined) return true;
  const f = record(value);
  return (
    !!f &&
    ['light', 'polished', 'concise'].includes(f.rewrite as string) &&
    ['automatic', 'single_line'].includes(f.layout as string) &&
    ['lists', 'remove_fillers', 'self_corrections', 'spoken_punctuation'].every((key) => typeof f[key] === 'boolean')
  );
}

export function validImportProfile(value: unknown): boolean {
  const p = record(value);
  if (!p || typeof p.name !== 'string' || typeof p.instructions !== 'string' || !KINDS.includes(p.kind as string)) return false;
  const c = record(p.context);
  if (!c || !['application', 'selected_text', 'clipboard'].every((key) => typeof c[key] === 'boolean')) return false;
  if (p.text_model !== null && !validSelection(p.text_model, TEXT_PROVIDERS)) return false;
  if (p.fallback_model !== undefined && p.fallback_model !== null && !validSelection(p.fallback_model, CLOUD_PROVIDERS)) return false;
  if (!validFormatting(p.formatting)) return false;
  for (const key of ['process_while_speaking', 'fast_processing']) if (p[key] !== undefined && typeof p[key] !== 'boolean') return false;
  return true;
}

// The draft with the file's profiles added as new ones, or the refusal's text.
export function importProfiles(draft: ModeSettings, text: string, bytes: number, newId: () => string): { settings: ModeSettings } | { error: string } {
  if (bytes > IMPORT_LIMIT_BYTES) return { error: IMPORT_TOO_LARGE };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { error: IMPORT_NOT_EXPORT };
  }
  const envelope = record(parsed);
  const data = record(envelope?.data) ?? envelope;
  if (envelope?.api_version !== '1' || !Array.isArray(data?.profiles)) return { error: IMPORT_NOT_EXPORT };
  const incoming = data!.profiles as unknown[];
  if (!incoming.every(validImportProfile) || draft.profiles.length + incoming.length > MAX_PROFILES) return { error: IMPORT_INVALID };
  const added = incoming.map((p) => withDefaults({ ...(p as Record<string, unknown>), id: newId(), revision: 1, shortcut: null, process_while_speaking: false }));
  return { settings: { ...draft, profiles: [...draft.profiles, ...added] } };
}

// ---- the prompt comparison's scores

const FILLERS = new Set(['um', 'uh', 'uhm', 'erm', 'hmm', 'like', 'so', 'okay', 'ok', 'yeah', 'you', 'know', 'i', 'mean', 'basically', 'actually', 'just', 'kind', 'of', 'sort', 'right', 'well', 'אה', 'אמ', 'אממ', 'כאילו', 'בעצם', 'יעני', 'טוב', 'אז', 'נו']);
const LEFTOVER = new Set(['um', 'uh', 'uhm', 'erm', 'אה', 'אמ', 'אממ']);

export function scoreWords(text: string): string[] {
  return text.toLowerCase().replace(/’/g, "'").match(/[\p{L}\p{N}']+/gu) ?? [];
}

export interface Score {
  lost: number;
  lostQuestion: boolean;
  lostEnding: boolean;
  leftovers: number;
  changedLanguage: boolean;
}

const HEBREW = /[\u0590-\u05FF]/;

export function scoreResult(input: string, output: string): Score {
  const inWords = scoreWords(input).filter((w) => !FILLERS.has(w));
  const outWords = scoreWords(output);
  const pool = new Map<string, number>();
  for (const w of outWords) pool.set(w, (pool.get(w) ?? 0) + 1);
  const matched = (words: string[]) => {
    const left = new Map(pool);
    let missing = 0;
    for (const w of words) {
      const n = left.get(w) ?? 0;
      if (n > 0) left.set(w, n - 1);
      else missing += 1;
    }
    return missing;
  };
  const lost = inWords.length > 0 ? matched(inWords) / inWords.length : 0;
  const count = (text: string) => (text.match(/\?/g) ?? []).length;
  const sentences = input.split(/[.?!]/).map((s) => s.trim()).filter(Boolean);
  const last = sentences.length > 0 ? scoreWords(sentences[sentences.length - 1]!).filter((w) => !FILLERS.has(w) && w.length > 2) : [];
  const lostEnding = last.length > 0 && matched(last) / last.length >= 0.6;
  let leftovers = outWords.filter((w) => LEFTOVER.has(w)).length;
  for (let i = 1; i < outWords.length; i += 1) if (outWords[i] === outWords[i - 1]) leftovers += 1;
  return { lost, lostQuestion: count(input) > count(output), lostEnding, leftovers, changedLanguage: HEBREW.test(input) !== HEBREW.test(output) };
}

export function medianOf(values: number[]): number | null {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.ceil(sorted.length / 2) - 1]!;
}

export const CHECK_SAMPLE = 'שלום hello i wanted to confirm our meeting tomorrow';
export const TRY_SAMPLE = 'I need these things from the shop apples milk and bread new paragraph let’s meet Tuesday actually Thursday at three';

// The built-in Super profile with `model` as its text model, no fallback, nothing while speaking.
export function checkProfile(defaults: readonly Profile[], model: unknown): Profile {
  const base = defaults.find((p) => p.id === 'super') ?? defaults.find((p) => p.kind === 'super') ?? withDefaults({ id: 'super', name: 'Super', kind: 'super', instructions: '' });
  return { ...base, text_model: model ?? null, fallback_model: null, process_while_speaking: false };
}

// A copy with a new id, revision 1, no shortcut, named "{name} copy".
export function duplicateProfile(profile: Profile, id: string): Profile {
  return { ...structuredClone(profile), id, revision: 1, shortcut: null, name: `${profile.name} copy`.slice(0, 160) };
}

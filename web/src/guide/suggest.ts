// Which local model the engine step offers for a speech language: the suggestion with its reason,
// plus a lighter and a stronger alternative when the catalogue has them.

import type { SetupDocument, SetupModel } from './setup';

export type SpeechLanguage = 'en' | 'he' | 'mixed';

export const NO_MODEL_TEXT =
  'No model in this catalog supports the selected speech language on this computer. Choose another language, or open Settings → Speech engine.';
export const INSTALLED_REASON = 'Already downloaded and verified on this computer';
export const UNKNOWN_RAM_REASON = 'Memory not reported, so a modest download is offered first';

const GIB = 1024 ** 3;
export const GPU_BUDGET_BYTES = 2 * GIB;
export const MIN_CPU_BUDGET_BYTES = 100_000_000;
export const UNKNOWN_RAM_BUDGET_BYTES = 600_000_000;

export const PREFERRED: Readonly<Record<SpeechLanguage, readonly string[]>> = {
  he: ['ivrit-turbo', 'whisper-large-v3-turbo-q5-0', 'whisper-small-q5-1', 'whisper-base-q5-1'],
  en: ['whisper-large-v3-turbo-q5-0', 'whisper-medium-en-q5-0', 'whisper-small-en-q5-1', 'whisper-base-en-q5-1'],
  mixed: ['whisper-large-v3-turbo-q5-0', 'whisper-small-q5-1', 'whisper-base-q5-1'],
};

export type Suggestion =
  | { kind: 'none'; message: string }
  | { kind: 'model'; model: SetupModel; reason: string; lighter: SetupModel | null; stronger: SetupModel | null };

function gib(bytes: number): string {
  return (bytes / GIB).toFixed(1);
}

function knownRam(doc: SetupDocument): number | null {
  const ram = doc.runtime.hardware?.available_ram_bytes;
  return typeof ram === 'number' && Number.isFinite(ram) && ram >= 0 ? ram : null;
}

export function suggestModel(doc: SetupDocument, language: SpeechLanguage): Suggestion {
  const candidates = doc.models
    .filter((m) => !m.compatibility_issue && m.input_languages.includes(language))
    .sort((a, b) => a.bytes - b.bytes);
  if (candidates.length === 0) return { kind: 'none', message: NO_MODEL_TEXT };

  const byId = new Map(candidates.map((m) => [m.id, m]));
  const preferred = PREFERRED[language].map((id) => byId.get(id)).filter((m): m is SetupModel => !!m);

  let model: SetupModel;
  let reason: string;
  const installed = candidates.filter((m) => m.weights.state === 'installed');
  if (installed.length > 0) {
    model = installed.find((m) => m.selected) ?? installed[installed.length - 1];
    reason = INSTALLED_REASON;
  } else {
    const ram = knownRam(doc);
    let budget: number;
    if (doc.runtime.execution?.gpu_available) {
      budget = GPU_BUDGET_BYTES;
      reason = ram === null ? 'GPU (Vulkan) runtime installed' : `GPU (Vulkan) runtime installed · ${gib(ram)} GiB RAM free right now`;
    } else if (ram !== null) {
      budget = Math.max(0.4 * ram, MIN_CPU_BUDGET_BYTES);
      reason = `CPU runtime · ${gib(ram)} GiB RAM free right now`;
    } else {
      budget = UNKNOWN_RAM_BUDGET_BYTES;
      reason = UNKNOWN_RAM_REASON;
    }
    model = preferred.find((m) => m.bytes <= budget) ?? candidates[0];
  }

  const smaller = candidates.filter((m) => m.bytes < model.bytes);
  const halfOrLess = smaller.filter((m) => m.bytes <= model.bytes / 2);
  const lighter = (halfOrLess.length > 0 ? halfOrLess : smaller).at(-1) ?? null;
  const stronger = preferred.find((m) => m.bytes > model.bytes) ?? null;
  return { kind: 'model', model, reason, lighter, stronger };
}

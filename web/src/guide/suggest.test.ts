import { describe, expect, it } from 'vitest';
import { INSTALLED_REASON, NO_MODEL_TEXT, UNKNOWN_RAM_REASON, suggestModel, type SpeechLanguage } from './suggest';
import type { SetupModel, SetupRuntime } from './setup';
import { model, setupDoc, withWeights } from './fixture';

const ALL = ['en', 'he', 'mixed'];
const INCOMPATIBLE = 'This runtime is not available on this computer.';
const GIB = 1024 ** 3;

// The catalogue as this computer sees it: only the bundled English model runs here.
const HERE: SetupModel[] = [
  model('pocketsphinx-en-us', 37_007_360, ['en']),
  model('whisper-base-q5-1', 59_707_625, ALL, { compatibility_issue: INCOMPATIBLE }),
  model('whisper-base-en-q5-1', 59_721_011, ['en'], { compatibility_issue: INCOMPATIBLE }),
  model('whisper-large-v3-turbo-q5-0', 574_041_195, ALL, { compatibility_issue: INCOMPATIBLE }),
  model('ivrit-turbo', 574_000_000, ['he'], { compatibility_issue: INCOMPATIBLE }),
];

// A catalogue where the whisper rows run, to check budgets and the preferred order.
const RUNNABLE: SetupModel[] = [
  model('whisper-base-en-q5-1', 60_000_000, ['en']),
  model('whisper-small-en-q5-1', 190_000_000, ['en']),
  model('whisper-medium-en-q5-0', 540_000_000, ['en']),
  model('whisper-large-v3-turbo-q5-0', 574_000_000, ALL),
  model('whisper-large-v3', 3_100_000_000, ALL),
  model('whisper-tiny-en', 30_000_000, ['en']),
];

function idOf(models: SetupModel[], language: SpeechLanguage, runtime: SetupRuntime = { worker: { state: 'idle' } }) {
  const s = suggestModel(setupDoc({ models, runtime }), language);
  return s.kind === 'model' ? { id: s.model.id, reason: s.reason, lighter: s.lighter?.id ?? null, stronger: s.stronger?.id ?? null } : s.message;
}

describe('model suggestion on this computer', () => {
  it('suggests the bundled English model for English', () => {
    expect(idOf(HERE, 'en')).toMatchObject({ id: 'pocketsphinx-en-us', lighter: null, stronger: null });
  });

  it.each(['he', 'mixed'] as const)('has no model for %s', (language) => {
    expect(idOf(HERE, language)).toBe(NO_MODEL_TEXT);
  });
});

describe('model suggestion budgets', () => {
  const cpu = (ram: number | null): SetupRuntime => ({ worker: { state: 'idle' }, hardware: { available_ram_bytes: ram } });
  const gpu = (ram: number | null): SetupRuntime => ({ ...cpu(ram), execution: { gpu_available: true } });

  const cases: [string, SetupRuntime, string, string][] = [
    ['GPU takes the first preferred within 2 GiB', gpu(8 * GIB), 'whisper-large-v3-turbo-q5-0', 'GPU (Vulkan) runtime installed · 8.0 GiB RAM free right now'],
    ['GPU without a RAM reading', gpu(null), 'whisper-large-v3-turbo-q5-0', 'GPU (Vulkan) runtime installed'],
    ['CPU with plenty of RAM', cpu(1.5 * GIB), 'whisper-large-v3-turbo-q5-0', 'CPU runtime · 1.5 GiB RAM free right now'],
    // 40 % of 1 GiB is about 429 MB: the turbo and medium models are over, small.en fits.
    ['CPU with little RAM', cpu(GIB), 'whisper-small-en-q5-1', 'CPU runtime · 1.0 GiB RAM free right now'],
    // 40 % of almost nothing is below the 100 MB floor; base.en (60 MB) still fits the floor.
    ['CPU RAM below the floor', cpu(10_000_000), 'whisper-base-en-q5-1', 'CPU runtime · 0.0 GiB RAM free right now'],
    ['RAM not reported gets 600 MB', { worker: { state: 'idle' } }, 'whisper-large-v3-turbo-q5-0', UNKNOWN_RAM_REASON],
  ];
  it.each(cases)('%s', (_name, runtime, id, reason) => {
    expect(idOf(RUNNABLE, 'en', runtime)).toMatchObject({ id, reason });
  });

  it('falls back to the smallest candidate when no preferred model fits', () => {
    const models = [model('big-a', 900_000_000, ['en']), model('big-b', 800_000_000, ['en'])];
    expect(idOf(models, 'en', cpu(GIB))).toMatchObject({ id: 'big-b' });
  });

  it('offers a lighter model at most half the size and the next preferred stronger one', () => {
    expect(idOf(RUNNABLE, 'en', cpu(GIB))).toMatchObject({
      id: 'whisper-small-en-q5-1',
      lighter: 'whisper-base-en-q5-1', // 60 MB is within half of 190 MB; the 30 MB tiny is smaller still
      stronger: 'whisper-large-v3-turbo-q5-0',
    });
    // Nothing at most half the size: the largest smaller one.
    const close = [model('whisper-small-en-q5-1', 190_000_000, ['en']), model('whisper-base-en-q5-1', 150_000_000, ['en'])];
    expect(idOf(close, 'en', cpu(GIB))).toMatchObject({ id: 'whisper-small-en-q5-1', lighter: 'whisper-base-en-q5-1' });
  });
});

describe('model suggestion with installed weights', () => {
  const installed = (m: SetupModel) => withWeights(m, { state: 'installed' });

  it('keeps the selected installed model over a larger installed one', () => {
    const models = [installed({ ...RUNNABLE[0], selected: true }), installed(RUNNABLE[4]), ...RUNNABLE.slice(1, 4)];
    expect(idOf(models, 'en')).toMatchObject({ id: 'whisper-base-en-q5-1', reason: INSTALLED_REASON });
  });

  it('otherwise takes the largest installed one, whatever the budget', () => {
    const models = [installed(RUNNABLE[0]), installed(RUNNABLE[4]), ...RUNNABLE.slice(1, 4)];
    expect(idOf(models, 'en', { worker: { state: 'idle' }, hardware: { available_ram_bytes: GIB } })).toMatchObject({
      id: 'whisper-large-v3',
      reason: INSTALLED_REASON,
    });
  });

  it('ignores installed weights of an incompatible model', () => {
    const models = [installed({ ...HERE[2] }), HERE[0]];
    expect(idOf(models, 'en')).toMatchObject({ id: 'pocketsphinx-en-us', reason: UNKNOWN_RAM_REASON });
  });
});

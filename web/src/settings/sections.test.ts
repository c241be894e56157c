import { describe, expect, it } from 'vitest';
import { FakeHost } from '../clients/fixture';
import { consequence, limitNotes, previewQuestion, usageParts, GB } from './data';
import {
  canonicalJson,
  effectiveWaitMs,
  fallbackWaitMs,
  importProfiles,
  IMPORT_INVALID,
  IMPORT_NOT_EXPORT,
  IMPORT_TOO_LARGE,
  isDirty,
  medianOf,
  polishTimeoutMs,
  readModeSettings,
  scoreResult,
  withDefaults,
  checkProfile,
  duplicateProfile,
} from './modes-model';
import { removeQuestion } from './keys';
import { installedLine, modelDetails } from './engine';
import type { SetupModel } from '../guide/setup';
import { changedKey, saveSystem } from './system';
import { clampScale, validColour } from './panel';
import { updateLine } from './about';
import { demoLevel, demoState, previewDriver } from './panel-preview';

const profile = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  revision: 1,
  name: `Mode ${id}`,
  kind: 'super',
  instructions: 'Polish.',
  text_model: { provider: 'openai', model: 'gpt' },
  fallback_model: null,
  context: { application: false, selected_text: false, clipboard: false },
  shortcut: null,
  ...extra,
});

describe('modes', () => {
  it.each([
    [20, 15_000],
    [0.1, 250],
    [1.3, 1250],
    [2.12, 2000],
    [-3, 250],
  ])('a fallback wait of %f s is stored as %i ms', (seconds, ms) => {
    expect(fallbackWaitMs(seconds)).toBe(ms);
  });

  it.each([
    [0.5, 1000],
    [31, 30_000],
    [2.4, 2500],
  ])('a polishing wait of %f s is stored as %i ms', (seconds, ms) => {
    expect(polishTimeoutMs(seconds)).toBe(ms);
  });

  it.each([
    [{ polish_timeout_ms: 3000, fallback_after_ms: 4000, fallback_model: { provider: 'gemini', model: 'flash' } }, 6000],
    [{ polish_timeout_ms: 3000, fallback_after_ms: 4000, fallback_model: null }, 3000],
    [{ fallback_model: { provider: 'gemini', model: 'flash' } }, 3500],
    [{ polish_timeout_ms: 9000, fallback_after_ms: 250, fallback_model: { provider: 'gemini', model: 'f' } }, 9000],
  ])('effective wait of %j is %i', (value, ms) => {
    expect(effectiveWaitMs(value)).toBe(ms);
  });

  it('fills the defaults and compares canonical JSON, so key order alone is not a change', () => {
    const saved = readModeSettings({ active: 'a', profiles: [profile('a')] });
    expect(saved.profiles[0]).toMatchObject({ polish_check: 'balanced', fallback_after_ms: 1500, polish_timeout_ms: 3000, fast_processing: true, formatting: { rewrite: 'polished', layout: 'automatic', lists: true } });
    const reordered = { profiles: [Object.fromEntries(Object.entries(saved.profiles[0]!).reverse())], active: 'a' } as never;
    expect(isDirty(reordered, saved)).toBe(false);
    // A default written out is the same as one left out.
    const explicit = readModeSettings({ active: 'a', profiles: [profile('a', { polish_check: 'balanced' })] });
    expect(canonicalJson(explicit)).toBe(canonicalJson(saved));
    expect(isDirty({ ...saved, profiles: [{ ...saved.profiles[0]!, name: 'Other' }] }, saved)).toBe(true);
  });

  const exportOf = (profiles: unknown[]) => JSON.stringify({ api_version: '1', data: { active: 'x', profiles } });
  const draft = readModeSettings({ active: 'a', profiles: Array.from({ length: 98 }, (_, i) => profile(`p${i}`)) });
  let n = 0;
  const newId = () => `new-${++n}`;

  it.each([
    ['too large', exportOf([profile('x')]), 256 * 1024 + 1, IMPORT_TOO_LARGE],
    ['not JSON', '{', 10, IMPORT_NOT_EXPORT],
    ['another version', JSON.stringify({ api_version: '2', data: { profiles: [] } }), 10, IMPORT_NOT_EXPORT],
    ['no profile list', JSON.stringify({ api_version: '1', data: {} }), 10, IMPORT_NOT_EXPORT],
    ['over 100 in all', exportOf([profile('x'), profile('y'), profile('z')]), 10, IMPORT_INVALID],
    ['an unknown kind', exportOf([profile('x', { kind: 'magic' })]), 10, IMPORT_INVALID],
    ['a local fallback', exportOf([profile('x', { fallback_model: { provider: 'local', model: 'm' } })]), 10, IMPORT_INVALID],
    ['a missing context switch', exportOf([profile('x', { context: { application: true, selected_text: false } })]), 10, IMPORT_INVALID],
    ['incomplete formatting', exportOf([profile('x', { formatting: { rewrite: 'light' } })]), 10, IMPORT_INVALID],
    ['a text speed flag', exportOf([profile('x', { fast_processing: 'yes' })]), 10, IMPORT_INVALID],
  ])('refuses an import with %s as a whole', (_name, text, bytes, error) => {
    expect(importProfiles(draft, text, bytes, newId)).toEqual({ error });
  });

  it('imports as new profiles with new ids, revision 1, no shortcut and no processing while speaking', () => {
    const result = importProfiles(draft, exportOf([profile('x', { shortcut: 'Ctrl+Alt+P', process_while_speaking: true, revision: 7 }), profile('y', { text_model: null, kind: 'regular' })]), 100, newId);
    if ('error' in result) throw new Error(result.error);
    expect(result.settings.profiles).toHaveLength(100);
    const added = result.settings.profiles.slice(98);
    expect(added.map((p) => [p.id.startsWith('new-'), p.revision, p.shortcut, p.process_while_speaking])).toEqual([
      [true, 1, null, false],
      [true, 1, null, false],
    ]);
    expect(withDefaults(added[1]!).formatting).toMatchObject({ rewrite: 'polished' });
  });

  it.each([
    ['the same words', 'Meet me at three.', 'Meet me at three.', { lost: 0, lostQuestion: false, lostEnding: false, leftovers: 0, changedLanguage: false }],
    ['fillers are not lost', 'um so like we meet at three', 'We meet at three.', { lost: 0, lostEnding: false }],
    ['a lost question', 'Can we meet at three?', 'We can meet at three.', { lostQuestion: true }],
    ['a lost ending', 'Send the report. Then email Dana about tomorrow morning', 'Send the report.', { lostEnding: true }],
    ['leftovers and a repetition', 'We meet at three', 'Um we we meet at three', { leftovers: 2 }],
    ['a changed language', 'שלום hello there', 'Hello there', { changedLanguage: true }],
    ['’ counts as an apostrophe', 'don’t stop now', "Don't stop now.", { lost: 0 }],
  ])('scores %s', (_name, input, output, expected) => {
    expect(scoreResult(input, output)).toMatchObject(expected);
  });

  it('takes half the lost words when one of two is missing', () => {
    expect(scoreResult('alpha bravo', 'alpha').lost).toBe(0.5);
    expect(medianOf([3, 1, 2, 4])).toBe(2);
  });
});

describe('system settings', () => {
  const base = { launch_at_login: false, sounds: true, duck_audio: false };

  it.each([
    [{ ...base, launch_at_login: true, sounds: false }, 'launch_at_login'],
    [{ ...base, sounds: false, duck_audio: true }, 'sounds'],
    [{ ...base, duck_audio: true }, 'duck_audio'],
    [base, null],
  ])('the changed key of %j', (after, key) => {
    expect(changedKey(base, after)).toBe(key);
  });

  it('sends only the sounds switch as changed, over what another window changed meanwhile', async () => {
    const host = new FakeHost();
    let stored = { ...base, launch_at_login: true, extra: 'kept' };
    const saves: unknown[] = [];
    host.answer('system_settings_get', () => stored);
    host.answer('system_settings_save', (args) => {
      saves.push(args);
      stored = (args as { settings: typeof stored }).settings;
      return null;
    });
    const after = await saveSystem(host, 'sounds', false);
    expect(saves).toEqual([{ settings: { launch_at_login: true, sounds: false, duck_audio: false, extra: 'kept' }, changed: 'sounds' }]);
    expect(after.sounds).toBe(false);
  });
});

describe('privacy and data texts', () => {
  it('splits the usage in three parts, each visible part at least 0.6 % wide', () => {
    const parts = usageParts({ data_bytes: 100 * GB, audio_bytes: 99.9 * GB, state_bytes: 1024, models_bytes: 0, data_limit_bytes: 200 * GB });
    expect(parts.map((p) => p.label)).toEqual(['Recordings', 'Transcripts and settings', 'Downloaded models']);
    expect(parts[1]!.width).toBe(0.6);
    expect(parts[2]!.width).toBe(0);
  });

  it.each([
    [{ limit_bytes: 5 * GB, default_bytes: 20 * GB, free_bytes: 100 * GB, fixed_by_environment: false }, 6 * GB, ['This is below what is already saved, so storage reads as full until you free space. Nothing is deleted.']],
    [{ limit_bytes: 100 * GB, default_bytes: 20 * GB, free_bytes: 10 * GB, fixed_by_environment: false }, 1 * GB, ['This drive has only 10.0 GB free, so it may fill up before this limit.']],
    [{ limit_bytes: 20 * GB, default_bytes: 20 * GB, free_bytes: null, fixed_by_environment: false }, 1 * GB, []],
  ])('limit notes %#', (limit, used, notes) => {
    expect(limitNotes(limit, used)).toEqual(notes);
  });

  it.each([
    [{ id: 'p', recordings: 0, jobs: 0, history: false, before_ms: null }, 'Nothing to delete.'],
    [{ id: 'p', recordings: 1, jobs: 0, history: false, before_ms: null }, 'Delete the audio of 1 dictation?'],
    [{ id: 'p', recordings: 3, jobs: 1, history: true, before_ms: 5 }, 'Delete 3 dictations and 1 transcription attempt from before DAY?'],
    [{ id: 'p', recordings: 2, jobs: 4, history: true, before_ms: null }, 'Delete 2 dictations and 4 transcription attempts?'],
  ])('preview question %#', (preview, text) => {
    expect(previewQuestion(preview, () => 'DAY')).toBe(text);
  });

  it('spells out the consequence of each choice', () => {
    expect(consequence(false, true)).toEqual([
      'Deletes the recorded audio from before today. Transcripts, polished text and their history stay, so you can still read and copy them; that audio can no longer be played or transcribed again.',
      'Today’s dictations stay, counted from midnight on this computer.',
      'Models, settings, the dictionary and provider keys always stay.',
    ]);
    expect(consequence(true, false)[0]).toContain('from every dictation');
    expect(consequence(true, false)).toHaveLength(2);
  });
});

describe('other sections', () => {
  it.each([
    [[], 'Remove the OpenAI key? Saved audio and transcripts stay.'],
    [['the speech engine', 'Notes'], 'Remove the OpenAI key? The speech engine and Notes will stop working until you add one again. Saved audio and transcripts stay.'],
  ])('asks before removing a key used by %j', (uses, text) => {
    expect(removeQuestion('OpenAI', uses)).toBe(text);
  });

  it.each([
    [0.5, 0.75],
    [1.02, 1],
    [1.03, 1.05],
    [3, 2.5],
  ])('panel scale %f is %f', (value, scale) => expect(clampScale(value)).toBe(scale));

  it.each([
    ['#A0b1C2', '#a0b1c2'],
    ['#abc', null],
    ['red', null],
  ])('panel colour %s', (value, colour) => expect(validColour(value)).toBe(colour));

  it.each([
    ['error', null, 'no route', 'Could not check for updates'],
    ['downloading', '2.0.0', 'disk full', 'Update failed'],
    ['ready', '2.0.0', null, 'Ready to install'],
    ['available', '2.0.0', null, 'Version 2.0.0 is available'],
    ['current', null, null, 'Velloran Sorvane is up to date'],
    [undefined, null, null, 'Not checked yet'],
  ])('update line for %s', (stage, available, error, text) => {
    expect(updateLine(stage, available, error)).toBe(text);
  });
});

describe('speech model details', () => {
  const model = (extra: Record<string, unknown>): SetupModel => ({ id: 'base-en', display_name: 'Base (English)', bytes: 147_951_465, input_languages: ['en'], weights: { state: 'not_installed' }, ...extra }) as SetupModel;
  const evidence = {
    host: 'ci-x86',
    date: '2026-05-02',
    scope: 'reference samples',
    tests: [
      { sample: 'a', language: 'en', backend: 'cpu', elapsed_ms: 1840, word_errors: 1, reference_words: 42 },
      { sample: 'b', language: 'he', backend: 'vulkan', elapsed_ms: null, word_errors: 0, reference_words: 17 },
      { sample: 'c', language: 'en', backend: 'cpu', elapsed_ms: 900 },
    ],
  };
  it.each([
    ['the named source, the digest start and the licence', { source_name: 'Hugging Face', sha256: '60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe', license: 'MIT License' }, '148.0 MB from Hugging Face · SHA-256 60ed5bc3dd14… · MIT License', null],
    ['the host of the address without a source name', { source_url: 'https://models.example.org/resolve/main/base.bin' }, '148.0 MB from models.example.org', null],
    ['no digest nor licence shown when unknown', { source_url: 'not an address' }, '148.0 MB from the catalogue', null],
    [
      'the reference runs, leaving out one without its word counts',
      { source_name: 'Hugging Face', smoke_tests: evidence },
      '148.0 MB from Hugging Face',
      { heading: 'Reference samples: ci-x86, 2026-05-02, reference samples', runs: ['en on CPU: 1.8 s, 1 word error in 42 reference words', 'he on GPU (Vulkan): —, 0 word errors in 17 reference words'] },
    ],
  ])('shows %s', (_, extra, source, samples) => {
    const details = modelDetails(model(extra));
    expect(details.source).toBe(source);
    expect(details.samples).toEqual(samples);
  });

  it('says how installed weights came and when they were verified', () => {
    const at = new Date(2026, 5, 12, 15).getTime();
    expect(installedLine(model({ weights: { state: 'installed', origin: 'import', verified_at_ms: at } }), 'en-GB')).toBe('Installed and verified (imported) on 12 Jun 2026');
    expect(installedLine(model({ weights: { state: 'installed', origin: 'download', verified_at_ms: at } }), 'en-GB')).toBe('Installed and verified (downloaded) on 12 Jun 2026');
    expect(installedLine(model({}))).toBeNull();
  });
});

describe('panel preview', () => {
  it.each([
    [0, 'capturing'],
    [2599, 'capturing'],
    [2600, 'transcribing'],
    [3999, 'transcribing'],
    [4000, 'success'],
    [5199, 'success'],
    [5200, 'capturing'],
  ])('at %i ms the demonstration is %s', (ms, state) => {
    expect(demoState(ms)).toBe(state);
  });

  it('keeps the synthetic level within its bounds', () => {
    for (let t = 0; t < 5; t += 0.05) {
      const { rms, peak } = demoLevel(t);
      expect(rms).toBeGreaterThanOrEqual(0.002);
      expect(rms).toBeLessThanOrEqual(0.037 + 1e-9);
      expect(peak).toBeCloseTo(Math.min(1, 1.8 * rms));
    }
  });

  it('posts to its own origin only, with rising revisions and the job only after capturing', () => {
    const posted: Array<{ data: { name: string; payload: Record<string, unknown> }; target: string }> = [];
    let tick: () => void = () => undefined;
    let now = 0;
    const win = {
      location: { origin: 'sorvane://pages' },
      performance: { now: () => now },
      document: { visibilityState: 'visible' },
      setInterval: (run: () => void) => ((tick = run), 1),
      clearInterval: () => undefined,
    } as unknown as Window;
    const frame = { contentWindow: { postMessage: (data: never, target: string) => posted.push({ data, target }) } } as unknown as HTMLIFrameElement;
    const driver = previewDriver(frame, win, () => true);
    for (now = 0; now <= 5300; now += 50) tick();
    driver.stop();
    expect(new Set(posted.map((p) => p.target))).toEqual(new Set(['sorvane://pages']));
    const snapshots = posted.filter((p) => p.data.payload.kind === 'snapshot').map((p) => p.data.payload);
    expect(snapshots.map((s) => [s.state, s.revision, s.job_id === null, s.audio_saved])).toEqual([
      ['capturing', 1, true, false],
      ['transcribing', 2, false, true],
      ['success', 3, false, true],
      ['capturing', 4, true, false],
    ]);
    const levels = posted.filter((p) => p.data.payload.kind === 'level').map((p) => p.data.payload.sequence as number);
    expect(levels).toEqual([...levels].sort((a, b) => a - b));
    expect(levels.length).toBeGreaterThan(50);
  });
});

describe('mode checks and copies', () => {
  it('checks a model on the built-in Super profile without a fallback or processing while speaking', () => {
    const defaults = readModeSettings({ active: 'regular', profiles: [profile('regular', { kind: 'regular' }), profile('super', { instructions: 'Built in.', fallback_model: { provider: 'gemini', model: 'f' }, process_while_speaking: true })] }).profiles;
    const checked = checkProfile(defaults, { provider: 'openai', model: 'mini' });
    expect(checked).toMatchObject({ id: 'super', instructions: 'Built in.', text_model: { provider: 'openai', model: 'mini' }, fallback_model: null, process_while_speaking: false });
  });

  it('duplicates with a new id, revision 1, no shortcut and the copy name', () => {
    const copy = duplicateProfile(withDefaults(profile('p', { shortcut: 'Ctrl+Alt+M', revision: 9 })), 'new');
    expect([copy.id, copy.revision, copy.shortcut, copy.name]).toEqual(['new', 1, null, 'Mode p copy']);
  });
});

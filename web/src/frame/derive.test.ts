import { describe, expect, it } from 'vitest';
import { LANGUAGE_UNSUPPORTED, NO_CAPABILITIES } from './capabilities';
import { availability, sessionSettings } from './derive';
import type { ReadState } from './reads';
import { defaultSettings, EMPTY_VOCABULARY } from './settings';

function state(change: Partial<ReadState> = {}, transcription: Record<string, unknown> = {}): ReadState {
  const settings = defaultSettings();
  settings.transcription = {
    ...settings.transcription,
    selection: { provider: 'local', model: 'pocketsphinx-en-us' },
    ...transcription,
  };
  return {
    setup: {},
    setupAttempted: true,
    setupOk: true,
    settings,
    api: 'online',
    providers: [
      { id: 'local', name: 'Local', configured: true, available: true, models: ['pocketsphinx-en-us'] },
      { id: 'openai', name: 'OpenAI', configured: true, available: false, models: ['gpt-transcribe'] },
      { id: 'grok', name: 'Grok', configured: false, available: false, models: [] },
    ],
    providersAttempted: true,
    vocabulary: EMPTY_VOCABULARY,
    vocabularyAttempted: true,
    vocabularyOk: true,
    ...change,
  };
}

describe('the settings the owner takes', () => {
  it('gives options only when every input allows transcription', () => {
    const cases: Array<[string, ReadState, boolean]> = [
      ['everything read and ready', state(), true],
      ['API offline', state({ api: 'offline' }), false],
      ['API not reached yet', state({ api: 'connecting' }), false],
      ['setup read failed', state({ setupOk: false }), false],
      ['vocabulary read failed', state({ vocabularyOk: false }), false],
      ['provider not configured', state({}, { selection: { provider: 'grok', model: 'grok-voice-transcribe-2.0' } }), false],
      ['provider not listed', state({ providers: [] }), false],
      ['local model not the loaded one', state({}, { selection: { provider: 'local', model: 'whisper-base-q5-1' } }), false],
      [
        'local provider with nothing loaded yet',
        state({ providers: [{ id: 'local', name: 'Local', configured: true, available: false, models: [] }] }),
        true,
      ],
      ['configured but unverified cloud key', state({}, { selection: { provider: 'openai', model: 'gpt-transcribe' } }), true],
      ['model without capabilities', state({}, { selection: { provider: 'openai', model: 'nonesuch' } }), false],
      ['language the model lacks', state({}, { input_language: 'he' }), false],
      ['translation the model lacks', state({}, { output_language: { mode: 'translate', language: 'en' } }), false],
    ];
    for (const [name, input, usable] of cases) expect([name, sessionSettings(input).options !== null]).toEqual([name, usable]);
  });

  it('is loading until the setup, vocabulary and provider reads were each attempted once', () => {
    const cases: Array<[Partial<ReadState>, boolean]> = [
      [{ setupAttempted: false }, true],
      [{ vocabularyAttempted: false }, true],
      [{ providersAttempted: false }, true],
      [{ setupOk: false, vocabularyOk: false, api: 'offline' }, false],
      [{}, false],
    ];
    for (const [change, loading] of cases) expect([change, sessionSettings(state(change)).loading]).toEqual([change, loading]);
  });

  it('submits the input language, the vocabulary copy and cleanup off', () => {
    const vocabulary = { hints: ['Sorvane'], corrections: [], snippets: [] };
    const settings = sessionSettings(
      state({}, { vocabulary, cleanup: { mode: 'enabled', selection: { provider: 'openai', model: 'x' } } }),
    );
    expect(settings.language).toBe('en');
    expect(settings.options).toMatchObject({ vocabulary, cleanup: { mode: 'off' }, input_language: 'en' });
  });
});

describe('availability', () => {
  it('names the reason and the capability problem', () => {
    const cases: Array<[ReadState, boolean, string, string]> = [
      [state(), true, '', ''],
      [
        state({ setupOk: false }),
        false,
        'Transcription settings are unavailable. Reconnect the backend; recording and saved audio remain available.',
        '',
      ],
      [state({}, { selection: { provider: 'openai', model: 'nonesuch' } }), false, expect.any(String) as unknown as string, NO_CAPABILITIES],
      [state({}, { input_language: 'he' }), false, expect.any(String) as unknown as string, LANGUAGE_UNSUPPORTED],
    ];
    for (const [input, usable, reason, capability] of cases)
      expect(availability(input)).toEqual({ usable, unavailableReason: reason, capabilityMessage: capability });
  });
});

describe('language presets', () => {
  it('set the input language and keep the spoken one', async () => {
    const { LANGUAGE_PRESETS, withPreset } = await import('./presets');
    expect(LANGUAGE_PRESETS.map((preset) => [preset.id, preset.label, preset.hints])).toEqual([
      ['en', 'English', ['en']],
      ['he', 'עברית · Hebrew', ['he']],
      ['mixed', 'עברית + English', ['he', 'en']],
    ]);
    const options = { input_language: 'en', output_language: { mode: 'translate', language: 'he' }, other: 1 };
    expect(withPreset(options, LANGUAGE_PRESETS[2])).toEqual({ input_language: 'mixed', output_language: { mode: 'preserve' }, other: 1 });
  });
});

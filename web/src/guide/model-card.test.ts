import { describe, expect, it } from 'vitest';
import {
  MODEL_ID,
  VERIFYING_TEXT,
  formatSize,
  keyState,
  licenceName,
  precisionName,
  runtimeProblemText,
  weightsFailureText,
  weightsView,
  workerFailureText,
  workerLine,
  type KeyCheck,
} from './model-card';
import type { CredentialState, WeightsState } from './setup';
import { model } from './fixture';

describe('model card texts', () => {
  it.each([
    [574_041_195, '574.0 MB'],
    [37_007_360, '37.0 MB'],
    [1_000_000_000, '1.00 GB'],
    [3_094_623_691, '3.09 GB'],
    [999_999, '1000 KB'],
    [512, '1 KB'],
  ])('%d bytes are %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('names licences and precisions', () => {
    expect(['mit', 'Apache-2.0', 'cc-by-4.0', 'bsd-2-clause'].map(licenceName)).toEqual([
      'MIT License',
      'Apache License 2.0',
      'CC BY 4.0',
      'bsd-2-clause',
    ]);
    expect([precisionName('q5_0'), precisionName(null)]).toEqual(['Q5_0', 'F16']);
  });

  it('falls back to the code for unknown failures, including inherited property names', () => {
    expect(weightsFailureText('size_mismatch')).toBe('The file size did not match the published weights. It was removed.');
    expect(weightsFailureText('constructor')).toBe('Weights problem: constructor.');
    expect(runtimeProblemText('toString')).toBe('Runtime problem: toString.');
    expect(workerFailureText('worker_start_timeout')).toBe('The model did not finish loading in time.');
    expect(workerFailureText('odd')).toBe('Worker failure: odd.');
  });

  it('checks model ids before they go into a path', () => {
    expect(['pocketsphinx-en-us', 'a'.repeat(64)].every((id) => MODEL_ID.test(id))).toBe(true);
    expect(['', 'a'.repeat(65), '../x', 'Whisper', 'a b', 'a/b'].some((id) => MODEL_ID.test(id))).toBe(false);
  });

  const cases: [string, WeightsState, string | null, string | null][] = [
    ['not installed', { state: 'not_installed' }, null, 'Download 574.0 MB'],
    ['partly downloaded before', { state: 'not_installed', resumable_bytes: 120_000_000 }, null, 'Resume download (120.0 MB kept)'],
    [
      'downloading',
      { state: 'downloading', downloaded_bytes: 100_000_000, total_bytes: 574_041_195 },
      'Downloading 100.0 MB of 574.0 MB. You can leave this screen open.',
      'Cancel download',
    ],
    ['verifying', { state: 'verifying' }, VERIFYING_TEXT, null],
    ['installed', { state: 'installed' }, null, 'Use this model'],
    ['failed', { state: 'failed', error: 'download_stalled' }, 'The download stalled. Resume to continue from the saved bytes.', 'Download 574.0 MB'],
  ];
  it.each(cases)('weights %s', (_name, weights, line, button) => {
    expect(weightsView(model('m', 574_041_195, ['en'], { weights }))).toEqual({ line, button });
  });
});

describe('worker line', () => {
  it.each([
    [{ state: 'idle' }, undefined, 'No model is loaded yet.', false],
    [{ state: 'missing_weights', model: 'Base' }, undefined, 'Base is selected but its weights are not installed.', false],
    [{ state: 'starting', model: 'Base' }, undefined, 'Loading Base into memory… the first load can take a minute.', false],
    [{ state: 'ready', model: 'Base', device: 'CPU', backend: 'cpu' }, undefined, 'Base is loaded and running on CPU (cpu).', false],
    [{ state: 'failed', model: 'Base' }, 'worker_start_failed', 'The inference worker could not be started.', true],
    [{ state: 'stopping', model: 'Base' }, undefined, 'Unloading Base…', false],
  ])('%j', (worker, error, text, retry) => {
    expect(workerLine({ worker }, null, error)).toEqual({ text, retry });
  });

  it('gives the runtime text when the runtime is missing', () => {
    expect(workerLine({ worker: { state: 'missing_runtime' } }, 'compatible_runtime_missing').text).toBe(
      'No compatible CPU or GPU runtime is installed.',
    );
  });
});

describe('cloud key state', () => {
  const none: KeyCheck = { checking: false, verified: false };
  const cases: [string, CredentialState, KeyCheck, string, string][] = [
    ['absent', 'absent', none, 'No key', 'No key stored.'],
    ['unreadable', 'unreadable', none, 'Error', 'A stored key exists but this backend cannot read it. Set it again.'],
    ['not checked', 'protected_store', none, 'Not checked', 'Key stored in the system keyring for this user. Not checked yet.'],
    ['checking', 'environment', { ...none, checking: true }, 'Checking', 'Key read from the server environment. Asking Acme whether it accepts the key…'],
    ['verified beats an old rejection', 'environment', { checking: false, verified: true, outcome: 'rejected' }, 'Verified', 'Key read from the server environment. Working: a transcript has already succeeded with it.'],
    ['accepted', 'protected_store', { ...none, outcome: 'accepted', checkedAt: '12:40' }, 'Connected', 'Key stored in the system keyring for this user. Acme accepted it at 12:40. No transcript has run yet.'],
    ['rejected', 'protected_store', { ...none, outcome: 'rejected' }, 'Error', 'Key stored in the system keyring for this user. Acme rejected it. Replace the key.'],
    ['unreachable', 'protected_store', { ...none, outcome: 'unreachable' }, 'Unreachable', 'Key stored in the system keyring for this user. Acme could not be reached, so the key is still unproven.'],
  ];
  it.each(cases)('%s', (_name, credential, check, badge, text) => {
    expect(keyState('Acme', credential, check)).toEqual({ badge, text });
  });
});

import { describe, expect, it } from 'vitest';
import { GATE_TEXTS, STEPS, canJumpTo, continueGate, engineReady, nextStep, setupPollDelay } from './steps';
import type { SetupDocument } from './setup';
import { model, setupDoc, withWeights } from './fixture';

describe('guide steps', () => {
  it('runs welcome to ready and only jumps back to reached steps', () => {
    expect(STEPS).toEqual(['welcome', 'voice', 'engine', 'chord', 'practice', 'ready']);
    expect(nextStep('practice')).toBe('ready');
    expect(nextStep('ready')).toBeNull();
    expect(canJumpTo('voice', 'chord')).toBe(true);
    expect(canJumpTo('chord', 'chord')).toBe(true);
    expect(canJumpTo('practice', 'chord')).toBe(false);
  });
});

describe('engine ready', () => {
  const local = (worker: SetupDocument['runtime']['worker'], selected: string | null, first_run = false) =>
    setupDoc({ first_run, selection: { kind: 'local', model: selected }, runtime: { worker } });
  const cloud = (credential: SetupDocument['cloud'][number]['credential'], provider = 'acme') =>
    setupDoc({ selection: { kind: 'cloud', provider: 'acme' }, cloud: [{ provider, models: ['m'], credential }] });

  const cases: [string, SetupDocument, boolean][] = [
    ['local worker ready with the selected model', local({ state: 'ready', model: 'a' }, 'a'), true],
    ['worker ready with another model', local({ state: 'ready', model: 'b' }, 'a'), false],
    ['worker still starting', local({ state: 'starting', model: 'a' }, 'a'), false],
    ['no model selected', local({ state: 'ready', model: 'a' }, null), false],
    ['first run even with a ready worker', local({ state: 'ready', model: 'a' }, 'a', true), false],
    ['cloud key in the environment', cloud('environment'), true],
    ['cloud key in the keyring', cloud('protected_store'), true],
    ['cloud key absent', cloud('absent'), false],
    ['cloud key unreadable', cloud('unreadable'), false],
    ['selected provider not listed', cloud('environment', 'other'), false],
  ];
  it.each(cases)('%s', (_name, doc, ready) => {
    expect(engineReady(doc)).toBe(ready);
  });
});

describe('continue gate', () => {
  const ready = setupDoc({ selection: { kind: 'local', model: 'a' }, runtime: { worker: { state: 'ready', model: 'a' } } });

  it('holds the engine step until the engine is ready', () => {
    expect(continueGate('engine', setupDoc(), 'none')).toEqual({ enabled: false, label: 'Continue', reason: GATE_TEXTS.engine });
    expect(continueGate('engine', null, 'none').enabled).toBe(false);
    expect(continueGate('engine', ready, 'none').enabled).toBe(true);
  });

  it('holds the practice step until a dictation came back, and offers to go on after a failure', () => {
    expect(continueGate('practice', ready, 'none')).toEqual({ enabled: false, label: 'Continue', reason: GATE_TEXTS.practice });
    expect(continueGate('practice', ready, 'passed')).toEqual({ enabled: true, label: 'Continue', reason: null });
    expect(continueGate('practice', ready, 'failed')).toEqual({
      enabled: true,
      label: 'Continue anyway',
      reason: GATE_TEXTS.practiceFailed,
    });
  });

  it('lets the other steps go on whatever the engine does', () => {
    for (const step of ['welcome', 'voice', 'chord'] as const) expect(continueGate(step, null, 'none').enabled).toBe(true);
  });
});

describe('setup polling', () => {
  const m = model('a', 1, ['en']);
  const cases: [string, SetupDocument | null, number][] = [
    ['nothing busy', setupDoc({ models: [m] }), 6000],
    ['a download in progress', setupDoc({ models: [m, withWeights(m, { state: 'downloading', downloaded_bytes: 1, total_bytes: 2 })] }), 2000],
    ['a verification', setupDoc({ models: [withWeights(m, { state: 'verifying' })] }), 2000],
    ['the worker starting', setupDoc({ runtime: { worker: { state: 'starting' } } }), 2000],
    ['the worker stopping', setupDoc({ runtime: { worker: { state: 'stopping' } } }), 2000],
    ['a failed download', setupDoc({ models: [withWeights(m, { state: 'failed', error: 'source_unreachable' })] }), 6000],
    ['no document yet', null, 6000],
  ];
  it.each(cases)('%s', (_name, doc, delay) => {
    expect(setupPollDelay(doc)).toBe(delay);
  });
});

// The guide's steps, which of them the stepper lets the user jump to, the gates on "Continue",
// and how soon the setup document is read again while the guide is open.

import type { SetupDocument } from './setup';

export const STEPS = ['welcome', 'voice', 'engine', 'chord', 'practice', 'ready'] as const;
export type Step = (typeof STEPS)[number];

export const STEP_TITLES: Readonly<Record<Step, string>> = {
  welcome: 'Welcome',
  voice: 'Your voice',
  engine: 'Engine',
  chord: 'Shortcut',
  practice: 'Try it',
  ready: 'Ready',
};

export const GATE_TEXTS = {
  engine: 'Finish the download, or add a key, before continuing. Recording already works either way.',
  practice: 'One dictation has to come back before the workspace opens.',
  practiceFailed: 'It did not finish. Try again, or continue and sort it out in Settings → Speech engine.',
} as const;

export const FAST_POLL_MS = 2000;
export const SLOW_POLL_MS = 6000;

export function stepIndex(step: Step): number {
  return STEPS.indexOf(step);
}

// The stepper goes back to any step already reached, never forward past the furthest one.
export function canJumpTo(target: Step, furthest: Step): boolean {
  return stepIndex(target) <= stepIndex(furthest);
}

export function nextStep(step: Step): Step | null {
  const i = stepIndex(step);
  return i + 1 < STEPS.length ? STEPS[i + 1] : null;
}

export function engineReady(doc: SetupDocument): boolean {
  if (doc.first_run) return false;
  const sel = doc.selection;
  if (sel.kind === 'local') {
    const worker = doc.runtime.worker;
    return worker.state === 'ready' && !!sel.model && worker.model === sel.model;
  }
  const provider = doc.cloud.find((p) => p.provider === sel.provider);
  return !!provider && provider.credential !== 'absent' && provider.credential !== 'unreadable';
}

export type PracticeOutcome = 'none' | 'passed' | 'failed';

export interface Gate {
  enabled: boolean;
  label: 'Continue' | 'Continue anyway';
  reason: string | null;
}

// What "Continue" offers on a step. Only the engine and practice steps hold the user back.
export function continueGate(step: Step, doc: SetupDocument | null, practice: PracticeOutcome): Gate {
  if (step === 'engine' && !(doc && engineReady(doc))) {
    return { enabled: false, label: 'Continue', reason: GATE_TEXTS.engine };
  }
  if (step === 'practice') {
    if (practice === 'passed') return { enabled: true, label: 'Continue', reason: null };
    if (practice === 'failed') return { enabled: true, label: 'Continue anyway', reason: GATE_TEXTS.practiceFailed };
    return { enabled: false, label: 'Continue', reason: GATE_TEXTS.practice };
  }
  return { enabled: true, label: 'Continue', reason: null };
}

// Delay before the next read of the setup document, counted from the end of the previous one.
export function setupPollDelay(doc: SetupDocument | null): number {
  if (!doc) return SLOW_POLL_MS;
  const busyWeights = doc.models.some((m) => m.weights.state === 'downloading' || m.weights.state === 'verifying');
  const worker = doc.runtime.worker.state;
  return busyWeights || worker === 'starting' || worker === 'stopping' ? FAST_POLL_MS : SLOW_POLL_MS;
}

// Which of the pill's controls a moment offers.
import type { SessionState } from './session';

export const CONTROL_ACTIONS = ['start', 'stop', 'retry', 'open', 'cancel', 'dismiss'] as const;
export type ControlAction = (typeof CONTROL_ACTIONS)[number];

export const CONTROL_TEXTS: Record<ControlAction, { label: string; tooltip: string }> = {
  start: { label: 'Start dictation', tooltip: 'Start dictation' },
  stop: { label: 'Stop recording', tooltip: 'Stop and paste' },
  retry: { label: 'Retry transcription', tooltip: 'Transcribe again — your audio is saved' },
  open: { label: 'Open Velloran Sorvane', tooltip: 'Open Velloran Sorvane for details' },
  cancel: { label: 'Discard dictation', tooltip: 'Discard dictation' },
  dismiss: { label: 'Dismiss panel', tooltip: 'Dismiss' },
};

const BETWEEN: readonly SessionState[] = ['idle', 'success', 'canceled'];
const CANCELABLE: readonly SessionState[] = ['requesting', 'capturing', 'saving', 'queued', 'transcribing'];
const RETRYABLE: readonly SessionState[] = ['saved', 'error', 'canceled'];
const DISMISSABLE: readonly SessionState[] = ['saved', 'error', 'success', 'canceled'];

// The controls shown, in their drawing order; `always` is the visibility preference "always".
export function controlsFor(state: SessionState, audioSaved: boolean, always: boolean): ControlAction[] {
  const shown: Record<ControlAction, boolean> = {
    start: always && BETWEEN.includes(state),
    stop: state === 'requesting' || state === 'capturing',
    retry: audioSaved && RETRYABLE.includes(state),
    open: state === 'error' || state === 'success',
    cancel: CANCELABLE.includes(state),
    dismiss: !always && DISMISSABLE.includes(state),
  };
  return CONTROL_ACTIONS.filter((action) => shown[action]);
}

// The arguments of a control's `overlay_action`: the snapshot on show names what it acts on,
// so a click on an outdated pill cannot act on a newer session.
export function actionArguments(
  action: string,
  current: { epoch: unknown; revision: unknown } | null,
): Record<string, unknown> {
  const args: Record<string, unknown> = { action };
  if (current && current.epoch !== undefined && current.epoch !== null) args.epoch = current.epoch;
  if (current && current.revision !== undefined && current.revision !== null) args.revision = current.revision;
  return args;
}

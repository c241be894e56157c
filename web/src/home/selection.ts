// Which row Home selects when a dictation settles, and how long its notices stay.

export const TOAST_MS = 3200;
export const TOAST_WITH_ACTION_MS = 5000;
export const FRESH_MS = 2400;

export function toastDuration(hasAction: boolean): number {
  return hasAction ? TOAST_WITH_ACTION_MS : TOAST_MS;
}

export interface Selection {
  recordingId: string | null;
  view: string | null;
  /** The user picked this row themselves since the dictation started. */
  pickedByUser: boolean;
}

/**
 * When a dictation reaches done or failed its recording is selected with the `result` view,
 * unless the user picked another row meanwhile.
 */
export function selectSettled(current: Selection, settledRecordingId: string): Selection {
  if (current.pickedByUser && current.recordingId !== settledRecordingId) return current;
  return { recordingId: settledRecordingId, view: "result", pickedByUser: false };
}

export function undoKeptText(kept: boolean): string {
  return kept ? "Kept. It’s in your history, not transcribed." : "It was already deleted.";
}

export function retryRefusedText(code: string): string {
  return `Retry unavailable (${code}).`;
}

// What the overlay says for a snapshot: the title and the detail line (both for assistive
// technology), the status word on the pill, and the model's preparation while queued.
import type { Progress, SessionState, Snapshot } from './session';

export const PRODUCT = 'Velloran Sorvane';

const STATE_TITLES: Record<SessionState, string> = {
  idle: PRODUCT,
  requesting: 'Opening microphone',
  capturing: 'Listening',
  saving: 'Saving',
  saved: 'Audio saved',
  queued: 'Getting ready',
  transcribing: 'Transcribing',
  success: 'Text ready',
  canceled: 'Discarded',
  error: 'Needs attention',
};

const PROGRESS_TITLES: Record<Progress, string> = {
  waiting_for_capacity: 'Waiting to transcribe',
  retrying_1: 'Retrying 1 of 2',
  retrying_2: 'Retrying 2 of 2',
  processing_text: 'Processing text',
};

const STATE_DETAILS: Partial<Record<SessionState, string>> = {
  requesting: 'Starting recording…',
  capturing: 'Recording',
  saving: 'Finishing your recording…',
  saved: 'Ready to transcribe in Velloran Sorvane',
  queued: 'Your recording is saved',
  transcribing: 'Finishing your text…',
  success: 'Transcript saved in Velloran Sorvane',
  canceled: 'Recording discarded',
};

const PROGRESS_DETAILS: Record<Progress, string> = {
  waiting_for_capacity: 'Your recording is saved · retry resumes automatically',
  retrying_1: 'Retrying your saved recording automatically',
  retrying_2: 'Retrying your saved recording automatically',
  processing_text: 'Raw transcript is available in Velloran Sorvane',
};

const NAMED_ERRORS: Record<string, { title: string; detail: string }> = {
  storage_full: { title: 'Storage full', detail: 'Free space in Settings › Privacy & data › Storage' },
};

function namedError(code: string | null) {
  return code !== null && Object.prototype.hasOwnProperty.call(NAMED_ERRORS, code) ? NAMED_ERRORS[code] : null;
}

export function titleFor(snapshot: Snapshot): string {
  if (snapshot.state === 'canceled' && snapshot.audio_saved) return 'Canceled';
  const named = namedError(snapshot.error_code);
  if (named) return named.title;
  if (snapshot.progress) return PROGRESS_TITLES[snapshot.progress];
  return STATE_TITLES[snapshot.state] ?? PRODUCT;
}

export function detailFor(snapshot: Snapshot): string {
  const named = namedError(snapshot.error_code);
  if (named) return `${named.detail} · ${snapshot.audio_saved ? 'Audio saved' : 'Nothing recorded'}`;
  if (snapshot.state === 'error') {
    const cause = snapshot.error_code ?? 'Recording problem';
    return `${cause} · ${snapshot.audio_saved ? 'Audio saved' : 'Open Velloran Sorvane for details'}`;
  }
  if (snapshot.state === 'canceled' && snapshot.audio_saved) return 'Saved audio is kept';
  if (snapshot.progress) return PROGRESS_DETAILS[snapshot.progress];
  return STATE_DETAILS[snapshot.state] ?? '';
}

// The word on the pill: "Failed" behind a danger dot, "Saved", or none.
export function wordFor(state: SessionState): { text: string; dot: boolean } | null {
  if (state === 'error') return { text: 'Failed', dot: true };
  if (state === 'saved') return { text: 'Saved', dot: false };
  return null;
}

// While queued, the local model's preparation replaces the texts; null keeps the snapshot's own.
export function modelTexts(model: unknown): { title: string; detail: string } | null {
  const message = model !== null && typeof model === 'object' ? (model as Record<string, unknown>) : {};
  const weights = (message.weights ?? {}) as Record<string, unknown>;
  const worker = (message.worker ?? {}) as Record<string, unknown>;
  if (weights.state === 'downloading') {
    const bytes = typeof weights.downloaded_bytes === 'number' && weights.downloaded_bytes > 0 ? weights.downloaded_bytes : 0;
    return { title: 'Preparing model', detail: `${Math.floor(bytes / 1_000_000)} MB downloaded · audio saved` };
  }
  if (weights.state === 'verifying' || worker.state === 'starting') {
    return { title: 'Preparing model', detail: 'Loading model · audio saved' };
  }
  return null;
}

// The waiting mark: the count shown, and its sentence for assistive technology.
export function waitingCount(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.max(0, Math.floor(value)) : 0;
}

export function waitingText(count: number): string {
  return count === 1 ? '1 earlier dictation still to be inserted' : `${count} earlier dictations still to be inserted`;
}

// The practice step: it follows the first dictation that starts while the step is shown, passes
// when that one comes back with text, fails when it ends in error or settles as saved audio that
// was not transcribed, and keeps how long the text took from the end of speaking. After a failure
// the next dictation is followed afresh, so trying again counts. Also the words-came-back
// comparison and the phase lines.

import type { SessionState } from '../session/messages';

export const SAMPLE_SENTENCES: Readonly<Record<'en' | 'he' | 'mixed', readonly string[]>> = {
  en: [
    'Velloran Sorvane keeps my audio even when the model fails.',
    'Please send the quarterly report to the whole team before noon.',
    'The quick brown fox jumps over the lazy dog near the river bank.',
  ],
  he: ['הקלטה קצרה כדי לבדוק שהכול עובד כמו שצריך.', 'מחר בבוקר נקבע פגישה עם כל הצוות.', 'הטקסט מופיע בחלון שבו עבדתי קודם.'],
  mixed: ['שלחתי את ה-report לצוות לפני ה-meeting.', 'ה-deadline של הפרויקט נדחה לשבוע הבא.'],
};

export const PRACTICE_FAILED_DEFAULT = 'The dictation did not finish. Your audio is saved.';
export const PRACTICE_FAILED_TAIL = ' Your audio was kept, so nothing was lost.';
// A dictation that ended before any audio was written: saying the audio is kept would be untrue.
export const PRACTICE_NOTHING_RECORDED =
  'The dictation did not finish, and no audio was recorded. Check the microphone under Your voice, then try again.';

export function nextSentence(language: keyof typeof SAMPLE_SENTENCES, index: number): number {
  return (index + 1) % SAMPLE_SENTENCES[language].length;
}

export interface PracticeSnapshot {
  session_id: string | null;
  state: SessionState;
  audio_saved?: boolean;
}

export interface PracticeState {
  // The session already under way when the step opened; it never passes the step.
  runningAtOpen: string | null;
  following: string | null;
  outcome: 'none' | 'passed' | 'failed';
  failure: string | null;
  waitStartedMs: number | null;
  elapsedMs: number | null;
}

const ACTIVE: readonly SessionState[] = ['requesting', 'capturing'];
// A `saved` session is not among them: the page shows `saving` while its audio is handed on, so a
// `saved` one was kept without being transcribed (offline, or its read failed) and waits for nothing.
const WAITING: readonly SessionState[] = ['saving', 'queued', 'transcribing'];
const AT_REST: readonly SessionState[] = ['idle', 'success', 'canceled', 'error'];

export function openPractice(current: PracticeSnapshot | null): PracticeState {
  const running = current && current.session_id && !AT_REST.includes(current.state) ? current.session_id : null;
  return { runningAtOpen: running, following: null, outcome: 'none', failure: null, waitStartedMs: null, elapsedMs: null };
}

// `transcript` is the text of the followed session when it succeeded; `reason` a better failure
// text when the page has one.
export function observePractice(
  s: PracticeState,
  snap: PracticeSnapshot,
  nowMs: number,
  transcript?: string | null,
  reason?: string | null,
): PracticeState {
  if (s.outcome === 'passed' || !snap.session_id) return s;
  if (s.following === null || (s.outcome === 'failed' && snap.session_id !== s.following)) {
    if (!ACTIVE.includes(snap.state) || snap.session_id === s.runningAtOpen) return s;
    return { ...s, following: snap.session_id, outcome: 'none', failure: null, waitStartedMs: null, elapsedMs: null };
  }
  if (snap.session_id !== s.following) return s;
  if (WAITING.includes(snap.state)) {
    // A failed dictation that is tried again (a retry of its saved audio) is waited for once more.
    const waiting = s.outcome === 'failed' ? { ...s, outcome: 'none' as const, failure: null } : s;
    return waiting.waitStartedMs === null ? { ...waiting, waitStartedMs: nowMs } : waiting;
  }
  if (snap.state === 'saved') {
    if (s.outcome === 'failed') return s;
    return { ...s, outcome: 'failed', failure: (reason || PRACTICE_FAILED_DEFAULT) + PRACTICE_FAILED_TAIL };
  }
  if (snap.state === 'success') {
    // A dictation that came back empty (nothing heard) lets the next one try; one whose text is
    // not known yet is still followed.
    if (typeof transcript === 'string' && transcript.trim() === '') return { ...s, following: null, waitStartedMs: null };
    if (!transcript) return s;
    return { ...s, outcome: 'passed', elapsedMs: s.waitStartedMs === null ? null : nowMs - s.waitStartedMs };
  }
  if (snap.state === 'error') {
    if (s.outcome === 'failed') return s;
    const failure = snap.audio_saved === false ? PRACTICE_NOTHING_RECORDED : (reason || PRACTICE_FAILED_DEFAULT) + PRACTICE_FAILED_TAIL;
    return { ...s, outcome: 'failed', failure };
  }
  if (snap.state === 'canceled') return { ...s, following: null, waitStartedMs: null };
  return s;
}

export function readyText(elapsedMs: number | null): string {
  if (elapsedMs === null || !Number.isFinite(elapsedMs) || elapsedMs < 0) return 'Your first dictation came back.';
  return `Your first dictation came back ${(elapsedMs / 1000).toFixed(1)} s after you let go.`;
}

export function engineLabel(model: string, where: 'local' | 'cloud'): string {
  return `${model} · ${where === 'local' ? 'on this PC' : 'cloud'}`;
}

export function phaseText(state: SessionState, engine: string): string | null {
  switch (state) {
    case 'requesting':
      return 'Opening the microphone…';
    case 'capturing':
      return 'Listening — your audio is already being written to disk.';
    case 'saving':
      return 'Saving the recording…';
    case 'saved':
    case 'queued':
      return `Audio saved. Handing it to ${engine}…`;
    case 'transcribing':
      return `Transcribing with ${engine}…`;
    default:
      return null;
  }
}

export function normaliseWords(text: string): string[] {
  return text
    .normalize('NFC')
    .toLowerCase()
    .replace(/[\u2018\u2019]/g, "'")
    .replace(/[^\p{L}\p{N}\p{M}']+/gu, ' ')
    .split(' ')
    .filter((w) => w !== '');
}

export interface WordComparison {
  matched: string[];
  missing: string[];
  extra: string[];
  text: string;
}

// Aligns the prompt's words with the transcript's by longest common subsequence.
export function compareWords(prompt: string, transcript: string): WordComparison {
  const a = normaliseWords(prompt);
  const b = normaliseWords(transcript);
  const n = a.length;
  const m = b.length;
  const width = m + 1;
  const table = new Uint32Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i * width + j] =
        a[i] === b[j] ? table[(i + 1) * width + j + 1] + 1 : Math.max(table[(i + 1) * width + j], table[i * width + j + 1]);
    }
  }
  const matched: string[] = [];
  const missing: string[] = [];
  const extra: string[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      matched.push(a[i]);
      i++;
      j++;
    } else if (table[(i + 1) * width + j] >= table[i * width + j + 1]) {
      missing.push(a[i++]);
    } else {
      extra.push(b[j++]);
    }
  }
  while (i < n) missing.push(a[i++]);
  while (j < m) extra.push(b[j++]);
  const text = `${matched.length} of ${n} words from the prompt came back, ignoring punctuation and capitalisation.`;
  return { matched, missing, extra, text };
}

// The floating panel's live preview: the overlay page framed with `?preview`, fed the theme, the
// preferences and a demonstration (listening, transcribing, done) by window messages addressed to
// this page's own origin, never to any origin.
import type { SnapshotMessage, LevelMessage } from '../session/messages';

export const PREVIEW_SOURCE = 'tamble-panel-preview';
export const DEMO_TICK_MS = 50;
const CAPTURING_MS = 2600;
const TRANSCRIBING_MS = 1400;
const SUCCESS_MS = 1200;
export const DEMO_CYCLE_MS = CAPTURING_MS + TRANSCRIBING_MS + SUCCESS_MS;
const EPOCH = '00000000-0000-4000-8000-00000000d3e0';
const SESSION = '00000000-0000-4000-8000-00000000d3e1';
const JOB = '00000000-0000-4000-8000-00000000d3e2';

export type DemoState = 'capturing' | 'transcribing' | 'success';

export function demoState(elapsedMs: number): DemoState {
  const at = ((elapsedMs % DEMO_CYCLE_MS) + DEMO_CYCLE_MS) % DEMO_CYCLE_MS;
  return at < CAPTURING_MS ? 'capturing' : at < CAPTURING_MS + TRANSCRIBING_MS ? 'transcribing' : 'success';
}

// The synthetic level at `t` seconds.
export function demoLevel(t: number): { rms: number; peak: number } {
  const s = Math.abs(Math.sin(3.9 * t)) ** 0.4;
  const n = 0.6 + 0.4 * Math.abs(Math.sin(17.3 * t + Math.sin(5.1 * t)));
  const rms = 0.002 + 0.035 * s * n;
  return { rms, peak: Math.min(1, 1.8 * rms) };
}

export function demoSnapshot(state: DemoState, revision: number): SnapshotMessage {
  return { version: 1, kind: 'snapshot', epoch: EPOCH, revision, session_id: SESSION, job_id: state === 'capturing' ? null : JOB, state, audio_saved: state !== 'capturing', error_code: null };
}

export function demoLevelMessage(revision: number, sequence: number, t: number): LevelMessage {
  return { version: 1, kind: 'level', epoch: EPOCH, revision, session_id: SESSION, sequence, ...demoLevel(t) };
}

export interface PreviewDriver {
  post(name: string, payload: unknown): void;
  stop(): void;
}

// Posts to the framed overlay with this page's origin as the only target.
export function previewDriver(frame: HTMLIFrameElement, win: Window, active: () => boolean): PreviewDriver {
  const origin = win.location.origin;
  const post = (name: string, payload: unknown) => frame.contentWindow?.postMessage({ source: PREVIEW_SOURCE, name, payload }, origin);
  const started = win.performance.now();
  let revision = 0;
  let sequence = 0;
  let last: DemoState | null = null;
  const timer = win.setInterval(() => {
    if (!active() || win.document.visibilityState === 'hidden') return;
    const elapsed = win.performance.now() - started;
    const state = demoState(elapsed);
    if (state !== last) {
      last = state;
      revision += 1;
      post('tamble-session', demoSnapshot(state, revision));
    }
    if (state === 'capturing') post('tamble-session', demoLevelMessage(revision, ++sequence, elapsed / 1000));
  }, DEMO_TICK_MS);
  return { post, stop: () => win.clearInterval(timer) };
}

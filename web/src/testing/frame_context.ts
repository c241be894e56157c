// A small stand-in for the frame's context in view tests: a real session owner on the session
// module's fakes, a job tracker fake that tells every subscriber, a scripted shell and API, and a
// frame state the test changes at will.
import { Window as HappyWindow } from 'happy-dom';
import type { SessionClients } from '../clients';
import { FakeApi, FakeHost } from '../clients/fixture';
import type { Job, RecordingMetadata, SavedAttempt } from '../clients/types';
import type { AddressState, FrameContext, FrameSnapshot } from '../frame/context';
import type { EngineState } from '../home/status';
import { FakeCapture, FakeTracker, flush, harness, recording } from '../session/fakes.test-support';

export { flush };

// A tracker that reports to every subscriber (the owner and the views), as the real one does.
export class SharedTracker extends FakeTracker {
  private readonly reports = new Set<(id: string, job: Job | undefined, code?: string) => void>();
  subscribe = (report: (id: string, job: Job | undefined, code?: string) => void) => {
    this.reports.add(report);
    return () => {
      this.reports.delete(report);
      return null;
    };
  };
  list = () => [...this.attempts.values()];
  updated: Job[] = [];
  updateFails = false;
  updateJob = async (value: unknown) => {
    if (this.updateFails) throw new Error('storage_failed');
    const job = value as Job;
    this.updated.push(job);
    this.emit(job.request.recording_id, job);
  };
  // Stores the job on the recording's attempt, then reports it.
  emit(recordingId: string, job: Job | undefined, code?: string): void {
    if (job) {
      const earlier = this.attempts.get(recordingId);
      const attempt: SavedAttempt = earlier
        ? { ...earlier, job }
        : { id: recordingId, request: job.request, job, history: [] };
      this.attempts.set(recordingId, attempt);
    }
    for (const report of [...this.reports]) report(recordingId, job, code);
  }
}

// A 16-bit mono WAV of `samples`.
export function wav(samples: number[], rate = 16000): Uint8Array {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => [...value].forEach((c, i) => (bytes[at + i] = c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => view.setInt16(44 + i * 2, Math.round(s * 32767), true));
  return bytes;
}

export class ExportingCapture extends FakeCapture {
  audio = new Map<string, Uint8Array>();
  // As the fake's own stop, with the finished recording dated now, as the recorder dates it.
  stopAndDrain = async () => {
    const id = this.state.recordingId;
    if (this.drain) await this.drain.promise;
    if (id && this.state.state !== 'idle') this.store.set(id, { ...recording(id, this.bytesOnStop), created_at_ms: Date.now() });
    this.set({ state: 'idle', listening: false });
  };
  exports: string[] = [];
  export = async (id: string) => {
    this.exports.push(id);
    const bytes = this.audio.get(id) ?? wav([0, 0.5, -0.25, 0.1]);
    return { id, audio: new Blob([bytes as BlobPart], { type: 'audio/wav' }) };
  };
}

export const READY_ENGINE: EngineState = {
  api: 'online',
  setupFailed: false,
  provider: { id: 'local', name: 'Local', configured: true, available: true },
  local: { id: 'local', name: 'Local', configured: true, available: true },
  model: 'pocketsphinx-en-us',
  loadedModels: [],
  vocabularyRead: true,
  capabilityMessage: '',
};

const ADDRESS: AddressState = { tab: 'home', settings: null, session: null, q: '', view: null, filter: null, period: null, sub: null };

export interface FakeFrame {
  window: Window & typeof globalThis;
  doc: Document;
  context: FrameContext;
  host: FakeHost;
  api: FakeApi;
  capture: ExportingCapture;
  tracker: SharedTracker;
  owner: FrameContext['owner'];
  h: ReturnType<typeof harness>;
  navigations: Array<Partial<AddressState>>;
  settingsOpened: Array<string | undefined>;
  preferencesSaved: Array<Record<string, unknown>>;
  settingsSaved: Array<Record<string, unknown>>;
  failSettings(problem: string | null): void;
  setState(change: Partial<FrameSnapshot>): void;
  close(): Promise<void>;
}

export async function fakeFrame(state: Partial<FrameSnapshot> = {}): Promise<FakeFrame> {
  const happy = new HappyWindow({ url: 'sorvane://pages/index.html' });
  const window = happy as unknown as Window & typeof globalThis;
  const h = harness();
  const capture = new ExportingCapture();
  const tracker = new SharedTracker();
  // The harness built its owner on its own fakes; hand it ours before it opens.
  h.deps.capture = capture;
  h.deps.openTracker = async () => tracker;
  (h as { capture: FakeCapture }).capture = capture;
  await h.owner.open();
  const host = new FakeHost();
  const api = new FakeApi();
  let snapshot: FrameSnapshot = {
    setup: null,
    settings: { ui_language: 'en', transcription: { input_language: 'en' } },
    providers: [],
    engine: READY_ENGINE,
    usable: true,
    unavailableReason: '',
    capabilityMessage: '',
    preferences: { recording: 'Ctrl+Shift+F9', cancel: 'Ctrl+Shift+F10', toggle: false },
    preferencesStatus: '',
    preferencesError: '',
    address: { ...ADDRESS },
    ...state,
  };
  const listeners = new Set<(state: FrameSnapshot) => void>();
  const tell = () => [...listeners].forEach((listener) => listener(snapshot));
  const navigations: Array<Partial<AddressState>> = [];
  const settingsOpened: Array<string | undefined> = [];
  const preferencesSaved: Array<Record<string, unknown>> = [];
  const settingsSaved: Array<Record<string, unknown>> = [];
  let settingsProblem: string | null = null;
  const clients = {
    host,
    fetch: api.fetch,
    capture,
    jobs: tracker,
    delivery: h.delivery,
    preview: h.deps.preview,
    receipts: h.deps.receipts,
    upload: async () => undefined,
    dispose: () => undefined,
  } as unknown as SessionClients;
  const context: FrameContext = {
    doc: window.document,
    shell: null,
    owner: h.owner,
    clients,
    state: () => snapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    async saveSettings(settings) {
      settingsSaved.push(settings);
      snapshot = { ...snapshot, settings };
      tell();
      return settingsProblem;
    },
    async savePreferences(preferences) {
      preferencesSaved.push(preferences);
      snapshot = { ...snapshot, preferences };
      tell();
      return null;
    },
    reconnect: () => undefined,
    navigate(change) {
      navigations.push(change);
      snapshot = { ...snapshot, address: { ...snapshot.address, ...change } };
      tell();
    },
    openSettings: (section) => void settingsOpened.push(section),
  };
  return {
    window,
    doc: window.document,
    context,
    host,
    api,
    capture,
    tracker,
    owner: h.owner,
    h,
    navigations,
    settingsOpened,
    preferencesSaved,
    settingsSaved,
    failSettings: (problem) => void (settingsProblem = problem),
    setState(change) {
      snapshot = { ...snapshot, ...change };
      tell();
    },
    close: () => happy.happyDOM.abort().then(() => happy.happyDOM.close()),
  };
}

export function savedRecording(id: string, extra: Partial<RecordingMetadata> = {}): RecordingMetadata {
  return {
    id,
    created_at_ms: Date.now() - 60_000,
    mime_type: 'audio/wav',
    byte_length: 3200,
    duration_ms: 65_000,
    input_language: 'en',
    capture_state: 'saved',
    ...extra,
  };
}

// Small in-memory stand-ins for the session owner's clients.
import type { CaptureSnapshot, DeliveryOutcome, Job, RecordingMetadata, SavedAttempt, SessionSettings, Timers } from './ports';
import { SessionOwner, type OwnerDeps } from './owner';

export function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const flush = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

let counter = 0;
export function uuid(): string {
  counter += 1;
  const tail = counter.toString(16).padStart(12, '0');
  return `00000000-0000-4000-8000-${tail}`;
}

export function recording(id: string, bytes = 3200): RecordingMetadata {
  return {
    id,
    created_at_ms: 1,
    mime_type: 'audio/wav',
    byte_length: bytes,
    duration_ms: 100,
    input_language: 'en',
    capture_state: 'saved',
  };
}

export function job(
  id: string,
  recordingId: string,
  key: string,
  state: Job['status']['state'],
  extra: { raw_text?: string; recovery?: Job['recovery']; error?: string } = {},
): Job {
  const status: Job['status'] = { state };
  if (extra.error !== undefined) status.error = { code: extra.error, message: 'Failed.' };
  if (extra.raw_text !== undefined) status.result = { transcript: { raw_text: extra.raw_text } };
  return {
    id,
    request: { recording_id: recordingId, idempotency_key: key, options: {} },
    created_at_ms: 1,
    updated_at_ms: 1,
    status,
    recovery: extra.recovery,
  };
}

export class FakeCapture {
  state: CaptureSnapshot = { state: 'idle', error: null, errorCode: null, elapsed: 0, savedBytes: 0, listening: false, recordingId: null };
  store = new Map<string, RecordingMetadata>();
  listeners = new Set<(snapshot: CaptureSnapshot) => void>();
  levels = new Set<(reading: { sequence: number; rms: number; peak: number }) => void>();
  sequence = 0;
  drain: ReturnType<typeof deferred<void>> | null = null;
  startOpens = true;
  deleteFails = false;
  deleted: string[] = [];
  bytesOnStop = 3200;

  get snapshot() {
    return { ...this.state };
  }
  subscribe = (listener: (snapshot: CaptureSnapshot) => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  subscribeLevels = (listener: (reading: { sequence: number; rms: number; peak: number }) => void) => {
    this.levels.add(listener);
    return () => void this.levels.delete(listener);
  };
  set(change: Partial<CaptureSnapshot>) {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener({ ...this.state });
  }
  level(rms: number, peak: number) {
    this.sequence += 1;
    for (const listener of [...this.levels]) listener({ sequence: this.sequence, rms, peak });
  }
  start = async (_language: string, id: string) => {
    if (this.startOpens) this.set({ state: 'recording', listening: true, recordingId: id });
  };
  stopAndDrain = async () => {
    const id = this.state.recordingId;
    if (this.drain) await this.drain.promise;
    if (id && this.state.state !== 'idle') this.store.set(id, recording(id, this.bytesOnStop));
    this.set({ state: 'idle', listening: false });
  };
  get = async (id: string) => this.store.get(id) ?? null;
  list = async () => [...this.store.values()];
  delete = async (id: string) => {
    if (this.deleteFails) throw new Error('busy');
    this.deleted.push(id);
    this.store.delete(id);
  };
  dispose = () => undefined;
}

export class FakeTracker {
  attempts = new Map<string, SavedAttempt>();
  runs: Array<{ id: string; options: unknown; key: string }> = [];
  canceled: string[] = [];
  forgotten: string[] = [];
  completed = new Set<string>();
  report: ((id: string, job: Job | undefined, code?: string) => void) | null = null;
  isBusy = false;
  get busy() {
    return this.isBusy;
  }
  run = async (metadata: Pick<RecordingMetadata, 'id'>, options: Record<string, unknown> | null, key: string) => {
    this.runs.push({ id: metadata.id, options, key });
  };
  cancel = async (id: string) => void this.canceled.push(id);
  forget = async (id: string) => void this.forgotten.push(id);
  get = (id: string) => this.attempts.get(id);
  hasCompletedCommand = (key: string) => this.completed.has(key);
  subscribe = (report: (id: string, job: Job | undefined, code?: string) => void) => {
    this.report = report;
    return () => (this.report = null);
  };
  dispose = () => undefined;
}

export class FakeDelivery {
  calls: Job[] = [];
  answer: DeliveryOutcome = { copied: false, pasted: true, message: 'Inserted' };
  gate: ReturnType<typeof deferred<void>> | null = null;
  deliver = async (job: Job) => {
    this.calls.push(job);
    if (this.gate) await this.gate.promise;
    return this.answer;
  };
}

export class FakeTimers implements Timers {
  time = 1000;
  pending: Array<{ at: number; run: () => void; handle: number }> = [];
  next = 0;
  now = () => this.time;
  setTimeout = (run: () => void, ms: number) => {
    this.next += 1;
    this.pending.push({ at: this.time + ms, run, handle: this.next });
    return this.next;
  };
  clearTimeout = (handle: unknown) => {
    this.pending = this.pending.filter((entry) => entry.handle !== handle);
  };
  async advance(ms: number) {
    const until = this.time + ms;
    for (;;) {
      this.pending.sort((a, b) => a.at - b.at);
      const due = this.pending[0];
      if (!due || due.at > until) break;
      this.pending.shift();
      this.time = due.at;
      due.run();
      await flush();
    }
    this.time = until;
  }
}

export function harness(settings: Partial<SessionSettings> = {}) {
  const capture = new FakeCapture();
  const tracker = new FakeTracker();
  const delivery = new FakeDelivery();
  const timers = new FakeTimers();
  const reserved = new Set<string>();
  const previews: string[] = [];
  const current: SessionSettings = { language: 'en', options: { input_language: 'en' }, loading: false, ...settings };
  const deps: OwnerDeps = {
    capture,
    openTracker: async () => tracker,
    delivery,
    timers,
    newId: uuid,
    settings: () => ({ ...current }),
    receipts: { reserve: async (id) => (reserved.has(id) ? false : (reserved.add(id), true)) },
    preview: { start: (id) => void previews.push(id), stop: () => undefined, subscribe: () => () => undefined },
  };
  const owner = new SessionOwner(deps);
  const published: Array<Record<string, unknown>> = [];
  owner.subscribe((message) => void published.push(message as unknown as Record<string, unknown>));
  const states = () => published.filter((m) => m.kind === 'snapshot').map((m) => m.state);
  const command = (action: 'start' | 'stop' | 'cancel' | 'retry' | 'snapshot', session: string | null, id = uuid()) => ({
    version: 1,
    kind: 'command',
    epoch: owner.epoch,
    command_id: id,
    action,
    session_id: session,
  });
  return { owner, deps, capture, tracker, delivery, timers, reserved, previews, current, published, states, command };
}

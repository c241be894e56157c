// The native capture client: the shell's recorder behind the capture commands, its status
// (answers, polling every 100 ms and `tamble-capture-status` events) and its store of recordings.
import { errorMessage, isStorageFull, type Fetch, type Host } from './api';
import { browserTimers, type Timers } from './jobs';
import type { CaptureStatus, RecordingMetadata } from './types';

export type CaptureState = 'idle' | 'requesting' | 'recording' | 'stopping';

export interface CaptureSnapshot {
  state: CaptureState;
  error: string | null;
  errorCode: 'storage_full' | null;
  elapsed: number;
  savedBytes: number;
  listening: boolean;
  recordingId: string | null;
}

export interface LevelReading {
  sequence: number;
  rms: number;
  peak: number;
}

export const STORAGE_FULL_NOTHING_RECORDED =
  'Storage is full, so nothing was recorded. Free space in Settings › Privacy & data › Storage.';
export const CANNOT_START = 'Cannot start the native microphone. Check system permissions, input device and disk space.';
export const FINAL_SAVE_UNCONFIRMED =
  'Native capture could not confirm its final save. Relaunch Velloran Sorvane to recover retained audio.';
export const AUDIO_UNAVAILABLE = 'Saved audio unavailable.';
export const STOP_FIRST = 'Stop recording first.';

const POLL_MS = 100;

const IDLE: CaptureSnapshot = {
  state: 'idle',
  error: null,
  errorCode: null,
  elapsed: 0,
  savedBytes: 0,
  listening: false,
  recordingId: null,
};

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function readStatus(value: unknown): CaptureStatus | null {
  const status = record(value);
  if (!status || typeof status.active !== 'boolean') return null;
  return status as unknown as CaptureStatus;
}

export interface CaptureDeps {
  host: Host;
  fetch: Fetch;
  timers?: Timers;
}

export class NativeCapture {
  private value: CaptureSnapshot = IDLE;
  private readonly listeners = new Set<(snapshot: CaptureSnapshot) => void>();
  private readonly levelListeners = new Set<(reading: LevelReading) => void>();
  private readonly timers: Timers;
  private activeId: string | null = null;
  private lastSequence = 0;
  private opening: Promise<void> | null = null;
  private stopRequested = false;
  private stopping: Promise<void> | null = null;
  private pollTimer: unknown = null;
  private statusListener: Promise<() => void> | null = null;
  private disposed = false;

  constructor(private readonly deps: CaptureDeps) {
    this.timers = deps.timers ?? browserTimers;
  }

  get snapshot(): CaptureSnapshot {
    return { ...this.value };
  }

  subscribe(listener: (snapshot: CaptureSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  subscribeLevels(listener: (reading: LevelReading) => void): () => void {
    this.levelListeners.add(listener);
    return () => this.levelListeners.delete(listener);
  }

  start(language: unknown, id: string): Promise<void> {
    if (this.value.state !== 'idle' || this.disposed) return Promise.resolve();
    this.stopRequested = false;
    this.activeId = id;
    this.lastSequence = 0;
    this.show({ ...IDLE, state: 'requesting', recordingId: id });
    const opening = this.open(language, id).finally(() => {
      if (this.opening === opening) this.opening = null;
    });
    this.opening = opening;
    return opening;
  }

  // Stops the running capture (one stop at a time) and waits until its final status is known.
  stopAndDrain(transcribe: boolean): Promise<void> {
    if (this.stopping) return this.stopping;
    const stopping = this.stop(transcribe).finally(() => {
      this.stopping = null;
    });
    this.stopping = stopping;
    return stopping;
  }

  async get(id: string): Promise<RecordingMetadata | null> {
    const answer = await this.deps.host.invoke<unknown>('capture_get', { id });
    return (record(answer) as RecordingMetadata | null) ?? null;
  }

  async list(): Promise<RecordingMetadata[]> {
    const answer = await this.deps.host.invoke<unknown>('capture_list');
    return Array.isArray(answer) ? (answer.filter((entry) => record(entry) !== null) as RecordingMetadata[]) : [];
  }

  async export(id: string): Promise<{ id: string; audio: Blob }> {
    const response = await this.deps.fetch(`/native/audio/${id}`);
    if (!response.ok) throw new Error(AUDIO_UNAVAILABLE);
    return { id, audio: await response.blob() };
  }

  async delete(id: string): Promise<void> {
    if (this.value.state !== 'idle' && this.activeId === id) throw new Error(STOP_FIRST);
    await this.deps.host.invoke('capture_delete', { id });
  }

  dispose(): void {
    this.disposed = true;
    this.cancelPoll();
    void this.statusListener?.then((stop) => stop()).catch(() => undefined);
    this.statusListener = null;
    this.listeners.clear();
    this.levelListeners.clear();
  }

  private async open(language: unknown, id: string): Promise<void> {
    this.ensureStatusListener();
    let answer: unknown;
    try {
      answer = await this.deps.host.invoke<unknown>('capture_start', { id, language });
    } catch (error) {
      if (isStorageFull(error)) {
        this.show({ ...IDLE, error: STORAGE_FULL_NOTHING_RECORDED, errorCode: 'storage_full', recordingId: id });
      } else {
        const text = errorMessage(error);
        this.show({ ...IDLE, error: text !== '' ? text : CANNOT_START, recordingId: id });
      }
      return;
    }
    if (this.stopRequested || this.disposed) {
      // The stop came while the microphone was opening: close it again, keeping nothing running.
      try {
        this.apply(await this.deps.host.invoke<unknown>('capture_stop', { transcribe: false }));
      } catch {
        this.show({ ...IDLE, error: FINAL_SAVE_UNCONFIRMED, recordingId: id });
      }
      return;
    }
    this.apply(answer);
    this.schedulePoll();
  }

  private async stop(transcribe: boolean): Promise<void> {
    this.stopRequested = true;
    this.cancelPoll();
    if (this.opening) await this.opening;
    if (this.value.state === 'idle') return;
    this.show({ ...this.value, state: 'stopping' });
    try {
      this.apply(await this.deps.host.invoke<unknown>('capture_stop', { transcribe }));
      // The recorder's final answer is never still active; if it were, the capture is over anyway.
      if (this.snapshot.state !== 'idle') this.show({ ...this.value, state: 'idle', listening: false });
    } catch {
      this.show({ ...this.value, state: 'idle', listening: false, error: FINAL_SAVE_UNCONFIRMED });
    }
  }

  private apply(value: unknown): void {
    const status = readStatus(value);
    if (!status) return;
    const active = status.active;
    this.show({
      state: active ? 'recording' : 'idle',
      error: typeof status.error === 'string' ? status.error : null,
      errorCode: null,
      elapsed: typeof status.elapsed === 'number' ? status.elapsed : 0,
      savedBytes: typeof status.saved_bytes === 'number' ? status.saved_bytes : 0,
      listening: active && status.listening !== false,
      recordingId: typeof status.id === 'string' ? status.id : this.activeId,
    });
    const sequence = status.level_sequence;
    if (active && typeof sequence === 'number' && sequence > 0 && sequence > this.lastSequence) {
      this.lastSequence = sequence;
      if (typeof status.rms === 'number' && typeof status.peak === 'number') {
        const reading = { sequence, rms: status.rms, peak: status.peak };
        for (const listener of [...this.levelListeners]) {
          try {
            listener(reading);
          } catch {
            // A listener's fault is its own.
          }
        }
      }
    }
  }

  private ensureStatusListener(): void {
    if (this.statusListener) return;
    this.statusListener = this.deps.host.listen<unknown>('tamble-capture-status', (payload) => {
      if (this.disposed || this.stopRequested || this.opening) return;
      if (record(payload)?.id !== this.activeId) return;
      this.apply(payload);
    });
    this.statusListener.catch(() => {
      this.statusListener = null;
    });
  }

  private schedulePoll(): void {
    this.cancelPoll();
    if (this.value.state !== 'recording' || this.stopRequested || this.disposed) return;
    this.pollTimer = this.timers.set(() => {
      this.pollTimer = null;
      void this.pollOnce();
    }, POLL_MS);
  }

  private async pollOnce(): Promise<void> {
    if (this.value.state !== 'recording' || this.stopRequested || this.disposed) return;
    let answer: unknown;
    try {
      answer = await this.deps.host.invoke<unknown>('capture_status');
    } catch {
      // A recorder that stopped answering keeps what it saved; nothing is transcribed.
      await this.stopAndDrain(false);
      return;
    }
    if (this.stopRequested || this.disposed) return;
    const id = record(answer)?.id;
    if (id === undefined || id === null || id === this.activeId) this.apply(answer);
    this.schedulePoll();
  }

  private cancelPoll(): void {
    if (this.pollTimer !== null) this.timers.clear(this.pollTimer);
    this.pollTimer = null;
  }

  private show(snapshot: CaptureSnapshot): void {
    this.value = snapshot;
    for (const listener of [...this.listeners]) {
      try {
        listener({ ...snapshot });
      } catch {
        // A listener's fault is its own.
      }
    }
  }
}

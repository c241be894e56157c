// The session owner: the one state machine of the dictation session on the main page. It acts
// on the shell's commands, drives the native capture, has the recording transcribed through the
// job tracker, delivers the text once per job and publishes every change as a snapshot.
import { isErrorCode, readCommand, commandText, type AckMessage, type CommandMessage, type LevelMessage, type SnapshotMessage } from './messages';
import { checkedReading, idleSnapshot, isSettled, levelMessage, nextSnapshot, presented, type PublishFields } from './snapshots';
import { jobProgress, isActive } from './jobs';
import type {
  CapturePort,
  DeliveryOutcome,
  DeliveryPort,
  Job,
  PreviewPort,
  ReceiptsPort,
  RecordingMetadata,
  SessionSettings,
  Timers,
  TrackerPort,
} from './ports';
import { realTimers } from './ports';

export const ACK_MEMORY = 256;
export const DETACHED_LIMIT = 16;
export const DISCARD_ATTEMPTS = 60;
export const DISCARD_RETRY_MS = 2000;
export const PROCESSING_TEXT = 'Processing the captured mode…';
export const DELIVERY_FAILED = 'Text is saved. Automatic delivery failed; use Copy on the transcript.';
export const DISCARD_FAILED = 'This dictation could not be deleted; it is still in your history.';

export interface OwnerDeps {
  capture: CapturePort;
  openTracker: () => Promise<TrackerPort>;
  delivery: DeliveryPort;
  preview: PreviewPort;
  receipts: ReceiptsPort;
  settings: () => SessionSettings;
  timers?: Timers;
  newId?: () => string;
}

export type OwnerMessage = SnapshotMessage | LevelMessage;

interface Waiting {
  key: string;
  metadata?: RecordingMetadata;
}

const EMPTY_OUTCOME: DeliveryOutcome = { copied: false, pasted: false, message: '' };

function tell<T>(listeners: Set<(value: T) => void>, value: T): void {
  for (const listener of [...listeners]) {
    try {
      listener(value);
    } catch {
      // A listener that throws does not stop the others.
    }
  }
}

function hasBytes(metadata: RecordingMetadata | null | undefined): metadata is RecordingMetadata {
  return !!metadata && typeof metadata.byte_length === 'number' && metadata.byte_length > 0;
}

// A recording still marked as capturing was cut off: it counts as interrupted.
function settledMetadata(metadata: RecordingMetadata | null): RecordingMetadata | null {
  if (metadata && metadata.capture_state === 'capturing') return { ...metadata, capture_state: 'interrupted' };
  return metadata;
}

export class SessionOwner {
  readonly epoch: string;
  private value: SnapshotMessage;
  private readonly acks = new Map<string, { text: string; ack: Promise<AckMessage> }>();
  private settingsCopy: SessionSettings;
  private readonly waitingForSettings = new Map<string, Waiting>();
  private generation = 0;
  private canceled = false;
  private discarding = false;
  private opened = false;
  private ready = false;
  private disposed = false;
  private readonly submitting = new Set<string>();
  private readonly processing = new Set<string>();
  private readonly detached = new Map<string, { live: boolean }>();
  private readonly queuedStarts = new Map<string, boolean>();
  private autoKey: string | null = null;
  private liveSession: string | null = null;
  private readonly discards = new Map<string, number>();
  private readonly undoable = new Map<string, number>();
  private readonly discardAfter = new Map<string, number>();
  private discardTimer: unknown = null;
  private discardRunning = false;
  private readonly delivered = new Set<string>();
  private deliveryValue: DeliveryOutcome = { ...EMPTY_OUTCOME };
  private previewValue = '';
  private sequence = 0;
  private stopRunning: Promise<void> | null = null;
  private lastWaiting = 0;
  private readonly messageListeners = new Set<(message: OwnerMessage) => void>();
  private readonly previewListeners = new Set<(text: string) => void>();
  private readonly deliveryListeners = new Set<(outcome: DeliveryOutcome) => void>();
  private readonly waitingListeners = new Set<(count: number) => void>();
  private readonly releases: Array<() => void> = [];
  private trackerValue: TrackerPort | null = null;
  private readonly timers: Timers;
  private readonly newId: () => string;

  constructor(private readonly deps: OwnerDeps) {
    this.timers = deps.timers ?? realTimers;
    this.newId = deps.newId ?? (() => crypto.randomUUID());
    this.epoch = this.newId();
    this.value = idleSnapshot(this.epoch);
    this.settingsCopy = deps.settings();
  }

  // Loads the saved attempts and the capture store; the first recording with bytes is shown.
  async open(): Promise<void> {
    const { capture, preview } = this.deps;
    try {
      const tracker = await this.deps.openTracker();
      this.trackerValue = tracker;
      this.releases.push(tracker.subscribe((id, job, code) => this.observeJob(id, job, code)));
      this.releases.push(capture.subscribe(() => this.observeCapture()));
      this.releases.push(capture.subscribeLevels((reading) => this.observeLevel(reading.rms, reading.peak)));
      this.releases.push(
        preview.subscribe((text) => {
          this.previewValue = text;
          tell(this.previewListeners, text);
        }),
      );
      const recordings = await capture.list();
      const shown = recordings.find((recording) => hasBytes(recording));
      if (shown) {
        this.publish('saved', { session_id: shown.id, job_id: null, audio_saved: true }, true);
        const job = tracker.get(shown.id)?.job;
        if (job) this.observeJob(shown.id, job);
      }
      this.ready = true;
    } catch (error) {
      this.releaseClients();
      throw error;
    }
  }

  private get tracker(): TrackerPort {
    if (!this.trackerValue) throw new Error('The job tracker is not open.');
    return this.trackerValue;
  }

  // ---- what the page and the shell see

  get snapshot(): SnapshotMessage {
    const session = this.value.session_id;
    return presented(this.value, {
      canceled: this.canceled,
      submitting: session !== null && this.submitting.has(session),
      liveSession: session !== null && session === this.liveSession,
      hasOptions: this.settingsCopy.options !== null,
      waitingForSettings: session !== null && this.waitingForSettings.has(session),
    });
  }

  get transcriptionReady(): boolean {
    return this.ready && this.deps.settings().options !== null;
  }

  get waiting(): number {
    let count = 0;
    for (const entry of this.detached.values()) if (entry.live) count += 1;
    return count;
  }

  get preview(): string {
    return this.previewValue;
  }

  get delivery(): DeliveryOutcome {
    return { ...this.deliveryValue };
  }

  get isReady(): boolean {
    return this.ready && !this.disposed;
  }

  canDeleteHistory(): boolean {
    return (
      this.ready &&
      !this.disposed &&
      this.trackerValue !== null &&
      this.submitting.size === 0 &&
      this.processing.size === 0 &&
      this.detached.size === 0 &&
      this.stopRunning === null &&
      isSettled(this.value.state) &&
      this.deps.capture.snapshot.state === 'idle' &&
      !this.tracker.busy
    );
  }

  subscribe(listener: (message: OwnerMessage) => void): () => void {
    this.messageListeners.add(listener);
    return () => this.messageListeners.delete(listener);
  }

  subscribePreview(listener: (text: string) => void): () => void {
    this.previewListeners.add(listener);
    return () => this.previewListeners.delete(listener);
  }

  subscribeDelivery(listener: (outcome: DeliveryOutcome) => void): () => void {
    this.deliveryListeners.add(listener);
    return () => this.deliveryListeners.delete(listener);
  }

  subscribeWaiting(listener: (count: number) => void): () => void {
    this.waitingListeners.add(listener);
    return () => this.waitingListeners.delete(listener);
  }

  // The page's own buttons go through the same commands as the shortcuts.
  readonly recorder = {
    start: () => this.dispatch(this.command('start', this.newId())),
    stop: () => this.dispatch(this.command('stop', this.value.session_id ?? this.newId())),
  };

  command(action: CommandMessage['action'], sessionId: string | null): CommandMessage {
    return { version: 1, kind: 'command', epoch: this.epoch, command_id: this.newId(), action, session_id: sessionId };
  }

  // ---- dispatch

  // Validates and executes one command; throws "invalid_message" for anything but a command.
  dispatch(value: unknown): Promise<AckMessage> {
    const command = readCommand(value);
    const text = commandText(command);
    const earlier = this.acks.get(command.command_id);
    if (earlier) {
      if (earlier.text !== text) return Promise.resolve(this.ack(command, 'rejected', 'invalid_message'));
      return earlier.ack.then((ack) => (ack.outcome === 'rejected' ? ack : this.ack(command, 'duplicate')));
    }
    const ack =
      command.epoch !== this.epoch ? Promise.resolve(this.ack(command, 'rejected', 'stale_epoch')) : this.execute(command);
    this.acks.set(command.command_id, { text, ack });
    if (this.acks.size > ACK_MEMORY) this.acks.delete(this.acks.keys().next().value as string);
    return ack;
  }

  private ack(command: CommandMessage, outcome: AckMessage['outcome'], code: string | null = null): AckMessage {
    return { version: 1, kind: 'ack', epoch: this.epoch, command_id: command.command_id, outcome, error_code: code };
  }

  private async execute(command: CommandMessage): Promise<AckMessage> {
    if (this.disposed || !this.ready) return this.ack(command, 'rejected', 'owner_unavailable');
    const session = command.session_id;
    switch (command.action) {
      case 'snapshot':
        tell(this.messageListeners, this.snapshot);
        return this.ack(command, 'accepted');
      case 'start':
        return this.start(command, session as string);
      case 'retry':
        if (this.retryAllowed()) {
          if (this.tracker.hasCompletedCommand(command.command_id)) return this.ack(command, 'duplicate');
          this.beginRetry(session as string, command.command_id);
          return this.ack(command, 'accepted');
        }
        break;
    }
    if ((command.action === 'stop' || command.action === 'cancel') && this.queuedStarts.has(session as string)) {
      this.queuedStarts.set(session as string, true);
      return this.ack(command, 'accepted');
    }
    if (session !== this.value.session_id) return this.ack(command, 'rejected', 'stale_session');
    if (command.action === 'retry') return this.ack(command, 'rejected', 'busy');
    this.stopOrCancel(command.action === 'cancel', session as string);
    return this.ack(command, 'accepted');
  }

  private retryAllowed(): boolean {
    return isSettled(this.value.state) && this.submitting.size === 0 && this.processing.size === 0 && this.stopRunning === null;
  }

  private stopOrCancel(cancel: boolean, session: string): void {
    const state = this.value.state;
    if ((state === 'success' || state === 'saved' || state === 'error' || state === 'canceled') && !this.submitting.has(session))
      return;
    if (!cancel && this.warming()) this.publish('capturing');
    if (cancel || this.value.state === 'requesting') {
      this.canceled = true;
      this.waitingForSettings.delete(session);
    }
    if (cancel) this.discarding = true;
    const now = this.value.state;
    if (now === 'requesting') {
      this.cancelRequesting();
      if (this.discarding) this.queueDiscard(session);
    } else if (now === 'capturing' || now === 'saving') {
      void this.stop();
    } else if (cancel && (this.submitting.has(session) || now === 'queued' || now === 'transcribing')) {
      this.submitting.delete(session);
      this.processing.delete(session);
      this.generation += 1;
      this.publish('canceled', {}, true);
      this.tracker.cancel(session).catch(() => undefined);
      this.queueDiscard(session);
    }
  }

  // The capture already records but the snapshot still says requesting.
  private warming(): boolean {
    return this.value.state === 'requesting' && this.opened && this.deps.capture.snapshot.state === 'recording';
  }

  private cancelRequesting(): void {
    this.generation += 1;
    this.opened = false;
    this.deps.capture.stopAndDrain(false).catch(() => undefined);
    this.publish('canceled');
  }

  // ---- start

  private async start(command: CommandMessage, session: string): Promise<AckMessage> {
    if (this.queuedStarts.has(session)) return this.ack(command, 'duplicate');
    if (this.stopRunning) {
      this.queuedStarts.set(session, false);
      await this.stopRunning.catch(() => undefined);
      const canceled = this.queuedStarts.get(session);
      this.queuedStarts.delete(session);
      if (canceled) return this.ack(command, 'rejected', 'canceled');
      if (this.disposed) return this.ack(command, 'rejected', 'owner_unavailable');
    }
    const state = this.value.state;
    if (
      state === 'requesting' ||
      state === 'capturing' ||
      state === 'saving' ||
      this.deps.capture.snapshot.state !== 'idle' ||
      this.stopRunning
    )
      return this.ack(command, 'rejected', 'busy');
    const previous = this.value.session_id;
    if (
      previous !== null &&
      !this.canceled &&
      (this.submitting.has(previous) || this.processing.has(previous) || state === 'queued' || state === 'transcribing')
    )
      this.detach(previous, previous === this.liveSession);
    this.settingsCopy = this.deps.settings();
    if (this.settingsCopy.loading) this.waitingForSettings.set(session, { key: command.command_id });
    this.generation += 1;
    this.canceled = false;
    this.discarding = false;
    this.opened = false;
    this.sequence = 0;
    this.autoKey = command.command_id;
    this.liveSession = session;
    this.setDelivery({ ...EMPTY_OUTCOME });
    this.previewValue = '';
    tell(this.previewListeners, '');
    this.publish('requesting', { session_id: session, job_id: null, audio_saved: false }, true);
    void this.beginCapture(session, this.generation);
    return this.ack(command, 'accepted');
  }

  private current(session: string | null, generation: number): boolean {
    return !this.disposed && session !== null && this.value.session_id === session && this.generation === generation;
  }

  private async beginCapture(session: string, generation: number): Promise<void> {
    const { capture, receipts } = this.deps;
    try {
      const existing = await capture.get(session);
      const reserved = existing ? false : await receipts.reserve(session);
      if (!this.current(session, generation)) return;
      if (existing || !reserved) {
        this.fail('session_exists', hasBytes(existing));
        return;
      }
      await capture.start(this.settingsCopy.language, session);
      const after = capture.snapshot;
      if (this.current(session, generation) && after.state === 'idle' && this.value.state === 'requesting')
        this.fail(after.errorCode ?? 'capture_failed');
    } catch {
      if (this.current(session, generation)) this.fail('storage_failed');
    }
  }

  // ---- capture observation and levels

  private observeCapture(): void {
    if (this.disposed || this.value.session_id === null) return;
    const capture = this.deps.capture.snapshot;
    const state = this.value.state;
    const recording = capture.state === 'recording';
    const ended = capture.state === 'stopping' || capture.state === 'idle';
    if (recording && state === 'requesting') this.opened = true;
    if (this.opened && ended && state === 'requesting') {
      this.publish('capturing');
      this.publish('saving');
      void this.stop();
    } else if (recording && state === 'requesting' && capture.listening) {
      this.publish('capturing');
      this.deps.preview.start(this.value.session_id, this.settingsCopy.options);
    } else if (recording && state === 'capturing' && capture.savedBytes > 0 && !this.value.audio_saved) {
      this.publish('capturing', { audio_saved: true });
    } else if (ended && state === 'capturing') {
      this.publish('saving');
      void this.stop();
    }
  }

  private observeLevel(rms: number, peak: number): void {
    if (this.disposed || this.value.state !== 'capturing') return;
    const reading = checkedReading(rms, peak);
    if (!reading) return;
    const message = levelMessage(this.value, this.sequence + 1, reading);
    if (!message) return;
    this.sequence += 1;
    tell(this.messageListeners, message);
  }

  // ---- stop

  private stop(): Promise<void> {
    if (this.stopRunning) return this.stopRunning;
    const running = this.runStop().finally(() => {
      if (this.stopRunning === running) this.stopRunning = null;
    });
    this.stopRunning = running;
    return running;
  }

  private async runStop(): Promise<void> {
    const session = this.value.session_id;
    const generation = this.generation;
    const { capture, preview } = this.deps;
    try {
      if (this.value.state === 'capturing') this.publish('saving');
      await capture.stopAndDrain(!this.canceled);
      preview.stop();
      const metadata = settledMetadata(session ? await capture.get(session) : null);
      if (!this.current(session, generation) || session === null) return;
      const bytes = hasBytes(metadata);
      if (capture.snapshot.error) {
        this.fail('capture_or_storage_failed', bytes);
        return;
      }
      if (this.canceled) {
        this.waitingForSettings.delete(session);
        let deleted = false;
        if (this.discarding && !this.undoable.has(session)) deleted = await this.discardNow(session);
        if (this.discarding && !deleted) this.queueDiscard(session);
        if (!this.current(session, generation)) return;
        this.publish('canceled', { audio_saved: bytes && !deleted });
        return;
      }
      if (!bytes) {
        this.fail('audio_missing', false);
        return;
      }
      this.publish('saved', { audio_saved: true });
      const waiting = this.waitingForSettings.get(session);
      if (waiting) {
        waiting.metadata = metadata;
        this.submitting.add(session);
      } else if (this.settingsCopy.options) {
        void this.submit(session, metadata, this.autoKey ?? session, this.settingsCopy.options);
      }
    } catch {
      if (this.current(session, generation)) this.fail('storage_failed');
    }
  }

  // ---- settings, submission and retry

  settingsLoaded(): void {
    const fresh = this.deps.settings();
    if (fresh.loading || this.disposed) return;
    for (const [session, entry] of [...this.waitingForSettings]) {
      this.waitingForSettings.delete(session);
      if (session === this.value.session_id && !this.canceled) {
        this.settingsCopy = fresh;
        if (this.value.state === 'capturing') this.deps.preview.start(session, fresh.options);
      }
      if (!entry.metadata) continue;
      if (fresh.options) {
        void this.submit(session, entry.metadata, entry.key, fresh.options);
      } else {
        this.submitting.delete(session);
        this.dropDetached(session);
        if (session === this.value.session_id && this.value.state === 'saved') this.publish('saved');
      }
    }
  }

  private async submit(
    session: string,
    metadata: RecordingMetadata,
    key: string,
    options: Record<string, unknown> | null,
  ): Promise<void> {
    this.submitting.add(session);
    try {
      await this.tracker.run(metadata, options, key);
    } catch {
      // The tracker reports its own failures as error codes.
    } finally {
      this.submitting.delete(session);
      // The presented `saving` ends with the submission: tell the listeners with a new revision.
      if (!this.disposed && this.value.session_id === session && this.value.state === 'saved' && this.snapshot.state === 'saved')
        this.publish('saved');
    }
  }

  private beginRetry(session: string, key: string): void {
    this.waitingForSettings.delete(session);
    this.settingsCopy = this.deps.settings();
    this.liveSession = null;
    this.canceled = false;
    this.discarding = false;
    this.submitting.add(session);
    this.generation += 1;
    void this.runRetry(session, key, this.generation);
  }

  private async runRetry(session: string, key: string, generation: number): Promise<void> {
    try {
      const metadata = settledMetadata(await this.deps.capture.get(session));
      if (this.disposed || this.generation !== generation) return;
      if (!hasBytes(metadata)) {
        this.publish('error', { session_id: session, error_code: 'audio_missing', audio_saved: false, job_id: null }, true);
        return;
      }
      this.publish('saved', { session_id: session, audio_saved: true, job_id: null }, true);
      await this.submit(session, metadata, key, this.settingsCopy.options);
    } catch {
      if (!this.disposed && this.generation === generation)
        this.publish('error', { session_id: session, error_code: 'storage_failed', audio_saved: false }, true);
    } finally {
      this.submitting.delete(session);
    }
  }

  // ---- jobs and delivery

  private observeJob(session: string, job: Job | undefined, code?: string): void {
    if (this.disposed) return;
    if (session !== this.value.session_id) {
      this.observeDetached(session, job, code);
      return;
    }
    const state = this.value.state;
    if (this.canceled || state === 'requesting' || state === 'capturing' || state === 'saving') return;
    if (code) {
      this.fail(code);
      return;
    }
    if (!job) return;
    if (this.processing.has(session) && this.delivered.has(job.id)) return;
    const fields: PublishFields = { job_id: job.id, audio_saved: true };
    if (job.status.state === 'succeeded' && this.ready && session === this.liveSession && !this.delivered.has(job.id)) {
      this.publish('transcribing', { ...fields, progress: 'processing_text' }, true);
      void this.deliver(session, job, false);
    } else if (job.status.state === 'succeeded') {
      this.publish('success', fields, true);
    } else if (job.status.state === 'failed') {
      const failed = job.status.error?.code;
      this.publish('error', { ...fields, error_code: isErrorCode(failed) ? failed : 'capture_failed' }, true);
    } else {
      this.publish(job.status.state, { ...fields, progress: jobProgress(job) }, true);
    }
  }

  private observeDetached(session: string, job: Job | undefined, code?: string): void {
    const entry = this.detached.get(session);
    if (!entry) return;
    const known = job ?? this.tracker.get(session)?.job;
    if (code) {
      if (!known || !isActive(known)) this.dropDetached(session);
      return;
    }
    if (!job || this.processing.has(session) || isActive(job)) return;
    if (job.status.state !== 'succeeded' || !entry.live || !this.ready || this.delivered.has(job.id)) {
      this.dropDetached(session);
      return;
    }
    void this.deliver(session, job, true);
  }

  private async deliver(session: string, job: Job, detached: boolean): Promise<void> {
    this.delivered.add(job.id);
    this.processing.add(session);
    if (!detached) this.setDelivery({ copied: false, pasted: false, message: PROCESSING_TEXT });
    const generation = this.generation;
    const wanted = () =>
      !this.disposed && (this.detached.has(session) || (this.value.session_id === session && !this.canceled));
    let outcome: DeliveryOutcome;
    try {
      outcome = await this.deps.delivery.deliver(job, wanted);
    } catch {
      outcome = { copied: false, pasted: false, message: DELIVERY_FAILED };
    }
    try {
      if (!detached && this.current(session, generation)) {
        if (!this.canceled) this.publish('success', { job_id: job.id, audio_saved: true }, true);
        this.setDelivery(outcome);
      }
    } finally {
      this.processing.delete(session);
      this.dropDetached(session);
    }
  }

  private detach(session: string, live: boolean): void {
    this.detached.delete(session);
    this.detached.set(session, { live });
    while (this.detached.size > DETACHED_LIMIT) this.detached.delete(this.detached.keys().next().value as string);
    this.waitingChanged();
  }

  private dropDetached(session: string): void {
    if (this.detached.delete(session)) this.waitingChanged();
  }

  private waitingChanged(): void {
    const count = this.waiting;
    if (count === this.lastWaiting) return;
    this.lastWaiting = count;
    tell(this.waitingListeners, count);
  }

  private setDelivery(outcome: DeliveryOutcome): void {
    this.deliveryValue = { ...outcome };
    tell(this.deliveryListeners, { ...outcome });
  }

  // ---- discard with undo

  // Cancels the current session and discards its audio and attempt after `ms`, unless kept.
  async discardWithUndo(ms: number): Promise<AckMessage> {
    const session = this.value.session_id ?? this.newId();
    this.undoable.set(session, ms);
    const ack = await this.dispatch(this.command('cancel', session));
    if (ack.outcome === 'rejected') this.undoable.delete(session);
    return ack;
  }

  // Withdraws a pending discard; says whether there was one.
  keep(session: string): boolean {
    this.undoable.delete(session);
    if (!this.discards.has(session)) return false;
    this.discards.delete(session);
    this.discardAfter.delete(session);
    this.scheduleDiscards();
    return true;
  }

  private queueDiscard(session: string): void {
    if (!this.discards.has(session)) this.discards.set(session, DISCARD_ATTEMPTS);
    const delay = this.undoable.get(session);
    this.undoable.delete(session);
    this.discardAfter.set(session, this.timers.now() + (delay ?? DISCARD_RETRY_MS));
    this.scheduleDiscards();
  }

  private scheduleDiscards(): void {
    if (this.discardTimer !== null) this.timers.clearTimeout(this.discardTimer);
    this.discardTimer = null;
    if (this.disposed || this.discards.size === 0 || this.discardRunning) return;
    const now = this.timers.now();
    let earliest = Infinity;
    for (const session of this.discards.keys())
      earliest = Math.min(earliest, this.discardAfter.get(session) ?? now + DISCARD_RETRY_MS);
    this.discardTimer = this.timers.setTimeout(() => {
      this.discardTimer = null;
      void this.runDiscards();
    }, Math.max(0, earliest - now));
  }

  private async runDiscards(): Promise<void> {
    this.discardRunning = true;
    try {
      for (const [session, left] of [...this.discards]) {
        if (this.disposed) return;
        const due = this.discardAfter.get(session) ?? 0;
        if (due > this.timers.now() || !this.discards.has(session)) continue;
        if (await this.discardNow(session)) {
          this.discards.delete(session);
          this.discardAfter.delete(session);
          if (session === this.value.session_id && this.value.state === 'canceled' && this.value.audio_saved)
            this.publish('canceled', { audio_saved: false }, true);
        } else if (left <= 1) {
          // The audio and its attempt stay; say so instead of letting the entry vanish.
          this.discards.delete(session);
          this.discardAfter.delete(session);
          this.setDelivery({ copied: false, pasted: false, message: DISCARD_FAILED });
        } else {
          this.discards.set(session, left - 1);
          this.discardAfter.set(session, this.timers.now() + DISCARD_RETRY_MS);
        }
      }
    } finally {
      this.discardRunning = false;
      this.scheduleDiscards();
    }
  }

  private async discardNow(session: string): Promise<boolean> {
    try {
      await this.deps.capture.delete(session);
      await this.tracker.forget(session);
      return true;
    } catch {
      return false;
    }
  }

  // ---- drain and disposal

  // Quit, a bridge failure or disposal: nothing keeps recording; audio is kept, not transcribed.
  async stopAndDrain(): Promise<void> {
    if (this.warming()) this.publish('capturing');
    const state = this.value.state;
    if (state === 'requesting') {
      this.canceled = true;
      this.cancelRequesting();
    } else if (state === 'capturing' || state === 'saving') {
      this.canceled = true;
      this.discarding = false;
      await this.stop();
    } else if (this.stopRunning) {
      await this.stopRunning;
    }
    this.deps.preview.stop();
  }

  async dispose(): Promise<void> {
    if (this.disposed) return;
    await this.stopAndDrain().catch(() => undefined);
    this.disposed = true;
    if (this.discardTimer !== null) this.timers.clearTimeout(this.discardTimer);
    this.discardTimer = null;
    this.discards.clear();
    this.queuedStarts.clear();
    this.messageListeners.clear();
    this.previewListeners.clear();
    this.deliveryListeners.clear();
    this.waitingListeners.clear();
    this.releaseClients();
  }

  private releaseClients(): void {
    for (const release of this.releases.splice(0)) release();
    this.trackerValue?.dispose();
    this.trackerValue = null;
    this.deps.capture.dispose();
  }

  // ---- publishing

  private publish(state: SnapshotMessage['state'], fields: PublishFields = {}, force = false): void {
    this.value = nextSnapshot(this.value, state, fields, force);
    tell(this.messageListeners, this.snapshot);
  }

  private fail(code: string, audioSaved?: boolean): void {
    if (this.value.session_id) this.waitingForSettings.delete(this.value.session_id);
    this.publish('error', audioSaved === undefined ? { error_code: code } : { error_code: code, audio_saved: audioSaved }, true);
  }
}

// One owner per loaded page: the opener returns the existing owner while it is not disposed and
// shares one creation in flight; a failed creation leaves nothing behind, so the next call tries
// afresh.
export function sessionOwnerOpener(): (deps: () => OwnerDeps) => Promise<SessionOwner> {
  let existing: SessionOwner | null = null;
  let opening: Promise<SessionOwner> | null = null;
  return (deps) => {
    if (existing && existing.isReady) return Promise.resolve(existing);
    if (opening) return opening;
    const owner = new SessionOwner(deps());
    opening = owner
      .open()
      .then(() => {
        existing = owner;
        return owner;
      })
      .finally(() => {
        opening = null;
      });
    return opening;
  };
}

export const openSessionOwner = sessionOwnerOpener();

// The start-up card's next attempt after the n-th failure (n from 0).
export function openRetryDelayMs(failures: number): number {
  return Math.min(1000 * 2 ** failures, 30000);
}

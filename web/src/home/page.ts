// Home: the dictation dock, the live stage while a dictation runs, the history of every saved
// recording and the reader of the selected one. It reads the session owner and the session
// clients the frame hands it, and changes the session only through the owner's commands.
import './home.css';
import { ApiError, apiRequest, isNotFound, jsonRequest } from '../clients/api';
import { LevelBars } from '../clients/levels';
import type { Job, RecordingMetadata, SavedAttempt } from '../clients/types';
import { rawText } from '../clients/types';
import type { FrameContext, FrameSnapshot } from '../frame/context';
import { LANGUAGE_PRESETS, presetById, withPreset } from '../frame/presets';
import type { SnapshotMessage } from '../session/messages';
import { PROCESSING_TEXT } from '../session/owner';
import { isSettled } from '../session/snapshots';
import { displayShortcut } from '../shortcuts/rules';
import { el, saveBlob, windowUrls, type BlobUrls } from '../ui/dom';
import { AUDIO_UNREADABLE } from './audio-player';
import { audioFileName, textFileName } from './history';
import { CLIPBOARD_UNAVAILABLE } from './reader';
import { formatWhen } from '../ui/time';
import { Dock, LiveStage } from './dock';
import {
  flowAt,
  initialFlow,
  nextFlow,
  outcomeText,
  progressSteps,
  SETTLED_HOLD_MS,
  wordCount,
  type FlowState,
} from './flow';
import { HistoryPanel, readFilter } from './history-view';
import type { HistoryRow } from './history';
import { Reader, type ReaderProblem } from './reader';
import { EngineChip } from './engine-chip';
import { BatchPanel } from './batch';
import { readReferences, type Reference } from './correction';
import { NO_SUPER_PROFILE, polishProfile } from './modes';
import { readModeResults } from './results';
import { historyRow, mergeRecordings, modeInfo, successfulJob, type ModeInfo } from './rows';
import { FRESH_MS, retryRefusedText, selectSettled, undoKeptText, type Selection } from './selection';
import { storageState, storageToast, type KeyValueStore, type StorageBudget } from './storage';
import { renderEmptyHero, renderStorageWarning } from './view';
import { activeModeSummary as activeMode, type ModeSummary } from './modes';
import { configuredTextModels, ModeChip, readModeList, type ModeList } from './mode-chip';
import { Toasts, type TimerPort } from './toasts';

export const HOME_BARS = 56;
export const DISCARD_UNDO_MS = 5000;
const CLEANUP_PROVIDERS_FAILED = 'Cleanup providers could not be loaded. Original transcripts are unaffected.';
const CLEANUP_REFRESH_FAILED = 'Cleanup status could not be refreshed. The original transcript is available; retrying is safe.';
const CLEANUP_FAILED = 'Cleanup failed. The original transcript is available.';

function cleanupOf(job: unknown): Record<string, unknown> | null {
  const status = record(record(job)?.status);
  return record(record(status?.result)?.cleanup);
}

function cleanupState(job: unknown): unknown {
  return cleanupOf(job)?.state;
}

function cleanupError(job: unknown): string | null {
  const message = record(cleanupOf(job)?.error)?.message;
  return typeof message === 'string' && message !== '' ? message : null;
}
const TRANSCRIBED_AGAIN_MS = 6000;

export interface HomeOptions {
  urls?: BlobUrls;
  clipboard?: (text: string) => Promise<void>;
  timers?: TimerPort;
  now?: () => number;
  storage?: KeyValueStore | null;
  newId?: () => string;
}


function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function defaultClipboard(doc: Document): (text: string) => Promise<void> {
  return async (text) => {
    const clipboard = doc.defaultView?.navigator?.clipboard;
    if (!clipboard) throw new Error('clipboard unavailable');
    await clipboard.writeText(text);
  };
}

function defaultStorage(doc: Document): KeyValueStore | null {
  try {
    return doc.defaultView?.localStorage ?? null;
  } catch {
    return null;
  }
}

const browserTimers: TimerPort = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// A row's text as the list shows it: the mode result when it succeeded, else the transcript.
function rowShownText(row: HistoryRow): string {
  return row.mode?.status === 'succeeded' && row.mode.text !== '' ? row.mode.text : row.transcript;
}

function typingTarget(doc: Document): boolean {
  const active = doc.activeElement as HTMLElement | null;
  if (!active) return false;
  return active.tagName === 'INPUT' || active.tagName === 'TEXTAREA' || active.tagName === 'SELECT' || active.isContentEditable === true;
}

export function mountHome(host: HTMLElement, context: FrameContext, options: HomeOptions = {}): () => void {
  const doc = context.doc;
  const { owner, clients } = context;
  const timers = options.timers ?? browserTimers;
  const now = options.now ?? (() => Date.now());
  const urls = options.urls ?? windowUrls(doc);
  const storage = options.storage === undefined ? defaultStorage(doc) : options.storage;
  const copyText = options.clipboard ?? defaultClipboard(doc);
  const newId = options.newId ?? (() => crypto.randomUUID());
  const releases: Array<() => void> = [];
  let disposed = false;

  let recordings: RecordingMetadata[] = [];
  let flow: FlowState = initialFlow;
  let selection: Selection = { recordingId: null, view: null, pickedByUser: false };
  let freshId: string | null = null;
  let budget: StorageBudget | null = null;
  let mode: ModeSummary | null = null;
  let modeList: ModeList | null = null;
  let textModels = new Set<string>();
  let references = new Map<string, Reference>();
  // Recordings the user asked to transcribe again, and until when their note stays.
  const retried = new Set<string>();
  const transcribedAgain = new Map<string, number>();
  const cleaning = new Set<string>();
  const processedFailed = new Set<string>();
  let referencesFailed = false;
  const modes = new Map<string, ModeInfo | null>();
  const modeReads = new Set<string>();
  const processed = new Map<string, string | null>();
  const bars = new LevelBars(HOME_BARS, () => now(), timers);
  let lastCaptureState = clients.capture.snapshot.state;
  let holdTimer: unknown = null;

  // The mode profiles as stored, fresh from the mode settings.
  async function readProfiles(): Promise<Array<Record<string, unknown>>> {
    const settings = record(await apiRequest<unknown>(clients.fetch, '/api/v1/modes'));
    const profiles = Array.isArray(settings?.profiles) ? settings.profiles : [];
    return profiles.map(record).filter((p): p is Record<string, unknown> => p !== null);
  }

  const pending = new Set<unknown>();
  const later = (run: () => void, ms: number) => {
    const handle = timers.set(() => {
      pending.delete(handle);
      if (!disposed) run();
    }, ms);
    pending.add(handle);
  };

  // ---- layout
  const root = el(doc, 'div', 'home');
  const warning = el(doc, 'div', 'home-storage');
  const toasts = new Toasts(doc, timers);
  const dock = new Dock(doc, {
    record: (action) => void (action === 'start' ? owner.recorder.start() : owner.recorder.stop()),
    discard: () => void discard(),
  });
  const modeChip = new ModeChip(doc, (id) => void pickMode(id));
  const saveTranscription = async (change: (transcription: Record<string, unknown>) => Record<string, unknown>) => {
    const settings = context.state().settings;
    const problem = await context.saveSettings({ ...settings, transcription: change(record(settings.transcription) ?? {}) });
    if (problem !== null && !disposed) toasts.show(problem);
  };
  const engineChip = new EngineChip(doc, {
    preset: (preset) => void saveTranscription((t) => withPreset(t, preset)),
    model: (selection) => void saveTranscription((t) => ({ ...t, selection })),
  });
  dock.element.append(modeChip.element, engineChip.element);
  const stage = new LiveStage(doc);
  const reader = new Reader(doc, {
    urls,
    exportAudio: async (id) => (await clients.capture.export(id)).audio,
    copy: copyText,
    retry: (id) => void retry(id),
    chooseView: (view) => context.navigate({ view }),
    later,
    polish: (id, profileId) => void polish(id, profileId ?? null),
    cleanup: (id) => void cleanup(id),
    fetch: clients.fetch,
    referencesChanged: () => void readReferenceList(),
    process: {
      fetch: clients.fetch,
      newId: () => newId(),
      modes: () => readProfiles(),
      readClipboard: async () => {
        const clipboard = doc.defaultView?.navigator?.clipboard;
        if (!clipboard) throw new Error('clipboard unavailable');
        return clipboard.readText();
      },
      copy: copyText,
      timers,
    },
  });
  const history = new HistoryPanel(doc, {
    search: (q) => context.navigate({ q }),
    filter: (filter) => context.navigate({ filter: filter === 'all' ? null : filter }),
    select: (id) => {
      selection = { recordingId: id, view: null, pickedByUser: true };
      context.navigate({ session: id, view: null });
    },
    retry: (id) => void retry(id),
    copy: (row) => {
      copyText(rowShownText(row)).then(
        () => toasts.show('Copied'),
        () => toasts.show(CLIPBOARD_UNAVAILABLE),
      );
    },
    play: (id) => {
      selection = { recordingId: id, view: null, pickedByUser: true };
      context.navigate({ session: id, view: null });
      reader.play(id);
    },
    saveAudio: (id) => void saveAudio(id),
    saveText: (row) => {
      saveBlob(doc, urls, textFileName(row.recordingId, 'result'), new Blob([rowShownText(row)], { type: 'text/plain;charset=utf-8' }));
    },
  });
  const uploads = new Map<string, string>();
  const batch = new BatchPanel(doc, {
    fetch: clients.fetch,
    newId: () => newId(),
    recordings: () => recordings.filter((r) => r.byte_length > 0),
    attempt: (id) => attempt(id),
    options: () => record(context.state().settings)?.transcription ?? null,
    profiles: () => readProfiles(),
    upload: async (metadata) => {
      try {
        await clients.upload(metadata, (progress) => {
          uploads.set(metadata.id, progress);
          render();
        });
      } finally {
        uploads.delete(metadata.id);
        render();
      }
    },
    timers,
  });
  const main = el(doc, 'div', 'home-main');
  const side = el(doc, 'div', 'home-side');
  const hero = el(doc, 'div', 'home-hero-slot');
  main.append(dock.element, batch.element, warning, stage.element, reader.element, hero);
  side.append(history.element);
  root.append(main, side, toasts.element);
  host.append(root);

  // ---- derived views
  const attempt = (id: string) => clients.jobs.get(id);

  // The owner is working on the recording: its session is under way, or its job is still active.
  function working(id: string, saved: SavedAttempt | undefined): boolean {
    const snapshot = owner.snapshot;
    if (snapshot.session_id === id && !isSettled(snapshot.state)) return true;
    const state = saved?.job?.status.state;
    return state === 'queued' || state === 'transcribing';
  }

  function rows(): HistoryRow[] {
    const nowMs = now();
    return recordings.map((recording) => {
      const saved = attempt(recording.id);
      const job = successfulJob(saved);
      return historyRow({
        recording,
        attempt: saved,
        working: working(recording.id, saved),
        mode: job ? (modes.get(job.id) ?? null) : null,
        reference: referenceMark(recording.id),
        uploadProgress: uploads.get(recording.id) ?? null,
        timeText: formatWhen(recording.created_at_ms, nowMs),
      });
    });
  }

  function referenceMark(id: string): HistoryRow['reference'] {
    const reference = references.get(id);
    return reference ? { needsCheck: reference.needsCheck, gold: reference.gold } : null;
  }

  // The problem boxes of the reader: failed reads of the processed text or mode result, and of
  // the corrections.
  function problemsOf(job: Job | null): ReaderProblem[] {
    const problems: ReaderProblem[] = [];
    if (job && (processedFailed.has(job.id) || modes.get(job.id)?.status === 'unavailable')) {
      problems.push({
        title: 'Processed result could not be loaded',
        text: 'The original transcript is still available.',
        retry: () => {
          processedFailed.delete(job.id);
          modes.delete(job.id);
          render();
        },
      });
    }
    if (referencesFailed) {
      problems.push({
        title: 'Corrections and snippets could not be loaded',
        text: 'What was heard is unaffected.',
        retry: () => void readReferenceList(),
      });
    }
    return problems;
  }

  function polishLabel(job: Job | null): string | null {
    if (!job || !modeList?.profiles.some((p) => p.kind === 'super')) return null;
    const result = modes.get(job.id);
    return result?.status === 'succeeded' && result.kind === 'super' ? 'Polish again' : 'Polish';
  }

  function preferences(state: FrameSnapshot): { shortcut: string | null; toggle: boolean; paste: boolean } {
    const prefs = state.preferences;
    const recording = typeof prefs?.recording === 'string' && prefs.recording.trim() !== '' ? prefs.recording : null;
    return { shortcut: recording ? displayShortcut(recording) : null, toggle: prefs?.toggle === true, paste: prefs?.paste_into !== false };
  }

  function transcriptOf(sessionId: string | null): string {
    if (!sessionId) return '';
    const job = successfulJob(attempt(sessionId));
    if (!job) return '';
    const result = modes.get(job.id);
    if (result?.status === 'succeeded' && result.text !== '') return result.text;
    return rawText(job) ?? '';
  }

  function outcome(current: FlowState, shown: ReturnType<typeof flowAt>): string | null {
    if (shown !== 'done' && shown !== 'failed') return null;
    const delivery = owner.delivery;
    const known = delivery.pasted || delivery.copied || (delivery.message !== '' && delivery.message !== PROCESSING_TEXT);
    return outcomeText({
      flow: shown,
      errorCode: current.errorCode,
      saved: current.saved,
      delivery: { known, pasted: delivery.pasted, copied: delivery.copied, app: delivery.app ?? null, message: delivery.message || null },
      words: wordCount(transcriptOf(current.sessionId)),
      turnaroundMs: current.turnaroundMs,
    });
  }

  function selectedRecording(state: FrameSnapshot): RecordingMetadata | null {
    const wanted = state.address.session;
    return recordings.find((r) => r.id === wanted) ?? recordings.find((r) => r.byte_length > 0) ?? null;
  }

  // The dock and the live stage: redrawn with every level reading and capture status.
  function renderLive(): boolean {
    const state = context.state();
    const prefs = preferences(state);
    const shown = flowAt(flow, now());
    const elapsed = clients.capture.snapshot.elapsed;
    const running = shown === 'opening' || shown === 'recording' || shown === 'transcribing' || shown === 'processing';
    dock.render({
      flow: shown,
      elapsedMs: elapsed,
      bars: bars.bars,
      shortcut: prefs.shortcut,
      toggle: prefs.toggle,
      steps: progressSteps(mode?.kind ?? 'regular', prefs.paste),
      outcome: outcome(flow, shown),
    });

    stage.element.hidden = !running;
    if (running) {
      stage.render({
        flow: shown,
        elapsedMs: elapsed,
        bars: bars.bars,
        preview: owner.preview,
        localPreview: state.engine.provider?.id === 'local',
        model: state.engine.model,
        shortcut: prefs.shortcut,
        toggle: prefs.toggle,
      });
    }
    return running;
  }

  function render(): void {
    if (disposed) return;
    const state = context.state();
    const running = renderLive();
    engineChip.render(record(state.settings)?.transcription, state.providers);
    const warningBox = budget ? renderStorageWarning(doc, budget, () => context.openSettings('data')) : null;
    warning.replaceChildren(...(warningBox ? [warningBox] : []));

    const allRows = rows();
    const selected = selectedRecording(state);
    const selectedRow = selected ? allRows.find((r) => r.recordingId === selected.id) ?? null : null;
    reader.element.hidden = running || !selected || !selectedRow;
    if (!reader.element.hidden && selected && selectedRow) {
      const saved = attempt(selected.id);
      const job = successfulJob(saved);
      if (job) readProcessed(job);
      reader.render({
        row: selectedRow,
        recording: selected,
        attempt: saved,
        mode: job ? (modes.get(job.id) ?? null) : null,
        processed: job ? (processed.get(job.id) ?? null) : null,
        usable: state.usable,
        unavailableReason: state.unavailableReason,
        capabilityMessage: state.capabilityMessage,
        view: state.address.view,
        reference: references.get(selected.id) ?? null,
        polish: polishLabel(job),
        polishWith: (modeList?.profiles ?? []).filter((p) => p.kind === 'super').map((p) => ({ id: p.id, name: p.name })),
        transcribedAgain: (transcribedAgain.get(selected.id) ?? 0) > now(),
        cleaning: job ? cleaning.has(job.id) : false,
        problems: problemsOf(job),
      });
    }

    const empty = recordings.length === 0 && !running;
    hero.replaceChildren();
    if (empty) {
      const provider = state.engine.provider;
      const language = record(record(state.settings)?.transcription)?.input_language;
      hero.append(
        renderEmptyHero(
          doc,
          {
            mode: mode?.name ?? 'Regular',
            model: state.engine.model,
            place: provider?.id === 'local' ? 'on this PC' : (provider?.name ?? ''),
            language: (presetById(language) ?? LANGUAGE_PRESETS[0]).label,
          },
          () => void owner.recorder.start(),
        ),
      );
    }

    history.element.hidden = recordings.length === 0;
    batch.element.hidden = recordings.length === 0;
    batch.render();
    history.render({
      rows: allRows,
      query: state.address.q,
      filter: readFilter(state.address.filter),
      selectedId: selected?.id ?? null,
      freshId,
      nowMs: now(),
      usable: state.usable,
    });
    readModes(allRows);
  }

  // ---- reads
  function readModes(all: readonly HistoryRow[]): void {
    const due: string[] = [];
    for (const row of all) {
      const job = successfulJob(attempt(row.recordingId));
      if (job && !modes.has(job.id) && !modeReads.has(job.id)) due.push(job.id);
    }
    if (due.length === 0) return;
    for (const id of due) modeReads.add(id);
    void readModeResults(
      due,
      {
        read: (id) => apiRequest(clients.fetch, `/api/v1/jobs/${encodeURIComponent(id)}/live-processing`),
        publish: (updates) => {
          for (const [id, update] of updates) modes.set(id, modeInfo(update.live));
          render();
        },
        sleep: (ms) => new Promise<void>((resolve) => later(resolve, ms)),
      },
      () => disposed,
    ).finally(() => {
      for (const id of due) modeReads.delete(id);
    });
  }

  function readProcessed(job: Job): void {
    if (processed.has(job.id) || processedFailed.has(job.id)) return;
    processed.set(job.id, null);
    apiRequest<unknown>(clients.fetch, `/api/v1/jobs/${encodeURIComponent(job.id)}/processed`)
      .then((data) => {
        const text = record(data)?.text;
        if (typeof text === 'string') {
          processed.set(job.id, text);
          render();
        }
      })
      .catch((error) => {
        // No processed text is no failure; anything else is offered again.
        if (isNotFound(error) || disposed) return;
        processed.delete(job.id);
        processedFailed.add(job.id);
        render();
      });
  }

  async function readModeSettings(): Promise<unknown> {
    let settings: unknown = null;
    try {
      settings = await apiRequest<unknown>(clients.fetch, '/api/v1/modes');
      mode = activeMode(settings);
      modeList = readModeList(settings);
    } catch {
      // Without the mode list the dock shows the plain steps and no chip.
    }
    try {
      textModels = configuredTextModels(await apiRequest<unknown>(clients.fetch, '/api/v1/modes/providers'));
    } catch {
      // Profiles that need a text model stay offered as not ready.
    }
    if (!disposed) modeChip.render(modeList, textModels);
    render();
    return settings;
  }

  // Reads the modes afresh and saves them with the picked profile active.
  async function pickMode(id: string): Promise<void> {
    try {
      const fresh = record(await apiRequest<unknown>(clients.fetch, '/api/v1/modes'));
      if (!fresh) throw new Error('The server returned an invalid response. Saved audio is still available.');
      const saved = await clients.host.invoke<unknown>('modes_save', { settings: { ...fresh, active: id } });
      const settings = record(saved) ?? { ...fresh, active: id };
      mode = activeMode(settings);
      modeList = readModeList(settings);
      modeChip.render(modeList, textModels);
      render();
    } catch (error) {
      toasts.show(`Mode not changed: ${error instanceof Error ? error.message : String(error)}`);
    }
  }

  async function readReferenceList(): Promise<void> {
    try {
      references = readReferences(await apiRequest<unknown>(clients.fetch, '/api/v1/references'));
      referencesFailed = false;
    } catch {
      // The last references stay; the reader offers to read them again.
      referencesFailed = true;
    }
    render();
  }

  // Has the job's transcript rewritten by the Super profile the reader picks.
  async function polish(recordingId: string, picked: string | null): Promise<void> {
    const job = successfulJob(attempt(recordingId));
    if (!job) return;
    const profile = polishProfile(modeList?.profiles ?? [], picked, modes.get(job.id)?.profileId ?? null, modeList?.active ?? null);
    if (!profile) {
      toasts.show(NO_SUPER_PROFILE);
      return;
    }
    try {
      await apiRequest(
        clients.fetch,
        `/api/v1/jobs/${encodeURIComponent(job.id)}/processing`,
        jsonRequest('POST', {
          operation_id: newId(),
          profile_id: profile.id,
          profile_revision: profile.revision,
          context: { application: '', selected_text: '', clipboard: '' },
        }),
      );
    } catch (error) {
      toasts.show(error instanceof Error ? error.message : String(error));
      return;
    }
    // The result is read again until it settles.
    modes.delete(job.id);
    render();
  }

  // Cleans up the job's transcript with the first configured cleanup choice, then follows the
  // job until its cleanup settles. The original transcript is never touched.
  async function cleanup(recordingId: string): Promise<void> {
    const job = successfulJob(attempt(recordingId));
    if (!job || cleaning.has(job.id)) return;
    let selection: unknown = null;
    try {
      const providers = await apiRequest<unknown>(clients.fetch, '/api/v1/cleanup/providers');
      const list = Array.isArray(providers) ? providers : Array.isArray(record(providers)?.providers) ? (record(providers)!.providers as unknown[]) : [];
      selection = list.map(record).find((entry) => entry?.configured === true)?.selection ?? null;
    } catch {
      selection = null;
    }
    if (selection === null) {
      toasts.show(CLEANUP_PROVIDERS_FAILED);
      return;
    }
    const path = `/api/v1/jobs/${encodeURIComponent(job.id)}`;
    cleaning.add(job.id);
    render();
    try {
      let current = await apiRequest<unknown>(clients.fetch, `${path}/cleanup`, jsonRequest('POST', { selection }));
      if (!(await keepJob(current))) return;
      let wait = 500;
      while (!disposed && cleanupState(current) === 'pending') {
        await new Promise<void>((resolve) => later(resolve, wait));
        wait = 1000;
        try {
          current = await apiRequest<unknown>(clients.fetch, path);
        } catch {
          toasts.show(CLEANUP_REFRESH_FAILED);
          return;
        }
        if (!(await keepJob(current))) return;
      }
      if (cleanupState(current) === 'failed') toasts.show(cleanupError(current) ?? CLEANUP_FAILED);
    } catch (error) {
      toasts.show(error instanceof ApiError ? error.message : CLEANUP_FAILED);
    } finally {
      cleaning.delete(job.id);
      render();
    }
  }

  async function keepJob(job: unknown): Promise<boolean> {
    try {
      await clients.jobs.updateJob(job);
      return true;
    } catch {
      toasts.show('Could not save updated text. Retry after checking storage.');
      return false;
    }
  }

  async function readBudget(): Promise<void> {
    if (!clients.host.hosted()) return;
    try {
      const answer = record(await clients.host.invoke<unknown>('storage_budget'));
      if (!answer || typeof answer.used_bytes !== 'number' || typeof answer.limit_bytes !== 'number') return;
      budget = { used_bytes: answer.used_bytes, limit_bytes: answer.limit_bytes };
    } catch {
      return;
    }
    if (disposed) return;
    const toast = storage ? storageToast(storageState(budget), storage) : null;
    if (toast) toasts.show(toast, { label: 'Free up space', run: () => context.openSettings('data') });
    render();
  }

  async function readRecordings(): Promise<void> {
    try {
      const list = await clients.capture.list();
      recordings = [...list].sort((a, b) => b.created_at_ms - a.created_at_ms);
    } catch {
      toasts.show('Could not open browser recording storage. Allow site storage or free space, then restore or retry. Existing saved audio has not been deleted.');
    }
    render();
  }

  async function readFinished(id: string): Promise<void> {
    try {
      const metadata = await clients.capture.get(id);
      if (metadata && !disposed) recordings = mergeRecordings(recordings, metadata);
    } catch {
      // The next list read brings it.
    }
    render();
  }

  // ---- actions
  async function saveAudio(id: string): Promise<void> {
    const recording = recordings.find((r) => r.id === id);
    if (!recording) return;
    try {
      const { audio } = await clients.capture.export(id);
      saveBlob(doc, urls, audioFileName(recording.created_at_ms, recording.mime_type), audio);
    } catch {
      toasts.show(AUDIO_UNREADABLE);
    }
  }

  async function retry(id: string): Promise<void> {
    let code: string | null = null;
    try {
      const ack = await owner.dispatch(owner.command('retry', id));
      if (ack.outcome === 'rejected') code = ack.error_code ?? 'rejected';
      else retried.add(id);
    } catch {
      // A recording whose id is no session id cannot be retried.
      code = 'invalid_message';
    }
    if (code !== null && !disposed) toasts.show(retryRefusedText(code));
  }

  async function discard(): Promise<void> {
    const session = owner.snapshot.session_id;
    const ack = await owner.discardWithUndo(DISCARD_UNDO_MS);
    if (ack.outcome === 'rejected' || !session) return;
    toasts.show('Dictation discarded', {
      label: 'Undo',
      run: () => {
        const kept = owner.keep(session);
        toasts.show(undoKeptText(kept));
        if (kept) {
          void readFinished(session);
          selection = { recordingId: session, view: null, pickedByUser: true };
          context.navigate({ session, view: null });
        }
      },
    });
  }

  function settled(sessionId: string): void {
    const next = selectSettled(selection, sessionId);
    if (next !== selection) {
      selection = next;
      context.navigate({ session: next.recordingId, view: next.view });
    }
    freshId = sessionId;
    later(() => {
      if (freshId === sessionId) freshId = null;
      render();
    }, FRESH_MS);
    void readBudget();
  }

  function onSnapshot(snapshot: SnapshotMessage): void {
    const before = flow;
    flow = nextFlow(flow, snapshot, now());
    if (flow.sessionId !== before.sessionId && flow.sessionId !== null) {
      // A new dictation: the user's earlier pick no longer holds it back from being selected.
      selection = { ...selection, pickedByUser: false };
      bars.stop();
    }
    if (flow.flow === 'opening' && before.flow !== 'opening') void readModeSettings();
    const settledNow = (flow.flow === 'done' || flow.flow === 'failed') && flow.settledAtMs !== before.settledAtMs;
    if (settledNow && flow.sessionId) {
      settled(flow.sessionId);
      if (holdTimer !== null) timers.clear(holdTimer);
      holdTimer = timers.set(() => {
        holdTimer = null;
        render();
      }, SETTLED_HOLD_MS);
    }
    render();
  }

  // ---- subscriptions
  releases.push(
    owner.subscribe((message) => {
      if (message.kind === 'snapshot') onSnapshot(message);
      else if (message.kind === 'level' && message.session_id === flow.sessionId) bars.push(message.rms);
    }),
  );
  releases.push(
    bars.subscribe(() => {
      if (!disposed) renderLive();
    }),
  );
  releases.push(owner.subscribePreview(() => render()));
  releases.push(owner.subscribeDelivery(() => render()));
  releases.push(
    clients.capture.subscribe((snapshot) => {
      const wasRunning = lastCaptureState !== 'idle';
      lastCaptureState = snapshot.state;
      if (wasRunning && snapshot.state === 'idle' && snapshot.recordingId) void readFinished(snapshot.recordingId);
      else if (!disposed) renderLive();
    }),
  );
  releases.push(
    clients.jobs.subscribe((id, job) => {
      if (job && job.status.state === 'succeeded') modes.delete(job.id);
      if (job && retried.has(id) && (job.status.state === 'succeeded' || job.status.state === 'failed')) {
        retried.delete(id);
        if (job.status.state === 'succeeded') {
          transcribedAgain.set(id, now() + TRANSCRIBED_AGAIN_MS);
          later(() => render(), TRANSCRIBED_AGAIN_MS);
        }
      }
      if (!recordings.some((r) => r.id === id)) void readFinished(id);
      else render();
    }),
  );
  releases.push(context.subscribe(() => render()));

  const listens: Array<Promise<() => void>> = [];
  if (clients.host.hosted()) {
    listens.push(
      clients.host.listen<unknown>('tamble-open-session', (payload) => {
        const session = typeof payload === 'string' ? payload : record(payload)?.session_id;
        if (typeof session !== 'string' || session === '') return;
        selection = { recordingId: session, view: null, pickedByUser: true };
        context.navigate({ tab: 'home', session, view: null });
      }),
      clients.host.listen<unknown>('tamble-modes-changed', () => void readModeSettings()),
    );
  }
  const win = doc.defaultView;
  const onLimitChanged = () => void readBudget();
  win?.addEventListener('tamble-storage-limit-changed', onLimitChanged);
  const onKey = (event: KeyboardEvent) => {
    const primary = event.ctrlKey || event.metaKey;
    if (!primary || event.altKey || event.shiftKey) return;
    const key = event.key.toLowerCase();
    if (key === 'f') {
      event.preventDefault();
      history.focusSearch();
    } else if (key === 'c') {
      const chosen = doc.getSelection?.()?.toString() ?? '';
      if (chosen !== '' || typingTarget(doc) || doc.querySelector('[role="dialog"]')) return;
      const text = reader.element.hidden ? null : reader.shownText();
      if (!text) return;
      event.preventDefault();
      copyText(text).then(
        () => toasts.show('Copied'),
        () => toasts.show(CLIPBOARD_UNAVAILABLE),
      );
    }
  };
  doc.addEventListener('keydown', onKey);

  for (const message of [owner.snapshot]) onSnapshot(message);
  render();
  void readRecordings();
  void readModeSettings();
  void readReferenceList();
  void readBudget();

  return () => {
    if (disposed) return;
    disposed = true;
    for (const release of releases.splice(0)) release();
    for (const handle of pending) timers.clear(handle);
    pending.clear();
    for (const listening of listens) void listening.then((stop) => stop()).catch(() => undefined);
    if (holdTimer !== null) timers.clear(holdTimer);
    win?.removeEventListener('tamble-storage-limit-changed', onLimitChanged);
    doc.removeEventListener('keydown', onKey);
    bars.stop();
    toasts.dispose();
    reader.dispose();
    batch.dispose();
    root.remove();
  };
}

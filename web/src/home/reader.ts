// The transcript reader of the selected history row: its notes, the versions of the text with
// "Show changes", Copy, Save text, Transcribe / Retry while transcription is usable (else the
// reason it is not), the footer and the audio player. Every peer text is set as text.
import type { Job, RecordingMetadata, SavedAttempt } from '../clients/types';
import { rawText } from '../clients/types';
import { formatElapsed } from '../ui/time';
import { button, DrawnFrom, el, saveBlob, type BlobUrls } from '../ui/dom';
import { AudioPlayer } from './audio-player';
import { diffTexts } from './diff';
import { polishingOutcome, textFileName, type HistoryRow } from './history';
import { readerVersions, type ReaderVersion } from './modes';
import type { ModeInfo } from './rows';
import { successfulJob } from './rows';
import { renderDiff } from './view';
import { CorrectionPanel, type Reference } from './correction';
import { ProcessPanel, type ProcessDeps } from './process-panel';
import type { Fetch } from '../clients/api';

export const COPIED = 'Copied';
export const CLIPBOARD_UNAVAILABLE = 'Clipboard unavailable. Select the text and copy it manually.';
const COPY_NOTE_MS = 1600;

export interface ReaderProblem {
  title: string;
  text: string;
  retry(): void;
}

export interface ReaderInput {
  row: HistoryRow;
  recording: RecordingMetadata;
  attempt: SavedAttempt | undefined;
  mode: ModeInfo | null;
  processed: string | null;
  usable: boolean;
  unavailableReason: string;
  capabilityMessage: string;
  view: string | null;
  reference: Reference | null;
  // "Polish" or "Polish again" when a Super profile can rewrite the transcript.
  polish: string | null;
  // The Super profiles offered as "Polish with {mode}".
  polishWith: Array<{ id: string; name: string }>;
  // Just transcribed again by the user's own request: nothing was pasted.
  transcribedAgain: boolean;
  // A cleanup of this job is under way.
  cleaning: boolean;
  problems: ReaderProblem[];
}

export interface ReaderDeps {
  urls: BlobUrls;
  exportAudio(id: string): Promise<Blob>;
  copy(text: string): Promise<void>;
  retry(recordingId: string): void;
  chooseView(view: ReaderVersion): void;
  later(run: () => void, ms: number): void;
  polish(recordingId: string, profileId?: string): void;
  cleanup(recordingId: string): void;
  fetch: Fetch;
  referencesChanged(): void;
  process: ProcessDeps;
}

function cleanedText(job: Job | null): string | null {
  const cleanup = job?.status.result?.cleanup as { state?: unknown; cleaned_text?: unknown } | undefined;
  return cleanup?.state === 'succeeded' && typeof cleanup.cleaned_text === 'string' ? cleanup.cleaned_text : null;
}

function heardBy(job: Job | null): string | null {
  const transcript = job?.status.result?.transcript as
    | { selection?: { model?: unknown }; execution_location?: unknown }
    | undefined;
  const model = transcript?.selection?.model;
  if (typeof model !== 'string' || model === '') return null;
  return transcript?.execution_location === 'cloud' ? `Heard by ${model} in the cloud` : `Heard by ${model} on this PC`;
}

function polishedLine(mode: ModeInfo | null, transcript: string): string | null {
  if (mode?.status !== 'succeeded' || mode.kind === 'regular' || !mode.selectedModel) return null;
  const seconds = mode.processingMs !== null ? ` in ${(mode.processingMs / 1000).toFixed(1)} s` : '';
  const prepared =
    mode.prepared === 'release'
      ? ', using work prepared at release'
      : mode.prepared === 'speaking'
        ? ', using work prepared while you spoke'
        : '';
  const unchanged = mode.text === transcript ? ' · The model returned the original wording.' : '';
  return `Polished by ${mode.selectedModel}${seconds}${prepared}${unchanged}`;
}

function deliveryLine(mode: ModeInfo | null): string | null {
  const delivery = mode?.delivery;
  if (!delivery) return null;
  if (delivery.pasted) {
    const into = delivery.app ? ` into ${delivery.app}` : '';
    const after = mode.stopToDeliveryMs !== null ? ` ${(mode.stopToDeliveryMs / 1000).toFixed(1)} s after you stopped` : '';
    return `Pasted${into}${after}`;
  }
  if (delivery.copied) return 'Copied — automatic paste wasn’t available';
  return 'Not pasted';
}

export class Reader {
  readonly element: HTMLElement;
  private readonly body: HTMLElement;
  private readonly player: AudioPlayer;
  private readonly correction: CorrectionPanel;
  private readonly process: ProcessPanel;
  private showChanges = false;
  private copyNote: string | null = null;
  private input: ReaderInput | null = null;
  private readonly drawn = new DrawnFrom();

  constructor(
    private readonly doc: Document,
    private readonly deps: ReaderDeps,
  ) {
    this.element = el(doc, 'section', 'home-reader');
    this.element.setAttribute('aria-label', 'Transcript');
    this.body = el(doc, 'div', 'home-reader-body');
    this.player = new AudioPlayer(doc, { exportAudio: deps.exportAudio, urls: deps.urls });
    this.correction = new CorrectionPanel(doc, { fetch: deps.fetch, changed: () => deps.referencesChanged() });
    this.process = new ProcessPanel(doc, deps.process);
    this.element.append(this.body, this.correction.element, this.process.element, this.player.element);
  }

  // The version shown now and its text, for Copy and Ctrl+C.
  shownText(): string | null {
    if (!this.input) return null;
    const versions = this.versions(this.input);
    return (versions.find((v) => v.version === this.input!.view) ?? versions[0])?.text ?? null;
  }

  render(input: ReaderInput): void {
    if (this.input?.row.recordingId !== input.row.recordingId) {
      this.showChanges = false;
      this.copyNote = null;
    }
    this.input = input;
    void this.player.load(input.recording);
    if (!this.drawn.changed(input, this.showChanges, this.copyNote)) return;
    const doc = this.doc;
    const parts: Node[] = [];
    const notes = this.notes(input);
    if (notes.length > 0) {
      const box = el(doc, 'div', 'home-reader-notes');
      for (const note of notes) box.append(note);
      parts.push(box);
    }

    input.problems.forEach((problem, index) => {
      const box = el(doc, 'div', 'home-reader-problem');
      box.setAttribute('role', 'alert');
      box.append(
        el(doc, 'strong', undefined, problem.title),
        el(doc, 'p', undefined, problem.text),
        // The latest input's own retry: a redraw with the same texts does not replace the button.
        button(doc, 'Retry', () => (this.input?.problems[index] ?? problem).retry(), 'home-reader-problem-retry'),
      );
      parts.push(box);
    });

    const versions = this.versions(input);
    const shown = versions.find((v) => v.version === input.view) ?? versions[0];
    if (versions.length > 1) {
      const tabs = el(doc, 'div', 'home-reader-versions');
      tabs.setAttribute('role', 'tablist');
      for (const version of versions) {
        const tab = button(doc, version.label, () => this.deps.chooseView(version.version), 'home-reader-version');
        tab.setAttribute('role', 'tab');
        tab.dataset.version = version.version;
        tab.setAttribute('aria-selected', String(version === shown));
        tabs.append(tab);
      }
      parts.push(tabs);
    }

    const canDiff = shown?.version === 'result' && input.mode?.kind === 'super';
    const text = el(doc, 'div', 'home-reader-text');
    text.setAttribute('role', 'document');
    if (shown && canDiff && this.showChanges) text.append(renderDiff(doc, diffTexts(input.row.transcript, shown.text)));
    else if (shown) text.textContent = shown.text;
    parts.push(text);

    const actions = el(doc, 'div', 'home-reader-actions');
    if (shown && shown.text !== '') {
      actions.append(button(doc, 'Copy', () => void this.copy(shown.text), 'home-reader-copy'));
      actions.append(
        button(doc, 'Save text', () => this.saveText(input.row.recordingId, shown.version, shown.text), 'home-reader-save-text'),
      );
    }
    if (canDiff) {
      const toggle = button(doc, 'Show changes', () => {
        this.showChanges = !this.showChanges;
        if (this.input) this.render(this.input);
      }, 'home-reader-changes');
      toggle.setAttribute('aria-pressed', String(this.showChanges));
      actions.append(toggle);
    }
    if (input.polish) actions.append(button(doc, input.polish, () => this.deps.polish(input.row.recordingId), 'home-reader-polish'));
    if (input.polish && input.polishWith.length > 1) {
      const menu = el(doc, 'details', 'home-reader-polish-with');
      menu.append(el(doc, 'summary', undefined, 'Polish with…'));
      const list = el(doc, 'div', 'home-reader-polish-menu');
      list.setAttribute('role', 'menu');
      for (const profile of input.polishWith) {
        const item = button(doc, `Polish with ${profile.name}`, () => {
          menu.open = false;
          this.deps.polish(input.row.recordingId, profile.id);
        }, 'home-reader-polish-choice');
        item.setAttribute('role', 'menuitem');
        list.append(item);
      }
      menu.append(list);
      actions.append(menu);
    }
    if (input.row.hasSuccessfulJob) {
      const cleaned = cleanedText(successfulJob(input.attempt)) !== null;
      const cleanup = button(doc, cleaned ? 'Redo cleanup' : 'Clean up', () => this.deps.cleanup(input.row.recordingId), 'home-reader-cleanup');
      cleanup.disabled = input.cleaning;
      actions.append(cleanup);
    }
    const label = this.transcribeLabel(input);
    if (input.usable && !input.row.working) {
      actions.append(button(doc, label, () => this.deps.retry(input.row.recordingId), 'home-reader-transcribe'));
    }
    if (this.copyNote) actions.append(el(doc, 'span', 'home-reader-copy-note', this.copyNote));
    parts.push(actions);

    if (!input.usable && !input.row.hasSuccessfulJob) {
      const reason = el(doc, 'div', 'home-reader-unavailable');
      reason.append(el(doc, 'p', undefined, input.unavailableReason));
      if (input.capabilityMessage) reason.append(el(doc, 'p', undefined, input.capabilityMessage));
      parts.push(reason);
    }

    const footer = el(doc, 'div', 'home-reader-footer');
    const job = successfulJob(input.attempt);
    for (const line of [heardBy(job), polishedLine(input.mode, input.row.transcript), deliveryLine(input.mode)]) {
      if (line) footer.append(el(doc, 'p', undefined, line));
    }
    const earlier = input.attempt?.history ?? [];
    if (earlier.length > 0) {
      const details = el(doc, 'details', 'home-reader-earlier');
      details.append(el(doc, 'summary', undefined, `Details · ${earlier.length} earlier attempts`));
      for (const old of earlier) {
        const code = old.status.error?.code ?? old.status.state;
        const line = [new Date(old.created_at_ms).toLocaleString(), code, rawText(old) ?? ''].filter((p) => p !== '').join(' · ');
        details.append(el(doc, 'p', undefined, line));
      }
      footer.append(details);
    }
    if (footer.childNodes.length > 0) parts.push(footer);
    this.body.replaceChildren(...parts);
    this.correction.update(
      input.row.hasSuccessfulJob
        ? { recordingId: input.row.recordingId, jobId: job?.id ?? null, heard: input.row.transcript, reference: input.reference }
        : null,
    );
    this.process.update(input.row.hasSuccessfulJob ? (job?.id ?? null) : null);
  }

  dispose(): void {
    this.process.dispose();
    this.player.dispose();
    this.element.remove();
  }

  get audioSource(): string {
    return this.player.source;
  }

  play(recordingId: string): void {
    this.player.play(recordingId);
  }

  private versions(input: ReaderInput) {
    const job = successfulJob(input.attempt);
    const mode = input.mode;
    return readerVersions({
      transcript: input.row.transcript,
      modeResult:
        mode && mode.status === 'succeeded'
          ? { text: mode.text, kind: mode.kind, originalUsed: mode.originalUsed, corrected: false }
          : null,
      processed: input.processed,
      cleaned: cleanedText(job),
    }).filter((v) => v.version !== 'raw' || input.row.hasSuccessfulJob);
  }

  private transcribeLabel(input: ReaderInput): string {
    if (input.row.jobState === 'failed') return 'Retry';
    return input.row.hasSuccessfulJob ? 'Transcribe again' : 'Transcribe';
  }

  private notes(input: ReaderInput): HTMLElement[] {
    const doc = this.doc;
    const notes: HTMLElement[] = [];
    const { row, attempt, mode } = input;
    if (mode?.status === 'failed') {
      const message = mode.errorMessage ? ` ${mode.errorMessage}` : '';
      notes.push(el(doc, 'p', 'home-note', `${mode.name || 'The mode'} failed:${message} Showing the original transcript.`));
    } else if (mode?.status === 'succeeded') {
      const outcome = polishingOutcome(mode.originalUsed, mode.originalReason, mode.originalSentences);
      if (outcome) notes.push(el(doc, 'p', 'home-note', outcome));
    } else if (mode?.status === 'pending' && row.hasSuccessfulJob) {
      notes.push(el(doc, 'p', 'home-note', 'Polishing…'));
      notes.push(el(doc, 'p', 'home-note-detail', 'You can copy what you said while polishing finishes.'));
    }
    if (input.transcribedAgain && row.hasSuccessfulJob) {
      notes.push(el(doc, 'p', 'home-note', 'Transcribed again — it wasn’t pasted anywhere, so it’s ready to copy.'));
    }
    if (row.working || row.hasSuccessfulJob) return notes;
    const recordingLength = formatElapsed(input.recording.duration_ms);
    if (row.jobState === 'failed') {
      notes.push(el(doc, 'h3', 'home-note-title', 'This dictation couldn’t be transcribed'));
      const message = attempt?.job?.status.error?.message;
      if (message) notes.push(el(doc, 'p', 'home-note-error', message));
      notes.push(el(doc, 'p', 'home-note', `Your ${recordingLength} recording is saved — nothing is lost.`));
    } else if (attempt && !attempt.job) {
      notes.push(el(doc, 'h3', 'home-note-title', 'Waiting for an answer'));
      notes.push(
        el(
          doc,
          'p',
          'home-note',
          'Submission was not acknowledged. The audio is saved and the request is kept; retrying checks the same recording and resumes the same request rather than starting a second one.',
        ),
      );
    } else if (!attempt) {
      notes.push(el(doc, 'h3', 'home-note-title', 'Not transcribed yet'));
      if (input.usable) {
        notes.push(
          el(doc, 'p', 'home-note', 'This audio is saved and has not been transcribed yet. Transcribe it when you are ready.'),
        );
      }
    }
    return notes;
  }

  private async copy(text: string): Promise<void> {
    try {
      await this.deps.copy(text);
      this.copyNote = COPIED;
    } catch {
      this.copyNote = CLIPBOARD_UNAVAILABLE;
    }
    const shown = this.copyNote;
    if (this.input) this.render(this.input);
    this.deps.later(() => {
      if (this.copyNote !== shown) return;
      this.copyNote = null;
      if (this.input) this.render(this.input);
    }, COPY_NOTE_MS);
  }

  private saveText(recordingId: string, version: string, text: string): void {
    saveBlob(this.doc, this.deps.urls, textFileName(recordingId, version), new Blob([text], { type: 'text/plain;charset=utf-8' }));
  }
}

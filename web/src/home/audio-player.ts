// The reader's audio player. The recording's WAV is read once into a blob and played from the
// blob's object address: the webview does not play media from the page's own scheme address.
// Below it: the waveform, the speed steps and "Save audio".
import type { RecordingMetadata } from '../clients/types';
import { button, el, saveBlob, type BlobUrls } from '../ui/dom';
import { audioFileName } from './history';
import { decodeWav, nextSpeed, waveformBars } from './player';

export const AUDIO_UNREADABLE =
  'Could not read saved audio. It may be empty, unavailable or removed by the browser. Try restoring the recording list.';

export interface PlayerDeps {
  exportAudio(id: string): Promise<Blob>;
  urls: BlobUrls;
}

function speedLabel(speed: number): string {
  return `${speed}×`;
}

export class AudioPlayer {
  readonly element: HTMLElement;
  private readonly audio: HTMLAudioElement;
  private readonly waveform: HTMLElement;
  private readonly problem: HTMLElement;
  private readonly speed: HTMLButtonElement;
  private readonly save: HTMLButtonElement;
  private address: string | null = null;
  private blob: Blob | null = null;
  private recording: RecordingMetadata | null = null;
  private loading = 0;
  private playWanted: string | null = null;

  constructor(
    private readonly doc: Document,
    private readonly deps: PlayerDeps,
  ) {
    this.element = el(doc, 'div', 'home-player');
    this.audio = el(doc, 'audio', 'home-player-audio');
    this.audio.controls = true;
    this.audio.preload = 'metadata';
    this.waveform = el(doc, 'div', 'home-player-waveform');
    this.waveform.setAttribute('aria-hidden', 'true');
    this.problem = el(doc, 'p', 'home-player-problem');
    this.problem.setAttribute('role', 'alert');
    this.problem.hidden = true;
    this.speed = button(doc, speedLabel(1), () => this.nextSpeed(), 'home-player-speed');
    this.save = button(doc, 'Save audio', () => this.saveAudio(), 'home-player-save');
    const controls = el(doc, 'div', 'home-player-controls');
    controls.append(this.speed, this.save);
    this.element.append(this.audio, this.waveform, controls, this.problem);
  }

  // Plays the recording once its audio is loaded (at once when it already is).
  play(id: string): void {
    this.playWanted = id;
    if (this.recording?.id === id && this.blob) this.startPlaying();
  }

  private startPlaying(): void {
    this.playWanted = null;
    try {
      void this.audio.play?.()?.catch?.(() => undefined);
    } catch {
      // Playback refused (no user gesture, no device): the controls stay for the user.
    }
  }

  get source(): string {
    return this.audio.getAttribute('src') ?? '';
  }

  // Loads the recording's audio; the previous object address is released first.
  async load(recording: RecordingMetadata): Promise<void> {
    if (this.recording?.id === recording.id && this.blob) return;
    const loading = ++this.loading;
    this.release();
    this.recording = recording;
    this.problem.hidden = true;
    this.save.disabled = true;
    let blob: Blob;
    try {
      blob = await this.deps.exportAudio(recording.id);
      if (blob.size === 0) throw new Error('empty');
    } catch {
      if (loading !== this.loading) return;
      this.problem.textContent = AUDIO_UNREADABLE;
      this.problem.hidden = false;
      return;
    }
    if (loading !== this.loading) return;
    this.blob = blob;
    this.address = this.deps.urls.create(blob);
    this.audio.src = this.address;
    this.audio.playbackRate = 1;
    this.speed.textContent = speedLabel(1);
    this.save.disabled = false;
    if (this.playWanted === recording.id) this.startPlaying();
    await this.drawWaveform(blob, loading);
  }

  dispose(): void {
    this.loading++;
    this.audio.pause?.();
    this.release();
    this.element.remove();
  }

  private release(): void {
    if (this.address) this.deps.urls.revoke(this.address);
    this.address = null;
    this.blob = null;
    this.audio.removeAttribute('src');
    this.waveform.replaceChildren();
  }

  private nextSpeed(): void {
    const speed = nextSpeed(this.audio.playbackRate || 1);
    this.audio.playbackRate = speed;
    this.speed.textContent = speedLabel(speed);
  }

  private saveAudio(): void {
    if (!this.blob || !this.recording) return;
    saveBlob(this.doc, this.deps.urls, audioFileName(this.recording.created_at_ms, this.recording.mime_type), this.blob);
  }

  private async drawWaveform(blob: Blob, loading: number): Promise<void> {
    let bars: number[] | null = null;
    try {
      const wav = decodeWav(new Uint8Array(await blob.arrayBuffer()));
      bars = wav ? waveformBars(wav.samples, wav.sampleRate) : null;
    } catch {
      bars = null;
    }
    if (loading !== this.loading || !bars) return;
    for (const height of bars) {
      const bar = el(this.doc, 'span', 'home-player-bar');
      bar.style.height = `${Math.max(4, Math.round(height * 100))}%`;
      this.waveform.append(bar);
    }
  }
}

// The guide's other steps: welcome, voice (speech language and microphone), shortcut, practice and
// ready. Each is drawn from what the page hands it; every text goes in as text.
import { button, el } from '../ui/dom';
import { displayShortcut } from '../shortcuts/rules';
import { CHANGE_LABEL, ROW_TITLES, TOGGLE_LABEL, type DictationShortcuts } from './chord';
import { microphoneSelector, type MicrophoneList } from './microphones';
import { compareWords, phaseText, readyText, SAMPLE_SENTENCES, type PracticeState } from './practice';
import { FINISH_LABEL, LAUNCH_LABEL, RECOMMENDED, type LaunchView } from './ready';
import type { SessionState } from '../session/messages';
import type { SpeechLanguage } from './suggest';
import { LANGUAGE_PRESETS } from '../frame/presets';

export function welcomeView(doc: Document): HTMLElement {
  const section = el(doc, 'section', 'guide-welcome');
  section.append(
    el(doc, 'h2', undefined, 'Welcome to Velloran Sorvane'),
    el(doc, 'p', undefined, 'Press a shortcut anywhere, speak, and your words are typed where you were working.'),
    el(doc, 'p', 'guide-muted', 'A few steps set up your voice, a speech engine and a shortcut, then you try one dictation.'),
  );
  return section;
}

export interface VoiceModel {
  language: SpeechLanguage;
  microphones: MicrophoneList | null;
  problem: string | null;
}

export interface VoiceActions {
  chooseLanguage(language: SpeechLanguage): void;
  chooseMicrophone(deviceId: string | null): void;
  refresh(): void;
}

export function voiceView(doc: Document, model: VoiceModel, actions: VoiceActions): HTMLElement {
  const section = el(doc, 'section', 'guide-voice');
  section.append(el(doc, 'h2', undefined, 'Your voice'));
  const presets = el(doc, 'div', 'guide-presets');
  presets.setAttribute('role', 'radiogroup');
  for (const preset of LANGUAGE_PRESETS) {
    const choice = button(doc, preset.label, () => actions.chooseLanguage(preset.id), 'guide-preset');
    choice.setAttribute('role', 'radio');
    choice.dataset.preset = preset.id;
    choice.setAttribute('aria-checked', String(preset.id === model.language));
    presets.append(choice);
  }
  const chosen = LANGUAGE_PRESETS.find((p) => p.id === model.language) ?? LANGUAGE_PRESETS[0];
  section.append(presets, el(doc, 'p', 'guide-preset-description', chosen.description));

  const microphone = el(doc, 'div', 'guide-microphone');
  const label = el(doc, 'label', undefined, 'Microphone');
  const select = el(doc, 'select', 'guide-microphone-select');
  select.id = 'guide-microphone-select';
  label.htmlFor = select.id;
  const selector = microphoneSelector(model.microphones ?? { devices: [], selected_id: null });
  for (const option of selector.options) {
    const node = el(doc, 'option', undefined, option.label);
    node.value = option.value;
    select.append(node);
  }
  select.value = selector.value;
  select.addEventListener('change', () => actions.chooseMicrophone(select.value === '' ? null : select.value));
  microphone.append(label, select, button(doc, 'Refresh microphones', () => actions.refresh(), 'guide-microphone-refresh'));
  if (selector.warning) microphone.append(el(doc, 'p', 'guide-warning', selector.warning));
  if (model.problem) microphone.append(el(doc, 'p', 'guide-problem', model.problem));
  section.append(microphone);
  return section;
}

export interface ChordModel {
  shortcuts: DictationShortcuts;
  modeName: string;
  problem: string | null;
  // The shortcuts the user is holding right now.
  held: ReadonlySet<string>;
}

export interface ChordActions {
  change(purpose: 'recording' | 'cancel'): void;
  toggle(on: boolean): void;
}

export function chordView(doc: Document, model: ChordModel, actions: ChordActions): HTMLElement {
  const section = el(doc, 'section', 'guide-chord');
  section.append(el(doc, 'h2', undefined, 'Your shortcut'));
  for (const purpose of ['recording', 'cancel'] as const) {
    const row = el(doc, 'div', 'guide-chord-row');
    row.dataset.purpose = purpose;
    row.append(
      el(doc, 'span', 'guide-chord-title', ROW_TITLES[purpose]),
      el(doc, 'kbd', model.held.has(purpose) ? 'guide-chord-keys guide-chord-held' : 'guide-chord-keys', displayShortcut(model.shortcuts[purpose])),
      button(doc, CHANGE_LABEL, () => actions.change(purpose), 'guide-chord-change'),
    );
    section.append(row);
    if (purpose === 'recording') section.append(el(doc, 'p', 'guide-chord-mode', `Mode: ${model.modeName}`));
  }
  const toggle = el(doc, 'label', 'guide-chord-toggle');
  const box = el(doc, 'input');
  box.type = 'checkbox';
  box.checked = model.shortcuts.toggle;
  box.addEventListener('change', () => actions.toggle(box.checked));
  toggle.append(box, doc.createTextNode(` ${TOGGLE_LABEL}`));
  section.append(toggle);
  if (model.problem) section.append(el(doc, 'p', 'guide-problem', model.problem));
  return section;
}

export interface PracticeModel {
  language: SpeechLanguage;
  sentence: number;
  practice: PracticeState;
  state: SessionState | null;
  engine: string;
  transcript: string | null;
  recording: boolean;
  bars: readonly number[];
}

export interface PracticeActions {
  nextSentence(): void;
  record(): void;
  stop(): void;
}

export function practiceView(doc: Document, model: PracticeModel, actions: PracticeActions): HTMLElement {
  const section = el(doc, 'section', 'guide-practice');
  section.append(el(doc, 'h2', undefined, 'Try it'));
  const sentences = SAMPLE_SENTENCES[model.language];
  const sentence = sentences[model.sentence % sentences.length];
  section.append(
    el(doc, 'p', 'guide-muted', 'Press your shortcut and read this sentence aloud:'),
    el(doc, 'blockquote', 'guide-sentence', sentence),
    button(doc, 'Different sentence', () => actions.nextSentence(), 'guide-next-sentence'),
  );
  const followed = model.practice.following !== null;
  // A failed dictation shows why it failed, not the phase it stopped in.
  const failed = model.practice.outcome === 'failed';
  const phase = followed && !failed && model.state ? phaseText(model.state, model.engine) : null;
  if (phase) section.append(el(doc, 'p', 'guide-phase', phase));
  if (followed && model.state === 'capturing') {
    const level = el(doc, 'div', 'guide-level');
    level.setAttribute('aria-hidden', 'true');
    for (const height of model.bars) {
      const bar = el(doc, 'span');
      bar.style.height = `${Math.max(6, Math.round(height * 100))}%`;
      level.append(bar);
    }
    section.append(level);
  }
  if (model.practice.outcome === 'passed' && model.transcript) {
    section.append(el(doc, 'p', 'guide-transcript', model.transcript));
    section.append(el(doc, 'p', 'guide-comparison', compareWords(sentence, model.transcript).text));
  }
  if (model.practice.outcome === 'failed' && model.practice.failure) {
    section.append(el(doc, 'p', 'guide-problem', model.practice.failure));
  }
  section.append(
    model.recording
      ? button(doc, 'Stop now', () => actions.stop(), 'guide-stop')
      : button(doc, 'Record without the shortcut', () => actions.record(), 'guide-record'),
  );
  return section;
}

export interface ReadyModel {
  // Whether the practice dictation came back; after "Continue anyway" there is no time to tell.
  cameBack: boolean;
  elapsedMs: number | null;
  launch: LaunchView;
}

export interface ReadyActions {
  launch(on: boolean): void;
  finish(): void;
}

export function readyView(doc: Document, model: ReadyModel, actions: ReadyActions): HTMLElement {
  const section = el(doc, 'section', 'guide-ready');
  section.append(el(doc, 'h2', undefined, 'Ready'));
  if (model.cameBack) section.append(el(doc, 'p', 'guide-ready-time', readyText(model.elapsedMs)));
  const launch = el(doc, 'label', 'guide-launch');
  const box = el(doc, 'input');
  box.type = 'checkbox';
  box.checked = model.launch.value === true;
  box.disabled = model.launch.value === null;
  box.addEventListener('change', () => actions.launch(box.checked));
  launch.append(box, doc.createTextNode(` ${LAUNCH_LABEL} `), el(doc, 'span', 'guide-recommended', RECOMMENDED));
  section.append(launch);
  if (model.launch.error) section.append(el(doc, 'p', 'guide-problem', model.launch.error));
  const map = el(doc, 'ul', 'guide-map');
  for (const line of [
    'Settings › Speech engine: the model or cloud provider that turns speech into text.',
    'Settings › Shortcuts & pasting: your shortcut and where the text goes.',
    'Settings › Privacy & data: your saved audio and transcripts.',
  ]) {
    map.append(el(doc, 'li', undefined, line));
  }
  section.append(map, button(doc, FINISH_LABEL, () => actions.finish(), 'guide-finish'));
  return section;
}

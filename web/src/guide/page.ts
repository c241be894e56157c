// The first-run guide: it replaces the frame until the user has a working speech engine, a
// shortcut they pressed and one real dictation, then calls `done` (the frame stores the guide as
// completed). Built on the guide's own logic (steps and gates, model suggestion, microphones,
// practice, launch at login) and the shared shortcut dialog.
import './guide.css';
import { apiRequest } from '../clients/api';
import { LevelBars } from '../clients/levels';
import { rawText } from '../clients/types';
import type { FrameContext } from '../frame/context';
import { activeModeSummary } from '../home/modes';
import { presetById, withPreset } from '../frame/presets';
import type { SnapshotMessage } from '../session/messages';
import { openShortcutDialog, type ShortcutDialogRequest } from '../shortcuts/dialog';
import { DEFAULT_SHORTCUTS } from '../shortcuts/rules';
import { button, el } from '../ui/dom';
import { changeShortcut, type DictationShortcuts } from './chord';
import { EngineStep } from './engine-step';
import { readMicrophones, startMicrophonePoller, type MicrophoneList, type MicrophonePoller } from './microphones';
import { engineLabel, nextSentence, observePractice, openPractice, PRACTICE_FAILED_DEFAULT, type PracticeState } from './practice';
import { readLaunch, saveLaunch, type LaunchView, type SystemSettings } from './ready';
import { INVALID_SETUP, readSetupDocument, type SetupDocument } from './setup';
import { setupError } from '../frame/setup-errors';
import { startSetupPoller } from './setup-poller';
import { canJumpTo, continueGate, nextStep, stepIndex, STEPS, STEP_TITLES, type Step } from './steps';
import { chordView, practiceView, readyView, voiceView, welcomeView } from './step-views';
import type { SpeechLanguage } from './suggest';

export interface GuideTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface GuideOptions {
  timers?: GuideTimers;
  now?: () => number;
  // Opens the shortcut capture dialog; the shared dialog by default.
  openDialog?: (request: ShortcutDialogRequest) => Promise<string | null>;
}

const STORAGE_FULL_REASON = 'Storage is full, so this dictation was not transcribed. Your audio is saved.';

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

const browserTimers: GuideTimers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function mountGuide(host: HTMLElement, context: FrameContext, done: () => void, options: GuideOptions = {}): () => void {
  const doc = context.doc;
  const win = doc.defaultView;
  const { owner, clients } = context;
  const timers = options.timers ?? browserTimers;
  const now = options.now ?? (() => Date.now());
  const openDialog =
    options.openDialog ?? ((request: ShortcutDialogRequest) => openShortcutDialog(win as Window, request));
  let disposed = false;

  let step: Step = 'welcome';
  let furthest: Step = 'welcome';
  let setup: SetupDocument | null = null;
  let practice: PracticeState = openPractice(null);
  let sentence = 0;
  let microphones: MicrophoneList | null = null;
  let microphoneProblem: string | null = null;
  let microphonePoller: MicrophonePoller | null = null;
  let chordProblem: string | null = null;
  let launch: LaunchView = { value: null, error: null };
  let launchSettings: SystemSettings | null = null;
  let modeName = 'Regular';
  let finished = false;
  let setupProblem: string | null = null;
  const held = new Set<string>();
  const bars = new LevelBars(24, () => now(), timers);

  const root = el(doc, 'div', 'guide');
  const stepper = el(doc, 'nav', 'guide-stepper');
  stepper.setAttribute('aria-label', 'Setup steps');
  const content = el(doc, 'div', 'guide-content');
  const footer = el(doc, 'div', 'guide-footer');
  root.append(stepper, content, footer);
  host.append(root);

  const engineStep = new EngineStep(doc, {
    fetch: clients.fetch,
    host: clients.host,
    replace: (next) => poller.replace(next),
    select: async (selection) => {
      const settings = context.state().settings;
      const transcription = record(settings.transcription) ?? {};
      const problem = await context.saveSettings({ ...settings, transcription: { ...transcription, selection } });
      // The choice changes the gate (and starts the engine): read the document now rather than at
      // the next poll, which may be seconds away. A failed read leaves it to that poll.
      if (!problem) {
        try {
          poller.replace(readSetupDocument(await apiRequest<unknown>(clients.fetch, '/api/v1/setup')));
        } catch {
          // the poll reads it again
        }
      }
      return problem;
    },
    formatTime: (ms) => new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }),
  });

  const poller = startSetupPoller({
    read: async () => readSetupDocument(await apiRequest<unknown>(clients.fetch, '/api/v1/setup')),
    onDocument: (next) => {
      setup = next;
      setupProblem = null;
      render();
    },
    onError: (error) => {
      setupProblem = error instanceof Error && error.message === INVALID_SETUP ? INVALID_SETUP : setupError(error);
      render();
    },
    setTimer: (run, ms) => timers.set(run, ms),
    clearTimer: (handle) => timers.clear(handle),
  });

  // ---- inputs from the frame
  function language(): SpeechLanguage {
    const value = record(context.state().settings.transcription)?.input_language;
    return value === 'he' || value === 'mixed' ? value : 'en';
  }

  function shortcuts(): DictationShortcuts {
    const prefs = context.state().preferences;
    return {
      recording: typeof prefs?.recording === 'string' ? prefs.recording : DEFAULT_SHORTCUTS.recording,
      cancel: typeof prefs?.cancel === 'string' ? prefs.cancel : DEFAULT_SHORTCUTS.cancel,
      toggle: prefs?.toggle === true,
    };
  }

  async function savePreferences(change: Partial<DictationShortcuts>): Promise<void> {
    const problem = await context.savePreferences({ ...(context.state().preferences ?? {}), ...change });
    if (problem !== null) throw new Error(problem);
  }

  function engineText(): string {
    const selection = setup?.selection;
    const model = selection?.model ?? context.state().engine.model;
    return engineLabel(model, !selection || selection.kind === 'local' ? 'local' : 'cloud');
  }

  // ---- steps
  function enter(next: Step): void {
    if (step === 'voice' && next !== 'voice') {
      microphonePoller?.stop();
      microphonePoller = null;
    }
    step = next;
    if (stepIndex(next) > stepIndex(furthest)) furthest = next;
    if (next === 'voice' && !microphonePoller) {
      microphonePoller = startMicrophonePoller({
        read: async () => readMicrophones(await clients.host.invoke<unknown>('list_microphones')),
        onList: (list) => {
          microphones = list;
          microphoneProblem = null;
          render();
        },
        onError: (error) => {
          microphoneProblem = error instanceof Error ? error.message : String(error);
          render();
        },
        setTimer: (run, ms) => timers.set(run, ms),
        clearTimer: (handle) => timers.clear(handle),
        onFocus: (run) => {
          win?.addEventListener('focus', run);
          return () => win?.removeEventListener('focus', run);
        },
      });
    }
    if (next === 'practice' && practice.outcome !== 'passed') {
      practice = openPractice(owner.snapshot);
    }
    if (next === 'ready') void refreshLaunch();
    render();
  }

  function transcriptOf(sessionId: string | null): string | null {
    if (!sessionId) return null;
    return rawText(clients.jobs.get(sessionId)?.job) ?? null;
  }

  function observe(snapshot: SnapshotMessage): void {
    if (step !== 'practice') return;
    const reason = snapshot.error_code === 'storage_full' ? STORAGE_FULL_REASON : PRACTICE_FAILED_DEFAULT;
    const next = observePractice(practice, snapshot, now(), transcriptOf(snapshot.session_id), reason);
    if (next !== practice) practice = next;
    render();
  }

  async function refreshLaunch(): Promise<void> {
    const result = await readLaunch(
      {
        read: async () => (await clients.host.invoke<SystemSettings>('system_settings_get')) as SystemSettings,
        save: async (settings, changed) => clients.host.invoke<SystemSettings>('system_settings_save', { settings, changed }),
      },
      launch,
    );
    if (disposed) return;
    launch = result.view;
    if (result.settings) launchSettings = result.settings;
    render();
  }

  async function changeLaunch(on: boolean): Promise<void> {
    if (!launchSettings) return;
    const result = await saveLaunch(
      {
        read: async () => clients.host.invoke<SystemSettings>('system_settings_get'),
        save: async (settings, changed) => clients.host.invoke<SystemSettings>('system_settings_save', { settings, changed }),
      },
      launchSettings,
      on,
    );
    if (disposed) return;
    launch = result.view;
    launchSettings = result.settings;
    render();
  }

  async function changeChord(purpose: 'recording' | 'cancel'): Promise<void> {
    try {
      await changeShortcut(purpose, shortcuts(), (next) => savePreferences(next), openDialog);
      chordProblem = null;
    } catch (error) {
      chordProblem = error instanceof Error ? error.message : String(error);
    }
    render();
  }

  async function toggleMode(on: boolean): Promise<void> {
    try {
      await savePreferences({ toggle: on });
      chordProblem = null;
    } catch (error) {
      chordProblem = error instanceof Error ? error.message : String(error);
    }
    render();
  }

  async function chooseLanguage(id: SpeechLanguage): Promise<void> {
    const settings = context.state().settings;
    const transcription = record(settings.transcription) ?? {};
    const preset = presetById(id);
    if (!preset) return;
    const problem = await context.saveSettings({ ...settings, transcription: withPreset(transcription, preset) });
    microphoneProblem = problem;
    render();
  }

  async function chooseMicrophone(deviceId: string | null): Promise<void> {
    try {
      await clients.host.invoke('select_microphone', { deviceId });
      microphoneProblem = null;
    } catch (error) {
      microphoneProblem = error instanceof Error ? error.message : String(error);
    }
    microphonePoller?.refresh();
    render();
  }

  // ---- drawing
  function stepContent(): HTMLElement {
    switch (step) {
      case 'welcome':
        return welcomeView(doc);
      case 'voice':
        return voiceView(
          doc,
          { language: language(), microphones, problem: microphoneProblem },
          {
            chooseLanguage: (id) => void chooseLanguage(id),
            chooseMicrophone: (id) => void chooseMicrophone(id),
            refresh: () => microphonePoller?.refresh(),
          },
        );
      case 'engine':
        engineStep.render(setup, language(), setupProblem);
        return engineStep.element;
      case 'chord':
        return chordView(
          doc,
          { shortcuts: shortcuts(), modeName, problem: chordProblem, held },
          { change: (purpose) => void changeChord(purpose), toggle: (on) => void toggleMode(on) },
        );
      case 'practice': {
        const snapshot = owner.snapshot;
        const followed = practice.following;
        return practiceView(
          doc,
          {
            language: language(),
            sentence,
            practice,
            state: followed !== null && snapshot.session_id === followed ? snapshot.state : null,
            engine: engineText(),
            transcript: transcriptOf(followed),
            recording: snapshot.state === 'requesting' || snapshot.state === 'capturing',
            bars: bars.bars,
          },
          {
            nextSentence: () => {
              sentence = nextSentence(language(), sentence);
              render();
            },
            record: () => void owner.recorder.start(),
            stop: () => void owner.recorder.stop(),
          },
        );
      }
      case 'ready':
        return readyView(
          doc,
          { cameBack: practice.outcome === 'passed', elapsedMs: practice.elapsedMs, launch },
          {
            launch: (on) => void changeLaunch(on),
            finish: () => {
              if (finished) return;
              finished = true;
              done();
            },
          },
        );
    }
  }

  function render(): void {
    if (disposed) return;
    stepper.replaceChildren(
      ...STEPS.map((s) => {
        const item = button(doc, STEP_TITLES[s], () => {
          if (canJumpTo(s, furthest)) enter(s);
        }, 'guide-step');
        item.dataset.step = s;
        item.disabled = !canJumpTo(s, furthest);
        if (s === step) item.setAttribute('aria-current', 'step');
        return item;
      }),
    );
    content.replaceChildren(stepContent());
    const parts: Node[] = [];
    const index = stepIndex(step);
    if (index > 0) parts.push(button(doc, 'Back', () => enter(STEPS[index - 1]), 'guide-back'));
    const following = nextStep(step);
    if (following) {
      const gate = continueGate(step, setup, practice.outcome);
      const next = button(doc, gate.label, () => {
        if (continueGate(step, setup, practice.outcome).enabled) enter(following);
      }, 'guide-continue');
      next.disabled = !gate.enabled;
      parts.push(next);
      if (gate.reason) parts.push(el(doc, 'p', 'guide-gate', gate.reason));
    }
    footer.replaceChildren(...parts);
  }

  const releases: Array<() => void> = [];
  releases.push(
    owner.subscribe((message) => {
      if (message.kind === 'snapshot') observe(message);
      else if (message.kind === 'level' && step === 'practice' && message.session_id === practice.following) bars.push(message.rms);
    }),
  );
  releases.push(
    bars.subscribe(() => {
      if (step === 'practice') render();
    }),
  );
  releases.push(() => bars.stop());
  const hotkeys = clients.host.hosted()
    ? clients.host.listen<unknown>('tamble-hotkey', (payload) => {
        const event = record(payload);
        if (event?.chord !== 'recording' && event?.chord !== 'cancel') return;
        if (event.pressed === true) held.add(event.chord);
        else held.delete(event.chord);
        if (step === 'chord') render();
      })
    : null;
  releases.push(() => void hotkeys?.then((stop) => stop()).catch(() => undefined));
  releases.push(
    clients.jobs.subscribe((id) => {
      if (step === 'practice' && id === practice.following) observe(owner.snapshot);
    }),
  );
  releases.push(context.subscribe(() => render()));
  const onFocus = () => {
    if (step === 'ready') void refreshLaunch();
  };
  win?.addEventListener('focus', onFocus);
  apiRequest<unknown>(clients.fetch, '/api/v1/modes')
    .then((settings) => {
      const active = activeModeSummary(settings);
      if (active) modeName = active.name;
      render();
    })
    .catch(() => undefined);

  render();
  return () => {
    if (disposed) return;
    disposed = true;
    poller.stop();
    microphonePoller?.stop();
    for (const release of releases) release();
    win?.removeEventListener('focus', onFocus);
    root.remove();
  };
}

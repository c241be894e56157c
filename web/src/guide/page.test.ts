// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';
import type { ShellInterface } from '../bridge';
import { envelope } from '../clients/fixture';
import { job, uuid } from '../session/fakes.test-support';
import { fakeFrame, flush, type FakeFrame } from '../testing/frame_context';
import { mountGuide, type GuideOptions } from './page';

let frame: FakeFrame | null = null;
let unmount: (() => void) | null = null;
afterEach(async () => {
  unmount?.();
  unmount = null;
  await frame?.close();
  frame = null;
});

interface Timer {
  at: number;
  run: () => void;
  id: number;
}

function clock() {
  const state = { now: 0, pending: [] as Timer[], next: 0 };
  const timers: NonNullable<GuideOptions['timers']> = {
    set(run, ms) {
      state.next += 1;
      state.pending.push({ at: state.now + ms, run, id: state.next });
      return state.next;
    },
    clear(handle) {
      state.pending = state.pending.filter((t) => t.id !== handle);
    },
  };
  const advance = async (ms: number) => {
    const until = state.now + ms;
    for (;;) {
      state.pending.sort((a, b) => a.at - b.at);
      const due = state.pending[0];
      if (!due || due.at > until) break;
      state.pending.shift();
      state.now = due.at;
      due.run();
      await settle();
    }
    state.now = until;
  };
  return { state, timers, advance };
}

async function settle() {
  for (let i = 0; i < 3; i++) {
    await flush();
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

// The setup API's document as it answers.
function setupData(change: { firstRun?: boolean; worker?: Record<string, unknown>; weights?: Record<string, unknown>; cloud?: unknown[] } = {}) {
  return {
    first_run: change.firstRun ?? false,
    settings: { ui_language: 'en', transcription: { selection: { provider: 'local', model: 'pocketsphinx-en-us' }, input_language: 'en' } },
    models: [
      {
        id: 'pocketsphinx-en-us',
        display_name: 'PocketSphinx English',
        bytes: 40_000_000,
        input_languages: ['en'],
        notes: 'Small English model.',
        license: 'bsd-2-clause',
        source_name: 'CMU',
        metadata: { precision: null, attribution: null },
        compatibility_issue: null,
        selected: true,
        weights: change.weights ?? { state: 'not_installed' },
      },
    ],
    runtime: { worker: change.worker ?? { state: 'idle' }, hardware: { cpu_threads: 8, available_ram_bytes: 8e9 }, execution: { gpu_available: false } },
    cloud: change.cloud ?? [],
  };
}

const READY_WORKER = { state: 'ready', model: 'pocketsphinx-en-us', device: 'CPU', backend: 'cpu' };

async function opened(data = setupData(), options: GuideOptions = {}) {
  frame = await fakeFrame();
  const f = frame;
  let current: unknown = data;
  f.api.route('GET /api/v1/setup', () => envelope(current));
  const shellCalls: Array<{ command: string; args: Record<string, unknown> }> = [];
  (f.window as unknown as { sorvane: ShellInterface }).sorvane = {
    core: {
      invoke: async (command, args = {}) => {
        shellCalls.push({ command, args });
        return null;
      },
    },
    event: { listen: async () => () => undefined },
  };
  const time = clock();
  const host = f.doc.createElement('div');
  f.doc.body.append(host);
  let finished = 0;
  unmount = mountGuide(host, f.context, () => void (finished += 1), { timers: time.timers, now: () => time.state.now, ...options });
  await settle();
  return {
    f,
    host,
    time,
    shellCalls,
    finished: () => finished,
    setSetup: (next: unknown) => void (current = next),
    click: async (selector: string) => {
      const target = host.querySelector(selector) as HTMLButtonElement | null;
      if (!target) throw new Error(`nothing matches ${selector}`);
      target.click();
      await settle();
    },
  };
}

const text = (root: ParentNode, selector: string) => root.querySelector(selector)?.textContent ?? null;
const continueButton = (host: HTMLElement) => host.querySelector('.guide-continue') as HTMLButtonElement;

async function toStep(g: Awaited<ReturnType<typeof opened>>, step: string) {
  for (let i = 0; i < 6 && g.host.querySelector('[aria-current="step"]')?.getAttribute('data-step') !== step; i++) {
    await g.click('.guide-continue');
  }
  expect(g.host.querySelector('[aria-current="step"]')?.getAttribute('data-step')).toBe(step);
}

describe('guide gates', () => {
  it('holds the engine step until the model is ready, and never lets the stepper skip ahead', async () => {
    const g = await opened();
    expect((g.host.querySelector('[data-step="engine"]') as HTMLButtonElement).disabled).toBe(true);
    await toStep(g, 'engine');
    expect(continueButton(g.host).disabled).toBe(true);
    expect(text(g.host, '.guide-gate')).toBe('Finish the download, or add a key, before continuing. Recording already works either way.');
    expect(text(g.host, '.guide-worker-line')).toBe('No model is loaded yet.');
    (g.host.querySelector('.guide-continue') as HTMLButtonElement).click();
    await settle();
    expect(g.host.querySelector('[aria-current="step"]')?.getAttribute('data-step')).toBe('engine');
    expect((g.host.querySelector('[data-step="chord"]') as HTMLButtonElement).disabled).toBe(true);

    g.setSetup(setupData({ worker: READY_WORKER, weights: { state: 'installed' } }));
    await g.time.advance(6000);
    expect(text(g.host, '.guide-worker-line')).toBe('pocketsphinx-en-us is loaded and running on CPU (cpu).');
    expect(continueButton(g.host).disabled).toBe(false);
    await g.click('.guide-continue');
    expect(g.host.querySelector('[aria-current="step"]')?.getAttribute('data-step')).toBe('chord');
    await g.click('[data-step="voice"]');
    expect(g.host.querySelector('[aria-current="step"]')?.getAttribute('data-step')).toBe('voice');
  });

  it('says why the engine state cannot be read, and holds the step', async () => {
    const g = await opened();
    g.f.api.route('GET /api/v1/setup', () => ({ status: 503, body: { api_version: '1', error: { code: 'provider_unavailable', message: 'Backend unavailable.' } } }));
    unmount?.();
    g.host.replaceChildren();
    unmount = mountGuide(g.host, g.f.context, () => undefined, { timers: g.time.timers, now: () => g.time.state.now });
    await settle();
    await toStep(g, 'engine');
    expect(text(g.host, '.guide-problem')).toBe('Velloran Sorvane’s backend is unavailable. Saved audio and text remain on this device.');
    expect(continueButton(g.host).disabled).toBe(true);
  });

  it('counts a first run as not ready even with a loaded model', async () => {
    const g = await opened(setupData({ firstRun: true, worker: READY_WORKER }));
    await toStep(g, 'engine');
    expect(continueButton(g.host).disabled).toBe(true);
  });

  it('reads the engine state again as soon as a model is chosen, so the gate opens without waiting for the poll', async () => {
    const g = await opened(setupData({ firstRun: true, worker: READY_WORKER, weights: { state: 'installed' } }));
    await toStep(g, 'engine');
    expect(continueButton(g.host).disabled).toBe(true);
    g.setSetup(setupData({ worker: READY_WORKER, weights: { state: 'installed' } }));
    const reads = g.f.api.count('GET /api/v1/setup');
    await g.click('.guide-model-action');
    expect(g.f.settingsSaved.at(-1)).toMatchObject({ transcription: { selection: { provider: 'local', model: 'pocketsphinx-en-us' } } });
    expect(g.f.api.count('GET /api/v1/setup')).toBe(reads + 1);
    expect(continueButton(g.host).disabled).toBe(false);
  });

  it('downloads the suggested model and reads faster while it downloads', async () => {
    const g = await opened();
    await toStep(g, 'engine');
    const downloading = setupData({ weights: { state: 'downloading', downloaded_bytes: 10_000_000, total_bytes: 40_000_000 } });
    g.f.api.route('POST /api/v1/setup/models/pocketsphinx-en-us/download', () => envelope(downloading));
    expect(text(g.host, '.guide-model-action')).toBe('Download 40.0 MB');
    await g.click('.guide-model-action');
    expect(text(g.host, '.guide-model-weights')).toBe('Downloading 10.0 MB of 40.0 MB. You can leave this screen open.');
    expect(text(g.host, '.guide-model-action')).toBe('Cancel download');
    g.setSetup(downloading);
    const reads = g.f.api.count('GET /api/v1/setup');
    await g.time.advance(2000);
    expect(g.f.api.count('GET /api/v1/setup')).toBe(reads + 1);
  });
});

describe('guide shortcut step', () => {
  it('refuses Ctrl+Shift+F12 and stores Ctrl+Shift+F13', async () => {
    const g = await opened(setupData({ worker: READY_WORKER }));
    await toStep(g, 'chord');
    expect(text(g.host, '[data-purpose="recording"] .guide-chord-keys')).toBe('Ctrl+Shift+F9');
    await g.click('[data-purpose="recording"] .guide-chord-change');
    const w = g.f.window;
    const press = (type: 'keydown' | 'keyup', code: string, key: string) =>
      g.f.doc.body.dispatchEvent(new w.KeyboardEvent(type, { code, key, bubbles: true, ctrlKey: true, shiftKey: true }));
    expect(g.shellCalls).toEqual([{ command: 'shortcut_capture', args: { active: true } }]);
    press('keydown', 'ControlLeft', 'Control');
    press('keydown', 'ShiftLeft', 'Shift');
    press('keydown', 'F12', 'F12');
    expect(text(g.f.doc, '.shortcut-capture-message')).toBe('F12 is reserved for debuggers. Choose another key.');
    press('keyup', 'F12', 'F12');
    expect(g.f.doc.querySelector('.shortcut-capture')).not.toBeNull();
    press('keydown', 'F13', 'F13');
    press('keyup', 'F13', 'F13');
    await settle();
    expect(g.f.doc.querySelector('.shortcut-capture')).toBeNull();
    expect(g.shellCalls.at(-1)).toEqual({ command: 'shortcut_capture', args: { active: false } });
    expect(g.f.preferencesSaved.at(-1)).toMatchObject({ recording: 'Ctrl+Shift+F13', cancel: 'Ctrl+Shift+F10' });
    expect(text(g.host, '[data-purpose="recording"] .guide-chord-keys')).toBe('Ctrl+Shift+F13');
  });

  it('shows which shortcut the user is holding', async () => {
    const g = await opened(setupData({ worker: READY_WORKER }));
    await toStep(g, 'chord');
    const held = () => [...g.host.querySelectorAll('.guide-chord-held')].map((k) => k.closest('[data-purpose]')?.getAttribute('data-purpose'));
    g.f.host.emit('tamble-hotkey', { chord: 'recording', pressed: true });
    expect(held()).toEqual(['recording']);
    g.f.host.emit('tamble-hotkey', { chord: 'recording', pressed: false });
    expect(held()).toEqual([]);
  });

  it('refuses the cancel shortcut for recording and saves the toggle at once', async () => {
    const requests: unknown[] = [];
    const g = await opened(setupData({ worker: READY_WORKER }), {
      openDialog: async (request) => {
        requests.push(request.other);
        return null;
      },
    });
    await toStep(g, 'chord');
    await g.click('[data-purpose="recording"] .guide-chord-change');
    expect(requests).toEqual([{ text: 'Ctrl+Shift+F10', purpose: 'discard dictation' }]);
    expect(g.f.preferencesSaved).toEqual([]);
    const box = g.host.querySelector('.guide-chord-toggle input') as HTMLInputElement;
    box.checked = true;
    box.dispatchEvent(new g.f.window.Event('change'));
    await settle();
    expect(g.f.preferencesSaved.at(-1)).toMatchObject({ toggle: true, recording: 'Ctrl+Shift+F9' });
  });
});

describe('guide voice step', () => {
  it('reads the microphones at once, every 2 s and when the window regains focus', async () => {
    const g = await opened();
    let listed = 0;
    g.f.host.answer('list_microphones', () => {
      listed += 1;
      return { devices: [{ id: 'usb', label: 'USB <b>mic</b>' }], selected_id: 'gone' };
    });
    g.f.host.answer('select_microphone', () => null);
    await toStep(g, 'voice');
    expect(listed).toBe(1);
    const options = [...g.host.querySelectorAll('.guide-microphone-select option')].map((o) => o.textContent);
    expect(options).toEqual(['System default', 'USB <b>mic</b>', 'Selected microphone (unavailable)']);
    expect(text(g.host, '.guide-warning')).toBe('The selected microphone is unavailable. Reconnect it or choose another input before recording.');
    await g.time.advance(2000);
    expect(listed).toBe(2);
    g.f.window.dispatchEvent(new g.f.window.Event('focus'));
    await settle();
    expect(listed).toBe(3);
    const select = g.host.querySelector('.guide-microphone-select') as HTMLSelectElement;
    select.value = '';
    select.dispatchEvent(new g.f.window.Event('change'));
    await settle();
    expect(g.f.host.commands('select_microphone')).toEqual([{ deviceId: null }]);

    await g.click('.guide-continue');
    const after = listed;
    await g.time.advance(6000);
    expect(listed).toBe(after);
  });
});

describe('guide practice and ready steps', () => {
  async function dictate(g: Awaited<ReturnType<typeof opened>>, transcript: string) {
    await g.click('.guide-record');
    const session = g.f.owner.snapshot.session_id!;
    expect(text(g.host, '.guide-phase')).toBe('Listening — your audio is already being written to disk.');
    g.f.capture.level(0.5, 0.6);
    await settle();
    expect(g.host.querySelectorAll('.guide-level span')).toHaveLength(24);
    await g.click('.guide-stop');
    const run = g.f.tracker.runs.at(-1)!;
    await g.time.advance(1500);
    g.f.tracker.emit(session, job(uuid(), session, run.key, 'succeeded', { raw_text: transcript }));
    await settle();
    return session;
  }

  it('passes on a dictation that comes back with text, then finishes', async () => {
    const g = await opened(setupData({ worker: READY_WORKER }));
    g.f.host.answer('system_settings_get', () => ({ launch_at_login: false, sounds: true, duck_audio: false }));
    g.f.host.answer('system_settings_save', (args) => (args as { settings: unknown }).settings);
    await toStep(g, 'practice');
    expect(continueButton(g.host).disabled).toBe(true);
    expect(text(g.host, '.guide-gate')).toBe('One dictation has to come back before the workspace opens.');
    expect(text(g.host, '.guide-sentence')).toBe('Velloran Sorvane keeps my audio even when the model fails.');
    await dictate(g, 'Velloran Sorvane keeps my audio when the model fails');
    expect(text(g.host, '.guide-comparison')).toBe('9 of 10 words from the prompt came back, ignoring punctuation and capitalisation.');
    expect(continueButton(g.host).disabled).toBe(false);
    await g.click('.guide-continue');
    expect(text(g.host, '.guide-ready-time')).toBe('Your first dictation came back 1.5 s after you let go.');
    const launch = g.host.querySelector('.guide-launch input') as HTMLInputElement;
    expect(launch.checked).toBe(false);
    launch.checked = true;
    launch.dispatchEvent(new g.f.window.Event('change'));
    await settle();
    expect(g.f.host.commands('system_settings_save')).toEqual([
      { settings: { launch_at_login: true, sounds: true, duck_audio: false }, changed: 'launch_at_login' },
    ]);
    await g.click('.guide-finish');
    expect(g.finished()).toBe(1);
  });

  it('does not pass on a blank transcript, and offers to continue after a failure', async () => {
    const g = await opened(setupData({ worker: READY_WORKER }));
    await toStep(g, 'practice');
    await dictate(g, '   ');
    expect(continueButton(g.host).disabled).toBe(true);
    expect(g.host.querySelector('.guide-phase')).toBeNull();

    await g.click('.guide-record');
    const session = g.f.owner.snapshot.session_id!;
    await g.click('.guide-stop');
    g.f.tracker.emit(session, job(uuid(), session, g.f.tracker.runs.at(-1)!.key, 'failed', { error: 'provider_failed' }));
    await settle();
    expect(text(g.host, '.guide-problem')).toBe('The dictation did not finish. Your audio is saved. Your audio was kept, so nothing was lost.');
    expect([continueButton(g.host).disabled, continueButton(g.host).textContent]).toEqual([false, 'Continue anyway']);
    // The ready step does not claim a dictation came back.
    await g.click('.guide-continue');
    expect(g.host.querySelector('.guide-ready')).not.toBeNull();
    expect(g.host.querySelector('.guide-ready-time')).toBeNull();
  });

  it('ends the wait when a practice dictation is only saved, and the next dictation counts', async () => {
    const g = await opened(setupData({ worker: READY_WORKER }));
    await toStep(g, 'practice');
    // Transcription is not set up (the API offline): the audio is kept and not handed on.
    const options = g.f.h.current.options;
    g.f.h.current.options = null;
    await g.click('.guide-record');
    const kept = g.f.owner.snapshot.session_id!;
    await g.click('.guide-stop');
    expect(g.f.owner.snapshot).toMatchObject({ session_id: kept, state: 'saved' });
    expect(text(g.host, '.guide-problem')).toBe('The dictation did not finish. Your audio is saved. Your audio was kept, so nothing was lost.');
    expect(g.host.querySelector('.guide-phase')).toBeNull();
    expect([continueButton(g.host).disabled, continueButton(g.host).textContent]).toEqual([false, 'Continue anyway']);

    g.f.h.current.options = options;
    await dictate(g, 'Velloran Sorvane keeps my audio even when the model fails');
    expect(g.host.querySelector('.guide-problem')).toBeNull();
    expect(text(g.host, '.guide-comparison')).toBe('10 of 10 words from the prompt came back, ignoring punctuation and capitalisation.');
    expect([continueButton(g.host).disabled, continueButton(g.host).textContent]).toEqual([false, 'Continue']);
  });

  it('ignores a dictation that was already running when the step opened', async () => {
    const g = await opened(setupData({ worker: READY_WORKER }));
    await toStep(g, 'chord');
    await g.f.owner.recorder.start();
    await settle();
    await g.click('.guide-continue');
    const session = g.f.owner.snapshot.session_id!;
    await g.click('.guide-stop');
    g.f.tracker.emit(session, job(uuid(), session, g.f.tracker.runs.at(-1)!.key, 'succeeded', { raw_text: 'some words' }));
    await settle();
    expect(g.f.owner.snapshot.state).toBe('success');
    expect(continueButton(g.host).disabled).toBe(true);
  });
});

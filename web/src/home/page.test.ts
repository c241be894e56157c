// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';
import { job, uuid } from '../session/fakes.test-support';
import { fakeFrame, flush, savedRecording, wav, type FakeFrame } from '../testing/frame_context';
import { envelope } from '../clients/fixture';
import type { SavedAttempt } from '../clients/types';
import { mountHome, type HomeOptions } from './page';
import { STORAGE_WARNED_KEY } from './storage';

let frame: FakeFrame | null = null;
let unmount: (() => void) | null = null;
afterEach(async () => {
  unmount?.();
  unmount = null;
  await frame?.close();
  frame = null;
});

const HOSTILE = '<img src=x onerror="alert(1)">';

interface Clock {
  now: number;
  pending: Array<{ at: number; run: () => void; id: number }>;
}

function manualTimers(clock: Clock): NonNullable<HomeOptions['timers']> {
  let next = 0;
  return {
    set(run, ms) {
      next += 1;
      clock.pending.push({ at: clock.now + ms, run, id: next });
      return next;
    },
    clear(handle) {
      clock.pending = clock.pending.filter((entry) => entry.id !== handle);
    },
  };
}

async function advance(clock: Clock, ms: number) {
  const until = clock.now + ms;
  for (;;) {
    clock.pending.sort((a, b) => a.at - b.at);
    const due = clock.pending[0];
    if (!due || due.at > until) break;
    clock.pending.shift();
    clock.now = due.at;
    due.run();
    await flush();
  }
  clock.now = until;
}

interface MountOptions {
  state?: Parameters<typeof fakeFrame>[0];
  home?: HomeOptions;
  before?(f: FakeFrame): void;
}

async function mounted(options: MountOptions = {}) {
  frame = await fakeFrame(options.state);
  options.before?.(frame);
  const clock: Clock = { now: Date.now(), pending: [] };
  const saved: Array<{ name: string; blob: Blob }> = [];
  const blobs = new Map<string, Blob>();
  let made = 0;
  const home: HomeOptions = {
    timers: manualTimers(clock),
    now: () => clock.now,
    urls: {
      create(blob) {
        made += 1;
        const address = `blob:sorvane://pages/${made}`;
        blobs.set(address, blob);
        return address;
      },
      revoke: (address) => void blobs.delete(address),
    },
    storage: frame.window.localStorage,
    ...options.home,
  };
  const host = frame.doc.createElement('div');
  frame.doc.body.append(host);
  frame.doc.addEventListener(
    'click',
    (event) => {
      const link = event.target as HTMLAnchorElement;
      if (link.tagName !== 'A' || !link.download) return;
      event.preventDefault();
      saved.push({ name: link.download, blob: blobs.get(link.getAttribute('href') ?? '')! });
    },
    true,
  );
  unmount = mountHome(host, frame.context, home);
  await settle();
  return { f: frame, host, clock, saved, blobs };
}

// Lets the reads started at mount (recordings, audio, waveform, results) finish.
async function settle() {
  for (let i = 0; i < 3; i++) {
    await flush();
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

function succeeded(f: FakeFrame, id: string, raw: string, extra: Partial<SavedAttempt> = {}) {
  const done = job(uuid(), id, uuid(), 'succeeded', { raw_text: raw });
  f.tracker.attempts.set(id, { id, request: done.request, job: done, history: [], ...extra });
  return done;
}

const text = (root: ParentNode, selector: string) => root.querySelector(selector)?.textContent ?? null;
const texts = (root: ParentNode, selector: string) => [...root.querySelectorAll(selector)].map((n) => n.textContent);

// A whole dictation from the page's own button: recorded, stopped, transcribed, delivered.
async function dictate(f: FakeFrame, host: HTMLElement, transcript: string) {
  (host.querySelector('.home-record') as HTMLButtonElement).click();
  await flush();
  const session = f.owner.snapshot.session_id!;
  expect(f.owner.snapshot.state).toBe('capturing');
  expect(text(host, '.home-record')).toBe('Stop dictation');
  (host.querySelector('.home-record') as HTMLButtonElement).click();
  await flush();
  const run = f.tracker.runs.at(-1)!;
  expect(run.id).toBe(session);
  f.tracker.emit(session, job(uuid(), session, run.key, 'succeeded', { raw_text: transcript }));
  await flush();
  return session;
}

describe('Home dock', () => {
  it('follows a dictation from the button to its pasted outcome', async () => {
    const { f, host, clock } = await mounted();
    expect(text(host, '.home-dock-hint')).toBe('Hold Ctrl+Shift+F9 in any app · speak · let go');
    f.h.delivery.answer = { copied: false, pasted: true, message: 'Inserted', app: 'Text Editor' };
    const session = await dictate(f, host, 'hello there world');
    expect(f.owner.snapshot.state).toBe('success');
    expect(text(host, '.home-dock-outcome')).toMatch(/^Pasted into Text Editor · 3 words in \d+\.\d s$/);
    expect(f.h.delivery.calls.map((j) => j.request.recording_id)).toEqual([session]);

    await advance(clock, 4500);
    expect(text(host, '.home-dock-hint')).toBe('Hold Ctrl+Shift+F9 in any app · speak · let go');
  });

  it('shows the outcome of each ending', async () => {
    const cases: Array<[string, { copied: boolean; pasted: boolean; message: string }, RegExp]> = [
      ['copied only', { copied: true, pasted: false, message: '' }, /^Copied — press Ctrl V to paste$/],
      ['nothing pasted', { copied: false, pasted: false, message: 'No speech detected.' }, /^No speech detected\.$/],
    ];
    for (const [name, answer, expected] of cases) {
      const { f, host } = await mounted();
      f.h.delivery.answer = answer;
      await dictate(f, host, 'one two');
      expect([name, text(host, '.home-dock-outcome')]).toEqual([name, expect.stringMatching(expected)]);
      unmount?.();
      unmount = null;
      await f.close();
      frame = null;
    }
  });

  it('offers discard while recording and keeps the audio on undo', async () => {
    const { f, host } = await mounted();
    const discard = host.querySelector('.home-discard') as HTMLButtonElement;
    expect(discard.hidden).toBe(true);
    (host.querySelector('.home-record') as HTMLButtonElement).click();
    await flush();
    const session = f.owner.snapshot.session_id!;
    expect(discard.hidden).toBe(false);
    discard.click();
    await flush();
    expect(f.owner.snapshot.state).toBe('canceled');
    expect(text(host, '.home-toast-text')).toBe('Dictation discarded');
    (host.querySelector('.home-toast button') as HTMLButtonElement).click();
    await flush();
    expect(texts(host, '.home-toast-text')).toEqual(['Kept. It’s in your history, not transcribed.']);
    expect(f.capture.deleted).toEqual([]);
    expect(f.context.state().address.session).toBe(session);
  });

  it('shows the live stage with the preview while recording, peer text as text', async () => {
    const { f, host } = await mounted();
    (host.querySelector('.home-record') as HTMLButtonElement).click();
    await flush();
    const stage = host.querySelector('.home-stage') as HTMLElement;
    expect(stage.hidden).toBe(false);
    expect((host.querySelector('.home-reader') as HTMLElement).hidden).toBe(true);
    expect(text(stage, '.home-stage-hint')).toBe('Release Ctrl+Shift+F9 to finish');
    expect(text(stage, '.home-stage-text')).toBe('Listening… your words will appear here.');
    f.capture.level(0.1, 0.2);
    await flush();
    expect(stage.querySelectorAll('.home-level-bar')).toHaveLength(56);
    expect(host.querySelectorAll('.home-dock-level .home-level-bar')).toHaveLength(24);
  });
});

describe('Home history and reader', () => {
  it('lists a finished dictation, selects it and reads it', async () => {
    const { f, host } = await mounted();
    const session = await dictate(f, host, HOSTILE);
    await settle();
    expect(host.querySelector('img')).toBeNull();
    expect(texts(host, '.history-day-label')).toEqual(['Today1']);
    const row = host.querySelector('.history-row') as HTMLElement;
    expect([row.dataset.recordingId, row.getAttribute('aria-selected')]).toEqual([session, 'true']);
    expect(text(row, '.history-row-text')).toBe(HOSTILE);
    expect(row.classList.contains('history-row-fresh')).toBe(true);
    expect(f.context.state().address).toMatchObject({ session, view: 'result' });
    expect(text(host, '.home-reader-text')).toBe(HOSTILE);
  });

  it('selects with the arrow keys, searches and filters through the address', async () => {
    const [a, b, c] = [uuid(), uuid(), uuid()];
    const now = Date.now();
    const { f, host } = await mounted({
      before(f) {
        for (const [id, at] of [[a, now - 1000], [b, now - 2000], [c, now - 3000]] as const) {
          f.capture.store.set(id, savedRecording(id, { created_at_ms: at }));
        }
        succeeded(f, a, 'Alpha words');
      },
    });
    const key = (name: string) => (host.querySelector('.history') as HTMLElement).dispatchEvent(new f.window.KeyboardEvent('keydown', { key: name }));
    key('ArrowDown');
    expect(f.context.state().address.session).toBe(b);
    key('End');
    expect(f.context.state().address.session).toBe(c);
    key('Home');
    expect(f.context.state().address.session).toBe(a);

    const search = host.querySelector('.home-search') as HTMLInputElement;
    search.value = 'alpha';
    search.dispatchEvent(new f.window.Event('input'));
    expect(f.context.state().address.q).toBe('alpha');
    expect(texts(host, '.history-row-text')).toEqual(['Alpha words']);

    search.value = '';
    search.dispatchEvent(new f.window.Event('input'));
    (host.querySelector('[data-filter="attention"]') as HTMLButtonElement).click();
    expect(f.context.state().address.filter).toBe('attention');
    expect(texts(host, '.history-row-text')).toEqual(['Saved audio, not transcribed yet', 'Saved audio, not transcribed yet']);
  });

  it('selects the session the shell asks to open', async () => {
    const [x, y] = [uuid(), uuid()];
    const { f, host } = await mounted({
      before(f) {
        f.capture.store.set(x, savedRecording(x));
        f.capture.store.set(y, savedRecording(y, { created_at_ms: Date.now() - 500 }));
      },
    });
    expect(host.querySelector('[aria-selected="true"]')?.getAttribute('data-recording-id')).toBe(y);
    f.host.emit('tamble-open-session', x);
    await flush();
    expect(f.navigations.at(-1)).toEqual({ tab: 'home', session: x, view: null });
    expect(host.querySelector('[aria-selected="true"]')?.getAttribute('data-recording-id')).toBe(x);
  });

  it('offers Transcribe only while transcription is usable, else says why', async () => {
    const reason = 'No credentials or local model configured. Recording remains available.';
    const capability = 'The selected model has no registered language capabilities.';
    const id = uuid();
    const { f, host, clock } = await mounted({
      state: { usable: false, unavailableReason: reason, capabilityMessage: capability },
      before: (f) => f.capture.store.set(id, savedRecording(id)),
    });
    expect(host.querySelector('.home-reader-transcribe')).toBeNull();
    expect(host.querySelector('.history-row-action')).toBeNull();
    expect(texts(host, '.home-reader-unavailable p')).toEqual([reason, capability]);
    expect(text(host, '.home-note-title')).toBe('Not transcribed yet');

    f.setState({ usable: true, unavailableReason: '', capabilityMessage: '' });
    expect(host.querySelector('.home-reader-unavailable')).toBeNull();
    expect(texts(host, '.history-row-action')).toEqual(['Transcribe']);
    const transcribe = host.querySelector('.home-reader-transcribe') as HTMLButtonElement;
    expect(transcribe.textContent).toBe('Transcribe');
    transcribe.click();
    await settle();
    expect(f.tracker.runs.map((r) => r.id)).toEqual([id]);
    f.tracker.emit(id, job(uuid(), id, f.tracker.runs[0].key, 'succeeded', { raw_text: 'Now transcribed' }));
    await settle();
    expect(text(host, '.home-reader-text')).toBe('Now transcribed');
    expect(texts(host, '.home-note')).toEqual(['Transcribed again — it wasn’t pasted anywhere, so it’s ready to copy.']);
    await advance(clock, 6000);
    expect(texts(host, '.home-note')).toEqual([]);
  });

  it('says why a retry was refused', async () => {
    const id = uuid();
    const { f, host } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        const failed = job(uuid(), id, uuid(), 'failed', { error: 'provider_failed' });
        f.tracker.attempts.set(id, { id, request: failed.request, job: failed, history: [] });
      },
    });
    expect(text(host, '.home-note-title')).toBe('This dictation couldn’t be transcribed');
    expect(texts(host, '.home-note')).toContain('Your 1:05 recording is saved — nothing is lost.');
    const retry = host.querySelector('.home-reader-transcribe') as HTMLButtonElement;
    expect(retry.textContent).toBe('Retry');
    expect(texts(host, '.history-row-marks > *')).toEqual(['Failed', 'EN', 'Retry']);
    // A dictation under way: the owner refuses a retry of another recording.
    (host.querySelector('.home-record') as HTMLButtonElement).click();
    await settle();
    retry.click();
    await settle();
    expect(text(host, '.home-toast-text')).toBe('Retry unavailable (stale_session).');
  });

  it('plays the recording from a blob address and draws its waveform', async () => {
    const id = uuid();
    const { f, host, blobs } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        f.capture.audio.set(id, wav(Array.from({ length: 960 }, (_, i) => (i % 2 ? 0.5 : -0.5))));
      },
    });
    const audio = host.querySelector('audio') as HTMLAudioElement;
    const source = audio.getAttribute('src') ?? '';
    expect(source).toMatch(/^blob:/);
    expect(f.capture.exports).toEqual([id]);
    expect(await blobs.get(source)!.arrayBuffer()).toEqual((f.capture.audio.get(id) as Uint8Array).buffer);
    expect(host.querySelectorAll('.home-player-bar')).toHaveLength(96);
    const speed = host.querySelector('.home-player-speed') as HTMLButtonElement;
    const speeds = [speed.textContent];
    for (let i = 0; i < 5; i++) {
      speed.click();
      speeds.push(speed.textContent);
    }
    expect(speeds).toEqual(['1×', '1.25×', '1.5×', '2×', '0.75×', '1×']);
  });

  it('says so when the audio cannot be read', async () => {
    const id = uuid();
    const { host } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        f.capture.export = async () => {
          throw new Error('Saved audio unavailable.');
        };
      },
    });
    expect(host.querySelector('audio')?.hasAttribute('src')).toBe(false);
    expect(text(host, '.home-player-problem')).toBe(
      'Could not read saved audio. It may be empty, unavailable or removed by the browser. Try restoring the recording list.',
    );
  });

  it('saves the shown version and the audio under their file names', async () => {
    const id = uuid();
    const { host, saved } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id, { created_at_ms: Date.UTC(2026, 11, 17, 9, 30, 5, 120) }));
        const done = succeeded(f, id, 'As said');
        done.status.result = { ...done.status.result, cleanup: { state: 'succeeded', cleaned_text: 'As said, cleaned.' } };
      },
    });
    expect(texts(host, '.home-reader-version')).toEqual(['As spoken', 'Cleaned']);
    (host.querySelector('[data-version="cleaned"]') as HTMLButtonElement).click();
    expect(text(host, '.home-reader-text')).toBe('As said, cleaned.');
    (host.querySelector('.home-reader-save-text') as HTMLButtonElement).click();
    (host.querySelector('.home-player-save') as HTMLButtonElement).click();
    expect(saved.map((s) => s.name)).toEqual([`velloran-sorvane-${id}-cleaned.txt`, 'velloran-sorvane-2026-12-17T09-30-05-120Z.wav']);
    expect(await saved[0].blob.text()).toBe('As said, cleaned.');
    expect(saved[1].blob.type).toBe('audio/wav');
  });

  it('copies the shown text and says when the clipboard is unavailable', async () => {
    const copied: string[] = [];
    let refuse = false;
    const id = uuid();
    const { f, host, clock } = await mounted({
      home: {
        clipboard: async (t) => {
          if (refuse) throw new Error('no');
          copied.push(t);
        },
      },
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        succeeded(f, id, 'Copy me');
      },
    });
    (host.querySelector('.home-reader-copy') as HTMLButtonElement).click();
    await flush();
    expect([copied, text(host, '.home-reader-copy-note')]).toEqual([['Copy me'], 'Copied']);
    await advance(clock, 1600);
    expect(host.querySelector('.home-reader-copy-note')).toBeNull();
    refuse = true;
    (host.querySelector('.home-reader-copy') as HTMLButtonElement).click();
    await flush();
    expect(text(host, '.home-reader-copy-note')).toBe('Clipboard unavailable. Select the text and copy it manually.');

    refuse = false;
    f.doc.dispatchEvent(new f.window.KeyboardEvent('keydown', { key: 'c', ctrlKey: true }));
    await flush();
    expect(copied).toEqual(['Copy me', 'Copy me']);
    (host.querySelector('.home-search') as HTMLInputElement).focus();
    f.doc.dispatchEvent(new f.window.KeyboardEvent('keydown', { key: 'c', ctrlKey: true }));
    await flush();
    expect(copied).toHaveLength(2);
  });

  it('marks the changes of a polished result', async () => {
    const id = uuid();
    const { host, clock } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        const done = succeeded(f, id, 'so um hello');
        f.api.route(`GET /api/v1/jobs/${done.id}/live-processing`, () =>
          envelope({ bound: true, attempt: { state: { state: 'succeeded', text: 'So, hello.' }, profile: { kind: 'super', name: 'Super' }, diagnostics: {} } }),
        );
      },
    });
    await advance(clock, 100);
    expect(texts(host, '.home-reader-version')).toEqual(['Polished', 'As spoken']);
    expect(text(host, '.home-reader-text')).toBe('So, hello.');
    expect(text(host, '.mark:last-child')).toBe('Polished');
    (host.querySelector('.home-reader-changes') as HTMLButtonElement).click();
    expect(texts(host, '.home-reader-text del')).toEqual(['so um']);
    expect(texts(host, '.home-reader-text ins')).toEqual(['So,', '.']);
  });
});

describe('Home storage warning', () => {
  it('warns on screen and toasts once per state, also across a reload', async () => {
    const { f, host } = await mounted();
    let used = 95;
    f.host.answer('storage_budget', () => ({ used_bytes: used * 1024 * 1024, limit_bytes: 100 * 1024 * 1024 }));
    const reload = async () => {
      unmount?.();
      host.replaceChildren();
      unmount = mountHome(host, f.context, { storage: f.window.localStorage, urls: { create: () => 'blob:r', revoke: () => undefined } });
      await flush();
    };
    await reload();
    expect(text(host, '.storage-warning p')).toBe(
      'Storage is almost full: 95.0 MB of 100 MB used. At the limit, new dictations can’t be transcribed. Free space in Settings › Privacy & data › Storage.',
    );
    expect(texts(host, '.home-toast-text')).toEqual(['Storage is almost full']);
    await reload();
    expect(texts(host, '.home-toast-text')).toEqual([]);
    used = 120;
    f.window.dispatchEvent(new f.window.Event('tamble-storage-limit-changed'));
    await flush();
    expect(texts(host, '.home-toast-text')).toEqual(['Storage is full']);
    (host.querySelector('.home-toast button') as HTMLButtonElement).click();
    expect(f.settingsOpened).toEqual(['data']);
    expect(f.window.localStorage.getItem(STORAGE_WARNED_KEY)).toBe('full');
  });
});

describe('Home empty state', () => {
  it('shows the hero with the current setup when there is nothing yet', async () => {
    const { host } = await mounted();
    expect(text(host, '.home-empty h2')).toBe('Speak anywhere. It’s typed.');
    expect(text(host, '.home-empty-setup')).toBe('Regular · pocketsphinx-en-us · on this PC · English');
    expect((host.querySelector('.home-history') as HTMLElement).hidden).toBe(true);
  });
});

describe('Home mode chip', () => {
  const modes = {
    revision: 3,
    active: 'regular',
    profiles: [
      { id: 'regular', revision: 1, name: 'Regular', kind: 'regular', text_model: null },
      { id: 'super', revision: 1, name: 'Super', kind: 'super', text_model: 'gpt-text' },
      { id: 'command', revision: 1, name: 'Command', kind: 'command', text_model: 'other-model' },
    ],
  };

  it('offers the ready profiles, saves a pick and says when it could not', async () => {
    const { f, host } = await mounted({
      before(f) {
        f.api.route('GET /api/v1/modes', () => envelope(modes));
        f.api.route('GET /api/v1/modes/providers', () => envelope([{ selection: { provider: 'openai', model: 'gpt-text' }, configured: true }]));
        f.host.answer('modes_save', (args) => (args as { settings: unknown }).settings);
      },
    });
    expect(text(host, '.home-mode-chip-label')).toBe('Regular');
    const choice = (id: string) => host.querySelector(`[data-profile="${id}"]`) as HTMLButtonElement;
    expect([choice('super').disabled, choice('command').disabled]).toEqual([false, true]);
    expect(choice('command').title).toBe('Needs a ready text model — set it up in Modes');
    expect(text(choice('super'), '.home-mode-choice-description')).toBe('Punctuation and flow by gpt-text');

    choice('super').click();
    await settle();
    expect(f.host.commands('modes_save')).toEqual([{ settings: { ...modes, active: 'super' } }]);
    expect(text(host, '.home-mode-chip-label')).toBe('Super');

    f.host.answer('modes_save', () => {
      throw new Error('Modes changed elsewhere.');
    });
    choice('regular').click();
    await settle();
    expect(text(host, '.home-toast-text')).toBe('Mode not changed: Modes changed elsewhere.');
  });
});

describe('Home corrections and polishing', () => {
  it('saves a correction, marks the row and offers the learned suggestions', async () => {
    const id = uuid();
    let saved: unknown[] = [];
    const decisions: unknown[] = [];
    let doneJob = job('x', id, 'k', 'succeeded');
    const { f, host } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        doneJob = succeeded(f, id, 'call mister smith');
        f.api.route('GET /api/v1/references', () => envelope(saved));
        f.api.route(`PUT /api/v1/recordings/${id}/reference`, ({ init }) => {
          const body = JSON.parse(String(init?.body)).data;
          saved = [{ recording_id: id, text: body.text, gold: body.gold, needs_check: false, alternative: null, source: 'user' }];
          return envelope(saved[0]);
        });
        f.api.route('POST /api/v1/vocabulary/suggestions', () => envelope([{ kind: 'mishearing', heard: 'mister smith', meant: 'Mr Smyth' }]));
        f.api.route('POST /api/v1/vocabulary/suggestions/decision', ({ init }) => {
          decisions.push(JSON.parse(String(init?.body)).data);
          return envelope(null);
        });
      },
    });
    await (host.querySelector('.home-correction-open') as HTMLButtonElement).click();
    const area = host.querySelector('.home-correction-text') as HTMLTextAreaElement;
    expect(area.value).toBe('call mister smith');
    area.value = 'call Mr Smyth';
    area.dispatchEvent(new f.window.Event('input'));
    (host.querySelector('.home-correction-save') as HTMLButtonElement).click();
    await settle();
    const put = f.api.requests.find((r) => r.method === 'PUT')!;
    expect(JSON.parse(String(put.init?.body))).toEqual({ api_version: '1', data: { job_id: doneJob.id, text: 'call Mr Smyth', gold: true } });
    expect(texts(host, '.history-row-marks .mark')).toContain('Gold');
    expect(text(host, '.home-suggestion span')).toBe('Correct “mister smith” to “Mr Smyth”');
    (host.querySelector('.home-suggestion-accept') as HTMLButtonElement).click();
    await settle();
    expect(decisions).toEqual([{ suggestion: { kind: 'mishearing', heard: 'mister smith', meant: 'Mr Smyth' }, accept: true }]);
    expect(text(host, '.home-suggestion-decided')).toBe('Added');
  });

  it('says what was kept when a correction cannot be saved', async () => {
    const id = uuid();
    const { host } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        succeeded(f, id, 'heard');
        f.api.route(`PUT /api/v1/recordings/${id}/reference`, () => ({ status: 507, body: { api_version: '1', error: { code: 'storage_full', message: 'Storage is full.' } } }));
      },
    });
    (host.querySelector('.home-correction-open') as HTMLButtonElement).click();
    (host.querySelector('.home-correction-save') as HTMLButtonElement).click();
    await settle();
    expect(text(host, '.home-correction-problem')).toBe('Storage is full. What was heard is unaffected.');
    expect(host.querySelector('.home-correction-text')).not.toBeNull();
  });

  it('polishes with the Super profile and offers it only while one exists', async () => {
    const id = uuid();
    let profiles = [
      { id: 'regular', revision: 1, name: 'Regular', kind: 'regular', text_model: null },
      { id: 'super', revision: 4, name: 'Super', kind: 'super', text_model: 'gpt-text' },
    ];
    let doneJob = job('x', id, 'k', 'succeeded');
    const { f, host, clock } = await mounted({
      home: { newId: () => '11111111-2222-4333-8444-555555555555' },
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        doneJob = succeeded(f, id, 'so um hello');
        f.api.route('GET /api/v1/modes', () => envelope({ revision: 1, active: 'regular', profiles }));
        f.api.route(`POST /api/v1/jobs/${doneJob.id}/processing`, () => envelope({ id: 'p1', state: 'pending' }));
      },
    });
    const polish = host.querySelector('.home-reader-polish') as HTMLButtonElement;
    expect(polish.textContent).toBe('Polish');
    f.api.route(`GET /api/v1/jobs/${doneJob.id}/live-processing`, () =>
      envelope({
        bound: true,
        attempt: {
          state: { state: 'succeeded', text: 'So, hello.' },
          profile: { id: 'super', kind: 'super', name: 'Super' },
          diagnostics: { selected_model: 'gpt-text', processing_ms: 1234, reused_draft: true },
        },
      }),
    );
    polish.click();
    await settle();
    const post = f.api.requests.find((r) => r.method === 'POST')!;
    expect(JSON.parse(String(post.init?.body)).data).toEqual({
      operation_id: '11111111-2222-4333-8444-555555555555',
      profile_id: 'super',
      profile_revision: 4,
      context: { application: '', selected_text: '', clipboard: '' },
    });
    await advance(clock, 2000);
    expect(text(host, '.home-reader-text')).toBe('So, hello.');
    expect(text(host, '.home-reader-polish')).toBe('Polish again');
    expect(texts(host, '.home-reader-footer p')).toContain('Polished by gpt-text in 1.2 s, using work prepared while you spoke');

    profiles = [...profiles, { id: 'formal', revision: 2, name: 'Formal', kind: 'super', text_model: 'gpt-text' }];
    f.host.emit('tamble-modes-changed', null);
    await settle();
    const choices = [...host.querySelectorAll<HTMLButtonElement>('.home-reader-polish-choice')];
    expect(choices.map((c) => c.textContent)).toEqual(['Polish with Super', 'Polish with Formal']);
    choices[1].click();
    await settle();
    const second = f.api.requests.filter((r) => r.method === 'POST').at(-1)!;
    expect(JSON.parse(String(second.init?.body)).data).toMatchObject({ profile_id: 'formal', profile_revision: 2 });

    profiles = profiles.filter((p) => p.kind !== 'super');
    f.host.emit('tamble-modes-changed', null);
    await settle();
    expect(host.querySelector('.home-reader-polish')).toBeNull();
  });
});

describe('Home row menu', () => {
  it('copies, saves and plays from a row without opening it first', async () => {
    const [a, b] = [uuid(), uuid()];
    const copied: string[] = [];
    const { f, host, saved } = await mounted({
      home: { clipboard: async (t) => void copied.push(t) },
      before(f) {
        f.capture.store.set(a, savedRecording(a, { created_at_ms: Date.UTC(2026, 0, 2, 3, 4, 5, 6) }));
        f.capture.store.set(b, savedRecording(b, { created_at_ms: Date.UTC(2026, 0, 1) }));
        succeeded(f, b, 'Older text');
      },
    });
    const menu = (id: string) =>
      [...host.querySelectorAll<HTMLElement>('.history-row')].find((r) => r.dataset.recordingId === id)!.querySelectorAll<HTMLButtonElement>('.history-row-menu-item');
    expect([...menu(a)].map((m) => m.textContent)).toEqual(['Play audio', 'Transcribe', 'Save audio…']);
    expect([...menu(b)].map((m) => m.textContent)).toEqual(['Copy text', 'Play audio', 'Transcribe again', 'Save audio…', 'Save text…']);
    menu(b)[0].click();
    await settle();
    expect(copied).toEqual(['Older text']);
    expect(f.context.state().address.session).not.toBe(b);
    menu(b)[4].click();
    menu(a)[2].click();
    await settle();
    expect(saved.map((s) => s.name)).toEqual([`velloran-sorvane-${b}-result.txt`, 'velloran-sorvane-2026-01-02T03-04-05-006Z.wav']);
    expect(await saved[0].blob.text()).toBe('Older text');
    menu(a)[0].click();
    expect(f.context.state().address.session).toBe(a);
  });
});

describe('Home redraws', () => {
  it('leave the open row menu, the open details, the buttons and the correction being typed in place', async () => {
    const id = uuid();
    const { f, host } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        succeeded(f, id, 'call mister smith', { history: [job(uuid(), id, uuid(), 'failed')] });
      },
    });
    (host.querySelector('.history-row') as HTMLElement).click();
    await settle();
    const menu = host.querySelector<HTMLDetailsElement>('details.history-row-menu')!;
    const earlier = host.querySelector<HTMLDetailsElement>('details.home-reader-earlier')!;
    const save = host.querySelector('.home-reader-save-text');
    expect(save).not.toBeNull();
    const preset = host.querySelector('.home-engine-preset');
    expect(preset).not.toBeNull();
    menu.open = true;
    earlier.open = true;
    (host.querySelector('.home-correction-open') as HTMLButtonElement).click();
    const area = host.querySelector<HTMLTextAreaElement>('.home-correction-text')!;
    area.focus();
    area.value = 'call Mr';
    area.dispatchEvent(new f.window.Event('input'));

    // A change elsewhere in the frame redraws the page.
    f.setState({});
    await settle();
    expect(host.querySelector('details.history-row-menu')).toBe(menu);
    expect(menu.open).toBe(true);
    expect(host.querySelector('details.home-reader-earlier')).toBe(earlier);
    expect(earlier.open).toBe(true);
    expect(host.querySelector('.home-reader-save-text')).toBe(save);
    expect(host.querySelector('.home-engine-preset')).toBe(preset);
    expect(host.querySelector('.home-correction-text')).toBe(area);
    expect(f.doc.activeElement).toBe(area);
    expect(area.value).toBe('call Mr');
  });
});

describe('Home batch reprocessing', () => {
  it('plans a transcription batch of the picked recordings and starts it once charges are acknowledged', async () => {
    const [a, b] = [uuid(), uuid()];
    const batchId = '22222222-3333-4444-8555-666666666666';
    let batches: unknown[] = [];
    const uploaded: string[] = [];
    const { f, host, clock } = await mounted({
      home: { newId: () => batchId },
      before(f) {
        f.capture.store.set(a, savedRecording(a));
        f.capture.store.set(b, savedRecording(b, { created_at_ms: Date.now() - 90_000 }));
        f.api.route('GET /api/v1/batches', () => envelope(batches));
        f.api.route('POST /api/v1/batches', ({ init }) => {
          const plan = JSON.parse(String(init?.body)).data;
          batches = [{
            id: plan.id, created_at_ms: 1, state: 'planned', request: plan, execution_identity: null, likely_paid_items: 1, paid_work: true,
            provider_model: 'openai / gpt-transcribe',
            items: [{ source: plan.sources[0], state: 'queued', input_hash: 'x', fingerprint: 'y', reuse_available: false }],
          }];
          return envelope(batches[0]);
        });
        f.api.route(`POST /api/v1/batches/${batchId}/start`, () => {
          (batches[0] as { state: string }).state = 'running';
          return envelope(batches[0]);
        });
      },
    });
    const ctx = f.context as unknown as { clients: { upload: (m: { id: string }) => Promise<void> } };
    ctx.clients.upload = async (m) => void uploaded.push(m.id);
    const panel = host.querySelector('.home-batch') as HTMLDetailsElement;
    panel.open = true;
    panel.dispatchEvent(new f.window.Event('toggle'));
    await settle();
    const box = (id: string) => host.querySelector(`.home-batch-recording[data-recording-id="${id}"] input`) as HTMLInputElement;
    box(a).checked = true;
    box(a).dispatchEvent(new f.window.Event('change'));
    await g(host, '.home-batch-review').click();
    await settle();
    expect(uploaded).toEqual([a]);
    const post = f.api.requests.find((r) => r.method === 'POST' && r.path === '/api/v1/batches')!;
    expect(JSON.parse(String(post.init?.body)).data).toEqual({
      id: batchId,
      sources: [{ recording_id: a }],
      operation: 'transcribe',
      options: { input_language: 'en' },
    });
    expect(text(host, '.home-batch-plan h4')).toBe('openai / gpt-transcribe');
    const start = g(host, '.home-batch-start');
    expect(start.disabled).toBe(true);
    const tick = host.querySelector('.home-batch-paid input') as HTMLInputElement;
    tick.checked = true;
    tick.dispatchEvent(new f.window.Event('change'));
    g(host, '.home-batch-start').click();
    await settle();
    const started = f.api.requests.find((r) => r.path.endsWith('/start'))!;
    expect(JSON.parse(String(started.init?.body)).data).toEqual({ acknowledge_paid: true });
    expect(text(host, '.home-batch-state')).toBe('running');
    const reads = f.api.count('GET /api/v1/batches');
    await advance(clock, 1000);
    expect(f.api.count('GET /api/v1/batches')).toBe(reads + 1);
    panel.open = false;
    panel.dispatchEvent(new f.window.Event('toggle'));
    await advance(clock, 3000);
    expect(f.api.count('GET /api/v1/batches')).toBe(reads + 1);
  });

  it('lets at most 32 recordings be picked', async () => {
    const ids = Array.from({ length: 33 }, () => uuid());
    const { f, host } = await mounted({
      before(f) {
        ids.forEach((id, i) => f.capture.store.set(id, savedRecording(id, { created_at_ms: Date.now() - i * 1000 })));
        f.api.route('GET /api/v1/batches', () => envelope([]));
      },
    });
    const panel = host.querySelector('.home-batch') as HTMLDetailsElement;
    panel.open = true;
    panel.dispatchEvent(new f.window.Event('toggle'));
    await settle();
    for (const id of ids.slice(0, 32)) {
      const box = host.querySelector(`.home-batch-recording[data-recording-id="${id}"] input`) as HTMLInputElement;
      box.checked = true;
      box.dispatchEvent(new f.window.Event('change'));
    }
    const last = host.querySelector(`.home-batch-recording[data-recording-id="${ids[32]}"] input`) as HTMLInputElement;
    expect(last.disabled).toBe(true);
  });
});

function g(root: ParentNode, selector: string): HTMLButtonElement {
  const found = root.querySelector(selector) as HTMLButtonElement | null;
  if (!found) throw new Error(`nothing matches ${selector}`);
  return found;
}

describe('Home cleanup', () => {
  it('cleans up with the first configured choice and follows the job until it settles', async () => {
    const id = uuid();
    let doneJob = job('x', id, 'k', 'succeeded');
    const withCleanup = (cleanup: Record<string, unknown>) => ({ ...doneJob, updated_at_ms: 9, status: { ...doneJob.status, result: { ...doneJob.status.result, cleanup } } });
    const { f, host, clock } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        doneJob = succeeded(f, id, 'um so the plan');
        f.api.route('GET /api/v1/cleanup/providers', () =>
          envelope([{ selection: { provider: 'grok', model: 'off-model' }, configured: false }, { selection: { provider: 'openai', model: 'clean-1' }, configured: true }]),
        );
        f.api.route(`POST /api/v1/jobs/${doneJob.id}/cleanup`, () => envelope(withCleanup({ mode: 'enabled', state: 'pending' })));
        f.api.route(`GET /api/v1/jobs/${doneJob.id}`, () => envelope(withCleanup({ state: 'succeeded', cleaned_text: 'So the plan.' })));
      },
    });
    g(host, '.home-reader-cleanup').click();
    await settle();
    const post = f.api.requests.find((r) => r.path.endsWith('/cleanup'))!;
    expect(JSON.parse(String(post.init?.body)).data).toEqual({ selection: { provider: 'openai', model: 'clean-1' } });
    expect(g(host, '.home-reader-cleanup').disabled).toBe(true);
    await advance(clock, 400);
    expect(f.api.count(`GET /api/v1/jobs/${doneJob.id}`)).toBe(0);
    await advance(clock, 100);
    expect(f.api.count(`GET /api/v1/jobs/${doneJob.id}`)).toBe(1);
    expect(texts(host, '.home-reader-version')).toEqual(['As spoken', 'Cleaned']);
    expect(g(host, '.home-reader-cleanup').textContent).toBe('Redo cleanup');
  });

  it('says what stays when the cleanup cannot start or cannot be followed', async () => {
    const id = uuid();
    let doneJob = job('x', id, 'k', 'succeeded');
    const { f, host, clock } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        doneJob = succeeded(f, id, 'text');
      },
    });
    g(host, '.home-reader-cleanup').click();
    await settle();
    expect(text(host, '.home-toast-text')).toBe('Cleanup providers could not be loaded. Original transcripts are unaffected.');

    f.api.route('GET /api/v1/cleanup/providers', () => envelope([{ selection: 'openai', configured: true }]));
    f.api.route(`POST /api/v1/jobs/${doneJob.id}/cleanup`, () => envelope({ ...doneJob, status: { ...doneJob.status, result: { cleanup: { state: 'pending' } } } }));
    g(host, '.home-reader-cleanup').click();
    await settle();
    await advance(clock, 500);
    expect(texts(host, '.home-toast-text')).toContain('Cleanup status could not be refreshed. The original transcript is available; retrying is safe.');
    expect(g(host, '.home-reader-cleanup').disabled).toBe(false);
  });
});

describe('Home engine chip', () => {
  it('offers the presets the model understands and the other ready engines, and saves a choice', async () => {
    const transcription = { selection: { provider: 'local', model: 'pocketsphinx-en-us' }, input_language: 'en', output_language: { mode: 'preserve' } };
    const { f, host } = await mounted({
      state: {
        settings: { ui_language: 'en', transcription },
        providers: [
          { id: 'local', name: 'Local', configured: true, available: true, models: ['pocketsphinx-en-us'] },
          { id: 'openai', name: 'OpenAI', configured: true, available: false, models: ['gpt-transcribe'] },
          { id: 'grok', name: 'Grok', configured: true, available: true, models: [] },
          { id: 'gemini', name: 'Gemini', configured: false, available: false, models: ['gemini-3.8-flash'] },
        ],
      },
    });
    expect(text(host, '.home-engine-chip-label')).toBe('Pocketsphinx English (US) · English');
    const preset = (id: string) => host.querySelector(`.home-engine-preset[data-preset="${id}"]`) as HTMLButtonElement;
    expect([preset('en').disabled, preset('he').disabled, preset('mixed').disabled]).toEqual([false, true, true]);
    expect(preset('he').title).toBe('Pocketsphinx English (US) does not understand עברית · Hebrew. Pick a model that does in the speech engine settings.');
    expect([...host.querySelectorAll('.home-engine-model')].map((m) => m.textContent)).toEqual([
      'Pocketsphinx English (US)on this PC',
      'gpt-transcribeCloud · OpenAI · key not checked yet',
      'grok-voice-transcribe-2.0Cloud · Grok',
    ]);
    (host.querySelector('.home-engine-model[data-model="openai/gpt-transcribe"]') as HTMLButtonElement).click();
    await settle();
    expect(f.settingsSaved.at(-1)).toEqual({ ui_language: 'en', transcription: { ...transcription, selection: { provider: 'openai', model: 'gpt-transcribe' } } });

    f.failSettings('Velloran Sorvane is still switching models. Try that again in a moment.');
    (host.querySelector('.home-engine-preset[data-preset="mixed"]') as HTMLButtonElement).click();
    await settle();
    expect(f.settingsSaved.at(-1)).toMatchObject({ transcription: { input_language: 'mixed', output_language: { mode: 'preserve' } } });
    expect(text(host, '.home-toast-text')).toBe('Velloran Sorvane is still switching models. Try that again in a moment.');
  });
});

describe('Home failed reads', () => {
  it('shows a problem box with Retry for processed text and corrections that could not be read', async () => {
    const id = uuid();
    let failing = true;
    let doneJob = job('x', id, 'k', 'succeeded');
    const { f, host } = await mounted({
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        doneJob = succeeded(f, id, 'heard');
        const broken = () => ({ status: 500, body: { api_version: '1', error: { code: 'storage_failed', message: 'Broken.' } } });
        f.api.route(`GET /api/v1/jobs/${doneJob.id}/live-processing`, () => (failing ? broken() : envelope({ bound: false })));
        f.api.route(`GET /api/v1/jobs/${doneJob.id}/processed`, () => (failing ? broken() : envelope({ text: 'heard' })));
        f.api.route('GET /api/v1/references', () => (failing ? broken() : envelope([])));
      },
    });
    const titles = () => texts(host, '.home-reader-problem strong');
    expect(titles()).toEqual(['Processed result could not be loaded', 'Corrections and snippets could not be loaded']);
    expect(text(host, '.home-reader-text')).toBe('heard');
    failing = false;
    for (const retry of [...host.querySelectorAll<HTMLButtonElement>('.home-reader-problem-retry')].reverse()) retry.click();
    await settle();
    expect(titles()).toEqual([]);
    expect(f.api.count(`GET /api/v1/jobs/${doneJob.id}/processed`)).toBe(2);
  });
});

describe('Home processing with a mode', () => {
  it('sends the mode with the context it allows, resends the same request on retry and lists the results', async () => {
    const id = uuid();
    let records: unknown[] = [];
    let ids = 0;
    let refuse = true;
    let doneJob = job('x', id, 'k', 'succeeded');
    const { f, host, clock } = await mounted({
      home: { newId: () => `33333333-0000-4000-8000-${String(++ids).padStart(12, '0')}` },
      before(f) {
        f.capture.store.set(id, savedRecording(id));
        doneJob = succeeded(f, id, 'make this formal');
        f.api.route('GET /api/v1/modes', () =>
          envelope({
            active: 'regular',
            profiles: [
              { id: 'command', revision: 5, name: 'Command', kind: 'command', text_model: 'gpt-text', context: { application: true, selected_text: true, clipboard: false } },
              { id: 'super', revision: 1, name: 'Super', kind: 'super', text_model: null, context: {} },
            ],
          }),
        );
        f.api.route(`GET /api/v1/jobs/${doneJob.id}/processing`, () => envelope(records));
        f.api.route(`POST /api/v1/jobs/${doneJob.id}/processing`, () => {
          if (refuse) return { status: 503, body: { api_version: '1', error: { code: 'provider_unavailable', message: 'Model busy.' } } };
          records = [{ id: 'p1', profile: { name: 'Command', revision: 5 }, state: { state: 'pending' }, created_at_ms: 1, diagnostics: {} }];
          return envelope(records[0]);
        });
      },
    });
    const panel = host.querySelector('.home-process') as HTMLDetailsElement;
    panel.open = true;
    panel.dispatchEvent(new f.window.Event('toggle'));
    await settle();
    const fields = () => [...host.querySelectorAll<HTMLTextAreaElement>('.home-process-field textarea')].map((t) => t.dataset.field);
    expect(fields()).toEqual(['selected_text', 'application']);
    expect(g(host, '.home-process-run').disabled).toBe(true);
    expect(text(host, '.home-process-problem')).toBe('A Command mode needs selected text.');
    const selectedText = host.querySelector<HTMLTextAreaElement>('[data-field="selected_text"]')!;
    selectedText.value = 'Dear team';
    selectedText.dispatchEvent(new f.window.Event('input'));
    expect(g(host, '.home-process-run').disabled).toBe(false);
    expect((host.querySelector('.home-process-problem') as HTMLElement).hidden).toBe(true);
    g(host, '.home-process-run').click();
    await settle();
    expect(text(host, '.home-process-problem')).toBe('Model busy.');
    expect(g(host, '.home-process-run').textContent).toBe('Retry same request');
    refuse = false;
    g(host, '.home-process-run').click();
    await settle();
    const posts = f.api.requests.filter((r) => r.method === 'POST').map((r) => JSON.parse(String(r.init?.body)).data);
    expect(posts).toHaveLength(2);
    expect(posts[0]).toEqual({
      operation_id: '33333333-0000-4000-8000-000000000001',
      profile_id: 'command',
      profile_revision: 5,
      context: { selected_text: 'Dear team', application: '', clipboard: '' },
    });
    expect(posts[1]).toEqual(posts[0]);
    expect(text(host, '.home-process-result-head')).toBe('Command · revision 5 · ' + new Date(1).toLocaleString() + ' · pending');
    records = [{ id: 'p1', profile: { name: 'Command', revision: 5 }, state: { state: 'succeeded', text: 'Dear team, formally.' }, created_at_ms: 1, diagnostics: { processing_ms: 900 } }];
    await advance(clock, 1000);
    expect(text(host, '.home-process-result-text')).toBe('Dear team, formally.');

    (host.querySelector('.home-process-mode') as HTMLSelectElement).value = 'super';
    (host.querySelector('.home-process-mode') as HTMLSelectElement).dispatchEvent(new f.window.Event('change'));
    expect(text(host, '.home-process-problem')).toBe('This mode needs a text model.');
  });
});

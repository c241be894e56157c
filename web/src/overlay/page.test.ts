import { afterEach, describe, expect, it, vi } from 'vitest';
import { openPage, type PageFixture } from '../testing/page_fixture';
import { mountOverlay } from './page';

const URL = 'sorvane://pages/desktop-overlay.html';
const EVENTS = [
  'tamble-session',
  'tamble-preferences',
  'tamble-theme',
  'tamble-model',
  'tamble-notice',
  'tamble-waiting',
  'tamble-panel-checked',
  'tamble-panel-sync',
];

let page: PageFixture;
afterEach(() => page?.close());

async function open(answers: Parameters<typeof openPage>[2] = {}, url = URL) {
  page = openPage('desktop-overlay.html', url, answers);
  (page.window as unknown as { tamblePanelOpaque: boolean }).tamblePanelOpaque = true;
  mountOverlay(page.window);
  await vi.waitFor(() => expect(page.commands('overlay_action')).toContainEqual({ action: 'ready' }));
  return page;
}

const snapshot = (fields: Record<string, unknown>) => ({
  kind: 'snapshot',
  version: 1,
  epoch: 'e1',
  revision: 1,
  session_id: 's1',
  state: 'idle',
  audio_saved: false,
  ...fields,
});
const text = (id: string) => page.document.getElementById(id)!.textContent;
const shownButtons = () =>
  [...page.document.querySelectorAll<HTMLButtonElement>('.control')].filter((b) => !b.hidden).map((b) => b.dataset.action);

describe('overlay panel page', () => {
  it('asks for the replay only after all eight handlers exist, and paints opaque', async () => {
    await open();
    expect([...page.listened].sort()).toEqual([...EVENTS].sort());
    expect(page.calls.filter((c) => c.command === 'overlay_action')).toEqual([{ command: 'overlay_action', args: { action: 'ready' } }]);
    expect(page.document.documentElement.dataset.opaque).toBe('true');
    expect(page.document.querySelectorAll('#bars .bar')).toHaveLength(11);
  });

  it('draws a snapshot and drops an older revision of the same epoch', async () => {
    await open();
    page.emit('tamble-session', snapshot({ state: 'error', error_code: 'storage_full', audio_saved: true, revision: 4 }));
    expect(text('title')).toBe('Storage full');
    expect(text('detail')).toBe('Free space in Settings › Privacy & data › Storage · Audio saved');
    expect(shownButtons()).toEqual(['retry', 'open', 'dismiss']);
    expect(page.document.body.dataset.state).toBe('error');

    page.emit('tamble-session', snapshot({ state: 'capturing', revision: 3 }));
    expect(page.document.body.dataset.state).toBe('error');
    page.emit('tamble-session', snapshot({ state: 'capturing', revision: 0, epoch: 'e2' }));
    expect(page.document.body.dataset.state).toBe('capturing');
  });

  it('sends its controls with the epoch and revision on show, and says so when one fails', async () => {
    await open({ overlay_action: (args) => (args.action === 'stop' ? Promise.reject('Untrusted document.') : null) });
    page.emit('tamble-session', snapshot({ state: 'capturing', revision: 7 }));
    (page.document.querySelector('[data-action="stop"]') as HTMLElement).click();
    await vi.waitFor(() => expect(text('detail')).toBe('Open Velloran Sorvane from the tray to continue'));
    expect(page.commands('overlay_action')).toContainEqual({ action: 'stop', epoch: 'e1', revision: 7 });
  });

  it('dismisses a saved recording after the hold, restarting the wait on a new snapshot', async () => {
    await open();
    page.emit('tamble-preferences', { completion_hold_ms: 60, auto_dismiss: true, visibility: 'recording', scale: 1 });
    page.emit('tamble-session', snapshot({ state: 'saved', revision: 2, audio_saved: true }));
    await new Promise((resolve) => setTimeout(resolve, 30));
    page.emit('tamble-session', snapshot({ state: 'saved', revision: 3, audio_saved: true }));
    await new Promise((resolve) => setTimeout(resolve, 40));
    expect(page.commands('overlay_action').filter((a) => a.action === 'dismiss')).toHaveLength(0);
    await vi.waitFor(() =>
      expect(page.commands('overlay_action')).toContainEqual({ action: 'dismiss', epoch: 'e1', revision: 3 }),
    );
    page.emit('tamble-session', snapshot({ state: 'saved', revision: 4, audio_saved: true }));
    page.emit('tamble-session', snapshot({ state: 'queued', revision: 5, audio_saved: true }));
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(page.commands('overlay_action').filter((a) => a.action === 'dismiss')).toHaveLength(1);
  });

  it('reports a requesting snapshot delivered twice once, with wall-clock times', async () => {
    await open();
    page.emit('tamble-session', snapshot({ state: 'requesting', revision: 1 }));
    page.emit('tamble-session', snapshot({ state: 'requesting', revision: 2 }));
    await vi.waitFor(() => expect(page.commands('overlay_action').filter((a) => a.action === 'shown')).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 50));
    const [report] = page.commands('overlay_action').filter((a) => a.action === 'shown');
    const shown = report.shown as Record<string, unknown>;
    expect(shown).toMatchObject({ session_id: 's1', state: 'requesting', via: 'event' });
    expect(Object.keys(shown).sort()).toEqual(['painted_ms', 'received_ms', 'session_id', 'state', 'via']);
    expect(Math.abs((shown.received_ms as number) - Date.now())).toBeLessThan(5000);
    expect(shown.painted_ms as number).toBeGreaterThanOrEqual(shown.received_ms as number);
  });

  it('answers a panel check after painting the witness colour, and hides it on its confirmation', async () => {
    await open();
    page.emit('tamble-panel-sync', {
      nonce: 263,
      presentation: true,
      snapshot: snapshot({ state: 'capturing' }),
      preferences: { visibility: 'recording' },
      theme: null,
      waiting: 2,
    });
    const witnesses = [...page.document.querySelectorAll<HTMLElement>('.witness')];
    expect(witnesses).toHaveLength(2);
    for (const w of witnesses) {
      expect(w.hidden).toBe(false);
      expect(w.style.backgroundColor.replace(/\s/g, '')).toBe('rgb(240,32,128)');
    }
    await vi.waitFor(() => expect(page.commands('overlay_action')).toContainEqual({ action: 'alive', nonce: 263 }));
    expect(page.document.body.dataset.state).toBe('capturing');
    expect(text('waiting')).toContain('2 earlier dictations still to be inserted');
    // The snapshot came through the check: its receipt says so.
    await vi.waitFor(() =>
      expect(page.commands('overlay_action').find((a) => a.action === 'shown')?.shown).toMatchObject({ via: 'sync' }),
    );

    page.emit('tamble-panel-checked', { nonce: 5 });
    expect(witnesses[0].hidden).toBe(false);
    page.emit('tamble-panel-checked', { nonce: 263 });
    expect(witnesses.every((w) => w.hidden)).toBe(true);
  });

  it('shows a notice of the current session as text and drops one of another session', async () => {
    await open();
    page.emit('tamble-session', snapshot({ state: 'transcribing' }));
    page.emit('tamble-notice', { session_id: 'other', text: 'Pasted', detail: 'Your text is in.', ms: 350, tone: 'done' });
    expect(page.document.body.dataset.notice).toBeUndefined();
    page.emit('tamble-notice', { session_id: 's1', text: '<b>Pasted</b>', detail: 'Your text is in.', ms: 40, tone: 'done' });
    expect(page.document.body.dataset.notice).toBe('timed');
    expect(text('notice')).toBe('<b>Pasted</b>');
    expect(page.document.querySelector('#notice b')).toBeNull();
    expect(text('detail')).toBe('Your text is in.');
    await vi.waitFor(() => expect(page.document.body.dataset.notice).toBeUndefined());
    expect(text('detail')).toBe('Finishing your text…');

    page.emit('tamble-notice', { session_id: null, text: 'Release keys', detail: 'Release the shortcut keys to insert the text.', ms: 0, tone: null });
    expect(page.document.body.dataset.notice).toBe('hint');
    page.emit('tamble-session', snapshot({ state: 'success', revision: 2 }));
    expect(page.document.body.dataset.notice).toBeUndefined();
  });

  it('shows the model preparation only while queued', async () => {
    await open();
    const model = { weights: { state: 'downloading', downloaded_bytes: 1_999_999 }, worker: { state: 'idle' } };
    page.emit('tamble-session', snapshot({ state: 'transcribing' }));
    page.emit('tamble-model', model);
    expect(text('title')).toBe('Transcribing');
    page.emit('tamble-session', snapshot({ state: 'queued', revision: 2 }));
    expect(text('title')).toBe('Preparing model');
    expect(text('detail')).toBe('1 MB downloaded · audio saved');
    page.emit('tamble-model', { weights: { state: 'installed' }, worker: { state: 'ready' } });
    expect(text('title')).toBe('Getting ready');
  });

  it('takes levels of the capture on show only, in order', async () => {
    await open();
    page.emit('tamble-preferences', { scale: 2 });
    page.emit('tamble-session', snapshot({ state: 'capturing', revision: 3 }));
    const middle = () => (page.document.querySelectorAll<HTMLElement>('#bars .bar')[5]).style.height;
    const level = (fields: Record<string, unknown>) =>
      page.emit('tamble-session', { kind: 'level', epoch: 'e1', revision: 3, session_id: 's1', sequence: 1, rms: 0.04, ...fields });
    level({});
    expect(middle()).toBe('48px');
    level({ sequence: 1, rms: 0 });
    expect(middle()).toBe('48px');
    level({ sequence: 2, rms: 0, session_id: 's2' });
    expect(middle()).toBe('48px');
    level({ sequence: 2, rms: 'loud' });
    expect(middle()).toBe('8px');
    expect(text('detail')).toBe('Recording');
  });

  it('applies the panel colours over the theme, with the kind from the background', async () => {
    await open();
    page.emit('tamble-theme', { kind: 'dark', bg: '#000000', border: '#111111', text: '#ffffff', text_muted: '#aaaaaa', accent: '#ffffff', accent_text: '#000000', surface: '#222222', danger: '#ff0000' });
    expect(page.document.documentElement.style.colorScheme).toBe('dark');
    page.emit('tamble-preferences', { panel_colors: { background: '#ffffff', wave: '#112233' } });
    const style = page.document.documentElement.style;
    expect(style.colorScheme).toBe('light');
    expect(style.getPropertyValue('--border')).toBe('#11223333');
    expect(style.getPropertyValue('--text-muted')).toBe('#112233b3');
    expect(style.getPropertyValue('--danger')).toBe('#ff0000');
  });
});

describe('overlay panel preview', () => {
  it('follows only marked messages of its parent and sends nothing', async () => {
    page = openPage('desktop-overlay.html', `${URL}?preview`);
    (page.window as unknown as { tamblePanelOpaque: boolean }).tamblePanelOpaque = true;
    mountOverlay(page.window);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(page.calls).toEqual([]);
    const post = (data: unknown, source: unknown = page.window.parent) =>
      page.window.dispatchEvent(new page.window.MessageEvent('message', { data, origin: page.window.location.origin, source: source as Window }));
    post({ source: 'elsewhere', name: 'tamble-session', payload: snapshot({ state: 'capturing' }) });
    expect(page.document.body.dataset.state).toBe('idle');
    post({ source: 'tamble-panel-preview', name: 'tamble-session', payload: snapshot({ state: 'capturing' }) });
    expect(page.document.body.dataset.state).toBe('capturing');
    expect([...page.document.querySelectorAll<HTMLElement>('.control')].every((b) => b.tabIndex === -1)).toBe(true);
    expect(page.document.documentElement.dataset.opaque).toBeUndefined();
  });
});

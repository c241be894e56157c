// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { key, openPage, type PageFixture } from '../testing/page_fixture';
import { mountTray } from './page';

const URL = 'sorvane://pages/desktop-tray.html';

const rows = [
  { kind: 'status', id: 'open', label: 'Ready to dictate', detail: 'English', tone: 'ready', since_ms: null, enabled: true },
  { kind: 'action', id: 'dictate', label: 'Start dictation', detail: 'Ctrl+Shift+F9', keys: true, icon: 'mic', enabled: true },
  { kind: 'divider' },
  { kind: 'note', label: '<img src=x onerror=alert(1)>' },
  { kind: 'action', id: 'copy-raw', label: 'Copy as spoken', detail: '', keys: false, icon: 'quote', enabled: false },
  {
    kind: 'submenu',
    label: 'Language',
    detail: 'English',
    icon: 'globe',
    enabled: true,
    rows: [
      { kind: 'check', id: 'lang:en', label: 'English', detail: '', keys: false, icon: '', enabled: true, checked: true },
      { kind: 'check', id: 'lang:de', label: 'German', detail: '', keys: false, icon: '', enabled: true, checked: false },
    ],
  },
];
const menu = { rows, theme: null, direction: 'ltr', platform: 'linux', reduced_motion: false, max_width: 1920, max_height: 1040, scale: 1 };

let page: PageFixture;
afterEach(() => page?.close());

async function open(answers: Parameters<typeof openPage>[2] = {}) {
  page = openPage('desktop-tray.html', URL, { tray_menu_ready: () => menu, ...answers });
  mountTray(page.window);
  await vi.waitFor(() => expect(page.commands('tray_menu_measured')).toHaveLength(1));
  return page;
}

const highlightedText = () => page.document.querySelector('.highlighted')?.textContent ?? null;

describe('tray menu page', () => {
  it('asks for the published menu at load, draws it, and reports its size', async () => {
    await open();
    expect(page.listened).toEqual(['tamble-tray-menu']);
    expect(page.calls[0].command).toBe('tray_menu_ready');
    expect(page.document.getElementById('menu')!.hidden).toBe(false);
    const size = page.commands('tray_menu_measured')[0];
    expect(Number.isInteger(size.width) && Number.isInteger(size.height)).toBe(true);
    expect(page.document.querySelectorAll('kbd')).toHaveLength(3);
  });

  it('sets a peer text as text, never as markup', async () => {
    await open();
    expect(page.document.querySelector('img')).toBeNull();
    expect(page.document.querySelector('.note')!.textContent).toBe('<img src=x onerror=alert(1)>');
  });

  it('moves over enabled items only, wraps, and activates the highlighted id', async () => {
    await open();
    key(page, 'ArrowUp');
    expect(highlightedText()).toContain('Language');
    key(page, 'ArrowUp');
    expect(highlightedText()).toContain('Start dictation');
    key(page, 'ArrowDown');
    key(page, 'ArrowDown');
    expect(highlightedText()).toContain('Ready to dictate');
    key(page, 'ArrowDown');
    const enter = key(page, 'Enter');
    expect(enter.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(page.commands('tray_menu_command')).toEqual([{ id: 'dictate' }]));
    expect(key(page, 'a').defaultPrevented).toBe(false);
  });

  it('opens a submenu in place, and Escape goes back one level before it dismisses', async () => {
    await open();
    key(page, 'End');
    key(page, 'ArrowRight');
    await vi.waitFor(() => expect(page.commands('tray_menu_measured')).toHaveLength(2));
    expect(page.document.getElementById('back-bar')!.hidden).toBe(false);
    expect(page.document.getElementById('back-title')!.textContent).toBe('Language');
    const checks = [...page.document.querySelectorAll('[role="menuitemcheckbox"]')];
    expect(checks.map((row) => row.getAttribute('aria-checked'))).toEqual(['true', 'false']);
    expect(checks[1].querySelector('.glyph')!.childElementCount).toBe(0);

    key(page, 'Escape');
    await vi.waitFor(() => expect(page.commands('tray_menu_measured')).toHaveLength(3));
    expect(page.commands('tray_menu_dismiss')).toHaveLength(0);
    expect(page.document.getElementById('back-bar')!.hidden).toBe(true);

    key(page, 'Escape');
    await vi.waitFor(() => expect(page.commands('tray_menu_dismiss')).toHaveLength(1));
  });

  it('returns to the root when a new menu arrives while a submenu is open', async () => {
    await open();
    key(page, 'End');
    key(page, 'Enter');
    expect(page.document.getElementById('back-bar')!.hidden).toBe(false);
    page.emit('tamble-tray-menu', { ...menu, direction: 'rtl' });
    expect(page.document.getElementById('back-bar')!.hidden).toBe(true);
    expect(page.document.documentElement.dir).toBe('rtl');
    // Right to left: the left arrow is forward and opens the submenu.
    key(page, 'End');
    key(page, 'ArrowLeft');
    expect(page.document.getElementById('back-title')!.textContent).toBe('Language');
  });

  it('ignores a payload without a list of rows and keeps the drawing', async () => {
    await open();
    page.emit('tamble-tray-menu', { rows: 'none' });
    page.emit('tamble-tray-menu', null);
    expect(page.document.querySelectorAll('.row')).toHaveLength(4);
    expect(page.commands('tray_menu_measured')).toHaveLength(1);
  });

  it('does nothing for a disabled row, and dismisses when a command fails', async () => {
    await open({ tray_menu_command: () => Promise.reject('Untrusted document.') });
    (page.document.querySelector('.disabled') as HTMLElement).click();
    (page.document.getElementById('row-1') as HTMLElement).click();
    await vi.waitFor(() => expect(page.commands('tray_menu_dismiss')).toHaveLength(1));
    expect(page.commands('tray_menu_command')).toEqual([{ id: 'dictate' }]);
  });

  it('dismisses on a press in the margin outside the panel, not on one inside it', async () => {
    await open();
    const press = (target: EventTarget) =>
      target.dispatchEvent(new page.window.PointerEvent('pointerdown', { bubbles: true, button: 0 }));
    press(page.document.getElementById('row-1')!);
    press(page.document.body);
    await vi.waitFor(() => expect(page.commands('tray_menu_dismiss')).toHaveLength(1));
  });

  it('applies the theme tokens and motion setting of the payload', async () => {
    await open();
    page.emit('tamble-tray-menu', {
      ...menu,
      reduced_motion: true,
      theme: { kind: 'light', bg: '#ffffff', border: '#dddddd', text: '#111111', text_muted: '#666666', accent: '#0055ff', accent_text: '#ffffff', surface: '#eeeeee', danger: '#cc0000', window: '#ffffff' },
    });
    const style = page.document.documentElement.style;
    expect(style.getPropertyValue('--text-muted')).toBe('#666666');
    expect(style.colorScheme).toBe('light');
    expect(page.document.documentElement.dataset.motion).toBe('reduced');
  });
});

describe('tray menu page outside the shell', () => {
  it('loads without an interface and shows nothing', async () => {
    page = openPage('desktop-tray.html', URL);
    delete (page.window as unknown as { sorvane?: unknown }).sorvane;
    expect(() => mountTray(page.window)).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(page.document.getElementById('menu')!.hidden).toBe(true);
  });
});

// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { settle } from './fakes.test-support';
import { ThemeControl } from './theme-control';

function control(saved: string | null, synced: unknown) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const stored = new Map<string, string>(saved ? [['tamble-theme', saved]] : []);
  const storage = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) };
  const host = {
    hosted: () => true,
    invoke: async <T>(command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      return (command === 'portable_status' ? { sync_available: true, theme: synced } : null) as T;
    },
    listen: async () => () => undefined,
  };
  const doc = document.implementation.createHTMLDocument('t');
  return { theme: new ThemeControl(doc, storage, host), calls, stored, doc };
}

describe('the synchronised theme', () => {
  it('replaces the local theme when it is of the other kind, else the local one is sent', async () => {
    const cases: Array<[string, string, { id: string; kind: string } | null, string, boolean]> = [
      ['other kind', 'paper', { id: 'nord', kind: 'dark' }, 'nord', false],
      ['same kind', 'paper', { id: 'light', kind: 'light' }, 'paper', true],
      ['nothing synced', 'dracula', null, 'dracula', true],
      ['unknown theme', 'paper', { id: 'sepia', kind: 'dark' }, 'paper', true],
    ];
    for (const [name, saved, synced, expected, sentOwn] of cases) {
      const c = control(saved, synced);
      await c.theme.sync();
      await settle();
      expect([name, c.theme.current.id, c.doc.documentElement.dataset.theme ?? saved]).toEqual([name, expected, expected]);
      const portable = c.calls.filter(([command]) => command === 'portable_theme');
      const own = portable.some(([, args]) => args.id === saved);
      expect([name, own]).toEqual([name, sentOwn]);
    }
  });

  it('sends every change after the first read, and stores and applies it', async () => {
    const c = control('paper', null);
    c.theme.choose('gruvbox-dark');
    expect(c.calls.map(([command]) => command)).toEqual(['preferences_theme']);
    expect(c.calls[0][1].theme).toMatchObject({ kind: 'dark', window: '#1d2021', accent: '#fe8019' });
    await c.theme.sync();
    c.calls.length = 0;
    c.theme.choose('willow-dream');
    expect(c.calls.map(([command, args]) => [command, command === 'portable_theme' ? args : null])).toEqual([
      ['preferences_theme', null],
      ['portable_theme', { id: 'willow-dream', kind: 'dark' }],
    ]);
    expect(c.stored.get('tamble-theme')).toBe('willow-dream');
    const root = c.doc.documentElement;
    expect([root.dataset.theme, root.dataset.themeKind]).toEqual(['willow-dream', 'dark']);
    expect(root.style.getPropertyValue('--colour-backdrop')).toContain('gradient');
    expect(c.doc.querySelector('meta[name="theme-color"]')?.getAttribute('content')).toBe('#0f1a16');
  });
});

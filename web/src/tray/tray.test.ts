import { describe, expect, it } from 'vitest';
import { listMaxHeight, panelMaxWidth, windowSize } from './layout';
import { keyAction, type MenuFocus } from './navigation';
import { readPayload } from './payload';
import { headingText, isNavigable, rowView, statusLabel, type ItemView, type StatusView } from './rows';

describe('payload', () => {
  it('needs a list of rows', () => {
    expect(readPayload(null)).toBeNull();
    expect(readPayload({ rows: 'x' })).toBeNull();
    expect(readPayload([])).toBeNull();
    expect(readPayload({ rows: [] })).not.toBeNull();
  });

  it('reads direction, platform, motion and bounds, unbounded when a bound is missing or not a number', () => {
    expect(
      readPayload({ rows: [{ kind: 'divider' }, 3, null], direction: 'rtl', platform: 'macos', reduced_motion: true, max_width: 500, max_height: 400 }),
    ).toEqual({
      rows: [{ kind: 'divider' }],
      theme: null,
      direction: 'rtl',
      platform: 'macos',
      reduced_motion: true,
      max_width: 500,
      max_height: 400,
    });
    const plain = readPayload({ rows: [], platform: 'linux', direction: 'up', max_width: 'wide', theme: { kind: 'dark' } })!;
    expect(plain).toMatchObject({ direction: 'ltr', platform: 'linux', reduced_motion: false, theme: { kind: 'dark' } });
    expect(plain.max_width).toBe(Infinity);
    expect(plain.max_height).toBe(Infinity);
  });
});

describe('size bounds', () => {
  it.each([
    [200, 220],
    [248, 220],
    [300, 272],
    [1000, 360],
    [Infinity, 360],
  ])('a bound width of %d lets the panel grow to %d', (bound, width) => {
    expect(panelMaxWidth(bound)).toBe(width);
  });

  it.each([
    [100, true, 120],
    [100, false, 120],
    [400, false, 400 - 42],
    [400, true, 400 - 42 - 44],
    [Infinity, true, Infinity],
  ])('a bound height of %d (title %s) gives the row list %d', (bound, title, height) => {
    expect(listMaxHeight(bound, title)).toBe(height);
  });

  it('asks for the panel plus the margin on each side, rounded up', () => {
    expect(windowSize(288, 100)).toEqual({ width: 316, height: 128 });
    expect(windowSize(300.2, 99.01)).toEqual({ width: 329, height: 128 });
  });
});

describe('keys', () => {
  const focus = (index: number, extra: Partial<MenuFocus> = {}): MenuFocus => ({
    count: 3,
    index,
    atRoot: true,
    direction: 'ltr',
    ...extra,
  });

  it.each([
    ['ArrowDown', -1, 0],
    ['ArrowDown', 0, 1],
    ['ArrowDown', 2, 0],
    ['ArrowUp', -1, 2],
    ['ArrowUp', 0, 2],
    ['ArrowUp', 2, 1],
    ['Home', 1, 0],
    ['End', 0, 2],
  ])('%s from %d highlights %d', (key, from, to) => {
    expect(keyAction(key, focus(from))).toEqual({ kind: 'highlight', index: to });
  });

  it.each([
    ['Escape', focus(0), 'dismiss'],
    ['Escape', focus(0, { atRoot: false }), 'back'],
    ['ArrowLeft', focus(0), 'dismiss'],
    ['ArrowLeft', focus(0, { atRoot: false }), 'back'],
    ['ArrowRight', focus(1), 'open'],
    ['ArrowRight', focus(-1), 'none'],
    ['ArrowRight', focus(0, { direction: 'rtl', atRoot: false }), 'back'],
    ['ArrowLeft', focus(0, { direction: 'rtl' }), 'open'],
    ['Enter', focus(1), 'activate'],
    [' ', focus(1), 'activate'],
    ['Enter', focus(-1), 'none'],
    ['ArrowDown', focus(-1, { count: 0 }), 'none'],
  ] as const)('%j with %j', (key, state, kind) => {
    expect(keyAction(key, state)?.kind).toBe(kind);
  });

  it('leaves other keys to the page', () => {
    expect(keyAction('a', focus(0))).toBeNull();
    expect(keyAction('Tab', focus(0))).toBeNull();
  });
});

describe('rows', () => {
  const item = (row: Record<string, unknown>, platform: 'macos' | 'windows' = 'windows') => rowView(row, platform) as ItemView;

  it('draws a check with a tick only when checked, and a switch with its state', () => {
    expect(item({ kind: 'check', id: 'mic:', label: 'Default', checked: false, icon: 'mic' })).toMatchObject({
      glyph: { kind: 'none' },
      role: 'menuitemcheckbox',
      checked: false,
    });
    expect(item({ kind: 'check', id: 'mic:', label: 'Default', checked: true }).glyph).toEqual({ kind: 'tick' });
    expect(item({ kind: 'switch', id: 'toggle:duck', label: 'Quiet', checked: false, detail: 'x' })).toMatchObject({
      trailing: { kind: 'switch', on: false },
      role: 'menuitemcheckbox',
    });
  });

  it('draws a chord as keycaps, other details as a value, and marks danger and primary rows', () => {
    expect(item({ kind: 'action', id: 'dictate', label: 'Start dictation', detail: 'Ctrl+Shift+F9', keys: true, icon: 'mic' }, 'macos')).toMatchObject({
      trailing: { kind: 'keys', caps: ['⌃', '⇧', 'F9'], chord: 'Ctrl+Shift+F9' },
      tone: 'primary',
      glyph: { kind: 'icon', name: 'mic' },
      role: 'menuitem',
    });
    expect(item({ kind: 'action', id: 'quit', label: 'Quit', detail: 'Ctrl+Q' })).toMatchObject({
      trailing: { kind: 'value', text: 'Ctrl+Q' },
      tone: 'danger',
    });
    expect(item({ kind: 'action', id: 'cancel', label: 'Discard' }).tone).toBe('danger');
    expect(item({ kind: 'action', id: 'copy-raw', label: 'Copy', keys: true }).trailing).toEqual({ kind: 'none' });
  });

  it('gives a submenu its rows and a chevron, never an id', () => {
    const sub = item({ kind: 'submenu', id: 'sneaky', label: 'Language', detail: 'English', rows: [{ kind: 'divider' }] });
    expect(sub).toMatchObject({ id: null, chevron: true, rows: [{ kind: 'divider' }], trailing: { kind: 'value', text: 'English' } });
    expect(item({ kind: 'submenu', label: 'Empty' }).rows).toEqual([]);
  });

  it('takes missing `enabled` as enabled and skips disabled rows, separators, headings and notes', () => {
    const views = [
      { kind: 'status', id: 'open', label: 'Ready', tone: 'ready' },
      { kind: 'divider' },
      { kind: 'heading', label: 'Last dictation' },
      { kind: 'note', label: 'Nothing dictated yet' },
      { kind: 'action', id: 'a', label: 'A' },
      { kind: 'action', id: 'b', label: 'B', enabled: false },
      { kind: 'submenu', label: 'C', rows: [] },
    ].map((row) => rowView(row, 'windows'));
    expect(views.map(isNavigable)).toEqual([true, false, false, false, true, false, true]);
  });

  it('gives each status tone its badge, and a running clock only while recording', () => {
    const status = (fields: Record<string, unknown>) => rowView({ kind: 'status', id: 'open', label: 'Recording', ...fields }, 'windows') as StatusView;
    expect(['recording', 'working', 'failed', 'starting', 'ready', 'odd'].map((tone) => status({ tone }).badge)).toEqual([
      'mic',
      'loader',
      'alert',
      'hourglass',
      'mark',
      'mark',
    ]);
    const now = 10_000_000;
    expect(statusLabel(status({ tone: 'recording', since_ms: now - 3_725_000 }), now)).toBe('Recording · 1:02:05');
    expect(statusLabel(status({ tone: 'recording', since_ms: 0 }), now)).toBe('Recording');
    expect(statusLabel(status({ tone: 'recording', since_ms: '12' }), now)).toBe('Recording');
    expect(statusLabel(status({ tone: 'working', since_ms: now - 5000 }), now)).toBe('Recording');
  });

  it('adds the time to a heading only for a positive `at_ms`', () => {
    const formats = { time: () => '09:41', date: () => 'Mon 14 Dec' };
    const now = new Date(2026, 11, 17, 12, 0).getTime();
    const heading = (at_ms: unknown) => {
      const view = rowView({ kind: 'heading', label: 'Last dictation', at_ms }, 'windows');
      return view.type === 'heading' ? headingText(view.label, view.atMs, now, formats) : '';
    };
    expect(heading(new Date(2026, 11, 16, 9, 41).getTime())).toBe('Last dictation · Yesterday, 09:41');
    expect(heading(now - 60_000)).toBe('Last dictation · 09:41');
    expect(heading(null)).toBe('Last dictation');
    expect(heading(-5)).toBe('Last dictation');
  });
});

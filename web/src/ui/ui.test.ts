import { describe, expect, it } from 'vitest';
import { parseHex6, relativeLuminance, resolveTheme, tokenProperty } from './colours';
import { keycaps } from './keycaps';
import { formatElapsed, formatWhen, type TimeFormats } from './time';

describe('relative luminance', () => {
  it.each([
    ['#000000', 0],
    ['#ffffff', 1],
    ['#ff0000', 0.2126],
    ['#00ff00', 0.7152],
    ['#0000ff', 0.0722],
    // 10/255 = 0.03922 lies below the linear threshold 0.03928.
    ['#0a0a0a', 10 / 255 / 12.92],
    ['#808080', ((128 / 255 + 0.055) / 1.055) ** 2.4],
  ])('%s has luminance %f', (hex, expected) => {
    expect(relativeLuminance(parseHex6(hex)!)).toBeCloseTo(expected, 6);
  });

  it.each(['#fff', '#ffffff80', 'ffffff', '#gggggg', '', 12, null])('%s is not a six-digit colour', (text) => {
    expect(parseHex6(text)).toBeNull();
  });
});

describe('theme resolution', () => {
  const theme = {
    kind: 'dark',
    bg: '#101010',
    border: '#202020',
    text: '#eeeeee',
    text_muted: '#999999',
    accent: '#4c8dff',
    accent_text: '#ffffff',
    surface: '#303030',
    danger: '#ff0000',
  };

  it('takes the tokens and kind of the theme, and nothing for a missing or non-text token', () => {
    const resolved = resolveTheme({ ...theme, danger: 7, kind: 'light' });
    expect(resolved.kind).toBe('light');
    expect(resolved.tokens.bg).toBe('#101010');
    expect(resolved.tokens.danger).toBeNull();
    expect(resolveTheme({}).kind).toBeNull();
    expect(resolveTheme({ kind: 'sepia' }).kind).toBe('light');
  });

  it('lets the panel colours take over with the wave at its alphas, the kind from the background', () => {
    const resolved = resolveTheme(theme, { background: '#ffffff', wave: '#112233' });
    expect(resolved).toEqual({
      kind: 'light',
      tokens: {
        bg: '#ffffff',
        text: '#112233',
        accent: '#112233',
        border: '#11223333',
        surface: '#11223329',
        text_muted: '#112233b3',
        accent_text: '#ffffff',
        danger: '#ff0000',
      },
    });
  });

  it.each([
    // Around the 0.179 threshold: #767676 has luminance 0.1812, #757575 0.1779.
    ['#767676', 'light'],
    ['#757575', 'dark'],
    ['#08090b', 'dark'],
  ])('background %s reads as %s', (background, kind) => {
    expect(resolveTheme(theme, { background, wave: '#000000' }).kind).toBe(kind);
  });

  it('ignores panel colours unless both are six-digit colours', () => {
    expect(resolveTheme(theme, { background: '#fff', wave: '#112233' }).tokens.bg).toBe('#101010');
    expect(resolveTheme(theme, { background: '#ffffff' }).tokens.bg).toBe('#101010');
  });

  it('names the custom property of each token', () => {
    expect(tokenProperty('text_muted')).toBe('--text-muted');
    expect(tokenProperty('accent_text')).toBe('--accent-text');
    expect(tokenProperty('bg')).toBe('--bg');
  });
});

describe('keycaps', () => {
  it.each([
    ['Ctrl+Shift+F9', 'windows', ['Ctrl', 'Shift', 'F9']],
    ['Ctrl+Shift+F9', 'macos', ['⌃', '⇧', 'F9']],
    [' cmd + option +  K ', 'macos', ['⌘', '⌥', 'K']],
    ['Win+Alt+fn+Globe+Meta+Super', 'macos', ['⌘', '⌥', 'fn', 'fn', '⌘', '⌘']],
    ['Ctrl++A+', 'windows', ['Ctrl', 'A']],
    ['', 'windows', []],
    ['Win+Alt+Space', 'linux', ['Super', 'Alt', 'Space']],
    ['ctrl+win+K', 'linux', ['ctrl', 'Super', 'K']],
    ['Win+Alt+Space', 'windows', ['Win', 'Alt', 'Space']],
  ] as const)('%j on %s', (chord, platform, caps) => {
    expect(keycaps(chord, platform)).toEqual(caps);
  });
});

describe('elapsed time', () => {
  it.each([
    [0, false, '0:00'],
    [65_000, false, '1:05'],
    [3_725_000, false, '62:05'],
    [3_599_999, true, '59:59'],
    [3_600_000, true, '1:00:00'],
    [3_725_000, true, '1:02:05'],
    [-5_000, true, '0:00'],
    [Number.NaN, false, '0:00'],
  ])('%d ms (hours %s) reads %s', (ms, hours, expected) => {
    expect(formatElapsed(ms, { hours })).toBe(expected);
  });
});

describe('when a moment happened', () => {
  const formats: TimeFormats = {
    time: (d) => `${d.getHours()}h${d.getMinutes()}`,
    date: (d) => `day ${d.getDate()}/${d.getMonth() + 1}`,
  };
  const now = new Date(2026, 11, 17, 0, 30).getTime();

  it.each([
    [new Date(2026, 11, 17, 0, 5), '0h5'],
    [new Date(2026, 11, 16, 23, 59), 'Yesterday, 23h59'],
    [new Date(2026, 11, 16, 0, 0), 'Yesterday, 0h0'],
    [new Date(2026, 11, 15, 23, 59), 'day 15/12'],
  ])('%s', (at, expected) => {
    expect(formatWhen(at.getTime(), now, formats)).toBe(expected);
  });
});

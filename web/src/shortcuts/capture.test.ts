import { describe, expect, it } from 'vitest';
import cases from './shortcut-cases.json';
import { ShortcutCapture, type CaptureOptions } from './capture';
import { DEFAULT_SHORTCUTS, PURPOSE_TEXTS, displayShortcut, pressedKey, sameShortcut, type Purpose } from './rules';

interface PressCase {
  name: string;
  purpose: Purpose | 'mode';
  other: string | null;
  keys: string;
  shown: string;
  waiting: boolean;
  message: string | null;
  outcome: 'open' | 'canceled' | 'committed';
  committed: string | null;
}

function optionsFor(c: PressCase): CaptureOptions {
  if (c.purpose === 'mode') return { other: null, defaultText: null, allowWinChord: false };
  const otherPurpose: Purpose = c.purpose === 'recording' ? 'cancel' : 'recording';
  return {
    other: c.other === null ? null : { text: c.other, purpose: PURPOSE_TEXTS[otherPurpose] },
    defaultText: DEFAULT_SHORTCUTS[c.purpose],
    allowWinChord: true,
  };
}

function play(capture: ShortcutCapture, keys: string): void {
  for (const token of keys.split(' ').filter(Boolean)) {
    if (token === 'blur') capture.blur();
    else if (token === 'reset') capture.reset();
    else if (token[0] === '+') capture.keyDown({ code: token.slice(1) });
    else if (token[0] === '*') capture.keyDown({ code: token.slice(1), repeat: true });
    else if (token[0] === '-') capture.keyUp({ code: token.slice(1) });
    else throw new Error(`unknown token ${token}`);
  }
}

describe('shortcut capture', () => {
  it.each(cases.presses as PressCase[])('$name', (c) => {
    const capture = new ShortcutCapture(optionsFor(c));
    play(capture, c.keys);
    const view = capture.view();
    expect({ shown: view.shown, waiting: view.waiting, message: view.message }).toEqual({
      shown: c.shown,
      waiting: c.waiting,
      message: c.message,
    });
    expect(view.outcome).toEqual(c.outcome === 'committed' ? { kind: 'committed', text: c.committed } : { kind: c.outcome });
  });

  it('commits only texts the shell accepts', () => {
    const verdicts = new Map(cases.texts.map((t) => [t.text, t.shell]));
    for (const c of cases.presses as PressCase[]) {
      if (c.committed !== null) expect([c.committed, verdicts.get(c.committed)]).toEqual([c.committed, 'accepted']);
    }
  });

  it('takes modifiers already held when the dialog opened from the key event', () => {
    const capture = new ShortcutCapture({ allowWinChord: true });
    capture.keyDown({ code: 'KeyJ', key: 'j', ctrlKey: true, metaKey: true });
    capture.keyUp({ code: 'KeyJ', key: 'j' });
    expect(capture.outcome).toEqual({ kind: 'committed', text: 'Win+Ctrl+J' });
  });

  it('ignores every key once it has committed or canceled', () => {
    const capture = new ShortcutCapture();
    capture.keyDown({ code: 'ControlLeft' });
    capture.keyDown({ code: 'KeyA' });
    capture.keyUp({ code: 'KeyA' });
    capture.keyDown({ code: 'KeyB' });
    capture.keyUp({ code: 'KeyB' });
    capture.blur();
    expect(capture.outcome).toEqual({ kind: 'committed', text: 'Ctrl+A' });
  });

  it('lets go of a key it never saw pressed without committing', () => {
    const capture = new ShortcutCapture();
    capture.keyDown({ code: 'ControlLeft' });
    capture.keyDown({ code: 'KeyA' });
    capture.keyUp({ code: 'KeyQ' });
    expect(capture.outcome).toEqual({ kind: 'open' });
  });
});

describe('shortcut texts', () => {
  it.each(cases.texts)('shows $text as $shown', ({ text, shown }) => {
    expect(displayShortcut(text)).toBe(shown);
  });

  it.each(cases.same)('$a and $b: same $same', ({ a, b, same }) => {
    expect([sameShortcut(a, b), sameShortcut(b, a)]).toEqual([same, same]);
  });
});

describe('naming a pressed key', () => {
  const table: Array<[{ code?: string; key?: string }, ReturnType<typeof pressedKey>]> = [
    [{ code: 'KeyQ', key: '/' }, { kind: 'key', name: 'Q', allowed: true }],
    [{ code: 'KeyA', key: 'ש' }, { kind: 'key', name: 'A', allowed: true }],
    [{ code: '', key: 'q' }, { kind: 'key', name: 'Q', allowed: true }],
    [{ code: 'Unidentified', key: 'F20' }, { kind: 'key', name: 'F20', allowed: true }],
    [{ code: '', key: ' ' }, { kind: 'key', name: 'Space', allowed: true }],
    [{ code: '', key: 'Meta' }, { kind: 'modifier', modifier: 'Win' }],
    [{ code: '', key: 'Super' }, { kind: 'modifier', modifier: 'Win' }],
    [{ code: 'AltRight', key: 'AltGraph' }, { kind: 'ignored' }],
    [{ code: 'AltRight', key: 'Alt' }, { kind: 'modifier', modifier: 'Alt' }],
    [{ code: 'F25', key: 'F25' }, { kind: 'key', name: 'F25', allowed: false }],
    [{ code: 'NumpadAdd', key: '+' }, { kind: 'key', name: 'NumpadAdd', allowed: false }],
    [{ code: '', key: 'é' }, { kind: 'key', name: 'É', allowed: false }],
  ];
  it.each(table)('%o is %o', (input, expected) => {
    expect(pressedKey(input)).toEqual(expected);
  });
});

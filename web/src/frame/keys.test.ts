import { describe, expect, it } from 'vitest';
import { frameShortcut } from './keys';

const key = (keyText: string, code: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({
  key: keyText,
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('the frame shortcuts', () => {
  it('acts on Ctrl chords only, never with Alt, never with Shift on a digit', () => {
    const cases: Array<[string, ReturnType<typeof key>, string | null]> = [
      ['Ctrl+K', key('k', 'KeyK', { ctrlKey: true }), 'palette'],
      ['Ctrl+Shift+K', key('K', 'KeyK', { ctrlKey: true, shiftKey: true }), 'palette'],
      ['Ctrl+,', key(',', 'Comma', { ctrlKey: true }), 'settings'],
      ['Ctrl+1', key('1', 'Digit1', { ctrlKey: true }), 'home'],
      ['Ctrl+2', key('2', 'Digit2', { ctrlKey: true }), 'statistics'],
      ['Ctrl+3 on the number pad', key('3', 'Numpad3', { ctrlKey: true }), 'dictionary'],
      ['Ctrl+Shift+1', key('!', 'Digit1', { ctrlKey: true, shiftKey: true }), null],
      ['Ctrl+Alt+K', key('k', 'KeyK', { ctrlKey: true, altKey: true }), null],
      ['Ctrl+Alt+1', key('1', 'Digit1', { ctrlKey: true, altKey: true }), null],
      ['Cmd+K', key('k', 'KeyK', { metaKey: true }), null],
      ['K alone', key('k', 'KeyK'), null],
      ['Ctrl+4', key('4', 'Digit4', { ctrlKey: true }), null],
    ];
    for (const [name, event, expected] of cases) expect([name, frameShortcut(event, false)]).toEqual([name, expected]);
  });

  it('does nothing while the first-run guide is open', () => {
    expect(frameShortcut(key('k', 'KeyK', { ctrlKey: true }), true)).toBeNull();
    expect(frameShortcut(key('1', 'Digit1', { ctrlKey: true }), true)).toBeNull();
  });
});

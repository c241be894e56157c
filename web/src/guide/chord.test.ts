import { describe, expect, it } from 'vitest';
import { changeShortcut, chordRows, shortcutRequest, type DictationShortcuts } from './chord';

const prefs: DictationShortcuts = { recording: 'Win+Alt', cancel: 'Ctrl+Shift+F10', toggle: false };

describe('shortcut step', () => {
  it('shows stored Win as Super', () => {
    expect(chordRows(prefs)).toEqual({ recording: 'Super+Alt', cancel: 'Ctrl+Shift+F10', toggle: false });
  });

  it('checks the recording shortcut against the cancel one and lets Win plus a modifier through', () => {
    const request = shortcutRequest('recording', prefs);
    expect(request.current).toBe('Win+Alt');
    expect(request.other).toEqual({ text: 'Ctrl+Shift+F10', purpose: 'discard dictation' });
    expect(request.defaultText).toBe('Ctrl+Shift+F9');
    expect(request.allowWinChord).toBe(true);
  });

  it('saves a committed shortcut and nothing on cancel or when unchanged', async () => {
    const saved: DictationShortcuts[] = [];
    const save = async (next: DictationShortcuts) => void saved.push(next);
    expect(await changeShortcut('cancel', prefs, save, async () => 'Ctrl+Alt+X')).toEqual({ ...prefs, cancel: 'Ctrl+Alt+X' });
    expect(await changeShortcut('cancel', prefs, save, async () => null)).toBe(prefs);
    expect(await changeShortcut('recording', prefs, save, async () => 'Win+Alt')).toBe(prefs);
    expect(saved).toEqual([{ ...prefs, cancel: 'Ctrl+Alt+X' }]);
  });

  it('reports a failed save instead of claiming the new shortcut', async () => {
    await expect(
      changeShortcut('cancel', prefs, async () => Promise.reject(new Error('The preferences could not be saved.')), async () => 'Ctrl+Alt+X'),
    ).rejects.toThrow('could not be saved');
  });
});

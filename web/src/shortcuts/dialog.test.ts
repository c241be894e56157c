// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';
import { Window as HappyWindow } from 'happy-dom';
import type { ShellInterface } from '../bridge';
import { MODE_SHORTCUT_OPTIONS, PROMPT, dictationShortcutOptions, openShortcutDialog } from './dialog';

let happy: HappyWindow | null = null;
afterEach(async () => {
  await happy?.happyDOM.close();
  happy = null;
});

function page(answer: (args: Record<string, unknown>) => Promise<unknown> = () => Promise.resolve(null)) {
  happy = new HappyWindow({ url: 'sorvane://pages/index.html' });
  const window = happy as unknown as Window & typeof globalThis & { sorvane: ShellInterface };
  const calls: unknown[] = [];
  window.sorvane = {
    core: {
      invoke(command, args = {}) {
        calls.push({ command, args });
        return command === 'shortcut_capture' ? answer(args) : Promise.resolve(null);
      },
    },
    event: { listen: () => Promise.resolve(() => undefined) },
  };
  const press = (type: 'keydown' | 'keyup', code: string, key: string) => {
    const event = new window.KeyboardEvent(type, { code, key, bubbles: true, cancelable: true });
    window.document.body.dispatchEvent(event);
    return event;
  };
  const text = (selector: string) => window.document.querySelector(selector)?.textContent ?? null;
  return { window, calls, press, text };
}

const shortcuts = { recording: 'Ctrl+Shift+F9', cancel: 'Win+Alt' };

describe('shortcut capture dialog', () => {
  it('holds the shell off while open, shows the held keys and ends with the stored text', async () => {
    const { window, calls, press, text } = page();
    const done = openShortcutDialog(window, { title: 'Record and stop dictation', current: shortcuts.recording, ...dictationShortcutOptions('recording', shortcuts) });
    expect(calls).toEqual([{ command: 'shortcut_capture', args: { active: true } }]);
    expect(text('.shortcut-capture-combination')).toBe(PROMPT);

    press('keydown', 'MetaLeft', 'Meta');
    const seenByPage: string[] = [];
    window.addEventListener('keydown', (event) => seenByPage.push(event.key), true);
    window.document.addEventListener('keydown', (event) => seenByPage.push(event.key));
    const shift = press('keydown', 'ShiftLeft', 'Shift');
    expect([shift.defaultPrevented, seenByPage]).toEqual([true, []]);
    expect(text('.shortcut-capture-combination')).toBe('Super+Shift + waiting for a key…');
    press('keydown', 'KeyD', 'D');
    expect(text('.shortcut-capture-combination')).toBe('Super+Shift+D');
    press('keyup', 'KeyD', 'D');

    expect(await done).toBe('Win+Shift+D');
    expect(calls).toEqual([
      { command: 'shortcut_capture', args: { active: true } },
      { command: 'shortcut_capture', args: { active: false } },
    ]);
    expect(window.document.querySelector('.shortcut-capture')).toBeNull();
    press('keydown', 'KeyA', 'a');
    expect(calls).toHaveLength(2);
  });

  it('refuses the other shortcut and keeps waiting; Escape then cancels', async () => {
    const { window, calls, press, text } = page();
    const done = openShortcutDialog(window, { title: 'Record and stop dictation', current: shortcuts.recording, ...dictationShortcutOptions('recording', shortcuts) });
    press('keydown', 'AltLeft', 'Alt');
    press('keydown', 'MetaLeft', 'Meta');
    press('keyup', 'MetaLeft', 'Meta');
    press('keyup', 'AltLeft', 'Alt');
    expect(text('.shortcut-capture-message')).toBe(
      'Super+Alt is already used to discard dictation. Choose a different key, or change that shortcut first.',
    );
    press('keydown', 'Escape', 'Escape');
    expect(await done).toBeNull();
    expect(calls.at(-1)).toEqual({ command: 'shortcut_capture', args: { active: false } });
  });

  it('says so when the shell cannot hold its shortcuts, and only closes then', async () => {
    const { window, calls, press, text } = page(({ active }) => (active ? Promise.reject('Untrusted document.') : Promise.resolve(null)));
    const done = openShortcutDialog(window, { title: 'Mode shortcut', current: '', ...MODE_SHORTCUT_OPTIONS });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(text('.shortcut-capture-message')).toBe('Could not enable shortcut capture. Close this dialog and try again.');
    press('keydown', 'ControlLeft', 'Control');
    press('keydown', 'KeyK', 'k');
    press('keyup', 'KeyK', 'k');
    expect(window.document.querySelector('.shortcut-capture')).not.toBeNull();
    (window.document.querySelector('.shortcut-capture-cancel') as HTMLButtonElement).click();
    expect(await done).toBeNull();
    expect(calls).toHaveLength(2);
  });

  it('cancels when the window loses focus and restores the default on request', async () => {
    const first = page();
    const change = first.window.document.createElement('button');
    first.window.document.body.append(change);
    change.focus();
    const canceled = openShortcutDialog(first.window, { title: 'Discard dictation', current: 'Ctrl+K', ...dictationShortcutOptions('cancel', shortcuts) });
    first.window.dispatchEvent(new first.window.Event('blur'));
    expect(await canceled).toBeNull();
    expect(first.window.document.activeElement).toBe(change);
    await happy!.happyDOM.close();

    const second = page();
    const reset = openShortcutDialog(second.window, { title: 'Discard dictation', current: 'Ctrl+K', ...dictationShortcutOptions('cancel', shortcuts) });
    (second.window.document.querySelector('.shortcut-capture-reset') as HTMLButtonElement).click();
    expect(await reset).toBe('Ctrl+Shift+F10');
  });

  it('sets the stored text and the title as text', async () => {
    const { window, press } = page();
    const done = openShortcutDialog(window, { title: '<b>x</b>', current: '<img src=x onerror=alert(1)>', ...MODE_SHORTCUT_OPTIONS });
    expect(window.document.querySelector('img, b')).toBeNull();
    expect(window.document.querySelector('.shortcut-capture-current')!.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(window.document.querySelector('.shortcut-capture-reset')!.hasAttribute('hidden')).toBe(true);
    press('keydown', 'Escape', 'Escape');
    await done;
  });
});

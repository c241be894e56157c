// Shortcuts & pasting: the recording and discard shortcuts through the capture dialog, how the
// shortcut behaves, where the text goes and the clipboard. Every change saves at once.
import { dictationShortcutOptions, openShortcutDialog } from '../shortcuts/dialog';
import { DEFAULT_SHORTCUTS, displayShortcut, type Purpose } from '../shortcuts/rules';
import { button, el } from '../ui/dom';
import type { SectionContext } from './section';
import { group, message, select, settingRow, toggle } from './ui';

export const RULE_NOTE =
  'Use Ctrl, Alt, Shift or Super with a key, or Super with another modifier (for example Super+Alt). The desktop may refuse combinations another program uses. F12 is reserved for debuggers. Record and cancel need different combinations.';

export function mountShortcuts(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const { context } = ctx;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);

  const save = (change: Record<string, unknown>) => {
    const prefs = context.state().preferences;
    if (prefs) void context.savePreferences({ ...prefs, ...change });
  };

  const render = () => {
    root.replaceChildren();
    const state = context.state();
    const prefs = state.preferences;
    if (!prefs) {
      root.append(el(doc, 'p', 'muted', state.preferencesError || 'Reading the shell’s shortcut settings…'));
      return;
    }
    const recording = typeof prefs.recording === 'string' ? prefs.recording : DEFAULT_SHORTCUTS.recording;
    const cancel = typeof prefs.cancel === 'string' ? prefs.cancel : DEFAULT_SHORTCUTS.cancel;
    const toggleMode = prefs.toggle !== false;
    const keys = group(doc, 'Shortcuts', RULE_NOTE);
    const change = (purpose: Purpose, title: string) => async () => {
      const text = await openShortcutDialog(ctx.win as never, { title, current: purpose === 'recording' ? recording : cancel, ...dictationShortcutOptions(purpose, { recording, cancel }) });
      if (text !== null) save({ [purpose]: text });
    };
    const record = settingRow(
      doc,
      'Record and stop dictation',
      toggleMode
        ? 'Press once to start, again to stop.'
        : 'Recording lasts while you hold the keys. Velloran Sorvane waits for every key of the combination to be released before stopping.',
    );
    record.controls.append(el(doc, 'kbd', undefined, displayShortcut(recording)), button(doc, 'Change…', () => void change('recording', 'Record and stop dictation')()), button(doc, 'Reset to default', () => save({ recording: DEFAULT_SHORTCUTS.recording })));
    const discard = settingRow(doc, 'Discard dictation', 'Throws the current dictation away: no transcript, and the audio recorded so far is deleted. Use Stop to keep it.');
    discard.controls.append(el(doc, 'kbd', undefined, displayShortcut(cancel)), button(doc, 'Change…', () => void change('cancel', 'Discard dictation')()), button(doc, 'Reset to default', () => save({ cancel: DEFAULT_SHORTCUTS.cancel })));
    const behaves = settingRow(doc, 'How the shortcut behaves');
    behaves.controls.append(select(doc, 'How the shortcut behaves', [{ value: 'hold', label: 'Hold to talk' }, { value: 'toggle', label: 'Press to start and stop' }], toggleMode ? 'toggle' : 'hold', (v) => save({ toggle: v === 'toggle' })));
    keys.append(record.row, discard.row, behaves.row);
    root.append(keys);

    const paste = group(doc, 'Pasting');
    const where = settingRow(
      doc,
      'Where the text goes',
      prefs.paste_into === 'start'
        ? 'Into the window you started dictating in, even if you have moved on by the time you stop. Velloran Sorvane brings it back to the front to paste.'
        : 'Into the window in front of you when you stop, so you can start anywhere, go to where the text belongs and stop there. Command mode always works where you selected the text.',
    );
    where.controls.append(select(doc, 'Where the text goes', [{ value: 'stop', label: 'Where I stop' }, { value: 'start', label: 'Where I started' }], prefs.paste_into === 'start' ? 'start' : 'stop', (v) => save({ paste_into: v })));
    const privateOn = prefs.private_clipboard === true;
    const preserve = settingRow(
      doc,
      'Preserve clipboard after dictation',
      `${privateOn ? 'Restore your previous clipboard after an observed paste.' : 'Restore your previous clipboard after the paste.'} Preservation is best effort.`,
    );
    preserve.controls.append(toggle(doc, 'Preserve clipboard after dictation', prefs.preserve_clipboard === true, (v) => save({ preserve_clipboard: v })));
    const priv = settingRow(doc, 'Private clipboard delivery', 'Exclude automatic dictation from clipboard managers’ history. Other apps can still read the clipboard while the text is on it. Explicit Copy and Velloran Sorvane history are unchanged. Preservation is best effort.');
    priv.controls.append(toggle(doc, 'Private clipboard delivery', privateOn, (v) => save({ private_clipboard: v })));
    paste.append(where.row, preserve.row, priv.row);
    if (state.preferencesStatus && state.preferencesStatus !== 'Saved' && state.preferencesStatus !== 'Saving…') paste.append(message(doc, state.preferencesStatus, 'error'));
    root.append(paste);
  };
  const stop = context.subscribe(() => render());
  render();
  return () => {
    stop();
    root.remove();
  };
}

// The shortcut step: the recording and cancel shortcuts as shown, the hold / toggle mode, and
// changing a shortcut through the shared capture dialog. Saving goes through the caller's desktop
// preferences client, so the step holds no copy of them.

import { dictationShortcutOptions, openShortcutDialog, type ShortcutDialogRequest } from '../shortcuts/dialog';
import { displayShortcut, type Purpose } from '../shortcuts/rules';

export interface DictationShortcuts {
  recording: string;
  cancel: string;
  toggle: boolean;
}

export const TOGGLE_LABEL = 'Press to start and stop';
export const CHANGE_LABEL = 'Change…';

export const ROW_TITLES: Readonly<Record<Purpose, string>> = {
  recording: 'Record and stop dictation',
  cancel: 'Discard dictation',
};

export interface ChordRows {
  recording: string;
  cancel: string;
  toggle: boolean;
}

export function chordRows(prefs: DictationShortcuts): ChordRows {
  return { recording: displayShortcut(prefs.recording), cancel: displayShortcut(prefs.cancel), toggle: prefs.toggle };
}

export function shortcutRequest(purpose: Purpose, prefs: DictationShortcuts): ShortcutDialogRequest {
  return { title: ROW_TITLES[purpose], current: prefs[purpose], ...dictationShortcutOptions(purpose, prefs) };
}

type Open = (request: ShortcutDialogRequest) => Promise<string | null>;

// Opens the dialog for one shortcut and saves what the user committed; a cancel saves nothing.
// Returns the preferences now in force.
export async function changeShortcut(
  purpose: Purpose,
  prefs: DictationShortcuts,
  save: (next: DictationShortcuts) => Promise<void>,
  open: Open = (request) => openShortcutDialog(window, request),
): Promise<DictationShortcuts> {
  const text = await open(shortcutRequest(purpose, prefs));
  if (text === null || text === prefs[purpose]) return prefs;
  const next = { ...prefs, [purpose]: text };
  await save(next);
  return next;
}

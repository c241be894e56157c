// The one-line state of each section in the navigation, from what the frame already holds and what
// the sections last read (they leave it in `sectionFacts`).
import type { SetupDocument } from '../guide/setup';
import { shownKeys } from '../frame/shown-keys';
import { providerName } from '../frame/reads';
import { shownVersion } from '../frame/updates';
import type { SettingsDialogInput } from './dialog';
import { frameSetup } from './ui';

export interface NavLine {
  text: string;
  attention?: boolean;
}

// What the sections read themselves and the navigation shows.
export const sectionFacts: { microphone: string | null; sounds: boolean | null; defaultMode: string | null; textModel: string | null; dictations: number | null } = {
  microphone: null,
  sounds: null,
  defaultMode: null,
  textModel: null,
  dictations: null,
};

export function navigationLines(input: SettingsDialogInput, _doc: Document): Record<string, NavLine> & { version: string } {
  const state = input.context.state();
  const setup = frameSetup(input.context);
  const prefs = state.preferences ?? {};
  const lines: Record<string, NavLine> = {};
  if (setup) {
    const local = setup.selection.kind === 'local';
    const model = local ? (setup.models.find((m) => m.id === setup.selection.model)?.display_name ?? setup.selection.model ?? '') : (setup.selection.model ?? '');
    const place = local ? 'on this PC' : providerName(setup.selection.provider ?? '');
    lines.engine = { text: `${model} · ${place}${state.usable ? '' : ' · not ready'}`, attention: !state.usable };
    const cloud = setup.cloud;
    const set = cloud.filter((p) => p.credential === 'environment' || p.credential === 'protected_store').length;
    const selectedCloud = !local ? cloud.find((p) => p.provider === setup.selection.provider) : null;
    lines.keys = { text: `${set} of ${cloud.length} set`, attention: !local && (!selectedCloud || selectedCloud.credential === 'absent' || selectedCloud.credential === 'unreadable') };
  }
  if (typeof prefs.recording === 'string') lines.shortcuts = { text: `${shownKeys(prefs.recording)} · ${prefs.toggle === false ? 'hold to talk' : 'press to start'}` };
  if (sectionFacts.sounds !== null || sectionFacts.microphone !== null)
    lines.microphone = { text: `${sectionFacts.microphone ?? 'System default'} · ${sectionFacts.sounds === false ? 'sounds off' : 'sounds on'}` };
  if (typeof prefs.visibility === 'string') {
    const where = prefs.placement === 'top' ? 'top' : prefs.placement === 'remembered' ? 'where you left it' : 'bottom';
    lines.panel = { text: prefs.visibility === 'off' ? 'Turned off' : `${prefs.visibility === 'always' ? 'Always on screen' : 'While dictating'} · ${where}` };
  }
  if (sectionFacts.defaultMode) lines.modes = { text: `Default: ${sectionFacts.defaultMode}` };
  if (sectionFacts.textModel) lines.text = { text: sectionFacts.textModel };
  const hebrew = (state.settings as { ui_language?: string }).ui_language === 'he';
  lines.general = { text: `${hebrew ? 'עברית' : 'English'} interface${prefs.reduced_motion === true ? ' · reduced motion' : ''}` };
  lines.appearance = { text: input.currentTheme().name };
  if (sectionFacts.dictations !== null) lines.data = { text: `${sectionFacts.dictations} dictations kept` };
  const updates = input.updates();
  const status = updates.status;
  const version = shownVersion(updates);
  lines.about =
    status?.stage === 'ready' && status.available
      ? { text: `Update ${status.available} ready`, attention: true }
      : status?.available && status.stage !== 'current'
        ? { text: `Update ${status.available} available`, attention: true }
        : { text: `Version ${version}` };
  return Object.assign(lines, { version });
}

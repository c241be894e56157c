// What the search palette offers: the frame's actions, the settings sections and the saved
// dictations with their transcripts.
import type { SessionClients } from '../clients';
import { rawText } from '../clients/types';
import { dictationExcerpt } from '../home/palette';
import { SECTION_GROUPS } from '../settings/sections';
import type { Tab } from './context';
import type { PaletteEntry } from './palette-view';

export interface PaletteActions {
  recording: boolean;
  shortcut: string;
  toggleDictation(): void;
  tab(tab: Tab): void;
  openSettings(section?: string): void;
  runGuide(): void;
  checkUpdates(): void;
  openDictation(id: string): void;
}

export function actionEntries(actions: PaletteActions): PaletteEntry[] {
  const dictation = actions.recording ? 'Stop dictation' : 'Start dictation';
  return [
    { group: 'actions', text: dictation, detail: actions.shortcut, run: actions.toggleDictation },
    { group: 'actions', text: 'Go to Home', detail: 'Ctrl+1', run: () => actions.tab('home') },
    { group: 'actions', text: 'Go to Statistics', detail: 'Ctrl+2', run: () => actions.tab('statistics') },
    { group: 'actions', text: 'Go to Dictionary', detail: 'Ctrl+3', run: () => actions.tab('dictionary') },
    { group: 'actions', text: 'Open Settings', detail: 'Ctrl+,', run: () => actions.openSettings() },
    { group: 'actions', text: 'Run the first-run guide again', run: actions.runGuide },
    { group: 'actions', text: 'Check for updates', run: actions.checkUpdates },
    ...SECTION_GROUPS.flatMap((group) =>
      group.sections.map<PaletteEntry>((section) => ({
        group: 'settings',
        text: section.label,
        detail: group.label,
        run: () => actions.openSettings(section.id),
      })),
    ),
  ];
}

export async function dictationEntries(clients: SessionClients, open: (id: string) => void): Promise<PaletteEntry[]> {
  let recordings: Awaited<ReturnType<SessionClients['capture']['list']>> = [];
  try {
    recordings = await clients.capture.list();
  } catch {
    return [];
  }
  return recordings.flatMap((recording) => {
    const attempt = clients.jobs.get(recording.id);
    const job = attempt?.job?.status.state === 'succeeded' ? attempt.job : [...(attempt?.history ?? [])].reverse().find((j) => j.status.state === 'succeeded');
    const text = job ? rawText(job) : null;
    if (!text) return [];
    return [
      {
        group: 'dictations' as const,
        text: dictationExcerpt(text),
        detail: new Date(recording.created_at_ms).toLocaleDateString(),
        run: () => open(recording.id),
      },
    ];
  });
}

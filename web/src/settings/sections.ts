// The settings dialog's sections, in their groups, and which section an address value opens.

export interface SettingsSection {
  id: string;
  label: string;
  purpose: string;
}

export interface SectionGroup {
  label: string;
  sections: SettingsSection[];
}

export const SECTION_GROUPS: readonly SectionGroup[] = [
  {
    label: 'Dictation',
    sections: [
      { id: 'engine', label: 'Speech engine', purpose: 'The model that turns your voice into text, and where it runs.' },
      { id: 'shortcuts', label: 'Shortcuts & pasting', purpose: 'The keys that start and stop dictation, and where the text goes.' },
      { id: 'microphone', label: 'Microphone & sound', purpose: 'Which microphone records you, and the sounds around a dictation.' },
      { id: 'panel', label: 'Floating panel', purpose: 'The small strip that shows a dictation while you work in other apps.' },
    ],
  },
  {
    label: 'Writing',
    sections: [
      { id: 'modes', label: 'Modes', purpose: 'What happens to your words once they are heard: as spoken, polished, or a command.' },
      { id: 'text', label: 'Text models', purpose: 'The language models that polish your words and run commands.' },
      { id: 'keys', label: 'API keys', purpose: 'Keys for the cloud services your models use. They are typed only into the system dialog.' },
    ],
  },
  {
    label: 'App',
    sections: [
      { id: 'general', label: 'General', purpose: 'Languages, motion and how the app runs.' },
      { id: 'appearance', label: 'Appearance', purpose: 'One theme for the window, the floating panel and the tray.' },
    ],
  },
  {
    label: 'You',
    sections: [
      { id: 'account', label: 'Account & sync', purpose: 'Optional: back up and sync your dictionary and settings across devices.' },
      { id: 'data', label: 'Privacy & data', purpose: 'Where your recordings, transcripts and keys are kept, and how to delete them.' },
      { id: 'about', label: 'About & updates', purpose: 'Your version, updates and the legal notices.' },
    ],
  },
];

const IDS = SECTION_GROUPS.flatMap((group) => group.sections.map((section) => section.id));
const ALIASES: Record<string, string> = { models: 'engine', transcription: 'engine', system: 'panel' };

// The section an address value opens: a section id as it is, an alias, else General.
export function resolveSection(value: string | null | undefined): string {
  if (value && IDS.includes(value)) return value;
  if (value && ALIASES[value]) return ALIASES[value];
  return 'general';
}

export function sectionById(id: string): SettingsSection | null {
  for (const group of SECTION_GROUPS) for (const section of group.sections) if (section.id === id) return section;
  return null;
}

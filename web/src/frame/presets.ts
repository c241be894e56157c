// The three speech-language presets. Each keeps the spoken language; choosing one sets the input
// and output languages together.

export interface LanguagePreset {
  id: 'en' | 'he' | 'mixed';
  label: string;
  hints: string[];
  description: string;
}

export const LANGUAGE_PRESETS: readonly LanguagePreset[] = [
  { id: 'en', label: 'English', hints: ['en'], description: 'You speak English; the text stays in English.' },
  { id: 'he', label: 'עברית · Hebrew', hints: ['he'], description: 'You speak Hebrew; the text stays in Hebrew.' },
  {
    id: 'mixed',
    label: 'עברית + English',
    hints: ['he', 'en'],
    description: 'You switch between Hebrew and English; each stays as spoken.',
  },
];

export function presetById(id: unknown): LanguagePreset | null {
  return LANGUAGE_PRESETS.find((preset) => preset.id === id) ?? null;
}

// The transcription options with the preset's languages.
export function withPreset(transcription: Record<string, unknown>, preset: LanguagePreset): Record<string, unknown> {
  return { ...transcription, input_language: preset.id, output_language: { mode: 'preserve' } };
}

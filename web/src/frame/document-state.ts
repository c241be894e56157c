// Document-wide settings: the interface language's direction and motion.

// `he` lays the page out right to left; `en` left to right. Labels stay in English.
export function applyLanguage(doc: Document, uiLanguage: unknown): void {
  const hebrew = uiLanguage === 'he';
  doc.documentElement.dir = hebrew ? 'rtl' : 'ltr';
  doc.documentElement.lang = hebrew ? 'he' : 'en';
}

// The preference decides; without the shell (no preferences) the system's setting does.
export function applyMotion(doc: Document, preferences: Record<string, unknown> | null, systemReduced: boolean): void {
  const reduced = preferences && typeof preferences.reduced_motion === 'boolean' ? preferences.reduced_motion : systemReduced;
  doc.documentElement.dataset.motion = reduced ? 'reduced' : 'full';
}

// The frame's keyboard shortcuts: Ctrl with K toggles the palette, with "," opens the settings,
// with 1, 2 or 3 (no Shift) switches the tab. Alt disables them all; none works while the
// first-run guide is open.

export type FrameShortcut = 'palette' | 'settings' | 'home' | 'statistics' | 'dictionary';

type KeyFacts = Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>;

const TAB_CODES: Record<string, FrameShortcut> = {
  Digit1: 'home',
  Digit2: 'statistics',
  Digit3: 'dictionary',
  Numpad1: 'home',
  Numpad2: 'statistics',
  Numpad3: 'dictionary',
};

export function frameShortcut(event: KeyFacts, guideOpen: boolean): FrameShortcut | null {
  if (guideOpen || !event.ctrlKey || event.altKey || event.metaKey) return null;
  const key = event.key.toLowerCase();
  if (key === 'k' || event.code === 'KeyK') return 'palette';
  if (key === ',' || event.code === 'Comma') return 'settings';
  if (event.shiftKey) return null;
  return TAB_CODES[event.code] ?? ({ '1': 'home', '2': 'statistics', '3': 'dictionary' } as Record<string, FrameShortcut>)[key] ?? null;
}

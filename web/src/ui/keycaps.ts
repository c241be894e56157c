// A shortcut chord such as "Ctrl+Shift+F9" as its keycaps.

const MAC_SYMBOLS: Record<string, string> = {
  WIN: '⌘',
  SUPER: '⌘',
  META: '⌘',
  CMD: '⌘',
  COMMAND: '⌘',
  CTRL: '⌃',
  CONTROL: '⌃',
  ALT: '⌥',
  OPTION: '⌥',
  OPT: '⌥',
  SHIFT: '⇧',
  FN: 'fn',
  GLOBE: 'fn',
};

export type Platform = 'macos' | 'windows' | 'linux';

// Shortcuts are stored with "Win"; on Linux that key is the Super key.
const LINUX_NAMES: Record<string, string> = { WIN: 'Super' };

// One keycap per "+"-separated part, trimmed, empty parts dropped; macOS shows its symbols.
export function keycaps(chord: string, platform: Platform): string[] {
  return chord
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part.length > 0)
    .map((part) => {
      if (platform === 'macos') return MAC_SYMBOLS[part.toUpperCase()] ?? part;
      if (platform === 'linux') return LINUX_NAMES[part.toUpperCase()] ?? part;
      return part;
    });
}

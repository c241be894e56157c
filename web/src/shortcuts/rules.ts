// Shortcut texts such as "Ctrl+Shift+F9": how a pressed key is named, the order the parts are
// written in, the checks a combination passes before it is stored, and how a stored text is shown.
// Stored texts spell the Super key "Win" (the shell binds only that spelling); the page shows "Super".

export type Modifier = 'Win' | 'Ctrl' | 'Alt' | 'Shift';
export type Purpose = 'recording' | 'cancel';

// Written order of the parts; the key comes last.
export const MODIFIERS: readonly Modifier[] = ['Win', 'Ctrl', 'Alt', 'Shift'];

export const DEFAULT_SHORTCUTS: Readonly<Record<Purpose, string>> = {
  recording: 'Ctrl+Shift+F9',
  cancel: 'Ctrl+Shift+F10',
};

export const PURPOSE_TEXTS: Readonly<Record<Purpose, string>> = {
  recording: 'record and stop dictation',
  cancel: 'discard dictation',
};

export const MAX_SHORTCUT_LENGTH = 80;

export const MESSAGES = {
  f12: 'F12 is reserved for debuggers. Choose another key.',
  noModifier: 'Add at least one of Ctrl, Alt, Shift or Win.',
  wrongKey: 'Use a letter, digit, function key (except F12), Space, Escape or Backspace.',
  tooLong: 'That combination is too long to store.',
  captureFailed: 'Could not enable shortcut capture. Close this dialog and try again.',
} as const;

export const WAITING_FOR_KEY = '+ waiting for a key…';

export function alreadyUsedMessage(shortcut: string, purpose: string): string {
  return `${shortcut} is already used to ${purpose}. Choose a different key, or change that shortcut first.`;
}

// What one pressed key is: a modifier, a key of a shortcut (allowed or not), or nothing at all
// (lock keys and level shifts never take part in a combination).
export type PressedKey =
  | { kind: 'modifier'; modifier: Modifier }
  | { kind: 'key'; name: string; allowed: boolean }
  | { kind: 'ignored' };

const MODIFIER_CODES: Record<string, Modifier> = {
  ControlLeft: 'Ctrl',
  ControlRight: 'Ctrl',
  ShiftLeft: 'Shift',
  ShiftRight: 'Shift',
  AltLeft: 'Alt',
  MetaLeft: 'Win',
  MetaRight: 'Win',
  OSLeft: 'Win',
  OSRight: 'Win',
};

const MODIFIER_KEYS: Record<string, Modifier> = {
  Control: 'Ctrl',
  Shift: 'Shift',
  Alt: 'Alt',
  Meta: 'Win',
  Super: 'Win',
  OS: 'Win',
};

const LOCK_KEYS = ['CapsLock', 'NumLock', 'ScrollLock', 'Fn', 'FnLock'];
const IGNORED_KEYS = new Set([...LOCK_KEYS, 'AltGraph', 'Hyper', 'Dead', 'Process']);
const IGNORED_CODES = new Set(LOCK_KEYS);

const NAMED_KEYS: Record<string, string> = { Space: 'Space', ' ': 'Space', Spacebar: 'Space', Escape: 'Escape', Esc: 'Escape', Backspace: 'Backspace' };

function functionKey(text: string): string | null {
  const match = /^F([1-9]|1[0-9]|2[0-4])$/.exec(text);
  return match ? `F${match[1]}` : null;
}

// Names a key from its physical position first, so letters keep their name under any layout;
// the produced character is the fallback when the position is unknown.
export function pressedKey(event: { code?: string; key?: string }): PressedKey {
  const code = event.code ?? '';
  const key = event.key ?? '';
  if (IGNORED_KEYS.has(key) || IGNORED_CODES.has(code)) return { kind: 'ignored' };
  const modifier = MODIFIER_CODES[code] ?? MODIFIER_KEYS[key];
  if (modifier) return { kind: 'modifier', modifier };
  if (code === 'AltRight') return { kind: 'ignored' };

  let match: RegExpExecArray | null;
  if ((match = /^Key([A-Z])$/.exec(code))) return { kind: 'key', name: match[1], allowed: true };
  if ((match = /^(?:Digit|Numpad)([0-9])$/.exec(code))) return { kind: 'key', name: match[1], allowed: true };
  const fromCode = functionKey(code) ?? NAMED_KEYS[code];
  if (fromCode) return { kind: 'key', name: fromCode, allowed: true };
  if (code !== '' && code !== 'Unidentified') return { kind: 'key', name: code, allowed: false };

  if (/^[a-zA-Z0-9]$/.test(key)) return { kind: 'key', name: key.toUpperCase(), allowed: true };
  const fromKey = functionKey(key) ?? NAMED_KEYS[key];
  if (fromKey) return { kind: 'key', name: fromKey, allowed: true };
  if (key === '' || key === 'Unidentified') return { kind: 'ignored' };
  const name = key.length === 1 ? key.toUpperCase() : key || code;
  return { kind: 'key', name, allowed: false };
}

export interface Combination {
  modifiers: ReadonlySet<Modifier>;
  key: { name: string; allowed: boolean } | null;
}

// The stored form: parts in the order Win, Ctrl, Alt, Shift, key.
export function combinationText(combination: Combination): string {
  const parts: string[] = MODIFIERS.filter((modifier) => combination.modifiers.has(modifier));
  if (combination.key) parts.push(combination.key.name);
  return parts.join('+');
}

// The other shortcut a combination must differ from.
export interface OtherShortcut {
  text: string;
  purpose: string;
}

// The first rule a combination with a key breaks, or null when it may be stored.
export function combinationProblem(combination: Combination, other: OtherShortcut | null): string | null {
  const key = combination.key;
  if (key?.name === 'F12') return MESSAGES.f12;
  if (key && combination.modifiers.size === 0) return MESSAGES.noModifier;
  if (key && !key.allowed) return MESSAGES.wrongKey;
  const text = combinationText(combination);
  if (text.length > MAX_SHORTCUT_LENGTH) return MESSAGES.tooLong;
  if (other && other.text.trim() !== '' && sameShortcut(text, other.text)) {
    return alreadyUsedMessage(displayShortcut(text), other.purpose);
  }
  return null;
}

// Modifiers alone are stored only as Win with another modifier (the shell watches such chords
// itself and refuses any other modifier-only text).
export function isWinChord(combination: Combination): boolean {
  return combination.key === null && combination.modifiers.has('Win') && combination.modifiers.size >= 2;
}

const SPELLINGS: Record<string, string> = {
  CONTROL: 'CTRL',
  SUPER: 'WIN',
  META: 'WIN',
  CMD: 'WIN',
  COMMAND: 'WIN',
  OPTION: 'ALT',
};

function comparable(text: string): string {
  return text
    .split('+')
    .map((part) => part.trim().toUpperCase())
    .map((part) => SPELLINGS[part] ?? part)
    .sort()
    .join('+');
}

// Two texts name the same combination: case ignored, parts in any order, other spellings of a
// modifier taken as the stored one.
export function sameShortcut(a: string, b: string): boolean {
  return comparable(a) === comparable(b);
}

const SHOWN_SPELLINGS: Record<string, string> = { WIN: 'Super', SUPER: 'Super', META: 'Super', CMD: 'Super', COMMAND: 'Super' };

// A stored text as the page shows it: the Super key by its name on this desktop.
export function displayShortcut(text: string): string {
  return text
    .split('+')
    .map((part) => part.trim())
    .map((part) => SHOWN_SPELLINGS[part.toUpperCase()] ?? part)
    .join('+');
}

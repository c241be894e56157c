// The vocabulary document as the Dictionary edits it: reading the API's answer (the frame reads
// the vocabulary it submits through the same reader), the entries' validation, the limits on
// words, search, and the review of a draft that met a newer saved document.
//
// Every entry carries a page-local `key` that is never sent. The API's ids are adopted through
// it: the answer to a save is matched to the entries that were sent, and a newer draft takes the
// ids of the sent entries by key, so an entry added, moved or deleted in between never takes
// another entry's id.

export type ListName = 'hints' | 'corrections' | 'snippets';
export const LISTS: readonly ListName[] = ['hints', 'corrections', 'snippets'];

export interface Hint {
  key: string;
  id?: string;
  text: string;
  enabled: boolean;
}
export interface Correction {
  key: string;
  id?: string;
  from: string;
  to: string;
  enabled: boolean;
}
export interface Snippet {
  key: string;
  id?: string;
  phrase: string;
  text: string;
  enabled: boolean;
}
export type Entry = Hint | Correction | Snippet;

export interface VocabularyDocument {
  hints: Hint[];
  corrections: Correction[];
  snippets: Snippet[];
}

export const MAX_ENTRIES = 200;
export const MAX_WORD_BYTES = 256;
export const MAX_ACTIVE_WORDS = 128;
export const MAX_ACTIVE_BYTES = 4096;
export const NEAR_ACTIVE_WORDS = 116;

export const INVALID_VOCABULARY = 'The server returned invalid vocabulary settings.';
export const LIST_FULL = 'The list is at its 200-entry limit. Delete an entry to add another.';
export const OVER_ACTIVE_WORDS = 'Over 128 active words, every transcription fails. Turn some off.';
export const OVER_ACTIVE_BYTES = 'Over 4,096 bytes of words: local models refuse the list.';
export const ALREADY_PRESENT = 'Your changes are already present in the saved dictionary.';

let counter = 0;
export function pageKey(): string {
  counter += 1;
  return `k${counter}`;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function text(entry: Record<string, unknown>, name: string): string {
  return typeof entry[name] === 'string' ? (entry[name] as string) : '';
}

function idOf(entry: Record<string, unknown>): { id?: string } {
  return typeof entry.id === 'string' && entry.id !== '' ? { id: entry.id } : {};
}

function list(value: unknown): Record<string, unknown>[] {
  if (!Array.isArray(value)) throw new Error(INVALID_VOCABULARY);
  return value.map((entry) => (typeof entry === 'string' ? { text: entry } : (record(entry) ?? {})));
}

// The vocabulary document of an answer's data: a bare text is an enabled hint, a missing
// `enabled` is true. Throws the invalid-document text when a list is missing.
export function readVocabularyDocument(value: unknown, newKey: () => string = pageKey): VocabularyDocument {
  const data = record(value);
  if (!data) throw new Error(INVALID_VOCABULARY);
  const on = (entry: Record<string, unknown>) => entry.enabled !== false;
  return {
    hints: list(data.hints).map((e) => ({ key: newKey(), ...idOf(e), text: text(e, 'text'), enabled: on(e) })),
    corrections: list(data.corrections).map((e) => ({ key: newKey(), ...idOf(e), from: text(e, 'from'), to: text(e, 'to'), enabled: on(e) })),
    snippets: list(data.snippets).map((e) => ({ key: newKey(), ...idOf(e), phrase: text(e, 'phrase'), text: text(e, 'text'), enabled: on(e) })),
  };
}

// What a save sends: the entries without their page keys, new ones without an id.
export function wireDocument(doc: VocabularyDocument): Record<string, unknown> {
  const strip = ({ key: _key, ...rest }: Entry) => rest;
  return { hints: doc.hints.map(strip), corrections: doc.corrections.map(strip), snippets: doc.snippets.map(strip) };
}

export function emptyDocument(): VocabularyDocument {
  return { hints: [], corrections: [], snippets: [] };
}

// The saved answer with the keys of the entries that were sent, matched in the order sent (the
// API answers the lists in the order it was given them).
export function adoptKeys(answer: VocabularyDocument, sent: VocabularyDocument): VocabularyDocument {
  const take = <T extends Entry>(saved: T[], given: Entry[]): T[] =>
    saved.map((entry, index) => (saved.length === given.length ? { ...entry, key: given[index]!.key } : entry));
  return {
    hints: take(answer.hints, sent.hints),
    corrections: take(answer.corrections, sent.corrections),
    snippets: take(answer.snippets, sent.snippets),
  };
}

// `draft` with the ids the saved (key-adopted) answer gave to entries it holds by key.
export function carryIds(draft: VocabularyDocument, saved: VocabularyDocument): VocabularyDocument {
  const ids = new Map<string, string>();
  for (const name of LISTS) for (const entry of saved[name]) if (entry.id) ids.set(entry.key, entry.id);
  const carry = <T extends Entry>(entries: T[]): T[] =>
    entries.map((entry) => (entry.id || !ids.has(entry.key) ? entry : { ...entry, id: ids.get(entry.key)! }));
  return { hints: carry(draft.hints), corrections: carry(draft.corrections), snippets: carry(draft.snippets) };
}

// ---- comparison, validation and limits

export function normalForm(value: string): string {
  return value.toLocaleLowerCase().normalize('NFKC').replace(/\s+/g, ' ').trim();
}

export function utf8Bytes(value: string): number {
  return new TextEncoder().encode(value).length;
}

const quoted = (value: string) => `“${value}”`;

export function validateWord(word: string, doc: VocabularyDocument, editingKey?: string): string | null {
  const value = word.trim();
  if (value === '') return 'Type a word or phrase.';
  if (/[<>\r\n\u2028\u2029]/.test(value)) return 'Words can’t contain < or > or line breaks.';
  if (utf8Bytes(value) > MAX_WORD_BYTES) return 'Too long — a word can be at most 256 bytes.';
  const normal = normalForm(value);
  if (doc.hints.some((hint) => hint.key !== editingKey && normalForm(hint.text) === normal))
    return `${quoted(value)} is already in your words.`;
  return null;
}

export function validateCorrection(from: string, to: string, doc: VocabularyDocument, editingKey?: string): string | null {
  const heard = from.trim();
  if (heard === '') return 'Type what you hear.';
  if (to.trim() === '') return 'Type what it should say.';
  if (doc.corrections.some((entry) => entry.key !== editingKey && entry.from.trim() === heard))
    return `There is already a correction for ${quoted(heard)}.`;
  return null;
}

export function validateSnippet(phrase: string, body: string, doc: VocabularyDocument, editingKey?: string): string | null {
  const said = phrase.trim();
  if (said === '') return 'Type the phrase you will say.';
  if (body.trim() === '') return 'Type the text to insert.';
  const normal = normalForm(said);
  if (doc.snippets.some((entry) => entry.key !== editingKey && normalForm(entry.phrase) === normal))
    return `There is already a snippet for ${quoted(said)}.`;
  return null;
}

export function canAdd(doc: VocabularyDocument, name: ListName): string | null {
  return doc[name].length >= MAX_ENTRIES ? LIST_FULL : null;
}

export interface Capacity {
  active: number;
  bytes: number;
  text: string;
  near: boolean;
  problems: string[];
}

// The words tab's capacity line. Words switched off count towards neither limit.
export function wordCapacity(doc: VocabularyDocument): Capacity {
  const active = doc.hints.filter((hint) => hint.enabled);
  const bytes = active.reduce((sum, hint) => sum + utf8Bytes(hint.text), 0);
  const problems: string[] = [];
  if (active.length > MAX_ACTIVE_WORDS) problems.push(OVER_ACTIVE_WORDS);
  if (bytes > MAX_ACTIVE_BYTES) problems.push(OVER_ACTIVE_BYTES);
  return { active: active.length, bytes, text: `${active.length} of 128 active`, near: active.length >= NEAR_ACTIVE_WORDS, problems };
}

// ---- texts and search

export function entryTexts(name: ListName, entry: Entry): string[] {
  if (name === 'hints') return [(entry as Hint).text];
  if (name === 'corrections') return [(entry as Correction).from, (entry as Correction).to];
  return [(entry as Snippet).phrase, (entry as Snippet).text];
}

// An entry as the review and the undo notice show it.
export function entryLabel(name: ListName, entry: Entry | null, withState = true): string {
  if (!entry) return 'Deleted';
  const texts = entryTexts(name, entry);
  const shown = name === 'hints' ? texts[0]! : `${texts[0]} → ${texts[1]}`;
  return withState && !entry.enabled ? `${shown} (off)` : shown;
}

export function matches(name: ListName, entry: Entry, query: string): boolean {
  const normal = normalForm(query);
  if (normal === '') return true;
  return entryTexts(name, entry).some((value) => normalForm(value).includes(normal));
}

export function matchCounts(doc: VocabularyDocument, query: string): Record<ListName, number> {
  const count = (name: ListName) => (doc[name] as Entry[]).filter((entry) => matches(name, entry, query)).length;
  return { hints: count('hints'), corrections: count('corrections'), snippets: count('snippets') };
}

// ---- conflict review

export type Choice = 'saved' | 'mine';

export interface ReviewItem {
  list: ListName;
  base: Entry | null;
  mine: Entry | null;
  saved: Entry | null;
  // The saved entry differs from the one the draft started from: the user picks.
  conflict: boolean;
}

function sameContent(name: ListName, a: Entry | null, b: Entry | null): boolean {
  if (!a || !b) return a === b;
  return a.enabled === b.enabled && entryTexts(name, a).every((value, index) => value === entryTexts(name, b)[index]);
}

function matchKey(entry: Entry, index: number): string {
  return entry.id ? `id:${entry.id}` : `at:${index}`;
}

function byMatchKey(entries: Entry[]): Map<string, Entry> {
  return new Map(entries.map((entry, index) => [matchKey(entry, index), entry]));
}

// The differences between the draft and the document it was based on, against what is saved now.
export function reviewItems(base: VocabularyDocument, draft: VocabularyDocument, saved: VocabularyDocument): ReviewItem[] {
  const items: ReviewItem[] = [];
  for (const name of LISTS) {
    const bases = byMatchKey(base[name]);
    const mines = byMatchKey(draft[name]);
    const saves = byMatchKey(saved[name]);
    const keys = [...new Set([...bases.keys(), ...mines.keys()])];
    for (const key of keys) {
      const b = bases.get(key) ?? null;
      const m = mines.get(key) ?? null;
      const s = saves.get(key) ?? null;
      if (sameContent(name, b, m) || sameContent(name, m, s)) continue;
      items.push({ list: name, base: b, mine: m, saved: s, conflict: !sameContent(name, s, b) });
    }
  }
  return items;
}

// The saved document with every non-conflicting change and every conflict resolved as "mine".
// `choices` is indexed like `items`; an unresolved conflict keeps the saved entry.
export function applyReview(
  saved: VocabularyDocument,
  items: ReviewItem[],
  choices: ReadonlyArray<Choice | null>,
  newId: () => string,
  newKey: () => string = pageKey,
): VocabularyDocument {
  const result: VocabularyDocument = { hints: [...saved.hints], corrections: [...saved.corrections], snippets: [...saved.snippets] };
  items.forEach((item, index) => {
    if (item.conflict && choices[index] !== 'mine') return;
    const entries = result[item.list] as Entry[];
    const id = item.mine?.id ?? item.base?.id;
    let at = id ? entries.findIndex((entry) => entry.id === id) : -1;
    if (at < 0 && item.base) at = entries.findIndex((entry) => sameContent(item.list, entry, item.base));
    if (at >= 0) {
      if (item.mine) entries[at] = { ...item.mine, key: entries[at]!.key, ...(entries[at]!.id ? { id: entries[at]!.id } : {}) } as Entry;
      else entries.splice(at, 1);
      return;
    }
    if (!item.mine) return;
    const { id: _id, ...content } = item.mine;
    entries.push({ ...content, key: newKey(), ...(item.base && item.mine ? { id: newId() } : {}) } as Entry);
  });
  return result;
}

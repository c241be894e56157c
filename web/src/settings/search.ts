// The settings search: a fixed index of the settings every section has, joined by the texts the
// sections actually show, scored word by word with a small allowance for typing mistakes.

export interface IndexEntry {
  section: string;
  title: string;
  // The titled group or section label the entry sits in.
  group: string;
  keywords: string;
  texts: string[];
}

export interface SearchResult {
  entry: IndexEntry;
  score: number;
  snippet: string | null;
}

export const SNIPPET_LENGTH = 110;
export const SNIPPET_LEAD = 40;

const K = (section: string, title: string, keywords = ''): IndexEntry => ({ section, title, group: '', keywords, texts: [] });

export const FIXED_INDEX: readonly IndexEntry[] = [
  K('general', 'Speech language', 'language spoken english hebrew input'),
  K('general', 'Output', 'translate translation preserve output language'),
  K('general', 'Interface language', 'ui interface direction rtl hebrew english layout'),
  K('general', 'Animations', 'motion reduced animation reduce movement'),
  K('general', 'Cleanup pass', 'cleanup clean polish transcript fix punctuation'),
  K('general', 'Closing the window keeps Velloran Sorvane running', 'close tray background window'),
  K('general', 'Launch Velloran Sorvane at login', 'startup autostart boot login start automatically'),
  K('general', 'Run the setup guide again', 'onboarding setup guide tutorial first run wizard'),
  K('general', 'Quit Velloran Sorvane', 'quit exit close stop'),
  K('appearance', 'Theme', 'theme dark light colour color appearance look'),
  K('shortcuts', 'Record and stop', 'hotkey keyboard shortcut key binding push to talk'),
  K('shortcuts', 'Discard dictation', 'cancel discard abort hotkey shortcut key'),
  K('shortcuts', 'Record and stop dictation', 'hotkey keyboard shortcut key binding record start stop'),
  K('shortcuts', 'How the shortcut behaves', 'hold toggle press push to talk mode'),
  K('shortcuts', 'Where the text goes', 'paste insert target window where type'),
  K('shortcuts', 'Preserve clipboard after dictation', 'clipboard restore preserve copy paste'),
  K('shortcuts', 'Private clipboard delivery', 'clipboard private history manager exclude'),
  K('microphone', 'Microphone device', 'microphone mic input device audio headset'),
  K('microphone', 'Dictation and notification sounds', 'sound sounds cue beep chime audio feedback'),
  K('microphone', 'Reduce other audio while dictating', 'duck ducking volume lower music mute audio'),
  K('panel', 'When to show the panel', 'overlay panel floating visibility show hide'),
  K('panel', 'Placement', 'position top bottom overlay panel place'),
  K('panel', 'Panel size', 'scale size bigger smaller zoom overlay'),
  K('panel', 'Colours', 'colour color background wave custom overlay'),
  K('panel', 'Dismiss saved-audio reminders automatically', 'dismiss reminder notice auto saved audio'),
  K('panel', 'Saved-audio reminder duration', 'duration reminder time milliseconds hold'),
  K('engine', 'Model', 'model whisper speech recognition engine transcription local cloud'),
  K('engine', 'Keys stay on your server', 'self-hosted server key privacy'),
  K('engine', 'Change engine', 'engine switch model provider cloud local'),
  K('engine', 'Processor for speech recognition', 'gpu cpu vulkan processor acceleration hardware'),
  K('engine', 'Models folder', 'folder models weights files disk import'),
  K('text', 'Text models for Super and Command', 'llm language model gguf local cloud polish'),
  K('text', 'Processor for text processing', 'gpu cpu processor llm acceleration'),
  K('modes', 'Default recording mode', 'mode default regular super command active'),
  K('modes', 'Text model', 'llm model polish rewrite'),
  K('modes', 'Fallback model', 'fallback backup slow timeout model'),
  K('modes', 'Rewrite strength', 'rewrite light polished concise style writing'),
  K('modes', 'Instructions', 'prompt instructions system prompt custom'),
  K('modes', 'Model speed', 'fast balanced speed reasoning'),
  K('modes', 'Mode shortcut', 'hotkey shortcut mode key binding'),
  K('account', 'No account needed', 'account sign in login sync backup cloud'),
  K('keys', 'API keys', 'api key keys manage keys token secret credentials password openai gemini grok openrouter add replace remove'),
  K('data', 'Provider keys', 'keys keyring secret storage credentials'),
  K('data', 'Delete all audio and transcripts', 'delete erase wipe everything history all audio transcripts'),
  K('data', 'Storage', 'storage disk space limit size usage gigabytes'),
  K('data', 'Free up space', 'delete clear old audio recordings transcripts yesterday today erase wipe history storage'),
  K('data', 'Report a suspected vulnerability privately', 'security vulnerability report bug disclosure'),
  K('about', 'Velloran Sorvane', 'about version product name'),
  K('about', 'Open-source licenses', 'licenses licences notices open source third party'),
  K('about', 'Privacy policy', 'privacy policy legal'),
  K('about', 'Terms of use', 'terms legal conditions eula'),
  K('about', 'Support', 'support help email contact'),
];

// Lower case, accents removed, split on everything but letters and digits.
export function searchWords(text: string): string[] {
  return text
    .toLowerCase()
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .split(/[^\p{L}\p{N}]+/u)
    .filter((word) => word !== '');
}

// Edit distance with insertions, deletions, substitutions and swaps of adjacent characters. With
// `limit`, any distance above it is answered as limit + 1 as soon as it is certain.
export function editDistance(a: string, b: string, limit = Infinity): number {
  const cols = b.length + 1;
  let before = new Array<number>(cols).fill(0);
  let previous = Array.from({ length: cols }, (_, j) => j);
  let current = new Array<number>(cols).fill(0);
  for (let i = 1; i <= a.length; i += 1) {
    current[0] = i;
    let smallest = i;
    for (let j = 1; j < cols; j += 1) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      let value = Math.min(previous[j]! + 1, current[j - 1]! + 1, previous[j - 1]! + cost);
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) value = Math.min(value, before[j - 2]! + 1);
      current[j] = value;
      if (value < smallest) smallest = value;
    }
    if (smallest > limit) return limit + 1;
    [before, previous, current] = [previous, current, before];
  }
  return previous[b.length]!;
}

export function allowance(query: string): number {
  return query.length <= 3 ? 0 : query.length <= 5 ? 1 : 2;
}

export function wordScore(q: string, c: string): number {
  if (q === c) return 3;
  if (c.startsWith(q)) return 2.5;
  if (q.length >= 3 && c.includes(q)) return 2;
  const a = allowance(q);
  if (a === 0) return 0;
  if (Math.abs(c.length - q.length) <= a && editDistance(q, c, a) <= a) return 1.5;
  if (c.length > q.length && editDistance(q, c.slice(0, q.length), a) <= a) return 1;
  return 0;
}

// One search scores each distinct candidate word once per query word.
type Memo = Map<string, number>;

function best(q: string, words: readonly string[], memo?: Memo): number {
  let top = 0;
  for (const word of words) {
    let score = memo?.get(word);
    if (score === undefined) {
      score = wordScore(q, word);
      memo?.set(word, score);
    }
    if (score > top) top = score;
    if (top === 3) break;
  }
  return top;
}

interface Prepared {
  entry: IndexEntry;
  title: string[];
  group: string[];
  keywords: string[];
  texts: string[][];
  all: string[];
}

export function prepare(entries: readonly IndexEntry[], sectionLabel: (id: string) => string): Prepared[] {
  return entries.map((entry) => {
    const texts = entry.texts.map(searchWords);
    return {
      entry,
      title: searchWords(entry.title),
      group: searchWords(`${entry.group} ${sectionLabel(entry.section)}`),
      keywords: searchWords(entry.keywords),
      texts,
      all: texts.flat(),
    };
  });
}

// Where in `text` a query word first scores, as a character offset; -1 when none does.
function firstHit(text: string, query: readonly string[]): number {
  const folded = text.toLowerCase().normalize('NFD').replace(/\p{M}/gu, '');
  // Folding removes marks, so offsets are mapped back through the original's characters.
  const pattern = /[\p{L}\p{N}]+/gu;
  let match: RegExpExecArray | null;
  while ((match = pattern.exec(folded))) if (query.some((q) => wordScore(q, match![0]) > 0)) return Math.min(text.length, foldedOffset(text, match.index));
  return -1;
}

function foldedOffset(text: string, foldedIndex: number): number {
  let folded = 0;
  for (let i = 0; i < text.length; i += 1) {
    if (folded >= foldedIndex) return i;
    folded += text[i]!.toLowerCase().normalize('NFD').replace(/\p{M}/gu, '').length;
  }
  return text.length;
}

// At most 110 characters of `text`, starting up to 40 before `hit`, with "…" where cut.
export function snippetAround(text: string, hit: number): string {
  const clean = text.replace(/\s+/g, ' ').trim();
  const at = Math.max(0, Math.min(hit, clean.length));
  const start = Math.max(0, at - SNIPPET_LEAD);
  const lead = start > 0 ? '…' : '';
  let end = start + SNIPPET_LENGTH - lead.length;
  if (end < clean.length) end -= 1;
  else end = clean.length;
  return `${lead}${clean.slice(start, end)}${end < clean.length ? '…' : ''}`;
}

export function search(prepared: readonly Prepared[], query: string): SearchResult[] {
  const words = searchWords(query);
  if (words.length === 0) return [];
  const kept = new Map<string, { result: SearchResult; order: number }>();
  const memos = words.map((): Memo => new Map());
  prepared.forEach((item, order) => {
    let total = 0;
    let inHeading = true;
    for (let w = 0; w < words.length; w += 1) {
      const q = words[w]!;
      const memo = memos[w];
      const title = best(q, item.title, memo);
      const group = best(q, item.group, memo);
      const score = Math.max(3 * title, 2 * group, 1.5 * best(q, item.keywords, memo), best(q, item.all, memo));
      if (score <= 0) return;
      if (title === 0 && group === 0) inHeading = false;
      total += score;
    }
    let snippet: string | null = null;
    if (!inHeading)
      for (const text of item.entry.texts) {
        const clean = text.replace(/\s+/g, ' ').trim();
        const hit = firstHit(clean, words);
        if (hit >= 0) {
          snippet = snippetAround(clean, hit);
          break;
        }
      }
    const key = `${item.entry.section}\u0000${item.entry.title}`;
    const known = kept.get(key);
    if (!known || known.result.score < total) kept.set(key, { result: { entry: item.entry, score: total, snippet: snippet ?? known?.result.snippet ?? null }, order: known?.order ?? order });
  });
  return [...kept.values()].sort((a, b) => b.result.score - a.result.score || a.order - b.order).map((value) => value.result);
}

// The text of `node` with its pieces kept apart: "Colours" and "Match theme" are two words.
function spacedText(node: Node): string {
  const parts: string[] = [];
  const visit = (current: Node) => {
    if (current.nodeType === 3) parts.push(current.textContent ?? '');
    else if (!(current as HTMLElement).hidden) for (const child of current.childNodes) visit(child);
  };
  visit(node);
  return parts.join(' ').replace(/\s+/g, ' ').trim();
}

// The entries the rendered sections yield: per setting row (its bold title) or titled group,
// every visible text and the aria-label, placeholder and title attributes.
export function indexSections(root: ParentNode): IndexEntry[] {
  const entries: IndexEntry[] = [];
  for (const section of root.querySelectorAll<HTMLElement>('[data-settings-section]')) {
    const id = section.dataset.settingsSection!;
    for (const row of section.querySelectorAll<HTMLElement>('[data-setting-row]')) {
      const title = row.querySelector('.setting-title')?.textContent?.trim() || row.dataset.settingRow || '';
      if (!title) continue;
      const group = row.closest<HTMLElement>('[data-setting-group]')?.dataset.settingGroup ?? '';
      const texts: string[] = [];
      const text = spacedText(row);
      if (text) texts.push(text);
      for (const node of row.querySelectorAll<HTMLElement>('[aria-label],[placeholder],[title]'))
        for (const name of ['aria-label', 'placeholder', 'title']) {
          const value = node.getAttribute(name);
          if (value) texts.push(value);
        }
      entries.push({ section: id, title, group, keywords: '', texts });
    }
  }
  return entries;
}

// The fixed index with the rendered texts joined to the entries of the same section and title.
export function fullIndex(rendered: readonly IndexEntry[]): IndexEntry[] {
  const out = FIXED_INDEX.map((entry) => ({ ...entry, texts: [...entry.texts] }));
  const byKey = new Map(out.map((entry) => [`${entry.section}\u0000${entry.title.toLowerCase()}`, entry]));
  for (const entry of rendered) {
    const known = byKey.get(`${entry.section}\u0000${entry.title.toLowerCase()}`);
    if (known) {
      known.texts.push(...entry.texts);
      if (!known.group) known.group = entry.group;
    } else out.push(entry);
  }
  return out;
}

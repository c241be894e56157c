// Matching and grouping of the search palette's results.

export type PaletteGroup = "actions" | "settings" | "dictations";

export interface PaletteItem {
  group: PaletteGroup;
  /** The text the query is matched against. */
  text: string;
}

const GROUP_LIMITS: Record<PaletteGroup, number> = { actions: 5, settings: 5, dictations: 6 };
const GROUP_ORDER: PaletteGroup[] = ["actions", "settings", "dictations"];

/** Lower-cased, accents removed. */
export function foldText(text: string): string {
  return text.toLowerCase().normalize("NFD").replace(/\p{M}+/gu, "");
}

function words(folded: string): string[] {
  return folded.match(/[\p{L}\p{N}]+/gu) ?? [];
}

/**
 * Every query word is a prefix of some word of the text or, from three characters on,
 * occurs anywhere in the text.
 */
export function paletteMatches(query: string, text: string): boolean {
  const folded = foldText(text);
  const textWords = words(folded);
  return words(foldText(query)).every(
    (q) => textWords.some((w) => w.startsWith(q)) || (q.length >= 3 && folded.includes(q)),
  );
}

/** Matching items grouped as actions, settings and dictations, each group capped. */
export function paletteResults<T extends PaletteItem>(query: string, items: readonly T[]): T[] {
  const out: T[] = [];
  for (const group of GROUP_ORDER) {
    const matching = items.filter((item) => item.group === group && paletteMatches(query, item.text));
    out.push(...matching.slice(0, GROUP_LIMITS[group]));
  }
  return out;
}

/** A dictation result shows the first 90 characters of its transcript. */
export function dictationExcerpt(transcript: string): string {
  return Array.from(transcript).slice(0, 90).join("");
}

export function nothingMatches(query: string): string {
  return `Nothing matches “${query}”.`;
}

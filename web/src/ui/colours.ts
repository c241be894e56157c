// Colour tokens of the pages' themes, the panel's own two colours, and the sRGB relative
// luminance that decides whether a panel background reads as light or dark.

export const THEME_TOKENS = ['bg', 'border', 'text', 'text_muted', 'accent', 'accent_text', 'surface', 'danger'] as const;
export type ThemeToken = (typeof THEME_TOKENS)[number];

// The custom property of each token: `text_muted` sets `--text-muted`.
export function tokenProperty(token: ThemeToken): string {
  return `--${token.replace(/_/g, '-')}`;
}

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

// "#rrggbb" only, either case; anything else is no colour.
export function parseHex6(text: unknown): Rgb | null {
  if (typeof text !== 'string' || !/^#[0-9a-fA-F]{6}$/.test(text)) return null;
  return {
    r: parseInt(text.slice(1, 3), 16),
    g: parseInt(text.slice(3, 5), 16),
    b: parseInt(text.slice(5, 7), 16),
  };
}

// WCAG's relative luminance of an sRGB colour, 0 (black) to 1 (white).
export function relativeLuminance({ r, g, b }: Rgb): number {
  const linear = (channel: number) => {
    const c = channel / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

export type ThemeKind = 'light' | 'dark';

export interface ResolvedTheme {
  // null while the theme names no kind (none received yet): the style sheet's scheme stays.
  kind: ThemeKind | null;
  // Each token's colour text, or null where the theme has none (its property is then removed).
  tokens: Record<ThemeToken, string | null>;
}

export interface PanelColours {
  background?: unknown;
  wave?: unknown;
}

function asRecord(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

// The theme's tokens as texts; the panel's own colours, when both are #rrggbb, take the fill,
// the text and the accent, with the border, surface and muted text as the wave at fixed alphas.
export function resolveTheme(theme: unknown, panelColours?: PanelColours | null): ResolvedTheme {
  const source = asRecord(theme);
  const tokens = {} as Record<ThemeToken, string | null>;
  for (const token of THEME_TOKENS) {
    const value = source[token];
    tokens[token] = typeof value === 'string' ? value : null;
  }
  let kind: ThemeKind | null = source.kind === undefined ? null : source.kind === 'dark' ? 'dark' : 'light';
  const background = parseHex6(panelColours?.background);
  const wave = parseHex6(panelColours?.wave);
  if (background && wave) {
    const bg = panelColours!.background as string;
    const fg = panelColours!.wave as string;
    tokens.bg = bg;
    tokens.text = fg;
    tokens.accent = fg;
    tokens.border = `${fg}33`;
    tokens.surface = `${fg}29`;
    tokens.text_muted = `${fg}b3`;
    kind = relativeLuminance(background) > 0.179 ? 'light' : 'dark';
  }
  return { kind, tokens };
}

// Sets each token's custom property on `style`, removing those the theme lacks.
export function applyTokens(style: CSSStyleDeclaration, tokens: Record<ThemeToken, string | null>): void {
  for (const token of THEME_TOKENS) {
    const value = tokens[token];
    if (value === null) style.removeProperty(tokenProperty(token));
    else style.setProperty(tokenProperty(token), value);
  }
}

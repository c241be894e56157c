// The fifteen themes of the main page and how one is applied: its colour set as custom
// properties on the document, `data-theme`, `data-theme-kind` and the `theme-color` meta tag.
// Light and dark themes fill the colours they leave out from two base sets.

export type ThemeKind = 'light' | 'dark';

export const COLOUR_KEYS = [
  'background',
  'rail',
  'elevated',
  'hover',
  'border',
  'strong_border',
  'text',
  'muted',
  'faint',
  'accent',
  'accent_text',
  'soft_accent',
  'success',
  'warning',
  'danger',
  'backdrop',
] as const;
export type ColourKey = (typeof COLOUR_KEYS)[number];
export type ColourSet = Partial<Record<ColourKey, string>>;

export interface Theme {
  id: string;
  name: string;
  kind: ThemeKind;
  description: string;
  colours: ColourSet;
}

const LIGHT_BASE: Record<Exclude<ColourKey, 'backdrop'>, string> = {
  background: '#f5f6f8',
  rail: '#eceef2',
  elevated: '#ffffff',
  hover: '#e6e9ef',
  border: '#dde1e8',
  strong_border: '#c3c9d4',
  text: '#16181d',
  muted: '#5b6270',
  faint: '#8c93a1',
  accent: '#2f6fed',
  accent_text: '#ffffff',
  soft_accent: '#2f6fed1f',
  success: '#2f7d3a',
  warning: '#a5761b',
  danger: '#b3261e',
};

const DARK_BASE: Record<Exclude<ColourKey, 'backdrop'>, string> = {
  background: '#0e1116',
  rail: '#13171e',
  elevated: '#181d25',
  hover: '#212833',
  border: '#2a313d',
  strong_border: '#3a4352',
  text: '#e8ebf0',
  muted: '#a1a9b7',
  faint: '#6f7887',
  accent: '#4c8dff',
  accent_text: '#ffffff',
  soft_accent: '#4c8dff29',
  success: '#4cc26a',
  warning: '#e0b04a',
  danger: '#ff6b6b',
};

export const DEFAULT_THEME = 'paper';

export const THEMES: readonly Theme[] = [
  {
    id: 'paper',
    name: 'Paper',
    kind: 'light',
    description: 'Warm paper with a rust accent.',
    colours: {
      background: '#EBE5DC',
      rail: '#E3DCD1',
      elevated: '#FDFBF7',
      hover: '#E0D8CC',
      border: '#D8CFC2',
      strong_border: '#C2B6A6',
      text: '#1F1B16',
      muted: '#6B6155',
      faint: '#9C9084',
      accent: '#B4541E',
      accent_text: '#FFFDF9',
      soft_accent: '#B4541E1F',
      success: '#2F7D3A',
      warning: '#A5761B',
      danger: '#B3261E',
    },
  },
  { id: 'dark', name: 'Dark', kind: 'dark', description: 'Deep grey with a blue accent.', colours: { background: '#0e1116', accent: '#4c8dff' } },
  {
    id: 'black',
    name: 'Black',
    kind: 'dark',
    description: 'Pure black for OLED screens.',
    colours: { background: '#000000', rail: '#0a0a0a', elevated: '#111111', hover: '#1c1c1c', accent: '#ffffff', accent_text: '#000000', soft_accent: '#ffffff1f' },
  },
  { id: 'light', name: 'Light', kind: 'light', description: 'Clean and bright with a blue accent.', colours: { background: '#f5f6f8', accent: '#2f6fed' } },
  {
    id: 'dracula',
    name: 'Dracula',
    kind: 'dark',
    description: 'Purple night with a pink accent.',
    colours: { background: '#282a36', rail: '#21222c', elevated: '#343746', hover: '#3e4153', text: '#f8f8f2', muted: '#bfbfd0', accent: '#ec4899', soft_accent: '#ec489929' },
  },
  {
    id: 'solarized-dark',
    name: 'Solarized Dark',
    kind: 'dark',
    description: 'The classic dark teal palette.',
    colours: { background: '#00212b', rail: '#002b36', elevated: '#073642', hover: '#0b4150', text: '#eee8d5', muted: '#93a1a1', accent: '#2aa198', soft_accent: '#2aa19829' },
  },
  {
    id: 'solarized-light',
    name: 'Solarized Light',
    kind: 'light',
    description: 'The classic cream palette.',
    colours: { background: '#eee8d5', rail: '#e6dfc8', elevated: '#fdf6e3', hover: '#e4dcc2', text: '#073642', muted: '#586e75', accent: '#cb4b16', soft_accent: '#cb4b161f' },
  },
  {
    id: 'gruvbox-dark',
    name: 'Gruvbox Dark',
    kind: 'dark',
    description: 'Retro browns with an orange accent.',
    colours: { background: '#1d2021', rail: '#282828', elevated: '#32302f', hover: '#3c3836', text: '#ebdbb2', muted: '#bdae93', accent: '#fe8019', accent_text: '#1d2021', soft_accent: '#fe801929' },
  },
  {
    id: 'gruvbox-light',
    name: 'Gruvbox Light',
    kind: 'light',
    description: 'Retro cream with an orange accent.',
    colours: { background: '#f2e5bc', rail: '#ebdbb2', elevated: '#fbf1c7', hover: '#e5d5ad', text: '#3c3836', muted: '#665c54', accent: '#d65d0e', soft_accent: '#d65d0e1f' },
  },
  {
    id: 'nord',
    name: 'Nord',
    kind: 'dark',
    description: 'Arctic blues.',
    colours: { background: '#242933', rail: '#2e3440', elevated: '#3b4252', hover: '#434c5e', text: '#eceff4', muted: '#d8dee9', accent: '#88c0d0', accent_text: '#242933', soft_accent: '#88c0d029' },
  },
  {
    id: 'tokyo-night',
    name: 'Tokyo Night',
    kind: 'dark',
    description: 'City lights at night.',
    colours: { background: '#16161e', rail: '#1a1b26', elevated: '#1f2335', hover: '#292e42', text: '#c0caf5', muted: '#a9b1d6', accent: '#7aa2f7', accent_text: '#16161e', soft_accent: '#7aa2f729' },
  },
  {
    id: 'catppuccin-mocha',
    name: 'Catppuccin Mocha',
    kind: 'dark',
    description: 'Soft pastels on dark.',
    colours: { background: '#181825', rail: '#1e1e2e', elevated: '#313244', hover: '#45475a', text: '#cdd6f4', muted: '#bac2de', accent: '#cba6f7', accent_text: '#181825', soft_accent: '#cba6f729' },
  },
  {
    id: 'one-dark',
    name: 'One Dark',
    kind: 'dark',
    description: 'The editor favourite.',
    colours: { background: '#21252b', rail: '#282c34', elevated: '#2c313a', hover: '#3a3f4b', text: '#dcdfe4', muted: '#abb2bf', accent: '#61afef', accent_text: '#21252b', soft_accent: '#61afef29' },
  },
  {
    id: 'cyber-wave',
    name: 'Cyber Wave',
    kind: 'dark',
    description: 'Neon violet over a night gradient.',
    colours: {
      background: '#0b1020',
      rail: '#10162b',
      elevated: '#151c36',
      hover: '#1e2747',
      text: '#e6e8ff',
      muted: '#a5aad6',
      accent: '#7c5cff',
      soft_accent: '#7c5cff29',
      backdrop: 'linear-gradient(135deg, #0b1020 0%, #1a1140 55%, #0b2a3a 100%)',
    },
  },
  {
    id: 'willow-dream',
    name: 'Willow Dream',
    kind: 'dark',
    description: 'Deep green with a coral glow.',
    colours: {
      background: '#0f1a16',
      rail: '#13211c',
      elevated: '#182a23',
      hover: '#21372e',
      text: '#e4f0ea',
      muted: '#a4bcb1',
      accent: '#ff8f7a',
      accent_text: '#0f1a16',
      soft_accent: '#ff8f7a29',
      backdrop: 'linear-gradient(160deg, #0f1a16 0%, #17302a 60%, #2a1f1c 100%)',
    },
  },
];

export function themeById(id: unknown): Theme | null {
  return THEMES.find((theme) => theme.id === id) ?? null;
}

// Every key of the theme's set, the missing ones from its kind's base; the backdrop only when set.
export function fullColours(theme: Theme): ColourSet {
  return { ...(theme.kind === 'dark' ? DARK_BASE : LIGHT_BASE), ...theme.colours };
}

export function colourProperty(key: ColourKey): string {
  return `--colour-${key.replace(/_/g, '-')}`;
}

export function applyTheme(doc: Document, theme: Theme): void {
  const root = doc.documentElement;
  const colours = fullColours(theme);
  for (const key of COLOUR_KEYS) {
    const value = colours[key];
    if (value === undefined) root.style.removeProperty(colourProperty(key));
    else root.style.setProperty(colourProperty(key), value);
  }
  root.dataset.theme = theme.id;
  root.dataset.themeKind = theme.kind;
  let meta = doc.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = doc.createElement('meta');
    meta.name = 'theme-color';
    doc.head.append(meta);
  }
  meta.content = colours.background as string;
}

export const THEME_STORAGE_KEY = 'tamble-theme';

// The theme saved in browser storage, else Paper.
export function savedTheme(storage: Pick<Storage, 'getItem'> | null): Theme {
  let id: string | null = null;
  try {
    id = storage?.getItem(THEME_STORAGE_KEY) ?? null;
  } catch {
    id = null;
  }
  return themeById(id) ?? themeById(DEFAULT_THEME)!;
}

// What the overlay and tray pages follow (`preferences_theme`).
export function shellTheme(theme: Theme): Record<string, string> {
  const colours = fullColours(theme);
  return {
    kind: theme.kind,
    bg: colours.elevated!,
    border: colours.strong_border!,
    text: colours.text!,
    text_muted: colours.muted!,
    accent: colours.accent!,
    accent_text: colours.accent_text!,
    surface: colours.hover!,
    danger: colours.danger!,
    window: colours.background!,
  };
}

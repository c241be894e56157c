// The search palette: one field, results grouped as actions, settings and dictations; arrows move,
// Enter runs, Escape closes.
import { nothingMatches, paletteResults, type PaletteGroup } from '../home/palette';

export interface PaletteEntry {
  group: PaletteGroup;
  text: string;
  detail?: string;
  run(): void;
}

const GROUP_LABELS: Record<PaletteGroup, string> = { actions: 'Actions', settings: 'Settings', dictations: 'Dictations' };

export interface Palette {
  readonly open: boolean;
  toggle(): void;
  close(): void;
}

export function mountPalette(host: HTMLElement, entries: () => Promise<PaletteEntry[]>): Palette {
  const doc = host.ownerDocument;
  const backdrop = doc.createElement('div');
  backdrop.className = 'palette-backdrop';
  backdrop.hidden = true;
  const box = doc.createElement('div');
  box.className = 'palette';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-label', 'Search');
  const field = doc.createElement('input');
  field.type = 'search';
  field.placeholder = 'Search actions, settings and dictations';
  const list = doc.createElement('div');
  list.className = 'palette-results';
  list.setAttribute('role', 'listbox');
  box.append(field, list);
  backdrop.append(box);
  host.append(backdrop);

  let all: PaletteEntry[] = [];
  let shown: PaletteEntry[] = [];
  let active = 0;

  const render = () => {
    shown = paletteResults(field.value, all);
    active = Math.min(active, Math.max(0, shown.length - 1));
    list.replaceChildren();
    if (shown.length === 0) {
      const empty = doc.createElement('p');
      empty.className = 'muted';
      empty.textContent = nothingMatches(field.value);
      list.append(empty);
      return;
    }
    let group: PaletteGroup | null = null;
    shown.forEach((entry, index) => {
      if (entry.group !== group) {
        group = entry.group;
        const heading = doc.createElement('h4');
        heading.textContent = GROUP_LABELS[group];
        list.append(heading);
      }
      const item = doc.createElement('button');
      item.type = 'button';
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', String(index === active));
      const text = doc.createElement('span');
      text.textContent = entry.text;
      item.append(text);
      if (entry.detail) {
        const detail = doc.createElement('span');
        detail.className = 'muted';
        detail.textContent = entry.detail;
        item.append(detail);
      }
      item.addEventListener('click', () => runEntry(entry));
      list.append(item);
    });
  };

  const close = () => {
    backdrop.hidden = true;
  };
  const runEntry = (entry: PaletteEntry) => {
    close();
    entry.run();
  };
  const openPalette = () => {
    backdrop.hidden = false;
    field.value = '';
    active = 0;
    all = [];
    render();
    field.focus();
    void entries().then((loaded) => {
      all = loaded;
      render();
    });
  };

  field.addEventListener('input', () => {
    active = 0;
    render();
  });
  box.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      if (shown.length > 0) active = (active + (event.key === 'ArrowDown' ? 1 : shown.length - 1)) % shown.length;
      render();
    } else if (event.key === 'Enter' && shown[active]) {
      event.preventDefault();
      runEntry(shown[active]);
    }
  });
  backdrop.addEventListener('mousedown', (event) => {
    if (event.target === backdrop) close();
  });

  return {
    get open() {
      return !backdrop.hidden;
    },
    toggle: () => (backdrop.hidden ? openPalette() : close()),
    close,
  };
}

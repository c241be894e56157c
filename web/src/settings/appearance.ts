// Appearance: one theme for the window, the floating panel and the tray.
import { fullColours } from '../frame/themes';
import { el } from '../ui/dom';
import type { SectionContext } from './section';
import { group, select, settingRow } from './ui';

export function mountAppearance(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let kind = 'all';
  let query = '';
  const render = () => {
    root.replaceChildren();
    const box = group(doc, 'Theme');
    const row = settingRow(doc, 'Theme', ctx.currentTheme().name);
    const search = el(doc, 'input');
    search.type = 'search';
    search.placeholder = 'Search themes';
    search.setAttribute('aria-label', 'Search themes');
    search.value = query;
    search.addEventListener('input', () => {
      query = search.value;
      renderCards();
    });
    row.controls.append(select(doc, 'Theme kind', [{ value: 'all', label: 'All' }, { value: 'dark', label: 'Dark' }, { value: 'light', label: 'Light' }], kind, (v) => ((kind = v), renderCards())), search);
    const cards = el(doc, 'div', 'theme-cards');
    const renderCards = () => {
      cards.replaceChildren();
      const q = query.trim().toLowerCase();
      const shown = ctx.themes.filter((t) => (kind === 'all' || t.kind === kind) && (q === '' || `${t.name} ${t.description}`.toLowerCase().includes(q)));
      if (shown.length === 0) cards.append(el(doc, 'p', 'muted', `No theme matches “${query.trim()}”.`));
      for (const theme of shown) {
        const card = el(doc, 'button', 'theme-card');
        card.type = 'button';
        card.setAttribute('aria-pressed', String(theme.id === ctx.currentTheme().id));
        const colours = fullColours(theme);
        const swatch = el(doc, 'span', 'theme-swatch');
        for (const key of ['background', 'elevated', 'accent', 'text'] as const) {
          const dot = el(doc, 'span', 'theme-dot');
          dot.style.background = colours[key] ?? '';
          swatch.append(dot);
        }
        card.append(swatch, el(doc, 'strong', undefined, theme.name), el(doc, 'span', 'muted', theme.description));
        card.addEventListener('click', () => {
          ctx.chooseTheme(theme.id);
          render();
        });
        cards.append(card);
      }
    };
    renderCards();
    row.row.append(cards);
    box.append(row.row);
    root.append(box);
  };
  render();
  return () => root.remove();
}

// The history panel: search ("Search everything you said", Ctrl+F), the filters with their
// counts, and the rows grouped by day with keyboard selection.
import { button, DrawnFrom, el } from '../ui/dom';
import { groupByDay, matchesFilter, matchesSearch, visibleFilters, type DayGroup, type HistoryFilter, type HistoryRow } from './history';
import { renderHistory } from './view';

export const SEARCH_PLACEHOLDER = 'Search everything you said';

const FILTER_LABELS: Record<HistoryFilter, string> = {
  all: 'All',
  attention: 'Needs attention',
  polished: 'Polished',
  hebrew: 'Hebrew',
  check: 'To check',
};

export const FILTERS = Object.keys(FILTER_LABELS) as HistoryFilter[];

export function readFilter(value: string | null): HistoryFilter {
  return FILTERS.includes(value as HistoryFilter) ? (value as HistoryFilter) : 'all';
}

export interface HistoryPanelActions {
  search(query: string): void;
  filter(filter: HistoryFilter): void;
  select(recordingId: string): void;
  // Retry or Transcribe from the row itself.
  retry(recordingId: string): void;
  copy(row: HistoryRow): void;
  play(recordingId: string): void;
  saveAudio(recordingId: string): void;
  saveText(row: HistoryRow): void;
}

// The row menu: Copy text, Play audio, Transcribe / Transcribe again (while usable), Save audio…,
// Save text….
export function rowMenu(row: HistoryRow, usable: boolean): Array<'copy' | 'play' | 'transcribe' | 'save_audio' | 'save_text'> {
  const entries: Array<'copy' | 'play' | 'transcribe' | 'save_audio' | 'save_text'> = [];
  const hasText = row.transcript !== '' || (row.mode?.status === 'succeeded' && row.mode.text !== '');
  if (hasText) entries.push('copy');
  entries.push('play');
  if (usable && !row.working) entries.push('transcribe');
  entries.push('save_audio');
  if (hasText) entries.push('save_text');
  return entries;
}

export interface HistoryPanelModel {
  rows: readonly HistoryRow[];
  query: string;
  filter: HistoryFilter;
  selectedId: string | null;
  freshId: string | null;
  nowMs: number;
  usable: boolean;
}

// "Retry" for a failed row and "Transcribe" for audio never transcribed, while transcription is usable.
export function rowActionLabel(row: HistoryRow, usable: boolean): string | null {
  if (!usable || row.working) return null;
  if (row.jobState === 'failed') return 'Retry';
  if (row.jobState === null && !row.hasSuccessfulJob) return 'Transcribe';
  return null;
}

export class HistoryPanel {
  readonly element: HTMLElement;
  readonly search: HTMLInputElement;
  private readonly filters: HTMLElement;
  private readonly list: HTMLElement;
  private readonly filtersDrawn = new DrawnFrom();
  private readonly rowsDrawn = new DrawnFrom();

  constructor(
    private readonly doc: Document,
    private readonly actions: HistoryPanelActions,
  ) {
    this.element = el(doc, 'section', 'home-history');
    this.element.setAttribute('aria-label', 'History');
    this.search = el(doc, 'input', 'home-search');
    this.search.type = 'search';
    this.search.placeholder = SEARCH_PLACEHOLDER;
    this.search.setAttribute('aria-label', SEARCH_PLACEHOLDER);
    this.search.addEventListener('input', () => actions.search(this.search.value));
    this.filters = el(doc, 'div', 'home-filters');
    this.filters.setAttribute('role', 'group');
    this.list = el(doc, 'div', 'home-history-list');
    this.element.append(this.search, this.filters, this.list);
  }

  // The rows the list shows for the model, in their shown order.
  static shownRows(model: Pick<HistoryPanelModel, 'rows' | 'query' | 'filter'>): HistoryRow[] {
    return model.rows.filter((row) => matchesFilter(row, model.filter) && matchesSearch(row, model.query));
  }

  render(model: HistoryPanelModel): void {
    const doc = this.doc;
    if (this.search.value !== model.query && doc.activeElement !== this.search) this.search.value = model.query;
    const filters = visibleFilters(model.rows, model.filter);
    if (this.filtersDrawn.changed(filters, model.filter)) this.drawFilters(filters, model.filter);
    const groups = groupByDay(HistoryPanel.shownRows(model), model.nowMs);
    if (this.rowsDrawn.changed(groups, model.selectedId, model.freshId, model.usable)) this.drawRows(groups, model);
  }

  private drawFilters(filters: ReturnType<typeof visibleFilters>, current: HistoryFilter): void {
    const doc = this.doc;
    this.filters.replaceChildren(
      ...filters.map(({ filter, count }) => {
        const label = count === null ? FILTER_LABELS[filter] : `${FILTER_LABELS[filter]} ${count}`;
        const chip = button(doc, label, () => this.actions.filter(filter), 'home-filter');
        chip.dataset.filter = filter;
        chip.setAttribute('aria-pressed', String(filter === current));
        return chip;
      }),
    );
  }

  private drawRows(groups: DayGroup<HistoryRow>[], model: HistoryPanelModel): void {
    const doc = this.doc;
    const hadFocus = this.list.contains(doc.activeElement);
    renderHistory(doc, this.list, groups, {
      selectedId: model.selectedId,
      onSelect: (id) => this.actions.select(id),
      actions: (row) => {
        const label = rowActionLabel(row, model.usable);
        return label ? [{ label, run: () => this.actions.retry(row.recordingId) }] : [];
      },
      menu: (row) =>
        rowMenu(row, model.usable).map((entry) => {
          const id = row.recordingId;
          switch (entry) {
            case 'copy':
              return { label: 'Copy text', run: () => this.actions.copy(row) };
            case 'play':
              return { label: 'Play audio', run: () => this.actions.play(id) };
            case 'transcribe':
              return { label: row.hasSuccessfulJob ? 'Transcribe again' : 'Transcribe', run: () => this.actions.retry(id) };
            case 'save_audio':
              return { label: 'Save audio…', run: () => this.actions.saveAudio(id) };
            case 'save_text':
              return { label: 'Save text…', run: () => this.actions.saveText(row) };
          }
        }),
    });
    for (const item of this.list.querySelectorAll<HTMLElement>('.history-row')) {
      if (item.dataset.recordingId === model.freshId) item.classList.add('history-row-fresh');
    }
    if (hadFocus) (this.list.querySelector('.history') as HTMLElement | null)?.focus();
  }

  focusSearch(): void {
    this.search.focus();
    this.search.select();
  }
}

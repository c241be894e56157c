// Statistics: the period's tiles, cards and plots over the saved recordings, the tracker's saved
// attempts and the Super processing records of the successful jobs, and the stage-timings export.
import './statistics.css';
import { apiRequest, errorMessage } from '../clients/api';
import type { FrameContext } from '../frame/context';
import { button, el, saveBlob, windowUrls } from '../ui/dom';
import {
  computeStatistics,
  DEFAULT_WPM,
  durationText,
  jobTime,
  readPeriod,
  REFERENCE_MS,
  TABLE_PAGE,
  type Dictation,
  type Period,
  type ProcessingRecord,
  type Statistics,
} from './model';
import { ProcessingReads } from './processing';
import { mix, Plots, referenceLine, themePalette } from './plots';

export const WPM_KEY = 'tamble-typing-wpm';
export const EXPORT_NAME = 'dictation-stage-timings.json';
export const EXPORT_NOTE = 'Latest 256 measured attempts, with missing stages kept empty. Includes timing and model identifiers; no audio, transcript or application context.';
export const EXPORT_FAILED = 'Timing export unavailable.';
const WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

function storage(win: Window): Storage | null {
  try {
    return win.localStorage;
  } catch {
    return null;
  }
}

export function readWpm(store: Pick<Storage, 'getItem'> | null): number {
  const value = Number(store?.getItem(WPM_KEY));
  return Number.isFinite(value) && value >= 10 && value <= 200 ? Math.round(value) : DEFAULT_WPM;
}

function table(doc: Document, caption: string, head: string[], rows: Array<Array<string | number>>, hidden = true): HTMLTableElement {
  const node = el(doc, 'table', hidden ? 'stat-table sr-only' : 'stat-table');
  node.append(el(doc, 'caption', undefined, caption));
  const thead = el(doc, 'thead');
  const tr = el(doc, 'tr');
  for (const cell of head) tr.append(el(doc, 'th', undefined, cell));
  thead.append(tr);
  const tbody = el(doc, 'tbody');
  for (const row of rows) {
    const line = el(doc, 'tr');
    for (const cell of row) line.append(el(doc, 'td', undefined, String(cell)));
    tbody.append(line);
  }
  node.append(thead, tbody);
  return node;
}

function dayLabel(start: number, now: number): string {
  const today = new Date(now);
  const date = new Date(start);
  const same = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (same(date, today)) return 'Today';
  if (same(date, new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1))) return 'Yesterday';
  return date.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });
}

function modelName(key: string): string {
  return key.split('/').slice(1).join('/') || key;
}

export interface StatisticsOptions {
  now?: () => number;
}

export function mountStatistics(host: HTMLElement, context: FrameContext, options: StatisticsOptions = {}): () => void {
  const doc = host.ownerDocument;
  const win = doc.defaultView!;
  const now = options.now ?? (() => Date.now());
  const { clients } = context;
  const root = el(doc, 'section', 'statistics');
  root.setAttribute('aria-label', 'Statistics');
  host.append(root);
  const plots = new Plots();
  const cleanups: Array<() => void> = [];
  let recordings: Awaited<ReturnType<typeof clients.capture.list>> | null = null;
  let listError = '';
  let page = 0;
  let details: string | null = null;
  // Whether the user opened "All measurements": a redraw (a poll, a record read) keeps it open.
  let measurementsOpen = false;
  let exportText = '';
  let disposed = false;

  const reads = new ProcessingReads(
    (jobId) => apiRequest<unknown>(clients.fetch, `/api/v1/jobs/${encodeURIComponent(jobId)}/processing`),
    { setTimeout: (run, ms) => win.setTimeout(run, ms), clearTimeout: (h) => win.clearTimeout(h as number) },
    () => schedule(),
  );
  cleanups.push(() => reads.stop());

  let queued = false;
  const schedule = () => {
    if (queued || disposed) return;
    queued = true;
    win.setTimeout(() => {
      queued = false;
      if (!disposed) render();
    }, 50);
  };

  const period = (): Period => readPeriod(context.state().address.period);

  const load = async () => {
    try {
      recordings = await clients.capture.list();
      listError = '';
    } catch (error) {
      listError = errorMessage(error);
      recordings = recordings ?? [];
    }
    render();
  };

  const exportTimings = async () => {
    exportText = '';
    try {
      const data = await apiRequest<unknown>(clients.fetch, '/api/v1/statistics/latency');
      saveBlob(doc, windowUrls(doc), EXPORT_NAME, new Blob([JSON.stringify(data, null, 2)], { type: 'application/json' }));
    } catch (error) {
      exportText = error instanceof Error && error.message ? error.message : EXPORT_FAILED;
    }
    render();
  };

  const render = () => {
    plots.clear();
    root.replaceChildren();
    const head = el(doc, 'header', 'stat-head');
    head.append(el(doc, 'h2', undefined, 'Statistics'));
    const choices = el(doc, 'div', 'stat-periods');
    choices.setAttribute('role', 'radiogroup');
    choices.setAttribute('aria-label', 'Period');
    for (const [value, label] of [
      ['7', 'Last 7 days'],
      ['30', 'Last 30 days'],
      ['all', 'All history'],
    ] as const) {
      const choice = button(doc, label, () => {
        page = 0;
        context.navigate({ period: value === '7' ? null : value });
      });
      choice.setAttribute('role', 'radio');
      choice.setAttribute('aria-checked', String(period() === value));
      choices.append(choice);
    }
    head.append(choices);
    root.append(head);
    if (recordings === null) {
      root.append(el(doc, 'p', 'muted', 'Loading…'));
      return;
    }
    if (listError) root.append(el(doc, 'p', 'stat-error', listError));
    const wpm = readWpm(storage(win));
    const attempts = clients.jobs.list();
    const stats = computeStatistics({ recordings, attempts, processing: reads.records(), period: period(), now: now(), typingWpm: wpm });
    reads.want(stats.dictations.succeededJobIds());
    if (stats.empty) {
      root.append(el(doc, 'p', 'stat-empty', 'Your first dictation starts the picture'));
      return;
    }
    if (stats.emptyPeriod) root.append(el(doc, 'p', 'stat-empty', 'No dictations in this period'));
    renderTiles(stats, wpm);
    renderDays(stats);
    const grid = el(doc, 'div', 'stat-grid');
    root.append(grid);
    renderLanguages(grid, stats);
    renderStreak(grid, stats);
    renderHeat(grid, stats);
    renderHighlights(grid, stats);
    renderReliability(grid, stats);
    renderSpeech(grid, stats);
    renderText(grid, stats);
    renderSuggestions(grid, stats);
    renderMeasurements(stats);
  };

  const card = (parent: HTMLElement, title: string) => {
    const node = el(doc, 'section', 'stat-card');
    node.append(el(doc, 'h3', undefined, title));
    parent.append(node);
    return node;
  };

  const renderTiles = (stats: Statistics, wpm: number) => {
    const tiles = el(doc, 'div', 'stat-tiles');
    const palette = themePalette(doc);
    stats.tiles.forEach((tile, index) => {
      const node = el(doc, 'div', 'stat-tile');
      node.append(el(doc, 'p', 'stat-tile-label', tile.label), el(doc, 'p', 'stat-tile-value', tile.value));
      if (tile.change) node.append(el(doc, 'p', `stat-change is-${tile.change.direction}`, tile.change.text));
      if (index === 0) {
        const values = stats.days.map((day) => day.words);
        const description = table(doc, 'Words per day', ['Day', 'Words'], stats.days.map((day) => [dayLabel(day.start, now()), day.words]));
        plots.draw(node, 'Words sparkline', {
          type: 'line',
          data: { labels: values.map((_, i) => String(i)), datasets: [{ data: values, borderColor: palette.accent, borderWidth: 1.5, pointRadius: 0, fill: false }] },
          options: { plugins: { legend: { display: false }, tooltip: { enabled: false } }, scales: { x: { display: false }, y: { display: false, beginAtZero: true } } },
        }, description);
        node.append(description);
      }
      if (tile.label === 'Time saved') {
        const label = el(doc, 'label', 'stat-wpm', 'Typing speed ');
        const input = el(doc, 'input');
        input.type = 'number';
        input.min = '10';
        input.max = '200';
        input.step = '5';
        input.value = String(wpm);
        input.addEventListener('change', () => {
          const value = Math.min(200, Math.max(10, Math.round(Number(input.value) / 5) * 5 || DEFAULT_WPM));
          storage(win)?.setItem(WPM_KEY, String(value));
          render();
        });
        label.append(input, ' wpm');
        node.append(label);
      }
      tiles.append(node);
    });
    root.append(tiles);
  };

  const renderDays = (stats: Statistics) => {
    const node = card(root, 'Words per day');
    const palette = themePalette(doc);
    const labels = stats.days.map((day) => dayLabel(day.start, now()));
    const description = table(doc, 'Words per day', ['Day', 'Words', 'Dictations', 'Duration'], stats.days.map((day, i) => [labels[i]!, day.words, day.dictations, durationText(day.duration)]));
    plots.draw(node, 'Words per day', {
      type: 'bar',
      data: { labels, datasets: [{ data: stats.days.map((day) => day.words), backgroundColor: palette.accent }] },
      options: { plugins: { legend: { display: false } }, scales: { y: { beginAtZero: true, max: stats.axisMax, ticks: { color: palette.muted } }, x: { ticks: { color: palette.muted } } } },
    }, description);
    node.append(description);
  };

  const renderLanguages = (parent: HTMLElement, stats: Statistics) => {
    const node = card(parent, 'Languages');
    if (stats.languages.length === 0) {
      node.append(el(doc, 'p', 'muted', 'No transcribed words yet.'));
      return;
    }
    const palette = themePalette(doc);
    const colours = [palette.accent, palette.success, palette.warning, palette.danger, palette.muted];
    const description = table(doc, 'Languages', ['Language', 'Share'], stats.languages.map((l) => [l.language, `${l.share}%`]), false);
    plots.draw(node, 'Languages', {
      type: 'doughnut',
      data: { labels: stats.languages.map((l) => l.language), datasets: [{ data: stats.languages.map((l) => l.words), backgroundColor: stats.languages.map((_, i) => colours[i % colours.length]!), borderColor: palette.elevated }] },
      options: { plugins: { legend: { display: false } } },
    }, description);
    node.append(description);
  };

  const renderStreak = (parent: HTMLElement, stats: Statistics) => {
    const node = card(parent, 'Streak');
    node.append(
      el(doc, 'p', 'stat-big', `${stats.streak.current} ${stats.streak.current === 1 ? 'day' : 'days'}`),
      el(doc, 'p', 'muted', `Longest: ${stats.streak.longest} ${stats.streak.longest === 1 ? 'day' : 'days'}`),
    );
  };

  const renderHeat = (parent: HTMLElement, stats: Statistics) => {
    const node = card(parent, 'Hours');
    const palette = themePalette(doc);
    const peak = Math.max(1, ...stats.heat.flat());
    const points = stats.heat.flatMap((hours, day) => hours.map((words, hour) => ({ x: hour, y: 6 - day, r: 6, words })));
    const description = table(doc, 'Words by weekday and hour', ['Day', ...Array.from({ length: 24 }, (_, h) => String(h))], stats.heat.map((hours, day) => [WEEKDAYS[day]!, ...hours]));
    plots.draw(node, 'Words by weekday and hour', {
      type: 'bubble',
      data: { datasets: [{ data: points, pointStyle: 'rect', backgroundColor: points.map((p) => (p.words === 0 ? mix(palette.border, 0.5) : mix(palette.accent, 0.2 + (0.8 * p.words) / peak))), borderWidth: 0 }] },
      options: {
        plugins: { legend: { display: false } },
        scales: {
          x: { min: -0.5, max: 23.5, ticks: { stepSize: 3, color: palette.muted } },
          y: { min: -0.5, max: 6.5, ticks: { stepSize: 1, color: palette.muted, callback: (value: unknown) => WEEKDAYS[6 - Number(value)] ?? '' } },
        },
      },
    } as never, description);
    node.append(description);
  };

  const renderHighlights = (parent: HTMLElement, stats: Statistics) => {
    const node = card(parent, 'Highlights');
    const list = el(doc, 'ul');
    if (stats.busiestDay) list.append(el(doc, 'li', undefined, `Busiest day: ${dayLabel(stats.busiestDay.start, now())}, ${stats.busiestDay.words} words in ${stats.busiestDay.dictations} dictations`));
    if (stats.longest?.duration != null) list.append(el(doc, 'li', undefined, `Longest recording: ${durationText(stats.longest.duration)}`));
    if (stats.superShare !== null) list.append(el(doc, 'li', undefined, `Polished by Super: ${stats.superShare}% of transcribed dictations`));
    node.append(list);
  };

  const renderReliability = (parent: HTMLElement, stats: Statistics) => {
    const node = card(parent, 'Reliability');
    const r = stats.reliability;
    node.append(
      el(doc, 'p', undefined, r.success === null ? 'No finished transcriptions yet' : `${r.success}% of transcriptions succeeded`),
      el(doc, 'p', 'muted', `${r.inProgress} in progress · ${r.transcribed} of ${r.total} recordings transcribed`),
      button(doc, 'Open failed dictations', () => context.navigate({ tab: 'home', filter: 'attention' })),
    );
  };

  const renderSpeech = (parent: HTMLElement, stats: Statistics) => {
    const node = card(parent, 'Speech models');
    node.append(
      table(
        doc,
        'Speech models',
        ['Model', 'Where', 'Jobs', 'Median', '90% within', 'Success'],
        stats.speechModels.map((row) => [modelName(row.key), row.where, row.jobs, row.median === null ? '—' : durationText(row.median), row.p90 === null ? '—' : durationText(row.p90), row.success === null ? '—' : `${row.success}%`]),
        false,
      ),
    );
  };

  const renderText = (parent: HTMLElement, stats: Statistics) => {
    const node = card(parent, 'Text models');
    if (reads.partial) node.append(el(doc, 'p', 'stat-error', `Partial: ${reads.failures.length} processing records could not be read.`));
    if (stats.textModels.length === 0) {
      node.append(el(doc, 'p', 'muted', 'No Super polishing in this period.'));
      return;
    }
    const palette = themePalette(doc);
    const rows = stats.textModels;
    const description = table(
      doc,
      'Text models',
      ['Model', 'Attempts', 'Successes', 'Failures', 'Median', '90% within'],
      rows.map((row) => [modelName(row.model), row.attempts, row.successes, row.failures, row.median === null ? '—' : durationText(row.median), row.p90 === null ? '—' : durationText(row.p90)]),
      false,
    );
    plots.draw(node, 'Text model times, median to 90%', {
      type: 'bar',
      data: { labels: rows.map((row) => modelName(row.model)), datasets: [{ data: rows.map((row) => (row.median === null ? null : [row.median, Math.max(row.p90 ?? row.median, row.median + 1)])) as never, backgroundColor: palette.accent }] },
      options: { indexAxis: 'y', plugins: { legend: { display: false } }, scales: { x: { min: 0, max: stats.textScale, ticks: { color: palette.muted } }, y: { ticks: { color: palette.muted } } } },
      plugins: [referenceLine(REFERENCE_MS, palette.warning)],
    }, description);
    node.append(description);
    const hosts = rows.flatMap((row) => row.hosts.map((host) => [modelName(row.model), host.host, durationText(host.median), host.edits]));
    if (hosts.length > 0) node.append(table(doc, 'Hosts', ['Model', 'Host', 'Median', 'Edits'], hosts, false));
  };

  const renderSuggestions = (parent: HTMLElement, stats: Statistics) => {
    const node = card(parent, 'Suggestions');
    const list = el(doc, 'ul');
    for (const text of stats.suggestions) list.append(el(doc, 'li', undefined, text));
    node.append(list);
  };

  const renderMeasurements = (stats: Statistics) => {
    const node = el(doc, 'details', 'stat-card stat-all');
    node.append(el(doc, 'summary', undefined, 'All measurements'));
    node.addEventListener('toggle', () => {
      measurementsOpen = node.open;
    });
    root.append(node);
    const s = stats.superCounts;
    node.append(
      table(
        doc,
        'Super',
        ['Successful edits', 'Original used', 'Failed / in progress', 'Early drafts reused', 'Input tokens', 'Output tokens'],
        [[s.successful, s.original, `${s.failed} / ${s.inProgress}`, s.drafts, s.inputTokens ?? '—', s.outputTokens ?? '—']],
        false,
      ),
    );
    const models = [...new Set(stats.textUsePerDay.flatMap((day) => Object.keys(day.counts)))];
    if (models.length > 0) {
      const palette = themePalette(doc);
      const colours = [palette.accent, palette.success, palette.warning, palette.danger, palette.muted];
      const labels = stats.textUsePerDay.map((day) => dayLabel(day.start, now()));
      const description = table(doc, 'Text-model use per day', ['Day', ...models.map(modelName)], stats.textUsePerDay.map((day, i) => [labels[i]!, ...models.map((m) => day.counts[m] ?? 0)]));
      plots.draw(node, 'Text-model use per day', {
        type: 'bar',
        data: { labels, datasets: models.map((m, i) => ({ label: modelName(m), data: stats.textUsePerDay.map((day) => day.counts[m] ?? 0), backgroundColor: colours[i % colours.length] })) },
        options: { scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true } } },
      }, description);
      node.append(description);
    }
    const pages = Math.max(1, Math.ceil(stats.dictations.length / TABLE_PAGE));
    page = Math.min(page, pages - 1);
    const shown = stats.dictations.slice(page * TABLE_PAGE, (page + 1) * TABLE_PAGE);
    const list = table(doc, 'Dictations', ['When', 'Words', 'Audio', 'Job time', 'Status', ''], [], false);
    list.classList.add('stat-dictations');
    const body = list.tBodies[0]!;
    for (const d of shown) {
      const row = el(doc, 'tr');
      for (const cell of [new Date(d.at).toLocaleString(), d.words ?? '—', d.duration === null ? '—' : durationText(d.duration), d.latestJobTime === null ? '—' : durationText(d.latestJobTime), d.status])
        row.append(el(doc, 'td', undefined, String(cell)));
      const actions = el(doc, 'td');
      actions.append(button(doc, 'Details', () => ((details = details === d.id ? null : d.id), render())));
      row.append(actions);
      body.append(row);
      if (details === d.id) {
        const line = el(doc, 'tr');
        const cell = el(doc, 'td');
        cell.colSpan = 6;
        cell.append(sessionTimings(d, reads.records().filter((r) => d.jobs.some((job) => job.id === r.jobId))));
        line.append(cell);
        body.append(line);
      }
    }
    node.append(list);
    if (pages > 1) {
      const nav = el(doc, 'div', 'stat-pages');
      const previous = button(doc, 'Previous', () => ((page -= 1), render()));
      previous.disabled = page === 0;
      const next = button(doc, 'Next', () => ((page += 1), render()));
      next.disabled = page >= pages - 1;
      nav.append(previous, el(doc, 'span', undefined, `Page ${page + 1} of ${pages}`), next);
      node.append(nav);
    }
    const exporting = el(doc, 'div', 'stat-export');
    exporting.append(button(doc, 'Export stage timings', () => void exportTimings()), el(doc, 'p', 'muted', EXPORT_NOTE));
    if (exportText) exporting.append(el(doc, 'p', 'stat-error', exportText));
    node.append(exporting);
    if (measurementsOpen || details !== null || exportText) node.open = true;
  };

  const sessionTimings = (d: Dictation, records: ProcessingRecord[]) => {
    const box = el(doc, 'div', 'stat-details');
    for (const job of d.jobs) {
      const selection = job.request.options?.selection as { model?: string } | undefined;
      const time = jobTime(job);
      const prep = (job.status.result?.audio_preparation ?? job.status.result?.preparation) as Record<string, unknown> | undefined;
      const parts = [`${selection?.model ?? 'unknown model'} · ${job.status.state}`, time === null ? '' : ` · ${durationText(time)}`];
      if (prep) {
        const mb = (v: unknown) => (typeof v === 'number' ? (v / 1024 / 1024).toFixed(1) : '?');
        parts.push(` · audio ${prep.input_ms ?? '?'} ms → ${prep.output_ms ?? '?'} ms, ${prep.removed_ms ?? 0} ms removed, ${mb(prep.input_bytes)} → ${mb(prep.output_bytes)} MB, ${prep.preparation_ms ?? '?'} ms`);
      }
      box.append(el(doc, 'p', undefined, parts.join('')));
    }
    for (const r of records) {
      const g = r.diagnostics;
      const bits = [`Processing ${typeof g.processing_ms === 'number' ? durationText(g.processing_ms) : '—'}`];
      if (typeof g.first_response_ms === 'number') bits.push(`first response ${durationText(g.first_response_ms)}`);
      if (typeof g.response_complete_ms === 'number') bits.push(`complete ${durationText(g.response_complete_ms)}`);
      if (g.reused_draft === true) bits.push('early draft reused');
      if (typeof g.input_tokens === 'number' || typeof g.output_tokens === 'number') bits.push(`tokens ${g.input_tokens ?? '—'} → ${g.output_tokens ?? '—'}`);
      box.append(el(doc, 'p', 'muted', bits.join(' · ')));
    }
    box.append(button(doc, 'Open in history', () => context.navigate({ tab: 'home', session: d.id })));
    return box;
  };

  let lastPeriod = context.state().address.period;
  cleanups.push(
    context.subscribe((state) => {
      if (state.address.period === lastPeriod) return;
      lastPeriod = state.address.period;
      render();
    }),
  );
  cleanups.push(clients.jobs.subscribe(() => schedule()));

  render();
  void load();
  return () => {
    disposed = true;
    for (const cleanup of cleanups.splice(0)) cleanup();
    plots.clear();
    root.remove();
  };
}

// The Statistics model against a slow, plain reference written straight from what each figure
// means, over seeded random data in several time zones (clock changes at 02:00, at midnight and by
// half an hour, a zone without any, and a half-hour offset). The model joins by numbered ids, keeps
// columns and caches day boundaries; none of that may change a figure.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Job, JobState, RecordingMetadata, SavedAttempt } from '../clients/types';
import { providerName } from '../frame/reads';
import {
  axisMaximum,
  change,
  computeStatistics,
  countWords,
  DEFAULT_WPM,
  readProcessingRecords,
  suggest,
  tileTime,
  type DayBar,
  type Dictation,
  type DictationStatus,
  type Period,
  type ProcessingRecord,
  type Statistics,
  type StatisticsInput,
  type TextModelRow,
} from './model';

let savedTz: string | undefined;
beforeAll(() => {
  savedTz = process.env.TZ;
});
afterAll(() => {
  process.env.TZ = savedTz;
});

// ---- the reference: every figure from its meaning, one record at a time

const localDate = (at: number) => {
  const date = new Date(at);
  return { year: date.getFullYear(), month: date.getMonth(), day: date.getDate(), weekday: (date.getDay() + 6) % 7, hour: date.getHours() };
};
const midnight = (at: number, back = 0) => {
  const d = localDate(at);
  return new Date(d.year, d.month, d.day - back).getTime();
};
// Calendar days between two local dates, counted through UTC so clock changes do not matter.
const dayIndex = (at: number) => {
  const d = localDate(at);
  return Date.UTC(d.year, d.month, d.day) / 86_400_000;
};
const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const obj = (v: unknown): Record<string, unknown> | null => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const key = (selection: unknown): string | null => {
  const s = obj(selection);
  return typeof s?.provider === 'string' && typeof s.model === 'string' ? `${s.provider}/${s.model}` : null;
};
const nth = (values: number[], p: number): number | null => {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil(sorted.length * p) - 1)]!;
};
const newer = (a: Job, b: Job) => a.created_at_ms > b.created_at_ms || (a.created_at_ms === b.created_at_ms && a.updated_at_ms > b.updated_at_ms);

function referenceJobTime(job: Job): number | null {
  const state = job.status.state;
  if (state !== 'succeeded' && state !== 'failed') return null;
  const cleanup = job.request.options?.cleanup?.mode;
  if (state === 'succeeded' && cleanup !== undefined && cleanup !== 'off') return null;
  const time = job.updated_at_ms - job.created_at_ms;
  return Number.isFinite(time) && time >= 0 ? time : null;
}

function referenceJobs(attempt: SavedAttempt | undefined): Job[] {
  if (!attempt) return [];
  const byId = new Map<string, Job>();
  for (const job of [...(attempt.job ? [attempt.job] : []), ...attempt.history]) {
    const seen = byId.get(job.id);
    if (!seen || job.updated_at_ms > seen.updated_at_ms) byId.set(job.id, job);
  }
  return [...byId.values()].sort((a, b) => b.created_at_ms - a.created_at_ms || b.updated_at_ms - a.updated_at_ms);
}

function referenceDictations(input: StatisticsInput): Dictation[] {
  const firsts = new Map<string, RecordingMetadata>();
  for (const r of input.recordings) if (!firsts.has(r.id)) firsts.set(r.id, r);
  const lastAttempt = new Map<string, SavedAttempt>();
  for (const a of input.attempts) lastAttempt.set(a.id, a);
  const out: Dictation[] = [];
  for (const r of firsts.values()) {
    const jobs = referenceJobs(lastAttempt.get(r.id));
    let best: Job | null = null;
    for (const job of jobs) if (job.status.state === 'succeeded' && (!best || newer(job, best))) best = job;
    const newest = jobs[0];
    const state = newest?.status.state;
    const status: DictationStatus = state === 'queued' || state === 'transcribing' ? 'In progress' : best ? 'Transcribed' : state === 'failed' ? 'Failed' : 'Saved audio';
    const raw = best?.status.result?.transcript?.raw_text;
    const duration = finite(r.duration_ms);
    const local = localDate(r.created_at_ms);
    out.push({
      id: r.id,
      at: r.created_at_ms,
      day: dayIndex(r.created_at_ms),
      weekday: local.weekday,
      hour: local.hour,
      duration: duration !== null && duration >= 0 ? duration : null,
      words: typeof raw === 'string' ? countWords(raw) : null,
      language: typeof r.input_language === 'string' ? r.input_language : 'unknown',
      jobs,
      latestJobTime: newest ? referenceJobTime(newest) : null,
      status,
    });
  }
  return out.sort((a, b) => b.at - a.at);
}

function referenceTotals(list: Dictation[], wpm: number) {
  const words = list.reduce((sum, d) => sum + (d.words ?? 0), 0);
  const dictating = list.reduce((sum, d) => sum + (d.duration ?? 0), 0);
  const paced = list.filter((d) => d.words !== null && d.duration !== null && d.duration > 0);
  const paceMs = paced.reduce((sum, d) => sum + d.duration!, 0);
  const paceWords = paced.reduce((sum, d) => sum + d.words!, 0);
  const typing = Math.min(200, Math.max(10, wpm || DEFAULT_WPM));
  return { words, dictating, pace: paceMs > 0 ? Math.round((paceWords * 60_000) / paceMs) : null, saved: Math.max(0, (words / typing) * 60_000 - dictating), count: list.length };
}

function referenceRuns(entry: ProcessingRecord): Array<{ model: string; state: string; time: number | null }> {
  const d = entry.diagnostics;
  const draft = d.reused_draft === true;
  if (Array.isArray(d.model_attempts) && d.model_attempts.some((a) => obj(a) !== null)) {
    return d.model_attempts
      .map(obj)
      .filter((a) => a !== null && key(a.selection) !== null)
      .map((a) => {
        const state = typeof a!.state === 'string' ? a!.state : '';
        return { model: key(a!.selection)!, state, time: state === 'succeeded' && !draft ? finite(a!.elapsed_ms) : null };
      });
  }
  const model = key(d.selected_model) ?? (d.fallback_used === true ? entry.fallback : null) ?? entry.primary;
  return model ? [{ model, state: entry.state, time: entry.state === 'succeeded' && !draft ? finite(d.processing_ms) : null }] : [];
}

type Figures = Omit<Statistics, 'dictations'> & { dictations: Dictation[] };

function reference(input: StatisticsInput): Figures {
  const all = referenceDictations(input);
  const n = input.period === 'all' ? 30 : Number(input.period);
  const start = input.period === 'all' ? -Infinity : midnight(input.now, n - 1);
  const dictations = all.filter((d) => d.at >= start);
  const earlierList = input.period === 'all' ? null : all.filter((d) => d.at >= midnight(input.now, 2 * n - 1) && d.at < start);
  const totals = referenceTotals(dictations, input.typingWpm);
  const earlier = earlierList ? referenceTotals(earlierList, input.typingWpm) : null;
  const label = input.period === 'all' ? '' : `the previous ${input.period} days`;
  const tiles = [
    { label: 'Words', value: totals.words.toLocaleString('en-US'), change: change(totals.words, earlier?.words ?? null, label) },
    { label: 'Time dictating', value: tileTime(totals.dictating), change: change(totals.dictating, earlier?.dictating ?? null, label) },
    { label: 'Speaking pace', value: totals.pace === null ? '—' : `${totals.pace} wpm`, change: change(totals.pace, earlier?.pace ?? null, label) },
    { label: 'Time saved', value: tileTime(totals.saved), change: change(totals.saved, earlier?.saved ?? null, label) },
  ];

  // One bar per calendar day of the last n days (30 for all history), oldest first.
  const today = dayIndex(input.now);
  const barIndex = (at: number) => {
    const index = n - 1 - (today - dayIndex(at));
    return index >= 0 && index < n ? index : -1;
  };
  const days: DayBar[] = Array.from({ length: n }, (_, i) => ({ start: midnight(input.now, n - 1 - i), words: 0, dictations: 0, duration: 0 }));
  const heat = Array.from({ length: 7 }, () => new Array<number>(24).fill(0));
  for (const d of dictations) {
    const index = barIndex(d.at);
    if (index !== -1) {
      days[index]!.words += d.words ?? 0;
      days[index]!.dictations += 1;
      days[index]!.duration += d.duration ?? 0;
    }
    heat[d.weekday]![d.hour]! += d.words ?? 0;
  }

  const languageWords = new Map<string, number>();
  for (const d of dictations) if (d.words) languageWords.set(d.language, (languageWords.get(d.language) ?? 0) + d.words);
  const languages = [...languageWords]
    .map(([language, words]) => ({ language, words, share: totals.words > 0 ? Math.round((words / totals.words) * 100) : 0 }))
    .sort((a, b) => b.words - a.words || a.language.localeCompare(b.language));

  // Every calendar day with dictations, in the order the newest-first list meets them.
  const byDay = new Map<number, DayBar>();
  for (const d of dictations) {
    const bar = byDay.get(d.day) ?? { start: midnight(d.at), words: 0, dictations: 0, duration: 0 };
    byDay.set(d.day, bar);
    bar.words += d.words ?? 0;
    bar.dictations += 1;
    bar.duration += d.duration ?? 0;
  }
  let busiestDay: DayBar | null = null;
  for (const bar of byDay.values())
    if (bar.words > 0 && (!busiestDay || bar.words > busiestDay.words || (bar.words === busiestDay.words && bar.dictations > busiestDay.dictations))) busiestDay = bar;
  let longest: Dictation | null = null;
  for (const d of dictations) if (d.duration !== null && (longest === null || d.duration > longest.duration!)) longest = d;

  const dayList = [...new Set(all.map((d) => d.day))];
  const daySet = new Set(dayList);
  let current = 0;
  for (let day = daySet.has(today) ? today : today - 1; daySet.has(day); day -= 1) current += 1;
  let longestRun = 0;
  for (const day of dayList) {
    let run = 0;
    while (daySet.has(day + run)) run += 1;
    longestRun = Math.max(longestRun, run);
  }

  // Jobs of the period, and the Super records of each job, each record once.
  const taken = new Set<number>();
  const records: ProcessingRecord[] = [];
  let polished = 0;
  let succeeded = 0;
  let failed = 0;
  let inProgress = 0;
  const speech = new Map<string, { jobs: number; times: number[]; ended: number; ok: number }>();
  for (const d of dictations)
    for (const job of d.jobs) {
      const own: ProcessingRecord[] = [];
      input.processing.forEach((entry, index) => {
        if (entry.kind !== 'super' || entry.jobId !== job.id || taken.has(index)) return;
        taken.add(index);
        if (!own.some((other) => other.id === entry.id)) own.push(entry);
      });
      records.push(...own);
      if (d.words !== null && own.some((entry) => entry.state === 'succeeded' && entry.diagnostics.original_used !== true)) polished += 1;
      const selection = job.request.options?.selection as Record<string, unknown> | undefined;
      const rowKey = typeof selection?.provider === 'string' && typeof selection.model === 'string' ? `${selection.provider}/${selection.model}` : 'unknown';
      const row = speech.get(rowKey) ?? { jobs: 0, times: [], ended: 0, ok: 0 };
      speech.set(rowKey, row);
      row.jobs += 1;
      const state: JobState = job.status.state;
      if (state === 'succeeded') {
        succeeded += 1;
        row.ended += 1;
        row.ok += 1;
        const time = referenceJobTime(job);
        if (time !== null) row.times.push(time);
      } else if (state === 'failed') {
        failed += 1;
        row.ended += 1;
      } else if (state === 'queued' || state === 'transcribing') inProgress += 1;
    }
  const transcribed = dictations.filter((d) => d.words !== null).length;
  const speechModels = [...speech]
    .map(([rowKey, row]) => {
      const provider = rowKey.split('/')[0]!;
      return {
        key: rowKey,
        where: provider === 'local' ? 'on this PC' : providerName(provider),
        jobs: row.jobs,
        median: nth(row.times, 0.5),
        p90: nth(row.times, 0.9),
        success: row.ended > 0 ? Math.round((row.ok / row.ended) * 100) : null,
      };
    })
    .sort((a, b) => b.jobs - a.jobs || a.key.localeCompare(b.key));

  const runsByModel = new Map<string, Array<{ state: string; time: number | null }>>();
  const hostsByModel = new Map<string, Map<string, number[]>>();
  const textUsePerDay = days.map((bar) => ({ start: bar.start, counts: {} as Record<string, number> }));
  const superCounts = { successful: 0, original: 0, failed: 0, inProgress: 0, drafts: 0, inputTokens: null as number | null, outputTokens: null as number | null };
  for (const entry of records) {
    const d = entry.diagnostics;
    const runs = referenceRuns(entry);
    for (const run of runs) {
      if (!runsByModel.has(run.model)) runsByModel.set(run.model, []);
      runsByModel.get(run.model)!.push(run);
    }
    const model = key(d.selected_model) ?? entry.primary;
    const time = finite(d.processing_ms);
    if (entry.state === 'succeeded' && d.original_used !== true && d.reused_draft !== true && typeof d.served_by === 'string' && d.served_by && model && time !== null) {
      if (!runsByModel.has(model)) runsByModel.set(model, []);
      const hosts = hostsByModel.get(model) ?? new Map<string, number[]>();
      hostsByModel.set(model, hosts);
      hosts.set(d.served_by, [...(hosts.get(d.served_by) ?? []), time]);
    }
    if (entry.state === 'succeeded' && d.original_used !== true) superCounts.successful += 1;
    if (d.original_used === true) superCounts.original += 1;
    if (entry.state === 'failed') superCounts.failed += 1;
    if (entry.state === 'pending') superCounts.inProgress += 1;
    if (d.reused_draft === true) superCounts.drafts += 1;
    if (finite(d.input_tokens) !== null) superCounts.inputTokens = (superCounts.inputTokens ?? 0) + finite(d.input_tokens)!;
    if (finite(d.output_tokens) !== null) superCounts.outputTokens = (superCounts.outputTokens ?? 0) + finite(d.output_tokens)!;
    const index = barIndex(entry.at);
    if (index !== -1) for (const run of runs) textUsePerDay[index]!.counts[run.model] = (textUsePerDay[index]!.counts[run.model] ?? 0) + 1;
  }
  const textModels: TextModelRow[] = [...runsByModel]
    .map(([model, runs]) => {
      const times = runs.map((run) => run.time).filter((t): t is number => t !== null);
      return {
        model,
        attempts: runs.length,
        successes: runs.filter((run) => run.state === 'succeeded').length,
        failures: runs.filter((run) => run.state === 'failed' || run.state === 'timed_out').length,
        median: nth(times, 0.5),
        p90: nth(times, 0.9),
        timed: times.length,
        hosts: [...(hostsByModel.get(model) ?? [])].map(([host, list]) => ({ host, median: nth(list, 0.5)!, edits: list.length })).sort((a, b) => a.median - b.median),
      };
    })
    .sort((a, b) => b.attempts - a.attempts || a.model.localeCompare(b.model));

  return {
    empty: all.length === 0,
    emptyPeriod: all.length > 0 && dictations.length === 0,
    dictations,
    totals,
    earlier,
    tiles,
    days,
    axisMax: axisMaximum(Math.max(0, ...days.map((bar) => bar.words))),
    languages,
    streak: { current, longest: longestRun },
    heat,
    busiestDay,
    longest,
    superShare: transcribed > 0 ? Math.round((polished / transcribed) * 100) : null,
    reliability: { success: succeeded + failed > 0 ? Math.round((succeeded / (succeeded + failed)) * 100) : null, inProgress, transcribed, total: dictations.length },
    speechModels,
    textModels,
    textScale: Math.min(10_000, Math.max(3200, 1.1 * Math.max(0, ...textModels.map((row) => row.p90 ?? 0)))),
    suggestions: suggest(textModels, records),
    superCounts,
    textUsePerDay,
  };
}

// ---- seeded random data

function random(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4_294_967_296;
  };
  const int = (n: number) => Math.floor(next() * n);
  const pick = <T>(list: readonly T[]): T => list[int(list.length)]!;
  return { next, int, pick, chance: (p: number) => next() < p };
}

const STATES: readonly JobState[] = ['queued', 'transcribing', 'succeeded', 'succeeded', 'succeeded', 'failed'];
const SELECTIONS = [{ provider: 'local', model: 'small' }, { provider: 'openai', model: 'gpt' }, { provider: 'gemini', model: 'flash' }, { provider: 'a/b', model: 'c' }, { provider: 'a', model: 'b/c' }, undefined, { provider: 7 }];
const TEXT_MODELS = [{ provider: 'gemini', model: 'flash' }, { provider: 'openai', model: 'mini' }, { provider: 'openrouter', model: 'llama' }, null];
const WORDS = ['one', 'two', 'don’t', 'well-known', 'café', '—', '42', 'צה״ל', 'x'];

function world(seed: number, now: number): Omit<StatisticsInput, 'period'> {
  const r = random(seed);
  const HOUR = 3_600_000;
  const spread = 75 * 24 * HOUR;
  const when = () => (r.chance(0.1) ? now + r.int(3 * 24 * HOUR) : now - r.int(spread));
  const recordings: RecordingMetadata[] = [];
  const attempts: SavedAttempt[] = [];
  const jobIds: string[] = [];
  const count = 150 + r.int(250);
  for (let i = 0; i < count; i += 1) {
    const id = r.chance(0.05) && i > 0 ? recordings[r.int(i)]!.id : `rec-${seed}-${i}`;
    // A few recordings share one instant, and some sit right on an hour.
    const at = r.chance(0.05) && i > 0 ? recordings[r.int(i)]!.created_at_ms : r.chance(0.1) ? Math.floor(when() / HOUR) * HOUR + r.pick([0, -1, 1]) : when();
    const duration = r.chance(0.1) ? null : r.chance(0.05) ? -5 : r.chance(0.05) ? 0 : 500 + r.int(120_000);
    recordings.push({ id, created_at_ms: at, mime_type: 'audio/wav', byte_length: 1, duration_ms: duration as number, input_language: r.pick(['en', 'he', 'de', null, 3]), capture_state: 'complete' });
    if (r.chance(0.15)) continue;
    for (let a = r.chance(0.1) ? 2 : 1; a > 0; a -= 1) {
      const jobs: Job[] = [];
      for (let k = r.int(4); k >= 0; k -= 1) {
        const state = r.pick(STATES);
        const created = r.chance(0.2) && jobs.length > 0 ? jobs[0]!.created_at_ms : at + r.int(60_000);
        const jobId = r.chance(0.1) && jobs.length > 0 ? jobs[r.int(jobs.length)]!.id : r.chance(0.03) && jobIds.length > 0 ? r.pick(jobIds) : `job-${seed}-${i}-${a}-${k}`;
        jobIds.push(jobId);
        const text = Array.from({ length: r.int(12) }, () => r.pick(WORDS)).join(' ');
        jobs.push({
          id: jobId,
          request: { recording_id: id, idempotency_key: jobId, options: { selection: r.pick(SELECTIONS) as { provider: string; model: string }, cleanup: r.chance(0.2) ? { mode: r.pick(['enabled', 'off']) } : undefined } },
          created_at_ms: created,
          updated_at_ms: created + (r.chance(0.05) ? -10 : r.int(9000)),
          status: state === 'succeeded' ? { state, result: r.chance(0.1) ? {} : { transcript: { raw_text: text } } } : { state },
        } as Job);
      }
      attempts.push({ id, request: jobs[0]!.request, job: r.chance(0.8) ? jobs[0] : undefined, history: jobs.slice(1) });
    }
  }
  for (let i = 0; i < 10; i += 1) attempts.push({ id: `nobody-${i}`, request: attempts[0]!.request, job: attempts[0]!.job, history: [] });

  const processing: ProcessingRecord[] = [];
  const recordCount = r.int(jobIds.length);
  for (let i = 0; i < recordCount; i += 1) {
    // A record listed twice, or a second record with the same id for the same job.
    const again = processing.length > 0 && r.chance(0.08) ? processing[r.int(processing.length)]! : null;
    if (again && r.chance(0.5)) {
      processing.push(again);
      continue;
    }
    const jobId = again ? again.jobId : r.chance(0.9) ? r.pick(jobIds) : `unknown-${i}`;
    const modelAttempts = r.chance(0.2)
      ? Array.from({ length: 1 + r.int(3) }, () => ({ selection: r.pick(TEXT_MODELS), state: r.pick(['succeeded', 'failed', 'timed_out', 7]), elapsed_ms: r.chance(0.9) ? r.int(6000) : null }))
      : r.chance(0.05)
        ? [null, 3]
        : undefined;
    processing.push(
      ...readProcessingRecords(jobId, [
        {
          id: again ? again.id : r.chance(0.05) && processing.length > 0 ? processing[r.int(processing.length)]!.id : `p-${seed}-${i}`,
          created_at_ms: r.chance(0.05) ? null : when(),
          profile: { kind: r.chance(0.85) ? 'super' : 'regular', text_model: r.pick(TEXT_MODELS), fallback_model: r.pick(TEXT_MODELS) },
          state: { state: r.pick(['succeeded', 'succeeded', 'failed', 'pending']) },
          diagnostics: {
            // Many equal times, so hosts tie on their medians.
            processing_ms: r.chance(0.9) ? (r.chance(0.5) ? 1000 : 100 + r.int(5000)) : undefined,
            served_by: r.chance(0.7) ? r.pick(['host-a', 'host-b', 'host-c', '']) : undefined,
            reused_draft: r.chance(0.2),
            original_used: r.chance(0.1),
            fallback_used: r.chance(0.2),
            selected_model: r.chance(0.2) ? r.pick(TEXT_MODELS) : undefined,
            model_attempts: modelAttempts,
            input_tokens: r.chance(0.7) ? r.int(500) : undefined,
            output_tokens: r.chance(0.7) ? r.int(500) : undefined,
          },
        },
      ]),
    );
  }
  return { recordings, attempts, processing, now, typingWpm: r.pick([0, 5, 40, 90, 400]) };
}

// ---- the comparison

const ZONES: Array<[string, number[]]> = [
  // Clocks forward on 29 March and back on 25 October 2026 at 02:00 and 03:00.
  ['Europe/Berlin', [Date.UTC(2026, 2, 31, 7), Date.UTC(2026, 9, 27, 7), Date.UTC(2026, 5, 10, 16)]],
  // Clocks change at midnight: 5 April 2026 back, 6 September 2026 forward (that day starts at 01:00).
  ['America/Santiago', [Date.UTC(2026, 3, 8, 15), Date.UTC(2026, 8, 9, 3, 30)]],
  // Clocks move by half an hour: back on 5 April, forward on 4 October 2026.
  ['Australia/Lord_Howe', [Date.UTC(2026, 3, 7, 1), Date.UTC(2026, 9, 6, 12)]],
  // No clock changes, and an offset of five and a half hours.
  ['Asia/Kolkata', [Date.UTC(2026, 2, 31, 20)]],
];
const PERIODS: Period[] = ['7', '30', 'all'];

// The model's figures with its dictations as the list the reference makes. The models of a day's
// text-model use come in the order the view shows them, so their order counts too.
function plain(stats: Statistics): Figures & { modelOrder: string[][] } {
  return { ...stats, dictations: [...stats.dictations], modelOrder: stats.textUsePerDay.map((day) => Object.keys(day.counts)) };
}

function withOrder(figures: Figures): Figures & { modelOrder: string[][] } {
  return { ...figures, modelOrder: figures.textUsePerDay.map((day) => Object.keys(day.counts)) };
}

describe('the model agrees with a plain reference', () => {
  it.each(ZONES)('in %s', (zone, nows) => {
    process.env.TZ = zone;
    let seed = zone.length * 7919;
    for (const now of nows)
      for (let round = 0; round < 4; round += 1) {
        seed += 1;
        const input = world(seed, now);
        for (const period of PERIODS) {
          const expected = withOrder(reference({ ...input, period }));
          expect(plain(computeStatistics({ ...input, period })), `${zone}, seed ${seed}, period ${period}`).toEqual(expected);
        }
      }
  });

  it('on the days around each clock change, hour by hour', () => {
    // One recording every 20 minutes for three days around each change, in each zone.
    for (const [zone, nows] of ZONES) {
      process.env.TZ = zone;
      for (const now of nows) {
        const recordings: RecordingMetadata[] = [];
        for (let at = now - 5 * 86_400_000, i = 0; at < now; at += 1_200_000, i += 1)
          recordings.push({ id: `t${i}`, created_at_ms: at, mime_type: 'audio/wav', byte_length: 1, duration_ms: 1000, input_language: 'en', capture_state: 'complete' });
        const attempts: SavedAttempt[] = recordings.map((r, i) => {
          const job: Job = { id: `tj${i}`, request: { recording_id: r.id, idempotency_key: `tk${i}`, options: {} }, created_at_ms: r.created_at_ms, updated_at_ms: r.created_at_ms + 100, status: { state: 'succeeded', result: { transcript: { raw_text: 'a b' } } } };
          return { id: r.id, request: job.request, job, history: [] };
        });
        const processing = recordings.flatMap((r, i) =>
          readProcessingRecords(`tj${i}`, [{ id: `tp${i}`, created_at_ms: r.created_at_ms + 59 * 60_000, profile: { kind: 'super', text_model: TEXT_MODELS[0] }, state: { state: 'succeeded' }, diagnostics: {} }]),
        );
        for (const period of PERIODS) {
          const input = { recordings, attempts, processing, now, typingWpm: 40, period };
          expect(plain(computeStatistics(input)), `${zone} at ${new Date(now).toISOString()}, period ${period}`).toEqual(withOrder(reference(input)));
        }
      }
    }
  });
});

// What the user's own dictations add up to, computed from data already on the page: the saved
// recordings, the saved attempts of the job tracker and the mode-processing records of the
// successful jobs. Days are calendar days in local time (a day across a clock change is still one
// day), and a missing measurement is left out, never counted as zero.
import type { Job, RecordingMetadata, SavedAttempt } from '../clients/types';
import { providerName } from '../frame/reads';

export type Period = '7' | '30' | 'all';
export const DEFAULT_WPM = 40;
export const REFERENCE_MS = 2500;
export const TABLE_PAGE = 15;

export function readPeriod(value: string | null): Period {
  return value === '30' || value === 'all' ? value : '7';
}

// ---- numbers and texts

// Element ⌈n·p⌉ − 1 of the ascending values (at least the first); null for no values.
export function percentile(values: readonly number[], p: number): number | null {
  if (values.length === 0) return null;
  // A typed copy sorts numbers as numbers, without a comparator call per pair.
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.max(0, Math.ceil(sorted.length * p) - 1)]!;
}

const WORD = /[\p{L}\p{N}][\p{L}\p{N}\p{M}]*(?:['’\u05F3\u05F4-][\p{L}\p{N}\p{M}]+)*/gu;

export function countWords(text: string): number {
  return text.match(WORD)?.length ?? 0;
}

export function durationText(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} s`;
  const total = Math.round(ms / 1000);
  return `${Math.floor(total / 60)}m ${total % 60}s`;
}

export function tileTime(ms: number): string {
  if (!(ms > 0)) return '0 min';
  if (ms < 60_000) return `${Math.max(1, Math.round(ms / 1000))} s`;
  const minutes = Math.floor(ms / 60_000);
  if (minutes < 60) return `${minutes} min`;
  const rest = minutes % 60;
  return rest === 0 ? `${Math.floor(minutes / 60)} h` : `${Math.floor(minutes / 60)} h ${rest} min`;
}

// The axis maximum: `value` rounded up to 1, 2, 2.5, 5 or 10 times a power of ten.
export function axisMaximum(value: number): number {
  if (!(value > 0)) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 2.5, 5, 10]) {
    const candidate = Number((step * power).toPrecision(12));
    if (candidate >= value) return candidate;
  }
  return 10 * power;
}

export interface Change {
  text: string;
  direction: 'up' | 'down' | 'same';
}

// The change against the comparison period; none when the earlier value is missing or 0.
export function change(current: number | null, earlier: number | null, label: string): Change | null {
  if (current === null || earlier === null || earlier === 0) return null;
  const percent = Math.round(((current - earlier) / earlier) * 100);
  if (percent === 0) return { text: `Same as ${label}`, direction: 'same' };
  return percent > 0 ? { text: `▲ ${percent}%`, direction: 'up' } : { text: `▼ ${-percent}%`, direction: 'down' };
}

// ---- calendar days

export function dayStart(now: number, daysBack: number): number {
  const date = new Date(now);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() - daysBack).getTime();
}

// The calendar date of `at` in local time as a count of days since 1 January 1970, so days are
// numbered without regard to clock changes and the day before is always one less.
export function dayNumber(at: number): number {
  const date = new Date(at);
  return civilDay(date.getFullYear(), date.getMonth() + 1, date.getDate());
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
function civilDay(year: number, month: number, day: number): number {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yearOfEra = y - era * 400;
  const dayOfYear = Math.floor((153 * ((month + 9) % 12) + 2) / 5) + day - 1;
  return era * 146_097 + yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear - 719_468;
}

export interface Window {
  start: number;
  end: number;
}

export function periodWindows(period: Period, now: number): { current: Window; earlier: Window | null; days: number } {
  if (period === 'all') return { current: { start: -Infinity, end: Infinity }, earlier: null, days: 30 };
  const n = Number(period);
  const start = dayStart(now, n - 1);
  return { current: { start, end: Infinity }, earlier: { start: dayStart(now, 2 * n - 1), end: start }, days: n };
}

// ---- records

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function modelKey(selection: unknown): string | null {
  const value = record(selection);
  return typeof value?.provider === 'string' && typeof value.model === 'string' ? `${value.provider}/${value.model}` : null;
}

export function jobsOf(attempt: SavedAttempt | undefined): Job[] {
  if (!attempt) return [];
  const out: Job[] = [];
  const add = (job: Job) => {
    for (let i = 0; i < out.length; i += 1)
      if (out[i]!.id === job.id) {
        if (job.updated_at_ms > out[i]!.updated_at_ms) out[i] = job;
        return;
      }
    out.push(job);
  };
  if (attempt.job) add(attempt.job);
  for (const job of attempt.history) add(job);
  // Newest first; an attempt holds a handful of jobs, so an insertion sort (stable, like the
  // built-in one) without a comparator call.
  for (let i = 1; i < out.length; i += 1) {
    const job = out[i]!;
    let k = i;
    for (; k > 0; k -= 1) {
      const before = out[k - 1]!;
      if (before.created_at_ms > job.created_at_ms || (before.created_at_ms === job.created_at_ms && before.updated_at_ms >= job.updated_at_ms)) break;
      out[k] = before;
    }
    out[k] = job;
  }
  return out;
}

// A succeeded or failed job's time; none while running, and none for a succeeded job that ran a
// cleanup pass (its time includes the cleanup).
export function jobTime(job: Job): number | null {
  const state = job.status.state;
  if (state !== 'succeeded' && state !== 'failed') return null;
  const cleanup = job.request.options?.cleanup?.mode;
  if (state === 'succeeded' && cleanup !== undefined && cleanup !== 'off') return null;
  const time = job.updated_at_ms - job.created_at_ms;
  return Number.isFinite(time) && time >= 0 ? time : null;
}

function latestSucceeded(jobs: Job[]): Job | null {
  let best: Job | null = null;
  for (const job of jobs) {
    if (job.status.state !== 'succeeded') continue;
    if (!best || job.created_at_ms > best.created_at_ms || (job.created_at_ms === best.created_at_ms && job.updated_at_ms > best.updated_at_ms)) best = job;
  }
  return best;
}

export type DictationStatus = 'Transcribed' | 'Failed' | 'In progress' | 'Saved audio';

export interface Dictation {
  id: string;
  at: number;
  // The local calendar day of `at` (`dayNumber`), and its weekday (Monday 0) and hour.
  day: number;
  weekday: number;
  hour: number;
  // null when the duration was not measured.
  duration: number | null;
  // null without a transcript.
  words: number | null;
  language: string;
  jobs: Job[];
  latestJobTime: number | null;
  status: DictationStatus;
}

// A job's transcript never changes once it succeeded, so its word count is kept with the job.
const wordsByJob = new WeakMap<Job, number | null>();
function jobWords(job: Job | null): number | null {
  if (!job) return null;
  let words = wordsByJob.get(job);
  if (words === undefined) {
    const raw = job.status.result?.transcript?.raw_text;
    words = typeof raw === 'string' ? countWords(raw) : null;
    wordsByJob.set(job, words);
  }
  return words;
}

// ---- joins by id
//
// Recordings meet their attempts, and jobs their processing records, by id. Filling fresh hash
// tables of tens of thousands of ids on every redraw costs far more than the rest of the model, so
// each id gets a number once, in a table kept for the page's life, and a build marks what it
// joins in arrays indexed by that number, each mark stamped with the build it belongs to. The
// table starts over when it holds many more ids than the data in hand (ids of deleted
// recordings, say).

const idNumbers = new Map<string, number>();
let build = 0;

function idNumber(id: string): number {
  let n = idNumbers.get(id);
  if (n === undefined) idNumbers.set(id, (n = idNumbers.size));
  return n;
}

// A value per id number for the current build; -1 for none.
class Marks {
  private stamps = new Int32Array(0);
  private values = new Int32Array(0);

  get(n: number): number {
    return n < this.stamps.length && this.stamps[n] === build ? this.values[n]! : -1;
  }

  set(n: number, value: number): void {
    if (n >= this.stamps.length) {
      const size = Math.max(1024, 2 * n + 2);
      const stamps = new Int32Array(size);
      stamps.set(this.stamps);
      const values = new Int32Array(size);
      values.set(this.values);
      this.stamps = stamps;
      this.values = values;
    }
    this.stamps[n] = build;
    this.values[n] = value;
  }

  forget(): void {
    this.stamps = new Int32Array(0);
    this.values = new Int32Array(0);
  }
}

// Slot of a recording among the kept ones; first processing record of a job.
const recordingSlot = new Marks();
const jobRecords = new Marks();

// Most jobs have no Super record, so a job's id is first checked against a bit per cheap hash of
// the ids that have records (its length and last three characters), and only a set bit costs a
// look-up in the id table.
const FILTER_BITS = 1 << 16;
function cheapHash(id: string): number {
  const n = id.length;
  return ((n * 0x9e3779b1) ^ (id.charCodeAt(n - 1) * 0x85ebca6b) ^ (id.charCodeAt(n - 2) * 0xc2b2ae35) ^ (id.charCodeAt(n - 3) * 0x27d4eb2f)) >>> 16;
}

function beginBuild(ids: number): void {
  if (idNumbers.size > 8 * ids + 4096 || build >= 0x7fff_ffff) {
    idNumbers.clear();
    recordingSlot.forget();
    jobRecords.forget();
    build = 0;
  }
  build += 1;
}

// The recordings (the first of each id) with their attempts' jobs, newest first. Call within a
// build.
function dictationsOf(recordings: readonly RecordingMetadata[], attempts: readonly SavedAttempt[]): Dictation[] {
  const kept: RecordingMetadata[] = [];
  for (const recording of recordings) {
    const n = idNumber(recording.id);
    if (recordingSlot.get(n) !== -1) continue;
    recordingSlot.set(n, kept.length);
    kept.push(recording);
  }
  // The last attempt of an id is the one that counts.
  const attemptOf = new Array<SavedAttempt | undefined>(kept.length).fill(undefined);
  for (const attempt of attempts) {
    const slot = recordingSlot.get(idNumber(attempt.id));
    if (slot !== -1) attemptOf[slot] = attempt;
  }
  const out: Dictation[] = [];
  for (let i = 0; i < kept.length; i += 1) {
    const recording = kept[i]!;
    const jobs = jobsOf(attemptOf[i]);
    const best = latestSucceeded(jobs);
    const newest = jobs[0];
    const status: DictationStatus =
      newest?.status.state === 'queued' || newest?.status.state === 'transcribing' ? 'In progress' : best ? 'Transcribed' : newest?.status.state === 'failed' ? 'Failed' : 'Saved audio';
    const duration = num(recording.duration_ms);
    const date = new Date(recording.created_at_ms);
    out.push({
      id: recording.id,
      at: recording.created_at_ms,
      day: civilDay(date.getFullYear(), date.getMonth() + 1, date.getDate()),
      weekday: (date.getDay() + 6) % 7,
      hour: date.getHours(),
      duration: duration !== null && duration >= 0 ? duration : null,
      words: jobWords(best),
      language: typeof recording.input_language === 'string' ? recording.input_language : 'unknown',
      jobs,
      latestJobTime: newest ? jobTime(newest) : null,
      status,
    });
  }
  return out.sort((a, b) => b.at - a.at);
}

// ---- processing records

export interface ProcessingRecord {
  id: string;
  jobId: string;
  at: number;
  kind: string;
  state: string;
  primary: string | null;
  fallback: string | null;
  diagnostics: Record<string, unknown>;
}

export function readProcessingRecords(jobId: string, value: unknown): ProcessingRecord[] {
  const list = Array.isArray(value) ? value : Array.isArray(record(value)?.records) ? (record(value)!.records as unknown[]) : [];
  return list.flatMap((item) => {
    const entry = record(item);
    if (!entry || typeof entry.id !== 'string') return [];
    const profile = record(entry.profile);
    const state = record(entry.state)?.state ?? entry.state;
    return [
      {
        id: entry.id,
        jobId,
        at: num(entry.created_at_ms) ?? 0,
        kind: typeof profile?.kind === 'string' ? profile.kind : '',
        state: typeof state === 'string' ? state : '',
        primary: modelKey(profile?.text_model),
        fallback: modelKey(profile?.fallback_model),
        diagnostics: record(entry.diagnostics) ?? {},
      },
    ];
  });
}

interface Run {
  model: string;
  state: string;
  time: number | null;
}

// The text-model runs of a record: its model attempts when present; else one run of the selected
// model, the fallback when it was used, else the profile's model.
function runsOf(entry: ProcessingRecord): Run[] {
  const d = entry.diagnostics;
  const draft = d.reused_draft === true;
  const attempts = Array.isArray(d.model_attempts) ? d.model_attempts.map(record).filter((a): a is Record<string, unknown> => a !== null) : [];
  if (attempts.length > 0)
    return attempts.flatMap((attempt) => {
      const model = modelKey(attempt.selection);
      if (!model) return [];
      const state = typeof attempt.state === 'string' ? attempt.state : '';
      return [{ model, state, time: state === 'succeeded' && !draft ? num(attempt.elapsed_ms) : null }];
    });
  const model = modelKey(d.selected_model) ?? (d.fallback_used === true ? entry.fallback : null) ?? entry.primary;
  if (!model) return [];
  return [{ model, state: entry.state, time: entry.state === 'succeeded' && !draft ? num(d.processing_ms) : null }];
}

// ---- the whole picture

export interface StatisticsInput {
  recordings: readonly RecordingMetadata[];
  attempts: readonly SavedAttempt[];
  processing: readonly ProcessingRecord[];
  period: Period;
  now: number;
  typingWpm: number;
}

export interface Totals {
  words: number;
  dictating: number;
  pace: number | null;
  saved: number;
  count: number;
}

export interface DayBar {
  start: number;
  words: number;
  dictations: number;
  duration: number;
}

export interface SpeechModelRow {
  key: string;
  where: string;
  jobs: number;
  median: number | null;
  p90: number | null;
  success: number | null;
}

export interface TextModelRow {
  model: string;
  attempts: number;
  successes: number;
  failures: number;
  median: number | null;
  p90: number | null;
  timed: number;
  hosts: Array<{ host: string; median: number; edits: number }>;
}

export interface Statistics {
  empty: boolean;
  emptyPeriod: boolean;
  dictations: Dictation[];
  totals: Totals;
  earlier: Totals | null;
  tiles: Array<{ label: string; value: string; change: Change | null }>;
  days: DayBar[];
  axisMax: number;
  languages: Array<{ language: string; share: number; words: number }>;
  streak: { current: number; longest: number };
  heat: number[][];
  busiestDay: DayBar | null;
  longest: Dictation | null;
  superShare: number | null;
  reliability: { success: number | null; inProgress: number; transcribed: number; total: number };
  speechModels: SpeechModelRow[];
  textModels: TextModelRow[];
  textScale: number;
  suggestions: string[];
  superCounts: { successful: number; original: number; failed: number; inProgress: number; drafts: number; inputTokens: number | null; outputTokens: number | null };
  textUsePerDay: Array<{ start: number; counts: Record<string, number> }>;
}

const COMPARISON: Record<Period, string> = { '7': 'the previous 7 days', '30': 'the previous 30 days', all: '' };

function totalsOf(dictations: readonly Dictation[], wpm: number): Totals {
  let words = 0;
  let dictating = 0;
  let paceWords = 0;
  let paceMs = 0;
  for (const d of dictations) {
    words += d.words ?? 0;
    dictating += d.duration ?? 0;
    if (d.words !== null && d.duration !== null && d.duration > 0) {
      paceWords += d.words;
      paceMs += d.duration;
    }
  }
  const typing = Math.min(200, Math.max(10, wpm || DEFAULT_WPM));
  return {
    words,
    dictating,
    pace: paceMs > 0 ? Math.round((paceWords * 60_000) / paceMs) : null,
    saved: Math.max(0, (words / typing) * 60_000 - dictating),
    count: dictations.length,
  };
}

function streaks(dictations: readonly Dictation[], now: number): { current: number; longest: number } {
  // Newest first, so a day's dictations sit together and the set is filled once per day.
  const days = new Set<number>();
  let last = NaN;
  for (const d of dictations) if (d.day !== last) days.add((last = d.day));
  const today = dayNumber(now);
  let current = 0;
  let back = days.has(today) ? 0 : 1;
  while (days.has(today - back)) {
    current += 1;
    back += 1;
  }
  let longest = 0;
  for (const day of days) {
    if (days.has(day - 1)) continue;
    let run = 1;
    while (days.has(day + run)) run += 1;
    longest = Math.max(longest, run);
  }
  return { current, longest };
}

interface SpeechRow {
  jobs: number;
  times: number[];
  ended: number;
  ok: number;
}

export function computeStatistics(input: StatisticsInput): Statistics {
  beginBuild(input.recordings.length + input.attempts.length + input.processing.length);
  const all = dictationsOf(input.recordings, input.attempts);
  const windows = periodWindows(input.period, input.now);
  const within = (w: Window) => (d: Dictation) => d.at >= w.start && d.at < w.end;
  const dictations = all.filter(within(windows.current));
  const earlierDictations = windows.earlier ? all.filter(within(windows.earlier)) : null;
  const totals = totalsOf(dictations, input.typingWpm);
  const earlier = earlierDictations ? totalsOf(earlierDictations, input.typingWpm) : null;
  const label = COMPARISON[input.period];
  const tiles = [
    { label: 'Words', value: totals.words.toLocaleString('en-US'), change: change(totals.words, earlier?.words ?? null, label) },
    { label: 'Time dictating', value: tileTime(totals.dictating), change: change(totals.dictating, earlier?.dictating ?? null, label) },
    { label: 'Speaking pace', value: totals.pace === null ? '—' : `${totals.pace} wpm`, change: change(totals.pace, earlier?.pace ?? null, label) },
    { label: 'Time saved', value: tileTime(totals.saved), change: change(totals.saved, earlier?.saved ?? null, label) },
  ];

  // Words per day: the bar of day number n is days[barOf(n)] when that is in range.
  const today = dayNumber(input.now);
  const barOf = (n: number) => windows.days - 1 - (today - n);
  const days: DayBar[] = [];
  for (let back = windows.days - 1; back >= 0; back -= 1) days.push({ start: dayStart(input.now, back), words: 0, dictations: 0, duration: 0 });
  const heat = Array.from({ length: 7 }, () => new Array<number>(24).fill(0));
  const languageWords = new Map<string, number>();
  // Every day of the period; the dictations come newest first, so one look-up per run of a day.
  const periodDays = new Map<number, DayBar>();
  let day: DayBar | null = null;
  let dayOfRun = NaN;
  for (const d of dictations) {
    const index = barOf(d.day);
    if (index >= 0 && index < days.length) {
      const bar = days[index]!;
      bar.words += d.words ?? 0;
      bar.dictations += 1;
      bar.duration += d.duration ?? 0;
    }
    if (!day || !Object.is(d.day, dayOfRun)) {
      dayOfRun = d.day;
      day = periodDays.get(d.day) ?? null;
      if (!day) periodDays.set(d.day, (day = { start: dayStart(d.at, 0), words: 0, dictations: 0, duration: 0 }));
    }
    day.words += d.words ?? 0;
    day.dictations += 1;
    day.duration += d.duration ?? 0;
    heat[d.weekday]![d.hour]! += d.words ?? 0;
    if (d.words) languageWords.set(d.language, (languageWords.get(d.language) ?? 0) + d.words);
  }
  const maxDay = Math.max(0, ...days.map((day) => day.words));
  const languages = [...languageWords.entries()]
    .map(([language, words]) => ({ language, words, share: totals.words > 0 ? Math.round((words / totals.words) * 100) : 0 }))
    .sort((a, b) => b.words - a.words || a.language.localeCompare(b.language));

  let busiestDay: DayBar | null = null;
  for (const day of periodDays.values())
    if (day.words > 0 && (!busiestDay || day.words > busiestDay.words || (day.words === busiestDay.words && day.dictations > busiestDay.dictations))) busiestDay = day;
  let longest: Dictation | null = null;
  for (const d of dictations) if (d.duration !== null && (!longest || d.duration > longest.duration!)) longest = d;

  // The Super records by job, so the jobs of the period pick theirs up as they are counted: a
  // job's first record, and after each record the job's next one (-1 ends the list).
  const processing = input.processing;
  const nextRecord = new Int32Array(processing.length);
  const taken = new Uint8Array(processing.length);
  const withRecords = new Uint32Array(FILTER_BITS / 32);
  for (let i = processing.length - 1; i >= 0; i -= 1) {
    const entry = processing[i]!;
    if (entry.kind !== 'super') continue;
    const bit = cheapHash(entry.jobId);
    withRecords[bit >>> 5]! |= 1 << (bit & 31);
    const n = idNumber(entry.jobId);
    nextRecord[i] = jobRecords.get(n);
    jobRecords.set(n, i);
  }
  const records: ProcessingRecord[] = [];
  // Jobs of a transcribed recording that Super polished (a successful record that did not fall
  // back to the original).
  let polishedCount = 0;

  // Jobs of the period, in one pass.
  let succeeded = 0;
  let failed = 0;
  let inProgress = 0;
  // Rows by model key, found per job through the few providers and their models.
  const speech = new Map<string, SpeechRow>();
  const speechBySelection = new Map<string, Map<string, SpeechRow>>();
  const speechRow = (key: string) => {
    let row = speech.get(key);
    if (!row) speech.set(key, (row = { jobs: 0, times: [], ended: 0, ok: 0 }));
    return row;
  };
  const jobRow = (job: Job) => {
    const selection = job.request.options?.selection as { provider?: unknown; model?: unknown } | null | undefined;
    const provider = selection?.provider;
    const model = selection?.model;
    if (typeof provider !== 'string' || typeof model !== 'string') return speechRow('unknown');
    let models = speechBySelection.get(provider);
    if (!models) speechBySelection.set(provider, (models = new Map()));
    let row = models.get(model);
    if (!row) models.set(model, (row = speechRow(`${provider}/${model}`)));
    return row;
  };
  const transcribed: Dictation[] = [];
  for (const d of dictations) {
    if (d.words !== null) transcribed.push(d);
    for (const job of d.jobs) {
      const bit = cheapHash(job.id);
      const first = withRecords[bit >>> 5]! & (1 << (bit & 31)) ? jobRecords.get(idNumber(job.id)) : -1;
      if (first !== -1) {
        let polishedJob = false;
        // A job listed by two attempts finds its records taken already, and a record read twice
        // counts once.
        const own = records.length;
        for (let r = first; r !== -1; r = nextRecord[r]!) {
          if (taken[r]) continue;
          taken[r] = 1;
          const entry = processing[r]!;
          let again = false;
          for (let k = own; k < records.length && !again; k += 1) again = records[k]!.id === entry.id;
          if (again) continue;
          records.push(entry);
          if (entry.state === 'succeeded' && entry.diagnostics.original_used !== true) polishedJob = true;
        }
        if (polishedJob && d.words !== null) polishedCount += 1;
      }
      const state = job.status.state;
      const row = jobRow(job);
      row.jobs += 1;
      if (state === 'succeeded') {
        succeeded += 1;
        row.ended += 1;
        row.ok += 1;
        const time = jobTime(job);
        if (time !== null) row.times.push(time);
      } else if (state === 'failed') {
        failed += 1;
        row.ended += 1;
      } else if (state === 'queued' || state === 'transcribing') inProgress += 1;
    }
  }
  const reliability = {
    success: succeeded + failed > 0 ? Math.round((succeeded / (succeeded + failed)) * 100) : null,
    inProgress,
    transcribed: transcribed.length,
    total: dictations.length,
  };
  const speechModels = [...speech.entries()]
    .map(([key, row]): SpeechModelRow => {
      const provider = key.split('/')[0]!;
      return {
        key,
        where: provider === 'local' ? 'on this PC' : providerName(provider),
        jobs: row.jobs,
        median: percentile(row.times, 0.5),
        p90: percentile(row.times, 0.9),
        success: row.ended > 0 ? Math.round((row.ok / row.ended) * 100) : null,
      };
    })
    .sort((a, b) => b.jobs - a.jobs || a.key.localeCompare(b.key));

  // Super processing of the period's successful jobs.
  const text = new Map<string, { runs: Run[]; hosts: Map<string, number[]> }>();
  const slot = (model: string) => {
    let value = text.get(model);
    if (!value) text.set(model, (value = { runs: [], hosts: new Map() }));
    return value;
  };
  const superCounts = { successful: 0, original: 0, failed: 0, inProgress: 0, drafts: 0, inputTokens: null as number | null, outputTokens: null as number | null };
  const textUsePerDay = days.map((bar) => ({ start: bar.start, counts: {} as Record<string, number> }));
  for (const entry of records) {
    const runs = runsOf(entry);
    for (const run of runs) slot(run.model).runs.push(run);
    const d = entry.diagnostics;
    const time = num(d.processing_ms);
    const host = typeof d.served_by === 'string' ? d.served_by : null;
    const model = modelKey(d.selected_model) ?? entry.primary;
    if (entry.state === 'succeeded' && d.original_used !== true && d.reused_draft !== true && host && model && time !== null) {
      const hosts = slot(model).hosts;
      const list = hosts.get(host);
      if (list) list.push(time);
      else hosts.set(host, [time]);
    }
    if (entry.state === 'succeeded' && d.original_used !== true) {
      superCounts.successful += 1;
    }
    if (d.original_used === true) superCounts.original += 1;
    if (entry.state === 'failed') superCounts.failed += 1;
    if (entry.state === 'pending') superCounts.inProgress += 1;
    if (d.reused_draft === true) superCounts.drafts += 1;
    const input = num(d.input_tokens);
    if (input !== null) superCounts.inputTokens = (superCounts.inputTokens ?? 0) + input;
    const output = num(d.output_tokens);
    if (output !== null) superCounts.outputTokens = (superCounts.outputTokens ?? 0) + output;
    const use = textUsePerDay[barOf(dayNumber(entry.at))];
    if (use) for (const run of runs) use.counts[run.model] = (use.counts[run.model] ?? 0) + 1;
  }
  const textModels: TextModelRow[] = [...text.entries()]
    .map(([model, value]) => {
      const times = value.runs.map((run) => run.time).filter((t): t is number => t !== null);
      return {
        model,
        attempts: value.runs.length,
        successes: value.runs.filter((run) => run.state === 'succeeded').length,
        failures: value.runs.filter((run) => run.state === 'failed' || run.state === 'timed_out').length,
        median: percentile(times, 0.5),
        p90: percentile(times, 0.9),
        timed: times.length,
        hosts: [...value.hosts.entries()].map(([host, list]) => ({ host, median: percentile(list, 0.5)!, edits: list.length })).sort((a, b) => a.median - b.median),
      };
    })
    .sort((a, b) => b.attempts - a.attempts || a.model.localeCompare(b.model));
  const largest = Math.max(0, ...textModels.map((row) => row.p90 ?? 0));
  const textScale = Math.min(10_000, Math.max(3200, 1.1 * largest));

  const suggestions = suggest(textModels, records);


  return {
    empty: all.length === 0,
    emptyPeriod: all.length > 0 && dictations.length === 0,
    dictations,
    totals,
    earlier,
    tiles,
    days,
    axisMax: axisMaximum(maxDay),
    languages,
    streak: streaks(all, input.now),
    heat,
    busiestDay,
    longest,
    superShare: transcribed.length > 0 ? Math.round((polishedCount / transcribed.length) * 100) : null,
    reliability,
    speechModels,
    textModels,
    textScale,
    suggestions,
    superCounts,
    textUsePerDay,
  };
}

export const NOTHING_TO_CHANGE = 'Nothing to change: no model is slow or failing often enough to suggest anything.';

function modelName(key: string): string {
  return key.split('/').slice(1).join('/') || key;
}

export function suggest(rows: readonly TextModelRow[], records: readonly ProcessingRecord[]): string[] {
  const out: string[] = [];
  for (const row of rows) {
    const name = modelName(row.model);
    const hosts = row.hosts.filter((host) => host.edits >= 3);
    if (hosts.length >= 2) {
      const fast = hosts[0]!;
      const slow = hosts[hosts.length - 1]!;
      if (slow.median >= 1.5 * fast.median)
        out.push(
          `${name} took ${durationText(slow.median)} on ${slow.host} and ${durationText(fast.median)} on ${fast.host}. In Manage custom models you can pin ${fast.host} or avoid ${slow.host}.`,
        );
    }
    const own = records.filter((entry) => entry.primary === row.model);
    const fallbacks = own.filter((entry) => entry.diagnostics.fallback_used === true).length;
    if (row.p90 !== null && row.p90 > REFERENCE_MS && row.timed >= 5 && fallbacks === 0)
      out.push(`One in ten ${name} edits took over ${durationText(row.p90)}. A fallback model for this mode would answer while a slow one is still working.`);
    if (own.length > 0 && fallbacks >= Math.max(3, own.length / 5))
      out.push(`${name} needed its fallback in ${fallbacks} of ${own.length} edits. Consider making the fallback the mode's model.`);
  }
  return out.length > 0 ? out.slice(0, 3) : [NOTHING_TO_CHANGE];
}

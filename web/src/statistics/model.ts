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
  return values.length === 0 ? null : ascending(values)(rank(values.length, p));
}

function rank(n: number, p: number): number {
  return Math.max(0, Math.ceil(n * p) - 1);
}

// Element `index` of the values in ascending order. Many whole numbers in a narrow range (times in
// milliseconds, mostly) are counted per value; others are sorted in a typed copy, which sorts
// numbers as numbers without a comparator call per pair.
function ascending(values: ArrayLike<number>): (index: number) => number {
  const n = values.length;
  let min = Infinity;
  let max = -Infinity;
  let whole = n >= 256;
  for (let i = 0; i < n && whole; i += 1) {
    const v = values[i]!;
    if (!Number.isInteger(v) || Object.is(v, -0)) whole = false;
    else {
      if (v < min) min = v;
      if (v > max) max = v;
    }
  }
  if (!whole || max - min >= 4 * n) {
    const sorted = Float64Array.from(values).sort();
    return (index) => sorted[index]!;
  }
  // below[k]: how many values are less than or equal to min + k.
  const below = new Int32Array(max - min + 1);
  for (let i = 0; i < n; i += 1) below[values[i]! - min]! += 1;
  for (let k = 1; k < below.length; k += 1) below[k]! += below[k - 1]!;
  return (index) => {
    let low = 0;
    let high = below.length - 1;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (below[middle]! > index) high = middle;
      else low = middle + 1;
    }
    return min + low;
  };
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
  const out: Job[] = [];
  if (attempt) putJobs(out, attempt);
  return out;
}

// Writes the jobs of an attempt to out[0], out[1], …: each id once (its latest update), newest
// first. Returns how many.
function putJobs(out: Job[], attempt: SavedAttempt): number {
  let end = 0;
  if (attempt.job) end = putJob(out, end, attempt.job);
  const history = attempt.history;
  for (let h = 0; h < history.length; h += 1) end = putJob(out, end, history[h]!);
  // Newest first; an attempt holds a handful of jobs, so an insertion sort (stable, like the
  // built-in one) without a comparator call.
  for (let i = 1; i < end; i += 1) {
    const job = out[i]!;
    let k = i;
    for (; k > 0; k -= 1) {
      const before = out[k - 1]!;
      if (before.created_at_ms > job.created_at_ms || (before.created_at_ms === job.created_at_ms && before.updated_at_ms >= job.updated_at_ms)) break;
      out[k] = before;
    }
    out[k] = job;
  }
  return end;
}

function putJob(out: Job[], end: number, job: Job): number {
  for (let i = 0; i < end; i += 1)
    if (out[i]!.id === job.id) {
      if (job.updated_at_ms > out[i]!.updated_at_ms) out[i] = job;
      return end;
    }
  out[end] = job;
  return end + 1;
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

// The latest succeeded job of jobs[begin] to jobs[end - 1].
function latestSucceeded(jobs: readonly Job[], begin: number, end: number): Job | null {
  let best: Job | null = null;
  for (let i = begin; i < end; i += 1) {
    const job = jobs[i]!;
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

// ---- local calendar fields

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const QUARTER_HOUR = 15 * MINUTE;
// Days around the first instant a clock reads whose offsets it keeps in a table.
const NEAR_DAYS = 8192;

// The local calendar day (`dayNumber`), weekday (Monday 0) and hour of instants, with the zone's
// offset looked up once per UTC day of the instants met instead of through a Date per instant.
// Clocks never change twice within a day, so an offset that is the same at both ends of a day
// holds throughout it; a day with a change in it is looked up by quarter hours the same way, and
// a quarter hour with the change in it instant by instant. One clock serves one build, so a
// change of the zone between builds is seen.
class LocalClock {
  // The offsets of the days from `firstDay` on (Infinity where not looked up yet, NaN for a day
  // with a change), and of other days.
  private firstDay = NaN;
  private readonly near = new Float64Array(NEAR_DAYS).fill(Infinity);
  private readonly days = new Map<number, number>();
  private readonly quarters = new Map<number, number>();

  // How far local time is ahead of UTC at `at`, in ms; NaN in a quarter hour with a change in it.
  private offset(at: number): number {
    const day = Math.floor(at / DAY);
    if (this.firstDay !== this.firstDay) this.firstDay = day - NEAR_DAYS / 2;
    const index = day - this.firstDay;
    let offset: number | undefined = index >= 0 && index < NEAR_DAYS ? this.near[index]! : this.days.get(day);
    if (offset === undefined || offset === Infinity) {
      offset = steadyOffset(day * DAY, DAY);
      if (index >= 0 && index < NEAR_DAYS) this.near[index] = offset;
      else this.days.set(day, offset);
    }
    if (offset !== offset) {
      const quarter = Math.floor(at / QUARTER_HOUR);
      offset = this.quarters.get(quarter);
      if (offset === undefined) this.quarters.set(quarter, (offset = steadyOffset(quarter * QUARTER_HOUR, QUARTER_HOUR)));
    }
    return offset;
  }

  // The local calendar day of `at` (`dayNumber`).
  day(at: number): number {
    const offset = this.offset(at);
    return offset === offset ? Math.floor((at + offset) / DAY) : dayNumber(at);
  }

  // The local day, weekday and hour of `at` into slot `slot` of the columns.
  fill(c: Columns, slot: number, at: number): void {
    const offset = this.offset(at);
    if (offset !== offset) {
      const date = new Date(at);
      c.day[slot] = civilDay(date.getFullYear(), date.getMonth() + 1, date.getDate());
      c.weekday[slot] = (date.getDay() + 6) % 7;
      c.hour[slot] = date.getHours();
      return;
    }
    const local = at + offset;
    const day = Math.floor(local / DAY);
    c.day[slot] = day;
    c.hour[slot] = Math.floor((local - day * DAY) / HOUR);
    // 1 January 1970 was a Thursday.
    c.weekday[slot] = (((day + 3) % 7) + 7) % 7;
  }
}

// The offset of `length` ms from `start` on when it is the same at both ends; else NaN.
function steadyOffset(start: number, length: number): number {
  const first = localOffset(start);
  return first === localOffset(start + length - 1) ? first : NaN;
}

// How far local time is ahead of UTC at `at`, in ms, exactly as the Date getters show it.
function localOffset(at: number): number {
  const date = new Date(at);
  const utc = new Date(0);
  utc.setUTCFullYear(date.getFullYear(), date.getMonth(), date.getDate());
  utc.setUTCHours(date.getHours(), date.getMinutes(), date.getSeconds(), date.getMilliseconds());
  return utc.getTime() - at;
}

// ---- joins by id
//
// Recordings meet their attempts, and jobs their processing records, by id. A build joins them
// through tables of its own: a hash of each id picks a bucket, a bucket chains the rows whose ids
// hash there, and a row counts only where its id is the same. Tens of thousands of ids fit in a
// few typed arrays this way, where a Map would hold an entry object per id.

function idHash(id: string): number {
  let h = 0x811c9dc5 ^ id.length;
  for (let i = 0; i < id.length; i += 1) h = Math.imul(h ^ id.charCodeAt(i), 0x01000193);
  return h ^ (h >>> 15);
}

// Buckets for `rows` rows: the first row of each (-1 for none), after each row the next one, and
// each row's hash, which tells most rows of other ids apart without reading them.
class IdTable {
  readonly first: Int32Array;
  readonly next: Int32Array;
  readonly hashes: Int32Array;
  readonly mask: number;

  constructor(rows: number) {
    let size = 16;
    while (size < 2 * rows) size *= 2;
    this.mask = size - 1;
    this.first = new Int32Array(size).fill(-1);
    this.next = new Int32Array(rows);
    this.hashes = new Int32Array(rows);
  }

  // Puts `row` first in the bucket of `hash` (an `idHash`).
  add(hash: number, row: number): void {
    const bucket = hash & this.mask;
    this.next[row] = this.first[bucket]!;
    this.first[bucket] = row;
    this.hashes[row] = hash;
  }
}

// ---- the dictations of a build
//
// A build keeps its dictations as columns, one row (a slot) per kept recording, and makes a
// `Dictation` only for the few a page shows: objects for ten thousand dictations would cost more
// than every figure computed from them.

const STATUSES: readonly DictationStatus[] = ['Transcribed', 'Failed', 'In progress', 'Saved audio'];
const TRANSCRIBED = 0;
const FAILED = 1;
const IN_PROGRESS = 2;
const SAVED_AUDIO = 3;

interface Columns {
  recordings: RecordingMetadata[];
  language: string[];
  at: Float64Array;
  day: Float64Array;
  weekday: Float64Array;
  hour: Float64Array;
  // NaN when not measured, or without a transcript, or without a job time.
  duration: Float64Array;
  words: Float64Array;
  latestJobTime: Float64Array;
  status: Uint8Array;
  // The attempt of each slot, and its jobs newest first (`jobOf`): jobPlace[jobStart[s]] to
  // jobPlace[jobStart[s + 1] - 1] place them in the attempt of slot s, -1 for its job and k for
  // history[k]. Places in a typed array cost the collector nothing; tens of thousands of
  // references in an array of their own cost more than the rest of the row.
  attempts: Array<SavedAttempt | undefined>;
  jobPlace: Int32Array;
  jobStart: Int32Array;
}

// Job `j` of the build, of slot `slot`.
function jobOf(c: Columns, slot: number, j: number): Job {
  const attempt = c.attempts[slot]!;
  const place = c.jobPlace[j]!;
  return place === -1 ? attempt.job! : attempt.history[place]!;
}

function placeOf(attempt: SavedAttempt, job: Job): number {
  return attempt.job === job ? -1 : attempt.history.indexOf(job);
}

const orNull = (value: number): number | null => (Number.isNaN(value) ? null : value);

// Dictations of a build, newest first, made as they are asked for.
export class Dictations implements Iterable<Dictation> {
  constructor(
    private readonly columns: Columns,
    private readonly slots: Int32Array,
  ) {}

  get length(): number {
    return this.slots.length;
  }

  at(index: number): Dictation | undefined {
    const slot = this.slots[index];
    return slot === undefined ? undefined : dictationOf(this.columns, slot);
  }

  slice(start = 0, end = this.slots.length): Dictation[] {
    return Array.from(this.slots.subarray(start, end), (slot) => dictationOf(this.columns, slot));
  }

  map<T>(each: (dictation: Dictation, index: number) => T): T[] {
    return Array.from(this.slots, (slot, index) => each(dictationOf(this.columns, slot), index));
  }

  *[Symbol.iterator](): Iterator<Dictation> {
    for (const slot of this.slots) yield dictationOf(this.columns, slot);
  }

  // The ids of the dictations' succeeded jobs.
  succeededJobIds(): string[] {
    const c = this.columns;
    const out: string[] = [];
    for (const slot of this.slots)
      for (let j = c.jobStart[slot]!; j < c.jobStart[slot + 1]!; j += 1) {
        const job = jobOf(c, slot, j);
        if (job.status.state === 'succeeded') out.push(job.id);
      }
    return out;
  }
}

function dictationOf(c: Columns, slot: number): Dictation {
  const recording = c.recordings[slot]!;
  return {
    id: recording.id,
    at: c.at[slot]!,
    day: c.day[slot]!,
    weekday: c.weekday[slot]!,
    hour: c.hour[slot]!,
    duration: orNull(c.duration[slot]!),
    words: orNull(c.words[slot]!),
    language: c.language[slot]!,
    jobs: Array.from({ length: c.jobStart[slot + 1]! - c.jobStart[slot]! }, (_, k) => jobOf(c, slot, c.jobStart[slot]! + k)),
    latestJobTime: orNull(c.latestJobTime[slot]!),
    status: STATUSES[c.status[slot]!]!,
  };
}

// The slot of the kept recording with id `id` (its hash `hash`); -1 for none.
function slotOf(slots: IdTable, kept: readonly RecordingMetadata[], id: string, hash: number): number {
  let slot = slots.first[hash & slots.mask]!;
  while (slot !== -1 && (slots.hashes[slot] !== hash || kept[slot]!.id !== id)) slot = slots.next[slot]!;
  return slot;
}

// The recordings (the first of each id) with their attempts' jobs.
//
// The loops of a build call a function per element rather than holding the work in their own
// body: a page builds only now and then, so a loop body runs mostly before the engine has
// optimized the function around it, while a function called thousands of times in the first
// build is optimized early and stays so.
function columnsOf(recordings: readonly RecordingMetadata[], attempts: readonly SavedAttempt[], clock: LocalClock, period: Window, counts: JobCounts): Columns {
  const kept: RecordingMetadata[] = [];
  const slots = new IdTable(recordings.length);
  for (let i = 0; i < recordings.length; i += 1) {
    const recording = recordings[i]!;
    const hash = idHash(recording.id);
    if (slotOf(slots, kept, recording.id, hash) !== -1) continue;
    slots.add(hash, kept.length);
    kept.push(recording);
  }
  const count = kept.length;
  // The last attempt of an id is the one that counts.
  const attemptOf = new Array<SavedAttempt | undefined>(count).fill(undefined);
  let jobBound = 0;
  for (let i = 0; i < attempts.length; i += 1) {
    const attempt = attempts[i]!;
    const slot = slotOf(slots, kept, attempt.id, idHash(attempt.id));
    if (slot === -1) continue;
    attemptOf[slot] = attempt;
    jobBound += (attempt.job ? 1 : 0) + attempt.history.length;
  }
  counts.reserve(jobBound);
  const c: Columns = {
    recordings: kept,
    language: new Array<string>(count),
    at: new Float64Array(count),
    day: new Float64Array(count),
    weekday: new Float64Array(count),
    hour: new Float64Array(count),
    duration: new Float64Array(count),
    words: new Float64Array(count),
    latestJobTime: new Float64Array(count),
    status: new Uint8Array(count),
    attempts: attemptOf,
    jobPlace: new Int32Array(jobBound),
    jobStart: new Int32Array(count + 1),
  };
  for (let slot = 0; slot < count; slot += 1) fillSlot(c, slot, attemptOf[slot], clock, period, counts);
  return c;
}

// Fills the row of a recording, and counts its jobs when it lies in the period: in the order of
// the recordings, as their jobs are at hand, rather than newest first, which would visit them all
// over the memory.
function fillSlot(c: Columns, slot: number, attempt: SavedAttempt | undefined, clock: LocalClock, period: Window, counts: JobCounts): void {
  const recording = c.recordings[slot]!;
  const jobs = slotJobs;
  const begin = c.jobStart[slot]!;
  const count = attempt ? putJobs(jobs, attempt) : 0;
  c.jobStart[slot + 1] = begin + count;
  for (let k = 0; k < count; k += 1) c.jobPlace[begin + k] = placeOf(attempt!, jobs[k]!);
  const best = latestSucceeded(jobs, 0, count);
  const newest = count > 0 ? jobs[0]! : undefined;
  const state = newest?.status.state;
  c.status[slot] = state === 'queued' || state === 'transcribing' ? IN_PROGRESS : best ? TRANSCRIBED : state === 'failed' ? FAILED : SAVED_AUDIO;
  const at = recording.created_at_ms;
  c.at[slot] = at;
  clock.fill(c, slot, at);
  const duration = num(recording.duration_ms);
  c.duration[slot] = duration !== null && duration >= 0 ? duration : NaN;
  c.words[slot] = jobWords(best) ?? NaN;
  c.latestJobTime[slot] = newest ? (jobTime(newest) ?? NaN) : NaN;
  const language = recording.input_language;
  c.language[slot] = typeof language === 'string' ? language : 'unknown';
  if (at >= period.start && at < period.end) for (let k = 0; k < count; k += 1) counts.count(jobs[k]!, begin + k);
}

// The jobs of the slot being filled.
const slotJobs: Job[] = [];

// The slots newest first; slots of one instant in the order of their recordings.
function newestFirst(c: Columns): Int32Array {
  const at = c.at;
  const order = new Int32Array(at.length);
  let sorted = true;
  for (let slot = 0; slot < order.length; slot += 1) {
    order[slot] = slot;
    if (slot > 0 && !(at[slot - 1]! >= at[slot]!)) sorted = false;
  }
  if (sorted) return order;
  // Whole instants within a span that keeps (max − at)·n + slot exact sort as plain numbers.
  let min = Infinity;
  let max = -Infinity;
  let whole = true;
  for (let slot = 0; slot < order.length && whole; slot += 1) {
    const a = at[slot]!;
    if (!Number.isInteger(a)) whole = false;
    else {
      if (a < min) min = a;
      if (a > max) max = a;
    }
  }
  const n = order.length;
  if (whole && (max - min + 1) * n <= Number.MAX_SAFE_INTEGER) {
    const keys = new Float64Array(n);
    for (let slot = 0; slot < n; slot += 1) keys[slot] = (max - at[slot]!) * n + slot;
    keys.sort();
    for (let i = 0; i < n; i += 1) order[i] = keys[i]! % n;
    return order;
  }
  // The comparator answers in small integers: a difference of instants would be a boxed number.
  return order.sort((a, b) => (at[a]! > at[b]! ? -1 : at[a]! < at[b]! ? 1 : a - b));
}

// The slots of `order` whose instant lies in the window.
function within(c: Columns, order: Int32Array, w: Window): Int32Array {
  const at = c.at;
  const out = new Int32Array(order.length);
  let n = 0;
  const { start, end } = w;
  for (let i = 0; i < order.length; i += 1) {
    const slot = order[i]!;
    if (at[slot]! >= start && at[slot]! < end) out[n++] = slot;
  }
  return out.subarray(0, n);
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

// A text model's runs as they are counted, the times of its edits by host, and its runs on each
// day of the bars. Records are counted in the order they are stored, which reads them through the
// memory in order; where the order of the records matters (which host or model is met first),
// the place of each record among the taken ones (its rank) stands in for it.
interface TextTally {
  model: string;
  attempts: number;
  successes: number;
  failures: number;
  times: Times;
  hosts: Map<string, { times: number[]; first: number }>;
  uses: Int32Array;
  // Per bar, the earliest run of the model there: its record's rank·2¹⁶ plus its place among the
  // record's runs.
  firstUse: Float64Array;
}

// Text models in the order they were first met; the last one met is looked up first. Each bar
// lists the models run on its day in the order they were first run there.
class TextTallies {
  readonly byModel = new Map<string, TextTally>();
  private readonly usedOn: TextTally[][];
  private lastModel: string | null = null;
  private last: TextTally | null = null;

  constructor(private readonly bars: number) {
    this.usedOn = Array.from({ length: bars }, () => []);
  }

  of(model: string): TextTally {
    if (model === this.lastModel) return this.last!;
    let tally = this.byModel.get(model);
    if (!tally) this.byModel.set(model, (tally = { model, attempts: 0, successes: 0, failures: 0, times: new Times(), hosts: new Map(), uses: new Int32Array(this.bars), firstUse: new Float64Array(this.bars).fill(Infinity) }));
    this.lastModel = model;
    this.last = tally;
    return tally;
  }

  // One run of `model`, counted on bar `bar` when there is one; `order` places it among the runs.
  run(model: string, state: string, time: number | null, bar: number, order: number): void {
    const tally = this.of(model);
    tally.attempts += 1;
    if (state === 'succeeded') tally.successes += 1;
    else if (state === 'failed' || state === 'timed_out') tally.failures += 1;
    if (time !== null) tally.times.push(time);
    if (bar >= 0 && bar < this.bars) {
      if (tally.uses[bar]++ === 0) this.usedOn[bar]!.push(tally);
      if (order < tally.firstUse[bar]!) tally.firstUse[bar] = order;
    }
  }

  // The runs of each model on bar `bar`, the model run there first first.
  countsOn(bar: number): Record<string, number> {
    const counts: Record<string, number> = {};
    const used = this.usedOn[bar]!.sort((a, b) => a.firstUse[bar]! - b.firstUse[bar]!);
    for (const tally of used) counts[tally.model] = tally.uses[bar]!;
    return counts;
  }
}

// Counts the text-model runs of a record: its model attempts when present; else one run of the
// selected model, the fallback when it was used, else the profile's model.
function countRuns(entry: ProcessingRecord, tallies: TextTallies, bar: number, rank: number): void {
  const d = entry.diagnostics;
  const draft = d.reused_draft === true;
  const attempts = d.model_attempts;
  const order = rank * 65_536;
  if (Array.isArray(attempts) && attempts.some((attempt) => record(attempt) !== null)) {
    let place = 0;
    for (const item of attempts) {
      const attempt = record(item);
      const model = attempt && modelKey(attempt.selection);
      if (!model) continue;
      const state = typeof attempt.state === 'string' ? attempt.state : '';
      tallies.run(model, state, state === 'succeeded' && !draft ? num(attempt.elapsed_ms) : null, bar, order + Math.min(place++, 65_535));
    }
    return;
  }
  const model = modelKey(d.selected_model) ?? (d.fallback_used === true ? entry.fallback : null) ?? entry.primary;
  if (model) tallies.run(model, entry.state, entry.state === 'succeeded' && !draft ? num(d.processing_ms) : null, bar, order);
}

// The records of each profile model, and how many of them needed their fallback.
type OwnRecords = Map<string, { records: number; fallbacks: number }>;

function countOwn(own: OwnRecords, entry: ProcessingRecord): void {
  if (entry.primary === null) return;
  let counts = own.get(entry.primary);
  if (!counts) own.set(entry.primary, (counts = { records: 0, fallbacks: 0 }));
  counts.records += 1;
  if (entry.diagnostics.fallback_used === true) counts.fallbacks += 1;
}

// Measured times as they are counted, kept unboxed.
class Times {
  length = 0;
  private buffer = new Float64Array(64);

  push(time: number): void {
    if (this.length === this.buffer.length) {
      const larger = new Float64Array(2 * this.buffer.length);
      larger.set(this.buffer);
      this.buffer = larger;
    }
    this.buffer[this.length++] = time;
  }

  values(): Float64Array {
    return this.buffer.subarray(0, this.length);
  }
}

// The median and 90th percentile of `values`, from one ordering.
function medianAndP90(values: ArrayLike<number>): { median: number | null; p90: number | null } {
  if (values.length === 0) return { median: null, p90: null };
  const at = ascending(values);
  return { median: at(rank(values.length, 0.5)), p90: at(rank(values.length, 0.9)) };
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
  dictations: Dictations;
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

function totalsOf(c: Columns, slots: Int32Array, wpm: number): Totals {
  let words = 0;
  let dictating = 0;
  let paceWords = 0;
  let paceMs = 0;
  for (const slot of slots) {
    const w = c.words[slot]!;
    const duration = c.duration[slot]!;
    if (w === w) words += w;
    if (duration === duration) dictating += duration;
    if (w === w && duration > 0) {
      paceWords += w;
      paceMs += duration;
    }
  }
  const typing = Math.min(200, Math.max(10, wpm || DEFAULT_WPM));
  return {
    words,
    dictating,
    pace: paceMs > 0 ? Math.round((paceWords * 60_000) / paceMs) : null,
    saved: Math.max(0, (words / typing) * 60_000 - dictating),
    count: slots.length,
  };
}

function streaks(c: Columns, order: Int32Array, now: number): { current: number; longest: number } {
  // Newest first, so a day's dictations sit together and the set is filled once per day.
  const days = new Set<number>();
  let last = NaN;
  for (let i = 0; i < order.length; i += 1) {
    const day = c.day[order[i]!]!;
    if (day !== last) days.add((last = day));
  }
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
  times: Times;
  ended: number;
  ok: number;
}

// Speech rows by model key, found per job through the few providers and their models; the last
// selection met is looked up first.
class SpeechRows {
  readonly byKey = new Map<string, SpeechRow>();
  private readonly bySelection = new Map<string, Map<string, SpeechRow>>();
  private lastProvider: string | null = null;
  private lastModel: string | null = null;
  private last: SpeechRow | null = null;

  private keyed(key: string): SpeechRow {
    let row = this.byKey.get(key);
    if (!row) this.byKey.set(key, (row = { jobs: 0, times: new Times(), ended: 0, ok: 0 }));
    return row;
  }

  of(job: Job): SpeechRow {
    const selection = job.request.options?.selection as { provider?: unknown; model?: unknown } | null | undefined;
    const provider = selection?.provider;
    const model = selection?.model;
    if (typeof provider !== 'string' || typeof model !== 'string') return this.keyed('unknown');
    if (provider === this.lastProvider && model === this.lastModel) return this.last!;
    let models = this.bySelection.get(provider);
    if (!models) this.bySelection.set(provider, (models = new Map()));
    let row = models.get(model);
    if (!row) models.set(model, (row = this.keyed(`${provider}/${model}`)));
    this.lastProvider = provider;
    this.lastModel = model;
    this.last = row;
    return row;
  }
}

export function computeStatistics(input: StatisticsInput): Statistics {
  const clock = new LocalClock();
  const windows = periodWindows(input.period, input.now);
  const jobs = new JobCounts(input.processing, indexRecords(input.processing));
  const c = columnsOf(input.recordings, input.attempts, clock, windows.current, jobs);
  const order = newestFirst(c);
  const slots = within(c, order, windows.current);
  const totals = totalsOf(c, slots, input.typingWpm);
  const earlier = windows.earlier ? totalsOf(c, within(c, order, windows.earlier), input.typingWpm) : null;
  const label = COMPARISON[input.period];
  const tiles = [
    { label: 'Words', value: totals.words.toLocaleString('en-US'), change: change(totals.words, earlier?.words ?? null, label) },
    { label: 'Time dictating', value: tileTime(totals.dictating), change: change(totals.dictating, earlier?.dictating ?? null, label) },
    { label: 'Speaking pace', value: totals.pace === null ? '—' : `${totals.pace} wpm`, change: change(totals.pace, earlier?.pace ?? null, label) },
    { label: 'Time saved', value: tileTime(totals.saved), change: change(totals.saved, earlier?.saved ?? null, label) },
  ];

  const today = dayNumber(input.now);
  const days: DayBar[] = [];
  for (let back = windows.days - 1; back >= 0; back -= 1) days.push({ start: dayStart(input.now, back), words: 0, dictations: 0, duration: 0 });
  // The bar of day number n is days[n - firstBar] when that is in range.
  const firstBar = today - (windows.days - 1);
  const period = new DayCounts(c, days, firstBar);
  for (let i = 0; i < slots.length; i += 1) period.add(slots[i]!);
  const maxDay = Math.max(0, ...days.map((day) => day.words));
  const languages = [...period.languageWords.entries()]
    .map(([language, words]) => ({ language, words, share: totals.words > 0 ? Math.round((words / totals.words) * 100) : 0 }))
    .sort((a, b) => b.words - a.words || a.language.localeCompare(b.language));
  let busiestDay: DayBar | null = null;
  for (const day of period.byDay.values())
    if (day.words > 0 && (!busiestDay || day.words > busiestDay.words || (day.words === busiestDay.words && day.dictations > busiestDay.dictations))) busiestDay = day;

  for (let i = 0; i < slots.length; i += 1) jobs.pick(c, slots[i]!);
  const reliability = {
    success: jobs.succeeded + jobs.failed > 0 ? Math.round((jobs.succeeded / (jobs.succeeded + jobs.failed)) * 100) : null,
    inProgress: jobs.inProgress,
    transcribed: jobs.transcribed,
    total: slots.length,
  };
  const speechModels = [...jobs.speech.byKey.entries()]
    .map(([key, row]): SpeechModelRow => {
      const provider = key.split('/')[0]!;
      return {
        key,
        where: provider === 'local' ? 'on this PC' : providerName(provider),
        jobs: row.jobs,
        ...medianAndP90(row.times.values()),
        success: row.ended > 0 ? Math.round((row.ok / row.ended) * 100) : null,
      };
    })
    .sort((a, b) => b.jobs - a.jobs || a.key.localeCompare(b.key));

  // Super processing of the period's successful jobs.
  const text = new RecordCounts(clock, days.length, firstBar, jobs.records.length);
  for (let r = 0; r < jobs.rank.length; r += 1) if (jobs.rank[r] !== -1) text.add(input.processing[r]!, jobs.rank[r]!);
  text.finish();
  const textUsePerDay = days.map((bar, i) => ({ start: bar.start, counts: text.tallies.countsOn(i) }));
  const textModels: TextModelRow[] = [...text.tallies.byModel.entries()]
    .map(([model, tally]) => ({
      model,
      attempts: tally.attempts,
      successes: tally.successes,
      failures: tally.failures,
      ...medianAndP90(tally.times.values()),
      timed: tally.times.length,
      hosts: [...tally.hosts.entries()]
        .sort(([, a], [, b]) => a.first - b.first)
        .map(([host, list]) => ({ host, median: percentile(list.times, 0.5)!, edits: list.times.length }))
        .sort((a, b) => a.median - b.median),
    }))
    .sort((a, b) => b.attempts - a.attempts || a.model.localeCompare(b.model));
  const largest = Math.max(0, ...textModels.map((row) => row.p90 ?? 0));
  const textScale = Math.min(10_000, Math.max(3200, 1.1 * largest));

  return {
    empty: c.recordings.length === 0,
    emptyPeriod: c.recordings.length > 0 && slots.length === 0,
    dictations: new Dictations(c, slots),
    totals,
    earlier,
    tiles,
    days,
    axisMax: axisMaximum(maxDay),
    languages,
    streak: streaks(c, order, input.now),
    heat: period.heat,
    busiestDay,
    longest: period.longest === -1 ? null : dictationOf(c, period.longest),
    superShare: jobs.transcribed > 0 ? Math.round((jobs.polished / jobs.transcribed) * 100) : null,
    reliability,
    speechModels,
    textModels,
    textScale,
    suggestions: suggestFrom(textModels, text.own),
    superCounts: text.superCounts,
    textUsePerDay,
  };
}

// The period's dictations by day (the bars from `firstBar` on, and every day met), by weekday and
// hour, and by language, and the slot of the longest recording (-1 for none).
class DayCounts {
  readonly heat = Array.from({ length: 7 }, () => new Array<number>(24).fill(0));
  readonly languageWords = new Map<string, number>();
  readonly byDay = new Map<number, DayBar>();
  longest = -1;
  // The dictations come newest first, so one look-up per run of a day.
  private day: DayBar | null = null;
  private dayOfRun = NaN;

  constructor(
    private readonly c: Columns,
    private readonly bars: DayBar[],
    private readonly firstBar: number,
  ) {}

  add(slot: number): void {
    const c = this.c;
    const w = c.words[slot]!;
    const words = w === w ? w : 0;
    const duration = c.duration[slot]!;
    const measured = duration === duration ? duration : 0;
    const dayNumberOf = c.day[slot]!;
    const bar = this.bars[dayNumberOf - this.firstBar];
    if (bar !== undefined) {
      bar.words += words;
      bar.dictations += 1;
      bar.duration += measured;
    }
    let day = this.day;
    if (!day || !Object.is(dayNumberOf, this.dayOfRun)) {
      this.dayOfRun = dayNumberOf;
      day = this.byDay.get(dayNumberOf) ?? null;
      if (!day) this.byDay.set(dayNumberOf, (day = { start: dayStart(c.at[slot]!, 0), words: 0, dictations: 0, duration: 0 }));
      this.day = day;
    }
    day.words += words;
    day.dictations += 1;
    day.duration += measured;
    const hours = this.heat[c.weekday[slot]!];
    const hour = c.hour[slot]!;
    if (hours !== undefined && hours[hour] !== undefined) hours[hour] += words;
    if (words) {
      const language = c.language[slot]!;
      this.languageWords.set(language, (this.languageWords.get(language) ?? 0) + words);
    }
    if (duration === duration && (this.longest === -1 || duration > c.duration[this.longest]!)) this.longest = slot;
  }
}

// The Super records by the hash of their job's id, each bucket in the order of the records.
// Whether each record polished its job (succeeded without falling back to the original) is read
// here too, in the order of the records, so that taking them later reads no record.
function indexRecords(processing: readonly ProcessingRecord[]): RecordIndex {
  const table = new IdTable(processing.length);
  const polishes = new Uint8Array(processing.length);
  for (let i = processing.length - 1; i >= 0; i -= 1) {
    const entry = processing[i]!;
    if (entry.kind !== 'super') continue;
    table.add(idHash(entry.jobId), i);
    if (entry.state === 'succeeded' && entry.diagnostics.original_used !== true) polishes[i] = 1;
  }
  return { table, polishes };
}

interface RecordIndex {
  table: IdTable;
  polishes: Uint8Array;
}

// The jobs of the period's dictations: their states and speech rows, counted job by job as the
// rows are filled, then the Super records they pick up, taken newest dictation first.
class JobCounts {
  readonly records: ProcessingRecord[] = [];
  // Jobs of a transcribed recording that Super polished (a successful record that did not fall
  // back to the original).
  polished = 0;
  succeeded = 0;
  failed = 0;
  inProgress = 0;
  transcribed = 0;
  readonly speech = new SpeechRows();
  private readonly taken: Uint8Array;
  // Per record, its place among the records taken; -1 for none.
  readonly rank: Int32Array;
  // By the job's place among the jobs of the build: the first of its records (-1 for none), and
  // the hash of its id.
  private firstRecord = new Int32Array(0);
  private jobHash = new Int32Array(0);

  private readonly index: IdTable;
  private readonly polishes: Uint8Array;

  constructor(
    private readonly processing: readonly ProcessingRecord[],
    records: RecordIndex,
  ) {
    this.taken = new Uint8Array(processing.length);
    this.rank = new Int32Array(processing.length).fill(-1);
    this.index = records.table;
    this.polishes = records.polishes;
  }

  // Room for `jobs` jobs.
  reserve(jobs: number): void {
    this.firstRecord = new Int32Array(jobs);
    this.jobHash = new Int32Array(jobs);
  }

  // Counts the job at place `j` among the jobs of the build.
  count(job: Job, j: number): void {
    const { index, processing } = this;
    const hash = idHash(job.id);
    let r = index.first[hash & index.mask]!;
    while (r !== -1 && (index.hashes[r] !== hash || processing[r]!.jobId !== job.id)) r = index.next[r]!;
    this.firstRecord[j] = r;
    this.jobHash[j] = hash;
    const state = job.status.state;
    const row = this.speech.of(job);
    row.jobs += 1;
    if (state === 'succeeded') {
      this.succeeded += 1;
      row.ended += 1;
      row.ok += 1;
      const time = jobTime(job);
      if (time !== null) row.times.push(time);
    } else if (state === 'failed') {
      this.failed += 1;
      row.ended += 1;
    } else if (state === 'queued' || state === 'transcribing') this.inProgress += 1;
  }

  // Takes the records of a counted dictation's jobs; call newest first.
  pick(c: Columns, slot: number): void {
    const hasWords = c.words[slot] === c.words[slot];
    if (hasWords) this.transcribed += 1;
    for (let j = c.jobStart[slot]!; j < c.jobStart[slot + 1]!; j += 1) {
      const first = this.firstRecord[j]!;
      if (first !== -1 && this.pickRecords(c, slot, j, first) && hasWords) this.polished += 1;
    }
  }

  // Takes the records of job `j` from its first record `first` on; whether one of them polished
  // it. Most jobs have one record, and then neither the job nor the record is read.
  private pickRecords(c: Columns, slot: number, j: number, first: number): boolean {
    const { index, processing, records, taken } = this;
    const hash = this.jobHash[j]!;
    let id: string | null = null;
    let polished = false;
    // A job listed by two attempts finds its records taken already, and a record read twice
    // counts once.
    const own = records.length;
    for (let r = first; r !== -1; r = index.next[r]!) {
      if (taken[r] || index.hashes[r] !== hash) continue;
      if (r !== first && processing[r]!.jobId !== (id ??= jobOf(c, slot, j).id)) continue;
      taken[r] = 1;
      const entry = processing[r]!;
      let again = false;
      for (let k = own; k < records.length && !again; k += 1) again = records[k]!.id === entry.id;
      if (again) continue;
      this.rank[r] = records.length;
      records.push(entry);
      if (this.polishes[r]) polished = true;
    }
    return polished;
  }
}

// The text models' runs and hosts, the Super counts and the records of each profile model, from
// the records taken, each with its rank; each record's runs are counted on its day among `bars`
// bars from day number `firstBar` on. Call `finish` after the last record.
class RecordCounts {
  readonly tallies: TextTallies;
  readonly own: OwnRecords = new Map();
  readonly superCounts = { successful: 0, original: 0, failed: 0, inProgress: 0, drafts: 0, inputTokens: null as number | null, outputTokens: null as number | null };
  // Tokens by rank (NaN for none), added up in the order of the ranks.
  private readonly inputTokens: Float64Array;
  private readonly outputTokens: Float64Array;

  constructor(
    private readonly clock: LocalClock,
    bars: number,
    private readonly firstBar: number,
    records: number,
  ) {
    this.tallies = new TextTallies(bars);
    this.inputTokens = new Float64Array(records).fill(NaN);
    this.outputTokens = new Float64Array(records).fill(NaN);
  }

  add(entry: ProcessingRecord, rank: number): void {
    const { tallies, superCounts } = this;
    countRuns(entry, tallies, this.clock.day(entry.at) - this.firstBar, rank);
    countOwn(this.own, entry);
    const d = entry.diagnostics;
    const time = num(d.processing_ms);
    const host = typeof d.served_by === 'string' ? d.served_by : null;
    const model = modelKey(d.selected_model) ?? entry.primary;
    if (entry.state === 'succeeded' && d.original_used !== true && d.reused_draft !== true && host && model && time !== null) {
      const hosts = tallies.of(model).hosts;
      const list = hosts.get(host);
      if (!list) hosts.set(host, { times: [time], first: rank });
      else {
        list.times.push(time);
        if (rank < list.first) list.first = rank;
      }
    }
    if (entry.state === 'succeeded' && d.original_used !== true) superCounts.successful += 1;
    if (d.original_used === true) superCounts.original += 1;
    if (entry.state === 'failed') superCounts.failed += 1;
    if (entry.state === 'pending') superCounts.inProgress += 1;
    if (d.reused_draft === true) superCounts.drafts += 1;
    this.inputTokens[rank] = num(d.input_tokens) ?? NaN;
    this.outputTokens[rank] = num(d.output_tokens) ?? NaN;
  }

  finish(): void {
    this.superCounts.inputTokens = sumOf(this.inputTokens);
    this.superCounts.outputTokens = sumOf(this.outputTokens);
  }
}

// The sum of the numbers among `values` (NaN for none), in order; null when there are none.
function sumOf(values: Float64Array): number | null {
  let sum: number | null = null;
  for (let i = 0; i < values.length; i += 1) if (values[i] === values[i]) sum = (sum ?? 0) + values[i]!;
  return sum;
}

export const NOTHING_TO_CHANGE = 'Nothing to change: no model is slow or failing often enough to suggest anything.';

function modelName(key: string): string {
  return key.split('/').slice(1).join('/') || key;
}

export function suggest(rows: readonly TextModelRow[], records: readonly ProcessingRecord[]): string[] {
  const own: OwnRecords = new Map();
  for (const entry of records) countOwn(own, entry);
  return suggestFrom(rows, own);
}

function suggestFrom(rows: readonly TextModelRow[], ownRecords: OwnRecords): string[] {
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
    const { records: own, fallbacks } = ownRecords.get(row.model) ?? { records: 0, fallbacks: 0 };
    if (row.p90 !== null && row.p90 > REFERENCE_MS && row.timed >= 5 && fallbacks === 0)
      out.push(`One in ten ${name} edits took over ${durationText(row.p90)}. A fallback model for this mode would answer while a slow one is still working.`);
    if (own > 0 && fallbacks >= Math.max(3, own / 5))
      out.push(`${name} needed its fallback in ${fallbacks} of ${own} edits. Consider making the fallback the mode's model.`);
  }
  return out.length > 0 ? out.slice(0, 3) : [NOTHING_TO_CHANGE];
}

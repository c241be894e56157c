import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Job, RecordingMetadata, SavedAttempt } from '../clients/types';
import {
  axisMaximum,
  change,
  computeStatistics,
  countWords,
  dayStart,
  durationText,
  jobTime,
  NOTHING_TO_CHANGE,
  percentile,
  periodWindows,
  readProcessingRecords,
  suggest,
  tileTime,
  type ProcessingRecord,
  type TextModelRow,
} from './model';
import { ProcessingReads } from './processing';

// Europe/Berlin moves its clocks forward on 29 March 2026 and back on 25 October 2026.
let savedTz: string | undefined;
beforeAll(() => {
  savedTz = process.env.TZ;
  process.env.TZ = 'Europe/Berlin';
});
afterAll(() => {
  process.env.TZ = savedTz;
});

const local = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();

function recording(id: string, at: number, duration: number | null = 10_000, language = 'en'): RecordingMetadata {
  return { id, created_at_ms: at, mime_type: 'audio/wav', byte_length: 1, duration_ms: duration as number, input_language: language, capture_state: 'complete' };
}

function job(id: string, recordingId: string, state: Job['status']['state'], created: number, took: number, extra: { text?: string; cleanup?: string; model?: string } = {}): Job {
  return {
    id,
    request: {
      recording_id: recordingId,
      idempotency_key: id,
      options: { selection: { provider: extra.model?.split('/')[0] ?? 'local', model: extra.model?.split('/')[1] ?? 'small' }, cleanup: { mode: extra.cleanup ?? 'off' } },
    },
    created_at_ms: created,
    updated_at_ms: created + took,
    status: state === 'succeeded' ? { state, result: { transcript: { raw_text: extra.text ?? 'one two three' } } } : { state },
  };
}

function attempt(recordingId: string, jobs: Job[]): SavedAttempt {
  return { id: recordingId, request: jobs[0]!.request, job: jobs[0], history: jobs.slice(1) };
}

describe('numbers', () => {
  it.each([
    [[], 0.5, null],
    [[7], 0.9, 7],
    [[5, 1, 4, 2, 3], 0.5, 3],
    [[1, 2, 3, 4], 0.5, 2],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 0.9, 9],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], 0.9, 10],
  ])('percentile of %j at %f', (values, p, expected) => {
    expect(percentile(values, p)).toBe(expected);
  });

  it('percentile of many values agrees with a sorted copy, whole numbers or not', () => {
    let seed = 7;
    const next = () => ((seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648) / 2_147_483_648);
    const lists: number[][] = [
      Array.from({ length: 1000 }, () => 400 + Math.floor(next() * 500)),
      Array.from({ length: 300 }, () => Math.floor(next() * 4)),
      [...Array.from({ length: 400 }, () => Math.floor(next() * 50)), 0.5],
      [...Array.from({ length: 400 }, () => Math.floor(next() * 50)), -0],
      Array.from({ length: 500 }, () => Math.floor(next() * 1e9)),
      Array.from({ length: 600 }, () => 1_781_000_000_000 + Math.floor(next() * 100)),
      Array.from({ length: 256 }, () => 5),
    ];
    for (const values of lists)
      for (const p of [0.01, 0.5, 0.9, 1]) {
        const sorted = [...values].sort((a, b) => a - b || (Object.is(a, -0) ? -1 : Object.is(b, -0) ? 1 : 0));
        expect(percentile(values, p), `${values.length} values at ${p}`).toBe(sorted[Math.max(0, Math.ceil(values.length * p) - 1)]);
      }
  });

  it.each([
    ['', 0],
    ["don't stop", 2],
    ['don’t — stop', 2],
    ['well-known  state-of-the-art', 2],
    ['צה״ל and ג׳ירפה', 3],
    ['- -- \' ’', 0],
    ['a1 2b 3', 3],
    ['café naïve', 2],
    ['e\u0301te\u0301', 1],
    ['trailing- hyphen', 2],
  ])('counts the words of %j', (text, expected) => {
    expect(countWords(text)).toBe(expected);
  });

  it.each([
    [0, 1],
    [1, 1],
    [1.2, 2],
    [2.1, 2.5],
    [3, 5],
    [7, 10],
    [11, 20],
    [240, 250],
    [251, 500],
    [1000, 1000],
    [1001, 2000],
  ])('axis maximum for %f is %f', (value, expected) => {
    expect(axisMaximum(value)).toBe(expected);
  });

  it.each([
    [999, '999 ms'],
    [1000, '1.0 s'],
    [59_940, '59.9 s'],
    [61_000, '1m 1s'],
  ])('duration text of %i', (ms, text) => expect(durationText(ms)).toBe(text));

  it.each([
    [0, '0 min'],
    [400, '1 s'],
    [42_000, '42 s'],
    [125_000, '2 min'],
    [3_600_000, '1 h'],
    [3_900_000, '1 h 5 min'],
  ])('tile time of %i', (ms, text) => expect(tileTime(ms)).toBe(text));

  it.each([
    [100, 100, { text: 'Same as the previous 7 days', direction: 'same' }],
    [100.4, 100, { text: 'Same as the previous 7 days', direction: 'same' }],
    [150, 100, { text: '▲ 50%', direction: 'up' }],
    [25, 100, { text: '▼ 75%', direction: 'down' }],
    [10, 0, null],
    [10, null, null],
  ])('change of %f against %j', (current, earlier, expected) => {
    expect(change(current, earlier, 'the previous 7 days')).toEqual(expected);
  });
});

describe('calendar days', () => {
  it('a 7-day period across the spring clock change starts at local midnight six days back', () => {
    const now = local(2026, 3, 31, 9);
    const { current, earlier } = periodWindows('7', now);
    expect(current.start).toBe(local(2026, 3, 25, 0));
    expect(earlier!.start).toBe(local(2026, 3, 18, 0));
    // The zone is in effect: summer time on the 31st, winter time on the 25th.
    expect([new Date(now).getTimezoneOffset(), new Date(current.start).getTimezoneOffset()]).toEqual([-120, -60]);
    // Counting back in fixed 24 h steps would land at 23:00 on the 24th.
    expect(local(2026, 3, 31, 0) - 6 * 86_400_000).toBe(local(2026, 3, 24, 23));
    const stats = computeStatistics({
      recordings: [recording('early', local(2026, 3, 25, 0, 30)), recording('before', local(2026, 3, 24, 23, 30))],
      attempts: [],
      processing: [],
      period: '7',
      now,
      typingWpm: 40,
    });
    expect(stats.dictations.map((d) => d.id)).toEqual(['early']);
    expect(stats.days).toHaveLength(7);
    expect(stats.days[0]!.dictations).toBe(1);
    expect(new Set(stats.days.map((day) => new Date(day.start).getHours()))).toEqual(new Set([0]));
  });

  it('the autumn change keeps one bar per day too', () => {
    const now = local(2026, 10, 27, 8);
    expect(dayStart(now, 2)).toBe(local(2026, 10, 25, 0));
    expect(dayStart(now, 3)).toBe(local(2026, 10, 24, 0));
  });

  it.each([
    ['today and the two days before', [0, 1, 2], 3],
    ['nothing yet today: yesterday’s run counts', [1, 2, 3], 3],
    ['a gap the day before yesterday', [0, 2, 3], 1],
    ['nothing today or yesterday', [2, 3], 0],
  ])('streak: %s', (_name, back, current) => {
    const now = local(2026, 3, 30, 10);
    const stats = computeStatistics({
      recordings: [...back.map((k) => recording(`r${k}`, dayStart(now, k) + 3_600_000)), recording('old1', local(2026, 1, 1)), recording('old2', local(2026, 1, 2)), recording('old3', local(2025, 12, 31)), recording('old4', local(2026, 1, 3))],
      attempts: [],
      processing: [],
      period: '7',
      now,
      typingWpm: 40,
    });
    expect(stats.streak.current).toBe(current);
    // 31 Dec to 3 Jan, across the year's end.
    expect(stats.streak.longest).toBe(Math.max(4, current));
  });
});

describe('the period', () => {
  const now = local(2026, 6, 10, 18);

  it('counts words on the newest successful job, leaves missing measurements out and cleanup jobs untimed', () => {
    const recordings = [
      recording('a', local(2026, 6, 10, 9), 30_000),
      recording('a', local(2026, 6, 10, 9), 30_000),
      recording('b', local(2026, 6, 9, 9), null),
      recording('c', local(2026, 6, 9, 10), 5_000),
    ];
    const attempts = [
      attempt('a', [job('a2', 'a', 'succeeded', local(2026, 6, 10, 9, 5), 800, { text: 'the newest words here' }), job('a1', 'a', 'succeeded', local(2026, 6, 10, 9, 1), 900, { text: 'old' })]),
      attempt('b', [job('b1', 'b', 'succeeded', local(2026, 6, 9, 9, 1), 4000, { text: 'five words from cleanup job', cleanup: 'enabled' })]),
      attempt('c', [job('c1', 'c', 'failed', local(2026, 6, 9, 10, 1), 300)]),
    ];
    const stats = computeStatistics({ recordings, attempts, processing: [], period: '7', now, typingWpm: 40 });
    expect(stats.dictations.map((d) => [d.id, d.words, d.duration, d.status])).toEqual([
      ['a', 4, 30_000, 'Transcribed'],
      ['c', null, 5_000, 'Failed'],
      ['b', 5, null, 'Transcribed'],
    ]);
    expect(stats.totals.words).toBe(9);
    expect(stats.totals.dictating).toBe(35_000);
    // Only "a" has both a transcript and a measured duration: 4 words in 30 s.
    expect(stats.totals.pace).toBe(8);
    const local_ = stats.speechModels.find((row) => row.key === 'local/small')!;
    // b1 ran a cleanup pass and has no job time; a1, a2 have 900 and 800 ms.
    expect([local_.jobs, local_.median, local_.p90, local_.success]).toEqual([4, 800, 900, 75]);
    expect(jobTime(attempts[1]!.job!)).toBeNull();
    expect(stats.reliability).toMatchObject({ success: 75, transcribed: 2, total: 3 });
    expect(stats.tiles[0]!.change).toBeNull();
  });

  it('says which empty state applies', () => {
    const none = computeStatistics({ recordings: [], attempts: [], processing: [], period: '7', now, typingWpm: 40 });
    expect([none.empty, none.emptyPeriod]).toEqual([true, false]);
    const old = computeStatistics({ recordings: [recording('x', local(2026, 1, 1))], attempts: [], processing: [], period: '30', now, typingWpm: 40 });
    expect([old.empty, old.emptyPeriod]).toEqual([false, true]);
  });
});

function rec(id: string, jobId: string, model: string, diagnostics: Record<string, unknown>, state = 'succeeded', profile: Record<string, unknown> = {}): ProcessingRecord {
  const [provider, name] = model.split('/');
  return readProcessingRecords(jobId, [
    { id, created_at_ms: 0, profile: { kind: 'super', text_model: { provider, model: name }, fallback_model: { provider: 'openai', model: 'backup' }, ...profile }, state: { state }, diagnostics },
  ])[0]!;
}

function row(model: string, extra: Partial<TextModelRow>): TextModelRow {
  return { model, attempts: 10, successes: 10, failures: 0, median: 900, p90: 1200, timed: 10, hosts: [], ...extra };
}

describe('suggestions', () => {
  it.each([
    [
      'a slow host',
      [row('openrouter/llama', { hosts: [{ host: 'fast.example', median: 800, edits: 3 }, { host: 'slow.example', median: 1200, edits: 4 }] })],
      [],
      ['llama took 1.2 s on slow.example and 800 ms on fast.example. In Manage custom models you can pin fast.example or avoid slow.example.'],
    ],
    ['hosts with too few edits', [row('openrouter/llama', { hosts: [{ host: 'a', median: 100, edits: 2 }, { host: 'b', median: 900, edits: 9 }] })], [], [NOTHING_TO_CHANGE]],
    [
      'a slow model without a fallback',
      [row('gemini/flash', { p90: 3100, timed: 5 })],
      [],
      ['One in ten flash edits took over 3.1 s. A fallback model for this mode would answer while a slow one is still working.'],
    ],
    ['slow but timed only four times', [row('gemini/flash', { p90: 3100, timed: 4 })], [], [NOTHING_TO_CHANGE]],
    [
      'fallbacks used often',
      [row('gemini/flash', { p90: 3100, timed: 9 })],
      Array.from({ length: 10 }, (_, i) => rec(`p${i}`, `j${i}`, 'gemini/flash', { processing_ms: 100, reused_draft: false, fallback_used: i < 3 })),
      ["flash needed its fallback in 3 of 10 edits. Consider making the fallback the mode's model."],
    ],
    ['fallbacks below a fifth', [row('gemini/flash', {})], Array.from({ length: 20 }, (_, i) => rec(`p${i}`, `j${i}`, 'gemini/flash', { processing_ms: 1, reused_draft: false, fallback_used: i < 3 })), [NOTHING_TO_CHANGE]],
  ])('%s', (_name, rows, records, expected) => {
    expect(suggest(rows, records)).toEqual(expected);
  });

  it('gives at most three', () => {
    const slow = (model: string) => row(model, { p90: 4000, timed: 6 });
    expect(suggest([slow('a/one'), slow('a/two'), slow('a/three'), slow('a/four')], [])).toHaveLength(3);
  });

  it('takes the text models from the runs, dropping draft times and non-Super records', () => {
    const now = local(2026, 6, 10, 18);
    const recordings = [recording('r', local(2026, 6, 10, 9))];
    const attempts = [attempt('r', [job('j', 'r', 'succeeded', local(2026, 6, 10, 9, 1), 500)])];
    const processing = [
      rec('p1', 'j', 'gemini/flash', { processing_ms: 1500, reused_draft: false, served_by: 'h1', model_attempts: [
        { selection: { provider: 'gemini', model: 'flash' }, role: 'primary', state: 'timed_out', elapsed_ms: 3000 },
        { selection: { provider: 'openai', model: 'backup' }, role: 'fallback', state: 'succeeded', elapsed_ms: 700 },
      ] }),
      rec('p2', 'j', 'gemini/flash', { processing_ms: 400, reused_draft: true }),
      rec('p2', 'j', 'gemini/flash', { processing_ms: 400, reused_draft: true }),
      rec('p3', 'j', 'gemini/flash', { processing_ms: 999, reused_draft: false }, 'succeeded', { kind: 'regular' }),
    ];
    const stats = computeStatistics({ recordings, attempts, processing, period: '7', now, typingWpm: 40 });
    expect(stats.textModels.map((r) => [r.model, r.attempts, r.successes, r.failures, r.median])).toEqual([
      ['gemini/flash', 2, 1, 1, null],
      ['openai/backup', 1, 1, 0, 700],
    ]);
    expect(stats.textScale).toBe(3200);
    expect(stats.superShare).toBe(100);
  });
});

describe('rebuilds', () => {
  // The model keeps a table of the ids it has joined; what it computed before must not leak into
  // what it computes now, also after the table started over.
  it('gives the same answer after other data, and after thousands of other ids', () => {
    const now = local(2026, 6, 10, 18);
    const world = (prefix: string, n: number) => {
      const recordings: RecordingMetadata[] = [];
      const attempts: SavedAttempt[] = [];
      const processing: ProcessingRecord[] = [];
      for (let i = 0; i < n; i += 1) {
        const id = `${prefix}${i}`;
        const at = local(2026, 6, 10 - (i % 5), 9);
        recordings.push(recording(id, at));
        attempts.push(attempt(id, [job(`${id}-b`, id, 'succeeded', at + 2000, 300, { model: 'openai/gpt' }), job(`${id}-a`, id, 'failed', at + 1000, 200)]));
        processing.push(rec(`p-${id}`, `${id}-b`, 'gemini/flash', { processing_ms: 600 + i, served_by: 'h1' }));
      }
      return { recordings, attempts, processing, period: '7' as const, now, typingWpm: 40 };
    };
    const small = world('r', 6);
    const first = computeStatistics(small);
    expect(first.superShare).toBe(100);
    expect(first.textModels.map((r) => [r.model, r.attempts])).toEqual([['gemini/flash', 6]]);
    // Other data with the same ids in other roles: recording ids as job ids.
    const crossed = world('r', 3);
    for (const a of crossed.attempts) a.history[0]!.id = a.id;
    computeStatistics(crossed);
    expect(computeStatistics(small)).toEqual(first);
    const fewer = world('q', 4);
    const before = computeStatistics(fewer);
    expect(before.dictations).toHaveLength(4);
    // Enough new ids that the table starts over on the next small build, which must not see the
    // marks of the builds before.
    computeStatistics(world('other', 3000));
    expect(computeStatistics(fewer)).toEqual(before);
    expect(computeStatistics(small)).toEqual(first);
  });

  it('keeps the first of two recordings with one id and the last attempt of an id', () => {
    const now = local(2026, 6, 10, 18);
    const at = local(2026, 6, 10, 9);
    const stats = computeStatistics({
      recordings: [recording('r', at, 4000), recording('r', at - 60_000, 9000)],
      attempts: [attempt('r', [job('j1', 'r', 'failed', at + 1000, 100)]), attempt('r', [job('j2', 'r', 'succeeded', at + 1000, 100, { text: 'five words in this one' })])],
      processing: [],
      period: '7',
      now,
      typingWpm: 40,
    });
    expect(stats.dictations.map((d) => [d.id, d.duration, d.words, d.status])).toEqual([['r', 4000, 5, 'Transcribed']]);
  });
});

describe('processing reads', () => {
  it('reads four at a time and a pending job again after 3 s', async () => {
    let running = 0;
    let peak = 0;
    const reads: string[] = [];
    const timers: Array<() => void> = [];
    const answers = new Map<string, unknown>([['j0', [{ id: 'p', profile: { kind: 'super' }, state: { state: 'pending' }, diagnostics: {} }]]]);
    const subject = new ProcessingReads(
      async (id) => {
        reads.push(id);
        running += 1;
        peak = Math.max(peak, running);
        await new Promise((resolve) => setTimeout(resolve, 1));
        running -= 1;
        if (id === 'j9') throw new Error('gone');
        return answers.get(id) ?? [];
      },
      { setTimeout: (run) => timers.push(run), clearTimeout: () => undefined },
      () => undefined,
    );
    subject.want(Array.from({ length: 10 }, (_, i) => `j${i}`));
    await subject.settled();
    expect(peak).toBe(4);
    expect(subject.failures).toEqual(['j9']);
    expect(subject.partial).toBe(true);
    subject.want(['j0', 'j1']);
    await subject.settled();
    expect(reads.filter((id) => id === 'j0')).toHaveLength(1);
    answers.set('j0', []);
    timers.splice(0).forEach((run) => run());
    await subject.settled();
    expect(reads.filter((id) => id === 'j0')).toHaveLength(2);
    expect(timers).toHaveLength(0);
  });
});

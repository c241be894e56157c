// The pages' heavier computations at the sizes the goals name:
// - the Statistics model over 10,000 recordings, 30,000 jobs and 10,000 processing records: at most
//   100 ms, and at most 15 times one pass that only sums their durations (compare the two rows);
// - a settings search over the full index (the fixed entries and every rendered row): 5 ms p50;
// - a Dictionary review of three documents of 200 entries each: 10 ms.
import { bench, describe } from 'vitest';
import type { Job, RecordingMetadata, SavedAttempt } from '../../web/src/clients/types';
import { applyReview, readVocabularyDocument, reviewItems } from '../../web/src/dictionary/model';
import { FIXED_INDEX, fullIndex, prepare, search, type IndexEntry } from '../../web/src/settings/search';
import { computeStatistics, readProcessingRecords, type ProcessingRecord } from '../../web/src/statistics/model';

const NOW = new Date(2026, 5, 10, 18).getTime();
const DAY = 86_400_000;

const recordings: RecordingMetadata[] = [];
const attempts: SavedAttempt[] = [];
const processing: ProcessingRecord[] = [];
for (let i = 0; i < 10_000; i += 1) {
  const id = `r${i}`;
  const at = NOW - (i % 60) * DAY - (i % 17) * 3_600_000;
  recordings.push({ id, created_at_ms: at, mime_type: 'audio/wav', byte_length: 1, duration_ms: 3000 + (i % 11) * 700, input_language: i % 3 ? 'en' : 'he', capture_state: 'complete' });
  const jobs: Job[] = [0, 1, 2].map((k) => ({
    id: `j${i}-${k}`,
    request: { recording_id: id, idempotency_key: `k${i}-${k}`, options: { selection: { provider: k ? 'local' : 'openai', model: k ? 'small' : 'gpt' }, cleanup: { mode: 'off' } } },
    created_at_ms: at + k * 1000,
    updated_at_ms: at + k * 1000 + 400 + (i % 9) * 50,
    status: k === 1 && i % 7 === 0 ? { state: 'failed' } : { state: 'succeeded', result: { transcript: { raw_text: `a few words for dictation ${i} and attempt ${k}` } } },
  }));
  attempts.push({ id, request: jobs[2]!.request, job: jobs[2], history: jobs.slice(0, 2) });
  processing.push(
    ...readProcessingRecords(`j${i}-2`, [
      {
        id: `p${i}`,
        created_at_ms: at + 3000,
        profile: { kind: 'super', text_model: { provider: 'gemini', model: 'flash' }, fallback_model: { provider: 'openai', model: 'mini' } },
        state: { state: 'succeeded' },
        diagnostics: { processing_ms: 600 + (i % 13) * 120, reused_draft: i % 5 === 0, served_by: `host-${i % 3}`, fallback_used: i % 29 === 0, input_tokens: 30, output_tokens: 31 },
      },
    ]),
  );
}

describe('Statistics model: 10,000 recordings, 30,000 jobs, 10,000 processing records', () => {
  bench('the whole model, all history', () => {
    const stats = computeStatistics({ recordings, attempts, processing, period: 'all', now: NOW, typingWpm: 40 });
    if (stats.dictations.length !== 10_000) throw new Error('recordings lost');
  });
  bench('one pass summing the durations (the reference)', () => {
    let total = 0;
    for (const r of recordings) total += r.duration_ms;
    for (const a of attempts) for (const j of [a.job!, ...a.history]) total += j.updated_at_ms - j.created_at_ms;
    for (const p of processing) total += p.diagnostics.processing_ms as number;
    if (total <= 0) throw new Error('nothing summed');
  });
});

// The rendered rows: a dozen per section, each with a sentence or two and a couple of labels.
const rendered: IndexEntry[] = [];
for (const entry of FIXED_INDEX)
  for (let k = 0; k < 3; k += 1)
    rendered.push({
      section: entry.section,
      title: k === 0 ? entry.title : `${entry.title} option ${k}`,
      group: 'Group',
      keywords: '',
      texts: [`${entry.title} explains what happens when you change it, and what stays as it was before the change.`, `Choose ${entry.title.toLowerCase()}`],
    });
const index = prepare(fullIndex(rendered), (id) => id);

describe('settings search over the full index', () => {
  bench('"hotkey"', () => void search(index, 'hotkey'));
  bench('"microphome volume" (a typo and two words)', () => void search(index, 'microphome volume'));
});

const list = (prefix: string, n: number, change = (i: number) => `${prefix}${i}`) => Array.from({ length: n }, (_, i) => ({ id: `${prefix}-${i}`, text: change(i), enabled: true }));
const wire = (hints: ReturnType<typeof list>) => ({
  hints,
  corrections: hints.map((h, i) => ({ id: `c-${i}`, from: h.text, to: `${h.text}!`, enabled: true })),
  snippets: hints.map((h, i) => ({ id: `s-${i}`, phrase: h.text, text: `${h.text} expanded`, enabled: true })),
});
const base = readVocabularyDocument(wire(list('w', 200)));
const draft = readVocabularyDocument(wire(list('w', 200, (i) => (i % 4 === 0 ? `mine${i}` : `w${i}`))));
const saved = readVocabularyDocument(wire(list('w', 200, (i) => (i % 6 === 0 ? `theirs${i}` : `w${i}`))));

describe('Dictionary review of 3 × 200 entries', () => {
  bench('review and apply', () => {
    const items = reviewItems(base, draft, saved);
    applyReview(saved, items, items.map(() => 'mine'), () => 'id');
  });
});

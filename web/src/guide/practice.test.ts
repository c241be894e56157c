import { describe, expect, it } from 'vitest';
import {
  PRACTICE_FAILED_DEFAULT,
  PRACTICE_FAILED_TAIL,
  PRACTICE_NOTHING_RECORDED,
  SAMPLE_SENTENCES,
  compareWords,
  nextSentence,
  normaliseWords,
  observePractice,
  openPractice,
  phaseText,
  readyText,
  type PracticeSnapshot,
  type PracticeState,
} from './practice';
import type { SessionState } from '../session/messages';

type Step = [string | null, SessionState, number, string?, string?];

function run(open: PracticeSnapshot | null, steps: Step[]): PracticeState {
  return steps.reduce(
    (s, [id, state, at, transcript, reason]) => observePractice(s, { session_id: id, state }, at, transcript, reason),
    openPractice(open),
  );
}

describe('practice step', () => {
  const full: Step[] = [
    ['a', 'requesting', 0],
    ['a', 'capturing', 100],
    ['a', 'saving', 3000],
    ['a', 'saved', 3100],
    ['a', 'transcribing', 3200],
    ['a', 'success', 4250, 'hello there'],
  ];

  it('passes on the followed session with text and keeps the time from the end of speaking', () => {
    expect(run(null, full)).toMatchObject({ outcome: 'passed', following: 'a', elapsedMs: 1250 });
  });

  it('does not pass on a session already running when the step opened', () => {
    const s = run({ session_id: 'a', state: 'capturing' }, full.slice(1));
    expect(s.outcome).toBe('none');
    // The next dictation is followed.
    expect(run({ session_id: 'a', state: 'capturing' }, [...full.slice(1), ...full.map(([, st, t, x]) => ['b', st, t + 10000, x] as Step)]))
      .toMatchObject({ outcome: 'passed', following: 'b', elapsedMs: 1250 });
  });

  it('ignores another session once one is followed', () => {
    const s = run(null, [['a', 'capturing', 0], ['b', 'requesting', 10], ['b', 'success', 20, 'text']]);
    expect(s).toMatchObject({ following: 'a', outcome: 'none' });
  });

  it.each([
    ['blank text', ' \n '],
    ['no text', undefined],
  ])('does not pass on success with %s', (_name, transcript) => {
    expect(run(null, [['a', 'capturing', 0], ['a', 'success', 10, transcript]]).outcome).toBe('none');
  });

  it('follows the next dictation after one came back empty', () => {
    const s = run(null, [['a', 'capturing', 0], ['a', 'success', 10, '  '], ['b', 'capturing', 20], ['b', 'success', 30, 'ok']]);
    expect(s).toMatchObject({ outcome: 'passed', following: 'b' });
  });

  it('fails on error, with the page reason when it has one', () => {
    expect(run(null, [['a', 'capturing', 0], ['a', 'error', 10]]).failure).toBe(PRACTICE_FAILED_DEFAULT + PRACTICE_FAILED_TAIL);
    expect(run(null, [['a', 'capturing', 0], ['a', 'error', 10, undefined, 'The engine stopped.']]).failure).toBe(
      'The engine stopped.' + PRACTICE_FAILED_TAIL,
    );
  });

  it('does not say the audio is kept when the dictation ended before any was recorded', () => {
    const open = openPractice(null);
    const following = observePractice(open, { session_id: 'a', state: 'requesting' }, 0);
    const failed = observePractice(following, { session_id: 'a', state: 'error', audio_saved: false }, 10, null, PRACTICE_FAILED_DEFAULT);
    expect(failed).toMatchObject({ outcome: 'failed', failure: PRACTICE_NOTHING_RECORDED });
    const saved = observePractice(following, { session_id: 'a', state: 'error', audio_saved: true }, 10, null, PRACTICE_FAILED_DEFAULT);
    expect(saved.failure).toBe(PRACTICE_FAILED_DEFAULT + PRACTICE_FAILED_TAIL);
  });

  it.each([
    ['settles as saved audio that was not transcribed', 'saved' as SessionState],
    ['ends in error', 'error' as SessionState],
  ])('fails a dictation that %s and follows the next one to its end', (_name, end) => {
    const failed = run(null, [['a', 'capturing', 0], ['a', 'saving', 100], ['a', end, 200]]);
    expect(failed).toMatchObject({ outcome: 'failed', failure: PRACTICE_FAILED_DEFAULT + PRACTICE_FAILED_TAIL });
    // Another session's news and the same state again change nothing.
    expect(observePractice(failed, { session_id: 'a', state: end }, 250)).toBe(failed);
    expect(observePractice(failed, { session_id: 'x', state: 'saving' }, 260)).toBe(failed);
    const next = [
      ['b', 'requesting', 1000],
      ['b', 'capturing', 1100],
      ['b', 'saving', 2000],
      ['b', 'queued', 2100],
      ['b', 'success', 2600, 'hello'],
    ] as Step[];
    const s = next.reduce((state, [id, st, at, transcript]) => observePractice(state, { session_id: id, state: st }, at, transcript), failed);
    expect(s).toMatchObject({ outcome: 'passed', following: 'b', failure: null, elapsedMs: 600 });
  });

  it('waits again for saved audio that is handed on after all', () => {
    const s = run(null, [
      ['a', 'capturing', 0],
      ['a', 'saving', 100],
      ['a', 'saved', 200],
      ['a', 'saving', 5000],
      ['a', 'transcribing', 5100],
      ['a', 'success', 5600, 'words'],
    ]);
    expect(s).toMatchObject({ outcome: 'passed', following: 'a', failure: null });
  });

  it('follows the next dictation after a cancel', () => {
    const s = run(null, [['a', 'capturing', 0], ['a', 'canceled', 10], ['b', 'capturing', 20], ['b', 'success', 30, 'ok']]);
    expect(s).toMatchObject({ outcome: 'passed', following: 'b', elapsedMs: null });
  });

  it('cycles the sample sentences', () => {
    expect(SAMPLE_SENTENCES.en[0]).toBe('Velloran Sorvane keeps my audio even when the model fails.');
    expect(nextSentence('en', 2)).toBe(0);
    expect(nextSentence('mixed', 0)).toBe(1);
  });
});

describe('ready and phase texts', () => {
  it.each([
    [1250, 'Your first dictation came back 1.3 s after you let go.'],
    [0, 'Your first dictation came back 0.0 s after you let go.'],
    [null, 'Your first dictation came back.'],
  ])('%s ms', (ms, text) => {
    expect(readyText(ms)).toBe(text);
  });

  it('names the engine while the audio is handed over and transcribed', () => {
    expect(phaseText('saved', 'Pocketsphinx · on this PC')).toBe('Audio saved. Handing it to Pocketsphinx · on this PC…');
    expect(phaseText('transcribing', 'X · cloud')).toBe('Transcribing with X · cloud…');
    expect(phaseText('idle', 'X')).toBeNull();
  });
});

describe('word comparison', () => {
  it.each([
    ['Hello, World!', ['hello', 'world']],
    ['It’s   fine', ["it's", 'fine']],
    ['e\u0301te\u0301', ['\u00e9t\u00e9']], // NFC joins the accents
    ['שלום-עולם 42', ['שלום', 'עולם', '42']],
  ])('normalises %j', (text, words) => {
    expect(normaliseWords(text)).toEqual(words);
  });

  it('aligns by longest common subsequence', () => {
    const c = compareWords('Velloran Sorvane keeps my audio even when the model fails.', 'velloran keeps my old audio when the model fails');
    expect(c.matched).toEqual(['velloran', 'keeps', 'my', 'audio', 'when', 'the', 'model', 'fails']);
    expect(c.missing).toEqual(['sorvane', 'even']);
    expect(c.extra).toEqual(['old']);
    expect(c.text).toBe('8 of 10 words from the prompt came back, ignoring punctuation and capitalisation.');
  });

  it('handles an empty transcript', () => {
    expect(compareWords('one two', '')).toMatchObject({ matched: [], missing: ['one', 'two'], extra: [] });
  });
});

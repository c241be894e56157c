// "Show changes" on a long transcript: 5,000 tokens (words and the spaces between them) against a
// corrected copy. Goal: at most 50 ms per diff. Two shapes: corrections spread over the whole text
// (the middle passes the table's cell limit and is shown as one removed and one added block), and
// corrections within one stretch of it (aligned word by word).
import { bench, describe } from 'vitest';
import { diffTexts, tokenize } from '../../web/src/home/diff';

const WORDS = ['please', 'send', 'the', 'quarterly', 'report', 'to', 'finance', 'before', 'friday', 'and'];

function transcript(tokens: number): string[] {
  const words: string[] = [];
  for (let i = 0; words.length * 2 < tokens; i += 1) words.push(WORDS[(i * 7 + (i >> 3)) % WORDS.length]!);
  return words;
}

function corrected(words: readonly string[], from: number, to: number, every: number): string {
  return words.map((word, i) => (i >= from && i < to && i % every === 0 ? `${word}s` : word)).join(' ');
}

const words = transcript(5_000);
const original = words.join(' ');
const spread = corrected(words, 0, words.length, 97);
const local = corrected(words, 1_000, 1_400, 13);
if (tokenize(original).length < 4_990) throw new Error('the transcript is shorter than intended');

describe('diff of a 5,000-token transcript', () => {
  bench('corrections spread over the text', () => {
    if (diffTexts(original, spread).length === 0) throw new Error('no runs');
  });
  bench('corrections within one stretch', () => {
    if (diffTexts(original, local).length === 0) throw new Error('no runs');
  });
});

import { describe, expect, it } from 'vitest';
import { Window as HappyWindow } from 'happy-dom';
import { editDistance, FIXED_INDEX, fullIndex, indexSections, prepare, search, snippetAround, wordScore, type IndexEntry } from './search';
import { resolveSection, sectionById } from './sections';

const label = (id: string) => sectionById(id)?.label ?? id;
const fixed = prepare(FIXED_INDEX, label);
const top = (query: string, entries = fixed) => search(entries, query)[0]?.entry.title ?? null;

describe('scoring', () => {
  it('has the 52 fixed entries', () => {
    expect(FIXED_INDEX).toHaveLength(52);
  });

  it.each([
    ['sound', 'sound', 3],
    ['sou', 'sounds', 2.5],
    ['ound', 'sounds', 2],
    // a three-letter word needs an exact, prefix or part match
    ['mik', 'mic', 0],
    ['ound', 'sound', 2],
    // up to five letters: one mistake
    ['sonud', 'sound', 1.5],
    ['soudn', 'sounds', 1],
    ['sxund', 'sound', 1.5],
    ['sxxnd', 'sound', 0],
    // six letters or more: two mistakes
    ['micorphnoe', 'microphone', 1.5],
    ['microfone', 'microphone', 1.5],
    ['vulnerabilty', 'vulnerability', 1.5],
    ['shortcutz', 'shortcuts', 1.5],
    ['theme', 'th', 0],
  ])('%s against %s scores %f', (q, c, score) => {
    expect(wordScore(q, c)).toBe(score);
  });

  it('counts a swap of neighbours as one edit', () => {
    expect(editDistance('form', 'from')).toBe(1);
    expect(editDistance('abc', 'cba')).toBe(2);
  });

  it.each([
    ['hotkey', 'Record and stop'],
    ['microphome', 'Microphone device'],
    ['autostart', 'Launch Velloran Sorvane at login'],
    ['gpu speech', 'Processor for speech recognition'],
    ['theme', 'Theme'],
    ['openrouter', 'API keys'],
    ['wipe yesterday', 'Free up space'],
    ['qzxv', null],
  ])('%j finds %j first', (query, title) => {
    expect(top(query)).toBe(title);
  });

  it('needs every query word', () => {
    expect(search(fixed, 'microphone qzxv')).toEqual([]);
  });

  it('keeps an entry once per section and title, ordered by score then index', () => {
    const entries: IndexEntry[] = [
      { section: 'general', title: 'Animations', group: 'Motion', keywords: '', texts: ['Full or reduced animations'] },
      { section: 'general', title: 'Animations', group: 'Motion', keywords: '', texts: ['again'] },
      { section: 'general', title: 'Output', group: 'Language', keywords: '', texts: ['Animations elsewhere'] },
    ];
    const results = search(prepare(entries, label), 'animations');
    expect(results.map((r) => r.entry.title)).toEqual(['Animations', 'Output']);
  });
});

describe('snippets', () => {
  const long = `${'a'.repeat(60)} needle ${'b'.repeat(200)}`;

  it('starts up to 40 characters before the hit, at most 110 characters with the marks', () => {
    const text = snippetAround(long, long.indexOf('needle'));
    expect(text.length).toBeLessThanOrEqual(110);
    expect(text.startsWith('…')).toBe(true);
    expect(text.endsWith('…')).toBe(true);
    expect(text.indexOf('needle')).toBe(41);
  });

  it('is uncut when short and starts at 0 when the hit is early', () => {
    expect(snippetAround('short needle text', 6)).toBe('short needle text');
    expect(snippetAround(`needle ${'c'.repeat(200)}`, 0).startsWith('needle')).toBe(true);
  });

  it('shows a snippet only when the query is not all in the title or group', () => {
    const entries = fullIndex([
      { section: 'microphone', title: 'Dictation and notification sounds', group: 'Sound', keywords: '', texts: ['Plays a short cue when recording starts and stops.'] },
    ]);
    const prepared = prepare(entries, label);
    const cue = search(prepared, 'cue')[0]!;
    expect(cue.entry.title).toBe('Dictation and notification sounds');
    expect(cue.snippet).toBe('Plays a short cue when recording starts and stops.');
    expect(search(prepared, 'sounds')[0]!.snippet).toBeNull();
  });
});

describe('indexing the rendered sections', () => {
  it('collects rows with their titles, texts and attributes', () => {
    const win = new HappyWindow();
    const doc = win.document as unknown as Document;
    doc.body.innerHTML = `
      <section data-settings-section="panel">
        <div data-setting-group="Look">
          <div data-setting-row><strong class="setting-title">Colours</strong><p>Match theme</p><input type="color" aria-label="Voice animation colour" /></div>
        </div>
      </section>`;
    const entries = indexSections(doc);
    expect(entries).toEqual([{ section: 'panel', title: 'Colours', group: 'Look', keywords: '', texts: ['Colours Match theme', 'Voice animation colour'] }]);
    const prepared = prepare(fullIndex(entries), label);
    expect(search(prepared, 'voice')[0]!.entry.title).toBe('Colours');
  });
});

describe('section addresses', () => {
  it.each([
    ['engine', 'engine'],
    ['transcription', 'engine'],
    ['models', 'engine'],
    ['system', 'panel'],
    ['nonsense', 'general'],
    [null, 'general'],
  ])('%j opens %s', (value, id) => {
    expect(resolveSection(value)).toBe(id);
  });
});

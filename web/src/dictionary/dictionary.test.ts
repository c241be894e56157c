import { describe, expect, it } from 'vitest';
import { FakeApi, envelope, apiFailure, type RouteAnswer } from '../clients/fixture';
import { flush } from '../session/fakes.test-support';
import {
  applyReview,
  canAdd,
  LIST_FULL,
  matchCounts,
  normalForm,
  readVocabularyDocument,
  reviewItems,
  validateCorrection,
  validateSnippet,
  validateWord,
  wordCapacity,
  OVER_ACTIVE_BYTES,
  OVER_ACTIVE_WORDS,
  type VocabularyDocument,
} from './model';
import { CONFLICT_NOTICE, DictionaryStore, type StoreTimers } from './store';

function doc(value: unknown): VocabularyDocument {
  return readVocabularyDocument(value);
}

const base = doc({
  hints: [{ id: 'h1', text: 'Kubernetes' }, 'Sorvane', { id: 'h3', text: 'gRPC', enabled: false }],
  corrections: [{ id: 'c1', from: 'cube control', to: 'kubectl' }],
  snippets: [{ id: 's1', phrase: 'my address', text: '1 Main St\n' }],
});

describe('reading', () => {
  it('takes a bare text as an enabled hint and a missing enabled as true', () => {
    expect(base.hints.map((h) => [h.text, h.enabled])).toEqual([
      ['Kubernetes', true],
      ['Sorvane', true],
      ['gRPC', false],
    ]);
    expect(base.hints[1]!.id).toBeUndefined();
  });
  it('refuses a document without its three lists', () => {
    expect(() => readVocabularyDocument({ hints: [], corrections: [] })).toThrow('The server returned invalid vocabulary settings.');
  });
});

describe('validation', () => {
  it.each([
    ['   ', undefined, 'Type a word or phrase.'],
    ['a<b', undefined, 'Words can’t contain < or > or line breaks.'],
    ['two\nlines', undefined, 'Words can’t contain < or > or line breaks.'],
    ['é'.repeat(129), undefined, 'Too long — a word can be at most 256 bytes.'],
    ['é'.repeat(128), undefined, null],
    ['  kubernetes ', undefined, '“kubernetes” is already in your words.'],
    // NFKC: the full-width letters equal their plain forms.
    ['ＳＯＲＶＡＮＥ', undefined, '“ＳＯＲＶＡＮＥ” is already in your words.'],
    ['Kubernetes', 'edited', '“Kubernetes” is already in your words.'],
  ])('word %j', (word, editing, expected) => {
    expect(validateWord(word, base, editing === 'edited' ? base.hints[2]!.key : undefined)).toBe(expected);
  });

  it('leaves the edited entry itself out of the comparison', () => {
    expect(validateWord('Kubernetes ', base, base.hints[0]!.key)).toBeNull();
  });

  it.each([
    [' ', 'x', 'Type what you hear.'],
    ['x', ' ', 'Type what it should say.'],
    ['cube control', 'k', 'There is already a correction for “cube control”.'],
    // Heard texts compare exactly, case included.
    ['Cube control', 'k', null],
  ])('correction %j → %j', (from, to, expected) => {
    expect(validateCorrection(from, to, base)).toBe(expected);
  });

  it.each([
    [' ', 'x', 'Type the phrase you will say.'],
    ['x', '  ', 'Type the text to insert.'],
    ['My   Address', 'x', 'There is already a snippet for “My   Address”.'],
  ])('snippet %j → %j', (phrase, text, expected) => {
    expect(validateSnippet(phrase, text, base)).toBe(expected);
  });

  it('normal form: locale lower case, NFKC, one space, trimmed', () => {
    expect(normalForm('  Ｆｏｏ \t  BAR\n')).toBe('foo bar');
  });
});

describe('limits', () => {
  const words = (count: number, enabled: (i: number) => boolean, size = 4) =>
    doc({ hints: Array.from({ length: count }, (_, i) => ({ text: `${i}`.padStart(size, 'w'), enabled: enabled(i) })), corrections: [], snippets: [] });

  it.each([
    ['128 enabled is within', words(128, () => true), 128, []],
    ['129 enabled is over', words(129, () => true), 129, [OVER_ACTIVE_WORDS]],
    ['150 with 30 off is within', words(150, (i) => i >= 30), 120, []],
    ['17 words of 256 bytes exceed 4096', words(17, () => true, 256), 17, [OVER_ACTIVE_BYTES]],
    ['the same 17 with one off fit', words(17, (i) => i > 0, 256), 16, []],
  ])('%s', (_name, value, active, problems) => {
    const capacity = wordCapacity(value);
    expect(capacity.active).toBe(active);
    expect(capacity.problems).toEqual(problems);
    expect(capacity.text).toBe(`${active} of 128 active`);
  });

  it('refuses a 201st entry and allows the 200th', () => {
    expect(canAdd(words(199, () => false), 'hints')).toBeNull();
    expect(canAdd(words(200, () => false), 'hints')).toBe(LIST_FULL);
  });

  it('counts search matches per tab over every text in normal form', () => {
    expect(matchCounts(base, 'CUBE')).toEqual({ hints: 0, corrections: 1, snippets: 0 });
    expect(matchCounts(base, 'main st')).toEqual({ hints: 0, corrections: 0, snippets: 1 });
  });
});

describe('review', () => {
  const saved = doc({
    hints: [{ id: 'h1', text: 'Kubernetes!' }, { id: 'h3', text: 'gRPC', enabled: false }, { id: 'h9', text: 'from elsewhere' }],
    corrections: [{ id: 'c1', from: 'cube control', to: 'kubectl' }],
    snippets: [],
  });

  it('lists only what the draft changed, marks conflicts, and applies mine and non-conflicts', () => {
    const draft: VocabularyDocument = structuredClone(base);
    draft.hints[0] = { ...draft.hints[0]!, text: 'K8s' }; // saved changed it too: a conflict
    draft.hints[2] = { ...draft.hints[2]!, enabled: true }; // saved unchanged: no conflict
    draft.corrections[0] = { ...draft.corrections[0]!, to: 'kubectl ' }; // plain change
    draft.hints.push({ key: 'new', text: 'Velloran', enabled: true }); // added
    // the snippet was deleted elsewhere and left alone here: nothing to review
    const items = reviewItems(base, draft, saved);
    expect(items.map((item) => [item.list, item.mine && 'text' in item.mine ? item.mine.text : item.mine && 'to' in item.mine ? item.mine.to : null, item.conflict])).toEqual([
      ['hints', 'K8s', true],
      // the id-less hint of the base is matched by position against the draft's id-less entries
      ['hints', 'gRPC', false],
      ['hints', 'Velloran', false],
      ['corrections', 'kubectl ', false],
    ]);

    let n = 0;
    const keepSaved = applyReview(saved, items, ['saved', null, null, null], () => `uuid-${++n}`);
    expect(keepSaved.hints.map((h) => [h.id, h.text, h.enabled])).toEqual([
      ['h1', 'Kubernetes!', true],
      ['h3', 'gRPC', true],
      ['h9', 'from elsewhere', true],
      [undefined, 'Velloran', true],
    ]);
    expect(keepSaved.corrections[0]!.to).toBe('kubectl ');

    const mine = applyReview(saved, items, ['mine', null, null, null], () => `uuid-${++n}`);
    expect(mine.hints[0]).toMatchObject({ id: 'h1', text: 'K8s' });
  });

  it('gives an entry edited here but deleted there a new id when applied', () => {
    const draft = structuredClone(base);
    draft.snippets[0] = { ...draft.snippets[0]!, text: 'changed' };
    const gone = doc({ hints: base.hints.map((h) => ({ id: h.id, text: h.text, enabled: h.enabled })), corrections: [{ id: 'c1', from: 'cube control', to: 'kubectl' }], snippets: [] });
    const items = reviewItems(base, draft, gone);
    expect(items).toHaveLength(1);
    expect(items[0]!.conflict).toBe(true);
    const result = applyReview(gone, items, ['mine'], () => 'fresh');
    expect(result.snippets).toMatchObject([{ id: 'fresh', phrase: 'my address', text: 'changed' }]);
  });

  it('has nothing to review when the saved document already holds the change', () => {
    const draft = structuredClone(base);
    draft.hints[0] = { ...draft.hints[0]!, text: 'Kubernetes!' };
    const items = reviewItems(base, draft, saved).filter((item) => item.list === 'hints' && item.mine?.id === 'h1');
    expect(items).toEqual([]);
  });
});

// ---- the save loop against a scripted vocabulary route

class ManualTimers implements StoreTimers {
  queue = new Map<number, () => void>();
  private next = 0;
  setTimeout(run: () => void, _ms: number) {
    this.queue.set(++this.next, run);
    return this.next;
  }
  clearTimeout(handle: unknown) {
    this.queue.delete(handle as number);
  }
  fire() {
    const runs = [...this.queue.values()];
    this.queue.clear();
    runs.forEach((run) => run());
  }
}

// A vocabulary route that numbers ids and versions as a server would, and can be held or fail.
function vocabularyServer(initial: Record<string, unknown[]>) {
  let stored: Record<string, Array<Record<string, unknown>>> = {
    hints: initial.hints as Array<Record<string, unknown>>,
    corrections: initial.corrections as Array<Record<string, unknown>>,
    snippets: initial.snippets as Array<Record<string, unknown>>,
  };
  let version = 1;
  let ids = 100;
  const held: Array<() => void> = [];
  const server = {
    hold: false,
    fail: null as RouteAnswer | null,
    puts: [] as Array<{ ifMatch: string | null; data: Record<string, Array<Record<string, unknown>>> }>,
    get stored() {
      return stored;
    },
    changeElsewhere(change: (value: typeof stored) => void) {
      change(stored);
      version += 1;
    },
    release() {
      held.splice(0).forEach((go) => go());
    },
  };
  const answer = (): RouteAnswer => ({ ...envelope(stored), headers: { ETag: `"v${version}"` } });
  const api = new FakeApi()
    .route('GET /api/v1/vocabulary', () => answer())
    .route('PUT /api/v1/vocabulary', async (request) => {
      const ifMatch = new Headers(request.init?.headers).get('If-Match');
      const data = JSON.parse(String(request.init?.body)).data;
      server.puts.push({ ifMatch, data });
      if (server.hold) await new Promise<void>((go) => held.push(go));
      if (server.fail) return server.fail;
      if (ifMatch !== `"v${version}"`) return apiFailure(412, 'Precondition failed.');
      const withIds = (list: Array<Record<string, unknown>>) => list.map((entry) => ({ ...entry, id: entry.id ?? `id${++ids}` }));
      stored = { hints: withIds(data.hints), corrections: withIds(data.corrections), snippets: withIds(data.snippets) };
      version += 1;
      return answer();
    });
  return { api, server };
}

async function loaded(initial: Record<string, unknown[]>) {
  const { api, server } = vocabularyServer(initial);
  const timers = new ManualTimers();
  const store = new DictionaryStore(api.fetch, timers);
  await store.load();
  return { api, server, timers, store };
}

describe('save loop', () => {
  it('two quick edits with a delete between keep each entry its own id', async () => {
    const { server, store } = await loaded({ hints: [{ id: 'a', text: 'alpha' }], corrections: [], snippets: [] });
    server.hold = true;
    const first = store.state.draft;
    // Edit 1: add two words, sent at once and held.
    const added = { ...first, hints: [...first.hints, { key: 'x', text: 'xray', enabled: true }, { key: 'y', text: 'yankee', enabled: true }] };
    store.change(added);
    await flush();
    // Edit 2, before the answer: delete "xray" (moving "yankee" up a place), then add "zulu".
    const second = { ...added, hints: [added.hints[0]!, added.hints[2]!, { key: 'z', text: 'zulu', enabled: true }] };
    store.change(second);
    server.hold = false;
    server.release();
    await store.idle();
    expect(server.puts).toHaveLength(2);
    expect(server.puts[0]!.ifMatch).toBe('"v1"');
    expect(server.puts[1]!.ifMatch).toBe('"v2"');
    // Carried by position, "yankee" would have taken the id of "xray" (id101).
    expect(server.puts[1]!.data.hints).toEqual([
      { id: 'a', text: 'alpha', enabled: true },
      { id: 'id102', text: 'yankee', enabled: true },
      { text: 'zulu', enabled: true },
    ]);
    expect(store.state.status).toBe('Saved');
    expect(store.state.draft.hints.map((h) => h.id)).toEqual(['a', 'id102', 'id103']);
  });

  it('a change from another window produces the review and overwrites nothing', async () => {
    const { server, store } = await loaded({ hints: [{ id: 'a', text: 'alpha' }], corrections: [], snippets: [] });
    server.changeElsewhere((stored) => stored.hints.push({ id: 'b', text: 'bravo', enabled: true }));
    const draft = store.state.draft;
    store.change({ ...draft, hints: [{ ...draft.hints[0]!, text: 'alpha!' }] });
    await store.idle();
    expect(server.stored.hints.map((h) => h.text)).toEqual(['alpha', 'bravo']);
    expect(store.state.conflict?.draft.hints.map((h) => h.text)).toEqual(['alpha!']);
    expect(store.state.conflict?.base.hints.map((h) => h.text)).toEqual(['alpha']);
    expect(store.state.saved?.hints.map((h) => h.text)).toEqual(['alpha', 'bravo']);
    expect(store.editable).toBe(false);
    expect(CONFLICT_NOTICE).toContain('kept for review');
    const items = reviewItems(store.state.conflict!.base, store.state.conflict!.draft, store.state.saved!);
    store.resolveConflict(applyReview(store.state.saved!, items, [], () => 'n'));
    await store.idle();
    expect(server.stored.hints.map((h) => h.text)).toEqual(['alpha!', 'bravo']);
  });

  it.each([
    [422, 'Check for blank entries or oversized settings.'],
    [413, 'Settings exceed the 256 KiB request limit.'],
    [500, 'Could not access saved vocabulary. Your edits are still here; try again.'],
  ])('a %i keeps the draft and offers a retry', async (status, message) => {
    const { server, store } = await loaded({ hints: [], corrections: [], snippets: [] });
    server.fail = apiFailure(status);
    store.change({ ...store.state.draft, hints: [{ key: 'q', text: 'quebec', enabled: true }] });
    await store.idle();
    expect(store.state).toMatchObject({ status: 'Not saved', error: message });
    expect(store.state.draft.hints.map((h) => h.text)).toEqual(['quebec']);
    server.fail = null;
    store.retry();
    await store.idle();
    expect(store.state.status).toBe('Saved');
    expect(server.stored.hints.map((h) => h.text)).toEqual(['quebec']);
  });

  it('typing saves after the pause, once, and a flush saves at once', async () => {
    const { server, store, timers } = await loaded({ hints: [], corrections: [], snippets: [] });
    store.type({ ...store.state.draft, hints: [{ key: 't', text: 'ta', enabled: true }] });
    store.type({ ...store.state.draft, hints: [{ key: 't', text: 'tango', enabled: true }] });
    expect(server.puts).toHaveLength(0);
    timers.fire();
    await store.idle();
    expect(server.puts.map((put) => put.data.hints[0]!.text)).toEqual(['tango']);
    store.type({ ...store.state.draft, hints: [{ ...store.state.draft.hints[0]!, text: 'tangos' }] });
    store.flush();
    await store.idle();
    expect(server.puts).toHaveLength(2);
    expect(timers.queue.size).toBe(0);
  });

  it('a failed first read disables editing', async () => {
    const api = new FakeApi().route('GET /api/v1/vocabulary', () => apiFailure(500));
    const store = new DictionaryStore(api.fetch, new ManualTimers());
    await store.load();
    expect(store.state.phase).toBe('failed');
    store.change({ hints: [{ key: 'k', text: 'x', enabled: true }], corrections: [], snippets: [] });
    expect(api.count('PUT /api/v1/vocabulary')).toBe(0);
  });
});

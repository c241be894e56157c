import { afterEach, describe, expect, it } from 'vitest';
import { apiFailure, envelope } from '../clients/fixture';
import { fakeFrame, flush, type FakeFrame } from '../testing/frame_context';
import { mountDictionary } from './view';

let frame: FakeFrame | null = null;
afterEach(async () => {
  await frame?.close();
  frame = null;
});

// A vocabulary route that keeps what was put and numbers versions.
function serve(f: FakeFrame, hints: Array<Record<string, unknown>>) {
  let stored = { hints, corrections: [] as unknown[], snippets: [] as unknown[] };
  let version = 1;
  const puts: Array<Record<string, unknown>> = [];
  f.api.route('GET /api/v1/vocabulary', () => ({ ...envelope(stored), headers: { ETag: `"v${version}"` } }));
  f.api.route('GET /api/v1/vocabulary/learning', () => envelope({ mishearings: [] }));
  f.api.route('PUT /api/v1/vocabulary', (request) => {
    const data = JSON.parse(String(request.init?.body)).data;
    puts.push(data);
    stored = { ...data, hints: data.hints.map((h: Record<string, unknown>, i: number) => ({ ...h, id: h.id ?? `n${i}` })) };
    version += 1;
    return { ...envelope(stored), headers: { ETag: `"v${version}"` } };
  });
  return { puts, stored: () => stored };
}

async function settle() {
  for (let i = 0; i < 5; i += 1) await flush();
}

const texts = (doc: Document) => [...doc.querySelectorAll<HTMLInputElement>('.dictionary-row input:not([type])')].map((input) => input.value);
const buttonNamed = (doc: Document, name: string) => [...doc.querySelectorAll('button')].find((b) => b.textContent === name) as HTMLButtonElement | undefined;

describe('Dictionary view', () => {
  it('deletes with an undo that puts the entry back in its place and saves', async () => {
    frame = await fakeFrame();
    const route = serve(frame, [{ id: 'a', text: 'alpha' }, { id: 'b', text: 'bravo' }, { id: 'c', text: 'charlie' }]);
    const host = frame.doc.createElement('div');
    frame.doc.body.append(host);
    const unmount = mountDictionary(host, frame.context);
    await settle();
    expect(texts(frame.doc)).toEqual(['alpha', 'bravo', 'charlie']);
    (frame.doc.querySelector('[aria-label="Delete bravo"]') as HTMLButtonElement).click();
    await settle();
    expect(texts(frame.doc)).toEqual(['alpha', 'charlie']);
    expect(frame.doc.querySelector('.dictionary-undo')?.textContent).toContain('Deleted “bravo”');
    // Ctrl+Z outside the fields undoes.
    frame.doc.dispatchEvent(new frame.window.KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true }));
    await settle();
    expect(texts(frame.doc)).toEqual(['alpha', 'bravo', 'charlie']);
    expect(route.puts.map((put) => (put.hints as Array<{ text: string }>).map((h) => h.text))).toEqual([
      ['alpha', 'charlie'],
      ['alpha', 'bravo', 'charlie'],
    ]);
    unmount();
  });

  it('refuses the add dialog at 200 entries and says so', async () => {
    frame = await fakeFrame();
    serve(frame, Array.from({ length: 200 }, (_, i) => ({ id: `h${i}`, text: `word${i}`, enabled: false })));
    const host = frame.doc.createElement('div');
    frame.doc.body.append(host);
    const unmount = mountDictionary(host, frame.context);
    await settle();
    frame.doc.dispatchEvent(new frame.window.KeyboardEvent('keydown', { key: 'n', bubbles: true }));
    await settle();
    expect(frame.doc.querySelector('.dictionary-add .dictionary-error')?.textContent).toBe('The list is at its 200-entry limit. Delete an entry to add another.');
    expect((frame.doc.querySelector('.dictionary-add button[type="submit"]') as HTMLButtonElement).disabled).toBe(true);
    // Switched-off words do not count towards the 128.
    expect(frame.doc.querySelector('.dictionary-capacity')?.textContent).toBe('0 of 128 active');
    unmount();
  });

  it('a failed first read disables editing and offers Retry', async () => {
    frame = await fakeFrame();
    frame.api.route('GET /api/v1/vocabulary', () => apiFailure(500));
    frame.api.route('GET /api/v1/vocabulary/learning', () => envelope({ mishearings: [] }));
    const host = frame.doc.createElement('div');
    frame.doc.body.append(host);
    const unmount = mountDictionary(host, frame.context);
    await settle();
    expect(frame.doc.body.textContent).toContain('Saved vocabulary could not be loaded');
    expect(buttonNamed(frame.doc, 'Add')?.disabled).toBe(true);
    serve(frame, [{ id: 'a', text: 'alpha' }]);
    buttonNamed(frame.doc, 'Retry')!.click();
    await settle();
    expect(texts(frame.doc)).toEqual(['alpha']);
    unmount();
  });

  it('says when the open tab has no match and links the tabs that have', async () => {
    frame = await fakeFrame();
    serve(frame, [{ id: 'a', text: 'alpha' }]);
    frame.api.route('GET /api/v1/vocabulary', () =>
      envelope({ hints: [{ id: 'a', text: 'alpha' }], corrections: [{ id: 'c', from: 'cube', to: 'kube' }], snippets: [] }),
    );
    const host = frame.doc.createElement('div');
    frame.doc.body.append(host);
    const unmount = mountDictionary(host, frame.context);
    await settle();
    const search = frame.doc.querySelector('.dictionary-search') as HTMLInputElement;
    search.value = 'KUBE';
    search.dispatchEvent(new frame.window.Event('input'));
    await settle();
    const none = frame.doc.querySelector('.dictionary-none');
    expect(none?.textContent).toContain('Nothing matches “KUBE” here.');
    expect([...none!.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Corrections']);
    expect([...frame.doc.querySelectorAll('[role="tab"]')].map((t) => t.textContent)).toEqual(['Words (0)', 'Corrections (1)', 'Snippets (0)']);
    unmount();
  });
});

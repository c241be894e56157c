// Dictionary: the words the speech model listens for, the corrections applied to transcripts and
// the snippets that expand a spoken phrase. Every change saves at once through the store; a save
// that met a newer saved document is reviewed entry by entry.
import './dictionary.css';
import type { FrameContext } from '../frame/context';
import { button, el } from '../ui/dom';
import {
  applyReview,
  canAdd,
  entryLabel,
  entryTexts,
  matchCounts,
  matches,
  pageKey,
  reviewItems,
  validateCorrection,
  validateSnippet,
  validateWord,
  wordCapacity,
  ALREADY_PRESENT,
  type Choice,
  type Correction,
  type Entry,
  type Hint,
  type ListName,
  type ReviewItem,
  type Snippet,
  type VocabularyDocument,
} from './model';
import { CONFLICT_NOTICE, DictionaryStore, forgetMishearing, readMishearings, type DictionaryState, type Mishearing } from './store';

export const UNDO_MS = 5000;
export const PREVIEW_MS = 2200;
const MEDIA = '/media/snippets-transformation.mp4';
const POSTER = '/media/snippets-transformation.webp';

const TABS: Array<{ sub: string; list: ListName; label: string }> = [
  { sub: 'words', list: 'hints', label: 'Words' },
  { sub: 'corrections', list: 'corrections', label: 'Corrections' },
  { sub: 'snippets', list: 'snippets', label: 'Snippets' },
];

export interface DictionaryOptions {
  newId?: () => string;
  clipboard?: (text: string) => Promise<void>;
}

function tabOf(sub: string | null): (typeof TABS)[number] {
  return TABS.find((tab) => tab.sub === sub) ?? TABS[0]!;
}

function inField(target: EventTarget | null): boolean {
  const node = target as HTMLElement | null;
  return !!node && (node.tagName === 'INPUT' || node.tagName === 'TEXTAREA' || node.tagName === 'SELECT' || node.isContentEditable || !!node.closest?.('[role="dialog"]'));
}

export function mountDictionary(host: HTMLElement, context: FrameContext, options: DictionaryOptions = {}): () => void {
  const doc = host.ownerDocument;
  const win = doc.defaultView!;
  const newId = options.newId ?? (() => win.crypto.randomUUID());
  const clipboard = options.clipboard ?? ((text: string) => win.navigator.clipboard.writeText(text));
  const timers = { setTimeout: (run: () => void, ms: number) => win.setTimeout(run, ms), clearTimeout: (h: unknown) => win.clearTimeout(h as number) };
  const store = new DictionaryStore(context.clients.fetch, timers, () => context.reconnect());
  const cleanups: Array<() => void> = [];

  const root = el(doc, 'section', 'dictionary');
  root.setAttribute('aria-label', 'Dictionary');
  host.append(root);

  let query = '';
  let adding = false;
  let addError = '';
  let editing: string | null = null;
  let review: { items: ReviewItem[]; choices: Array<Choice | null> } | null = null;
  let reviewNote = '';
  let undo: { list: ListName; entry: Entry; index: number; timer: number } | null = null;
  let previewing: string | null = null;
  let mishearings: Mishearing[] | null = null;
  let mishearingError = '';
  let videoState: 'idle' | 'playing' | 'failed' = 'idle';
  let videoUrl: string | null = null;

  const tab = () => tabOf(context.state().address.sub);

  // ---- header
  const header = el(doc, 'header', 'dictionary-head');
  const tabBar = el(doc, 'div', 'dictionary-tabs');
  tabBar.setAttribute('role', 'tablist');
  const search = el(doc, 'input', 'dictionary-search');
  search.type = 'search';
  search.placeholder = 'Search all rules';
  search.setAttribute('aria-label', 'Search all rules');
  search.addEventListener('input', () => {
    query = search.value;
    render();
  });
  const status = el(doc, 'p', 'dictionary-status');
  status.setAttribute('role', 'status');
  const add = button(doc, 'Add', () => openAdd());
  header.append(tabBar, search, add, status);
  const body = el(doc, 'div', 'dictionary-body');
  root.append(header, body);

  const openAdd = () => {
    const refusal = canAdd(store.state.draft, tab().list);
    adding = true;
    addError = refusal ?? '';
    render();
    if (!refusal) (body.querySelector('.dictionary-add input, .dictionary-add textarea') as HTMLElement | null)?.focus();
  };

  const change = (next: VocabularyDocument) => store.change(next);
  const withList = <T extends Entry>(list: ListName, entries: T[]): VocabularyDocument => ({ ...store.state.draft, [list]: entries });

  const remove = (list: ListName, entry: Entry) => {
    const entries = store.state.draft[list] as Entry[];
    const index = entries.findIndex((item) => item.key === entry.key);
    if (index < 0) return;
    if (undo) win.clearTimeout(undo.timer);
    undo = { list, entry, index, timer: win.setTimeout(() => ((undo = null), render()), UNDO_MS) };
    change(withList(list, entries.filter((item) => item.key !== entry.key)));
  };
  const undoDelete = () => {
    if (!undo || !store.editable) return;
    const { list, entry, index, timer } = undo;
    win.clearTimeout(timer);
    undo = null;
    const entries = [...(store.state.draft[list] as Entry[])];
    entries.splice(Math.min(index, entries.length), 0, entry);
    change(withList(list, entries));
  };

  // ---- rendering
  const renderTabs = (counts: Record<ListName, number> | null) => {
    tabBar.replaceChildren();
    for (const entry of TABS) {
      const label = counts ? `${entry.label} (${counts[entry.list]})` : entry.label;
      const node = button(doc, label, () => context.navigate({ sub: entry.sub === 'words' ? null : entry.sub }));
      node.setAttribute('role', 'tab');
      node.setAttribute('aria-selected', String(entry.sub === tab().sub));
      tabBar.append(node);
    }
  };

  const field = (label: string, value: string, multiline: boolean, onInput: (value: string) => void, disabled: boolean) => {
    const wrap = el(doc, 'label', 'dictionary-field');
    wrap.append(el(doc, 'span', 'muted', label));
    const input = multiline ? el(doc, 'textarea') : el(doc, 'input');
    input.value = value;
    input.disabled = disabled;
    input.addEventListener('focus', () => (editing = label));
    input.addEventListener('input', () => onInput(input.value));
    input.addEventListener('blur', () => {
      editing = null;
      store.flush();
    });
    input.addEventListener('keydown', (event) => {
      const key = (event as KeyboardEvent).key;
      if (key === 'Escape' || (key === 'Enter' && !multiline)) store.flush();
    });
    wrap.append(input);
    return wrap;
  };

  // An edited entry is checked like a new one, leaving itself out; a refused edit stays in its
  // field with the reason below it and is not saved.
  const typeInto = (list: ListName, key: string, patch: Partial<Hint & Correction & Snippet>) => {
    const draft = store.state.draft;
    const entries = (draft[list] as Entry[]).map((item) => (item.key === key ? ({ ...item, ...patch } as Entry) : item));
    const edited = entries.find((item) => item.key === key)!;
    const texts = entryTexts(list, edited);
    const problem =
      list === 'hints' ? validateWord(texts[0]!, draft, key) : list === 'corrections' ? validateCorrection(texts[0]!, texts[1]!, draft, key) : validateSnippet(texts[0]!, texts[1]!, draft, key);
    const note = body.querySelector(`[data-key="${key}"] .dictionary-row-error`);
    if (note) note.textContent = problem ?? '';
    if (!problem) store.type(withList(list, entries));
  };

  const renderRow = (list: ListName, entry: Entry, disabled: boolean) => {
    const row = el(doc, 'li', 'dictionary-row');
    row.dataset.key = entry.key;
    if (!entry.enabled) row.classList.add('is-off');
    const toggle = el(doc, 'input');
    toggle.type = 'checkbox';
    toggle.checked = entry.enabled;
    toggle.disabled = disabled;
    toggle.setAttribute('aria-label', `Use ${entryLabel(list, entry, false)}`);
    toggle.addEventListener('change', () =>
      change(withList(list, (store.state.draft[list] as Entry[]).map((item) => (item.key === entry.key ? { ...item, enabled: toggle.checked } : item)))),
    );
    row.append(toggle);
    if (list === 'hints') {
      row.append(field('Word', (entry as Hint).text, false, (text) => typeInto(list, entry.key, { text }), disabled));
    } else if (list === 'corrections') {
      const c = entry as Correction;
      row.append(field('Heard', c.from, false, (from) => typeInto(list, entry.key, { from }), disabled));
      row.append(field('Write', c.to, false, (to) => typeInto(list, entry.key, { to }), disabled));
    } else {
      const s = entry as Snippet;
      const shown = el(doc, 'p', 'dictionary-snippet', previewing === entry.key ? s.text : s.phrase);
      row.append(shown);
      if (editing === `snippet:${entry.key}`) {
        row.append(field('When I say', s.phrase, false, (phrase) => typeInto(list, entry.key, { phrase }), disabled));
        row.append(field('Insert exactly', s.text, true, (text) => typeInto(list, entry.key, { text }), disabled));
      }
      row.append(
        button(doc, 'Preview', () => {
          previewing = entry.key;
          render();
          win.setTimeout(() => {
            if (previewing === entry.key) previewing = null;
            render();
          }, PREVIEW_MS);
        }),
        button(doc, editing === `snippet:${entry.key}` ? 'Done' : 'Edit', () => {
          editing = editing === `snippet:${entry.key}` ? null : `snippet:${entry.key}`;
          store.flush();
          render();
        }),
        button(doc, 'Copy', () => void clipboard(s.text).catch(() => undefined)),
      );
    }
    const del = button(doc, 'Delete', () => remove(list, entry));
    del.disabled = disabled;
    del.setAttribute('aria-label', `Delete ${entryLabel(list, entry, false)}`);
    row.append(del, el(doc, 'p', 'dictionary-row-error'));
    return row;
  };

  const renderAdd = (list: ListName) => {
    const form = el(doc, 'form', 'dictionary-add');
    form.setAttribute('role', 'dialog');
    form.setAttribute('aria-label', 'Add an entry');
    const values: string[] = ['', ''];
    const input = (label: string, index: number, multiline = false) => {
      const wrap = el(doc, 'label', 'dictionary-field');
      wrap.append(el(doc, 'span', 'muted', label));
      const node = multiline ? el(doc, 'textarea') : el(doc, 'input');
      node.addEventListener('input', () => (values[index] = node.value));
      node.addEventListener('keydown', (event) => {
        if ((event as KeyboardEvent).key === 'Escape') {
          adding = false;
          render();
        }
      });
      wrap.append(node);
      return wrap;
    };
    if (list === 'hints') form.append(input('Word or phrase', 0));
    else if (list === 'corrections') form.append(input('When it hears', 0), input('Write instead', 1));
    else form.append(input('When I say', 0), input('Insert exactly', 1, true));
    const error = el(doc, 'p', 'dictionary-error', addError);
    error.setAttribute('role', 'alert');
    const submit = el(doc, 'button', undefined, 'Add');
    submit.type = 'submit';
    submit.disabled = canAdd(store.state.draft, list) !== null;
    form.append(error, submit, button(doc, 'Cancel', () => ((adding = false), render())));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const draft = store.state.draft;
      const problem =
        canAdd(draft, list) ??
        (list === 'hints' ? validateWord(values[0]!, draft) : list === 'corrections' ? validateCorrection(values[0]!, values[1]!, draft) : validateSnippet(values[0]!, values[1]!, draft));
      if (problem) {
        error.textContent = problem;
        addError = problem;
        return;
      }
      const key = pageKey();
      const entry: Entry =
        list === 'hints'
          ? { key, text: values[0]!.trim(), enabled: true }
          : list === 'corrections'
            ? { key, from: values[0]!.trim(), to: values[1]!.trim(), enabled: true }
            : { key, phrase: values[0]!.trim(), text: values[1]!, enabled: true };
      adding = false;
      addError = '';
      change(withList(list, [...(draft[list] as Entry[]), entry]));
    });
    return form;
  };

  const renderConflict = () => {
    const box = el(doc, 'div', 'dictionary-notice');
    box.setAttribute('role', 'alert');
    box.append(el(doc, 'p', undefined, CONFLICT_NOTICE));
    if (!review) {
      box.append(
        button(doc, 'Review unsaved changes', () => {
          const { base, draft } = store.state.conflict!;
          const items = reviewItems(base, draft, store.state.saved!);
          if (items.length === 0) {
            reviewNote = ALREADY_PRESENT;
            store.discardConflict();
            return;
          }
          review = { items, choices: items.map(() => null) };
          render();
        }),
        button(doc, 'Discard unsaved changes', () => store.discardConflict()),
      );
      return box;
    }
    const list = el(doc, 'ol', 'dictionary-review');
    review.items.forEach((item, index) => {
      const row = el(doc, 'li');
      row.append(el(doc, 'p', undefined, `Saved: ${entryLabel(item.list, item.saved)}`), el(doc, 'p', undefined, `Your change: ${entryLabel(item.list, item.mine)}`));
      if (item.conflict) {
        for (const [choice, label] of [
          ['saved', 'Keep saved entry'],
          ['mine', 'Use my change'],
        ] as const) {
          const pick = button(doc, label, () => {
            review!.choices[index] = choice;
            render();
          });
          pick.setAttribute('aria-pressed', String(review!.choices[index] === choice));
          row.append(pick);
        }
      }
      list.append(row);
    });
    const apply = button(doc, 'Apply', () => {
      const result = applyReview(store.state.saved!, review!.items, review!.choices, newId);
      review = null;
      store.resolveConflict(result);
    });
    apply.disabled = review.items.some((item, index) => item.conflict && review!.choices[index] === null);
    box.append(list, apply, button(doc, 'Discard unsaved changes', () => ((review = null), store.discardConflict())));
    return box;
  };

  const renderLearned = () => {
    const box = el(doc, 'section', 'dictionary-learned');
    box.append(el(doc, 'h3', undefined, 'Learned from your corrections'), el(doc, 'p', 'muted', 'The polish gets these as hints and changes a word only when the sentence fits.'));
    if (mishearingError) box.append(el(doc, 'p', 'dictionary-error', mishearingError));
    const items = el(doc, 'ul');
    for (const item of mishearings ?? []) {
      const row = el(doc, 'li', undefined, `${item.heard} → ${item.meant}${item.when ? ` (${item.when})` : ''}`);
      row.append(
        button(doc, 'Forget', () =>
          void forgetMishearing(context.clients.fetch, mishearings ?? [], item).then(
            (rest) => ((mishearings = rest), (mishearingError = ''), render()),
            (error: Error) => ((mishearingError = error.message), render()),
          ),
        ),
      );
      items.append(row);
    }
    box.append(items);
    return box;
  };

  const renderSnippetHelp = () => {
    const box = el(doc, 'section', 'dictionary-help');
    box.append(
      el(doc, 'h3', undefined, 'How matching works'),
      el(doc, 'p', 'muted', 'Capitalization and extra spaces do not matter. Snippets take precedence over corrections. The longest matching phrase wins, then the first listed rule. Switching a snippet off keeps it saved for later.'),
    );
    if (videoState === 'idle') box.append(button(doc, 'See how snippets work', () => void playVideo()));
    else if (videoState === 'playing' && videoUrl) {
      const video = el(doc, 'video');
      video.src = videoUrl;
      video.poster = POSTER;
      video.muted = true;
      const reduced = doc.documentElement.dataset.motion === 'reduced' || win.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
      video.loop = !reduced;
      video.autoplay = !reduced;
      video.controls = true;
      video.addEventListener('error', () => ((videoState = 'failed'), render()));
      box.append(video);
    } else {
      const link = el(doc, 'a', undefined, 'Download the snippets video');
      link.href = MEDIA;
      link.download = 'snippets-transformation.mp4';
      box.append(link);
    }
    return box;
  };

  // The page's scheme plays no media itself, so the video plays from an object address.
  const playVideo = async () => {
    try {
      const response = await win.fetch(MEDIA);
      if (!response.ok) throw new Error('missing');
      videoUrl = win.URL.createObjectURL(await response.blob());
      videoState = 'playing';
    } catch {
      videoState = 'failed';
    }
    render();
  };
  cleanups.push(() => videoUrl && win.URL.revokeObjectURL(videoUrl));

  // What the body shows apart from the texts typed into its fields: while it stays the same the
  // body is left alone, so a save's answer never rebuilds the field being typed in.
  let shape = '';
  const shapeOf = (state: DictionaryState) =>
    JSON.stringify([
      state.phase,
      state.conflict !== null,
      review?.choices,
      reviewNote,
      state.error,
      undo?.entry.key,
      adding,
      tab().sub,
      query,
      (state.draft[tab().list] as Entry[]).map((entry) => [entry.key, entry.enabled]),
      wordCapacity(state.draft).text,
      previewing,
      editing?.startsWith('snippet:') ? editing : null,
      videoState,
      mishearings,
      mishearingError,
    ]);

  const render = (force = true) => {
    const state = store.state;
    const current = tab();
    const searching = query.trim() !== '';
    const counts = searching ? matchCounts(state.draft, query) : null;
    renderTabs(counts);
    status.textContent = state.phase === 'loading' ? 'Loading…' : state.status;
    add.disabled = !store.editable;
    const next = shapeOf(state);
    if (!force && next === shape) return;
    shape = next;
    const focused = doc.activeElement;
    const keepFocus = focused && body.contains(focused) ? (focused.closest('[data-key]') as HTMLElement | null)?.dataset.key : undefined;
    const focusIndex = keepFocus ? [...focused!.closest('[data-key]')!.querySelectorAll('input,textarea')].indexOf(focused as Element) : -1;
    body.replaceChildren();

    if (state.phase === 'failed') {
      const box = el(doc, 'div', 'dictionary-notice');
      box.setAttribute('role', 'alert');
      box.append(
        el(doc, 'h3', undefined, 'Saved vocabulary could not be loaded'),
        el(doc, 'p', undefined, 'Editing now would save a list that was never read, replacing what is stored.'),
        el(doc, 'p', undefined, 'Nothing has been changed or deleted. Your transcripts still use the entries already saved.'),
        button(doc, 'Retry', () => void store.load()),
      );
      body.append(box);
      return;
    }
    if (state.conflict) body.append(renderConflict());
    if (reviewNote) body.append(el(doc, 'p', 'dictionary-note', reviewNote));
    if (state.error) {
      const box = el(doc, 'div', 'dictionary-notice');
      box.setAttribute('role', 'alert');
      box.append(el(doc, 'p', undefined, state.error), button(doc, 'Retry saving', () => store.retry()));
      body.append(box);
    }
    if (undo) {
      const note = el(doc, 'div', 'dictionary-undo', `Deleted “${entryLabel(undo.list, undo.entry, false)}”`);
      note.append(button(doc, 'Undo', undoDelete));
      body.append(note);
    }
    if (current.list === 'hints') {
      const capacity = wordCapacity(state.draft);
      const line = el(doc, 'p', capacity.near ? 'dictionary-capacity is-near' : 'dictionary-capacity', capacity.text);
      body.append(line);
      for (const problem of capacity.problems) body.append(el(doc, 'p', 'dictionary-error', problem));
    }
    if (adding) body.append(renderAdd(current.list));

    const disabled = !store.editable;
    const entries = (state.draft[current.list] as Entry[]).filter((entry) => matches(current.list, entry, query));
    if (searching && entries.length === 0) {
      const none = el(doc, 'p', 'dictionary-none', `Nothing matches “${query.trim()}” here.`);
      for (const other of TABS) if (counts && counts[other.list] > 0) none.append(' ', button(doc, other.label, () => context.navigate({ sub: other.sub === 'words' ? null : other.sub })));
      body.append(none);
    }
    const list = el(doc, 'ul', 'dictionary-list');
    for (const entry of entries) list.append(renderRow(current.list, entry, disabled));
    body.append(list);
    if (current.list === 'corrections' && !searching) body.append(renderLearned());
    if (current.list === 'snippets') body.append(renderSnippetHelp());

    if (keepFocus && focusIndex >= 0) {
      const again = body.querySelector(`[data-key="${keepFocus}"]`)?.querySelectorAll('input,textarea')[focusIndex] as HTMLInputElement | undefined;
      again?.focus();
    }
  };

  cleanups.push(store.subscribe(() => render(false)));
  let lastSub = context.state().address.sub;
  cleanups.push(
    context.subscribe((state) => {
      if (state.address.sub === lastSub) return;
      lastSub = state.address.sub;
      adding = false;
      render();
    }),
  );

  const onKey = (event: KeyboardEvent) => {
    if (event.defaultPrevented || inField(event.target)) return;
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'z' && undo) {
      event.preventDefault();
      undoDelete();
      return;
    }
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.key === '/') {
      event.preventDefault();
      search.focus();
    } else if (event.key === 'n' || event.key === 'N') {
      if (!store.editable) return;
      event.preventDefault();
      openAdd();
    }
  };
  doc.addEventListener('keydown', onKey);
  cleanups.push(() => doc.removeEventListener('keydown', onKey));

  if (context.clients.host.hosted()) {
    const stop = context.clients.host
      .listen<{ kind?: unknown }>('tamble-sync', (payload) => {
        if (payload?.kind === 'applied') store.reloadIfIdle(editing !== null || adding);
      })
      .catch(() => () => undefined);
    cleanups.push(() => void stop.then((remove) => remove()));
  }

  render();
  void store.load();
  void readMishearings(context.clients.fetch).then(
    (list) => ((mishearings = list), render()),
    () => ((mishearings = []), render()),
  );

  return () => {
    store.flush();
    for (const cleanup of cleanups.splice(0)) cleanup();
    if (undo) win.clearTimeout(undo.timer);
    root.remove();
  };
}


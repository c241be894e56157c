// The settings dialog, loaded on first use: the section list with each section's state line, the
// open section, the search over everything the sections show, and the guard on unsaved modes.
import type { RecordingMetadata } from '../clients/types';
import type { FrameContext } from '../frame/context';
import type { Theme } from '../frame/themes';
import type { UpdateAction, UpdateState } from '../frame/updates';
import { el } from '../ui/dom';
import { mountAbout } from './about';
import { mountAccount } from './account';
import { mountAppearance } from './appearance';
import { mountData } from './data';
import { mountEngine, mountText } from './engine';
import { mountGeneral } from './general';
import { mountKeys } from './keys';
import { mountMicrophone } from './microphone';
import { mountModes } from './modes';
import { mountPanel } from './panel';
import type { ModesGuard, MountSection, SectionContext } from './section';
import { navigationLines } from './nav-lines';
import { resolveSection, SECTION_GROUPS, sectionById } from './sections';
import { fullIndex, indexSections, prepare, search } from './search';
import { mountShortcuts } from './shortcuts';

export interface SettingsDialogInput {
  context: FrameContext;
  themes: readonly Theme[];
  currentTheme(): Theme;
  chooseTheme(id: string): void;
  updates(): UpdateState;
  // Runs an update command (check, download, install, cancel); absent where updates cannot act.
  updateAction?(action: UpdateAction): Promise<void>;
  // Calls `listener` after every change of the update state; returns the function that stops it.
  followUpdates?(listener: () => void): () => void;
  recordings(): Promise<RecordingMetadata[]>;
  quit(): Promise<void>;
  replayGuide(): Promise<void>;
  // Writes the open section to the address bar.
  select(section: string): void;
  close(): void;
}

export interface SettingsDialog {
  // Shows the section an address value names.
  show(value: string | null): void;
  // Whether the dialog may close now; asks about unsaved modes. Resolves true to close.
  mayClose(): Promise<boolean>;
  destroy(): void;
}

export const SECTIONS: Record<string, MountSection> = {
  engine: mountEngine,
  shortcuts: mountShortcuts,
  microphone: mountMicrophone,
  panel: mountPanel,
  modes: mountModes,
  text: mountText,
  keys: mountKeys,
  general: mountGeneral,
  appearance: mountAppearance,
  account: mountAccount,
  data: mountData,
  about: mountAbout,
};

export const HIGHLIGHT_MS = 2400;
export const FIND_ROW_MS = 3000;
export const UNSAVED_MODES = 'You have unsaved mode changes.';

export function mountSettingsDialog(host: HTMLElement, input: SettingsDialogInput): SettingsDialog {
  const doc = host.ownerDocument;
  const win = doc.defaultView!;
  const backdrop = el(doc, 'div', 'settings-backdrop');
  const dialog = el(doc, 'div', 'settings-dialog');
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-label', 'Settings');
  dialog.tabIndex = -1;

  let guard: ModesGuard | null = null;
  let keysTarget: { provider: string | null; back: string | null; scroll: number } = { provider: null, back: null, scroll: 0 };
  let current: string | null = null;

  const nav = el(doc, 'nav', 'settings-nav');
  const searchField = el(doc, 'input', 'settings-search');
  searchField.type = 'search';
  searchField.placeholder = 'Search settings';
  searchField.setAttribute('aria-label', 'Search settings');
  nav.append(searchField);
  const buttons = new Map<string, { button: HTMLButtonElement; line: HTMLElement }>();
  for (const group of SECTION_GROUPS) {
    nav.append(el(doc, 'h3', undefined, group.label));
    for (const section of group.sections) {
      const button = el(doc, 'button', 'settings-nav-item');
      button.type = 'button';
      button.dataset.section = section.id;
      const line = el(doc, 'span', 'settings-nav-line muted');
      button.append(el(doc, 'span', 'settings-nav-label', section.label), line);
      button.addEventListener('click', () => input.select(section.id));
      buttons.set(section.id, { button, line });
      nav.append(button);
    }
  }
  const version = el(doc, 'button', 'settings-version');
  version.type = 'button';
  version.addEventListener('click', () => input.select('about'));
  nav.append(version);

  const body = el(doc, 'section', 'settings-body');
  const title = el(doc, 'h2');
  const purpose = el(doc, 'p', 'muted');
  const notice = el(doc, 'div', 'settings-notice');
  const content = el(doc, 'div', 'settings-content');
  const results = el(doc, 'div', 'settings-results');
  results.hidden = true;
  const indexHost = el(doc, 'div', 'settings-index');
  indexHost.hidden = true;
  indexHost.setAttribute('aria-hidden', 'true');
  body.append(title, purpose, notice, content, results, indexHost);

  const close = el(doc, 'button', 'settings-close', '×');
  close.type = 'button';
  close.setAttribute('aria-label', 'Close settings');

  dialog.append(close, nav, body);
  backdrop.append(dialog);
  host.append(backdrop);

  const ctx: SectionContext = {
    ...input,
    win,
    reload: () => win.location.reload(),
    openSection: (id, provider) => {
      if (id === 'keys') keysTarget = { provider: provider ?? null, back: current !== 'keys' ? current : keysTarget.back, scroll: body.scrollTop };
      input.select(id);
    },
    keysTarget: () => ({ provider: keysTarget.provider, back: keysTarget.back }),
    backFromKeys: () => {
      const { back, scroll } = keysTarget;
      keysTarget = { provider: null, back: null, scroll: 0 };
      if (!back) return;
      input.select(back);
      win.setTimeout(() => (body.scrollTop = scroll), 0);
    },
    modes: {
      dirty: () => guard?.dirty() ?? false,
      saving: () => guard?.saving() ?? false,
      set: (value) => (guard = value),
    },
  };

  // ---- the open section
  let unmount: (() => void) | null = null;
  let modesKept: { host: HTMLElement; unmount: () => void } | null = null;
  const showSection = (id: string) => {
    if (id === current) return;
    if (current === 'modes' && modesKept === null && unmount && guard?.dirty()) {
      // Unsaved modes stay mounted (hidden) so the draft is kept while another section shows.
      const kept = content.firstElementChild as HTMLElement;
      kept.hidden = true;
      modesKept = { host: kept, unmount };
      unmount = null;
    }
    unmount?.();
    unmount = null;
    for (const child of [...content.children]) if (child !== modesKept?.host) child.remove();
    current = id;
    const section = sectionById(id)!;
    title.textContent = section.label;
    purpose.textContent = section.purpose;
    for (const [key, entry] of buttons) entry.button.setAttribute('aria-current', key === id ? 'page' : 'false');
    if (id === 'modes' && modesKept) {
      modesKept.host.hidden = false;
      unmount = modesKept.unmount;
      modesKept = null;
    } else {
      const sectionHost = el(doc, 'div', 'settings-section');
      sectionHost.dataset.settingsSection = id;
      content.append(sectionHost);
      unmount = SECTIONS[id]!(sectionHost, ctx);
    }
    renderNotice();
    body.scrollTop = 0;
  };

  const renderNotice = () => {
    notice.replaceChildren();
    if (current !== 'modes' && guard?.dirty()) {
      const back = el(doc, 'button', undefined, 'Return to Modes');
      back.type = 'button';
      back.addEventListener('click', () => input.select('modes'));
      notice.append(el(doc, 'p', undefined, UNSAVED_MODES), back);
    }
  };

  // ---- navigation lines
  const renderLines = () => {
    const lines = navigationLines(input, doc);
    for (const [id, entry] of buttons) {
      const line = lines[id];
      entry.line.textContent = line?.text ?? '';
      entry.button.classList.toggle('needs-attention', line?.attention === true);
    }
    version.textContent = `Velloran Sorvane ${lines.version}`;
  };
  const stopLines = input.context.subscribe(() => renderLines());

  // ---- search
  let indexUnmounts: Array<() => void> = [];
  let prepared: ReturnType<typeof prepare> | null = null;
  let observer: MutationObserver | null = null;
  const buildIndex = () => {
    prepared = prepare(fullIndex(indexSections(indexHost)), (id) => sectionById(id)?.label ?? id);
  };
  const openIndex = () => {
    if (indexUnmounts.length > 0) return;
    for (const group of SECTION_GROUPS)
      for (const section of group.sections) {
        const sectionHost = el(doc, 'div');
        sectionHost.dataset.settingsSection = section.id;
        indexHost.append(sectionHost);
        try {
          indexUnmounts.push(SECTIONS[section.id]!(sectionHost, { ...ctx, modes: { ...ctx.modes, set: () => undefined } }));
        } catch {
          // A section that cannot render is searched by its fixed entries alone.
        }
      }
    buildIndex();
    let pending = false;
    observer = new win.MutationObserver(() => {
      if (pending) return;
      pending = true;
      win.setTimeout(() => {
        pending = false;
        if (indexUnmounts.length === 0) return;
        buildIndex();
        renderResults();
      }, 100);
    });
    observer.observe(indexHost, { childList: true, subtree: true, characterData: true });
  };
  const closeIndex = () => {
    observer?.disconnect();
    observer = null;
    for (const stop of indexUnmounts.splice(0)) stop();
    indexHost.replaceChildren();
    prepared = null;
  };
  let found: ReturnType<typeof search> = [];
  const renderResults = () => {
    const query = searchField.value;
    const searching = query.trim() !== '';
    results.hidden = !searching;
    content.hidden = searching;
    if (!searching) {
      closeIndex();
      return;
    }
    openIndex();
    found = search(prepared!, query);
    results.replaceChildren();
    if (found.length === 0) {
      results.append(el(doc, 'p', 'muted', `No settings match “${query.trim()}”.`));
      return;
    }
    const list = el(doc, 'ul', 'settings-result-list');
    for (const result of found) {
      const item = el(doc, 'li');
      const choose = el(doc, 'button', 'settings-result');
      choose.type = 'button';
      choose.append(el(doc, 'strong', undefined, result.entry.title), el(doc, 'span', 'muted', ` · ${sectionById(result.entry.section)?.label ?? ''}`));
      if (result.snippet) choose.append(el(doc, 'span', 'settings-snippet', result.snippet));
      choose.addEventListener('click', () => chooseResult(result.entry.section, result.entry.title));
      item.append(choose);
      list.append(item);
    }
    results.append(list);
  };
  // The row of `rowTitle` in the open section: its own title, else the first row whose title
  // begins with it or holds it (an index title can be shorter than the row's).
  const findRow = (rowTitle: string): HTMLElement | null => {
    const rows = [...content.querySelectorAll<HTMLElement>('[data-setting-row]')].filter((node) => !node.closest('[hidden]'));
    const title = (node: HTMLElement) => (node.querySelector('.setting-title')?.textContent ?? node.dataset.settingRow ?? '').trim().toLowerCase();
    const wanted = rowTitle.trim().toLowerCase();
    return rows.find((node) => title(node) === wanted) ?? rows.find((node) => title(node).startsWith(wanted)) ?? rows.find((node) => title(node).includes(wanted)) ?? null;
  };
  // A section may draw its rows again while the highlight lasts; the new row takes it over.
  let highlight: { title: string; until: number } | null = null;
  const markRow = () => {
    if (!highlight) return;
    if (Date.now() > highlight.until) {
      highlight = null;
      for (const node of content.querySelectorAll('.is-highlighted')) node.classList.remove('is-highlighted');
      return;
    }
    const row = findRow(highlight.title);
    if (row && !row.classList.contains('is-highlighted')) row.classList.add('is-highlighted');
  };
  const highlighter = new win.MutationObserver(() => markRow());
  highlighter.observe(content, { childList: true, subtree: true });
  const chooseResult = (section: string, rowTitle: string) => {
    searchField.value = '';
    renderResults();
    input.select(section);
    const started = Date.now();
    const look = () => {
      const row = findRow(rowTitle);
      if (row) {
        for (let parent = row.parentElement; parent; parent = parent.parentElement) if (parent.tagName === 'DETAILS') (parent as HTMLDetailsElement).open = true;
        row.scrollIntoView?.({ block: 'center' });
        highlight = { title: (row.querySelector('.setting-title')?.textContent ?? rowTitle).trim(), until: Date.now() + HIGHLIGHT_MS };
        markRow();
        win.setTimeout(markRow, HIGHLIGHT_MS + 10);
        return;
      }
      if (Date.now() - started < FIND_ROW_MS) win.setTimeout(look, 100);
    };
    win.setTimeout(look, 0);
  };
  searchField.addEventListener('input', renderResults);
  searchField.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && found[0]) {
      event.preventDefault();
      chooseResult(found[0].entry.section, found[0].entry.title);
    }
  });

  // ---- closing and focus
  let asking: HTMLElement | null = null;
  const mayClose = async (): Promise<boolean> => {
    if (guard?.saving()) return false;
    if (!guard?.dirty()) return true;
    if (asking) return false;
    return new Promise<boolean>((resolve) => {
      const box = el(doc, 'div', 'settings-ask');
      box.setAttribute('role', 'alertdialog');
      box.setAttribute('aria-label', 'Unsaved mode changes');
      const finish = (value: boolean) => {
        box.remove();
        asking = null;
        resolve(value);
      };
      const keep = el(doc, 'button', undefined, 'Keep editing');
      keep.type = 'button';
      keep.addEventListener('click', () => finish(false));
      const discard = el(doc, 'button', 'danger', 'Discard and close');
      discard.type = 'button';
      discard.addEventListener('click', () => finish(true));
      box.append(el(doc, 'h3', undefined, 'Unsaved mode changes'), el(doc, 'p', undefined, 'Your mode changes have not been saved.'), keep, discard);
      asking = box;
      dialog.append(box);
      keep.focus();
    });
  };
  const requestClose = () => void mayClose().then((ok) => ok && input.close());
  close.addEventListener('click', requestClose);
  backdrop.addEventListener('mousedown', (event) => {
    if (event.target === backdrop) requestClose();
  });
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      if (asking) return;
      if (searchField.value !== '') {
        searchField.value = '';
        renderResults();
        return;
      }
      requestClose();
      return;
    }
    if (event.key === 'Tab') {
      const focusable = [...dialog.querySelectorAll<HTMLElement>('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')].filter(
        (node) => !(node as HTMLButtonElement).disabled && node.offsetParent !== null,
      );
      if (focusable.length === 0) return;
      const first = focusable[0]!;
      const last = focusable[focusable.length - 1]!;
      if (event.shiftKey && doc.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && doc.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }
  });
  const onLeave = (event: BeforeUnloadEvent) => {
    if (!guard?.dirty()) return;
    event.preventDefault();
    event.returnValue = '';
  };
  win.addEventListener('beforeunload', onLeave);

  const show = (value: string | null) => {
    const id = resolveSection(value);
    if (id !== value) input.select(id);
    showSection(id);
    renderLines();
  };
  renderLines();
  dialog.focus();

  return {
    show,
    mayClose,
    destroy: () => {
      highlighter.disconnect();
      stopLines();
      closeIndex();
      unmount?.();
      modesKept?.unmount();
      win.removeEventListener('beforeunload', onLeave);
      backdrop.remove();
    },
  };
}

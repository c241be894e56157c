// Home's view pieces, drawn on a given document. Every peer text is set as text, never as HTML.

import type { DiffRun } from "./diff";
import { deliveryMark, languageTag, referenceMark, rowText, type DayGroup, type HistoryRow } from "./history";
import { storageWarningText, type StorageBudget } from "./storage";

function el<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/** "Show changes": removed runs struck through, added runs highlighted. */
export function renderDiff(doc: Document, runs: readonly DiffRun[]): DocumentFragment {
  const fragment = doc.createDocumentFragment();
  for (const run of runs) {
    const tag = run.kind === "removed" ? "del" : run.kind === "added" ? "ins" : "span";
    fragment.append(el(doc, tag, `diff-${run.kind}`, run.text));
  }
  return fragment;
}

/** Arrows, Home and End move the selection through the list; null when the key is not one of them. */
export function moveSelection(ids: readonly string[], current: string | null, key: string): string | null {
  if (ids.length === 0) return null;
  const at = current === null ? -1 : ids.indexOf(current);
  switch (key) {
    case "ArrowDown":
      return ids[Math.min(ids.length - 1, at + 1)];
    case "ArrowUp":
      return ids[Math.max(0, at - 1)];
    case "Home":
      return ids[0];
    case "End":
      return ids[ids.length - 1];
    default:
      return null;
  }
}

export interface RowAction {
  label: string;
  run(): void;
}

export interface HistoryViewOptions {
  selectedId: string | null;
  onSelect(recordingId: string): void;
  /** Buttons shown beside a row's marks (Retry, Transcribe). */
  actions?(row: HistoryRow): RowAction[];
  /** The entries of a row's menu. */
  menu?(row: HistoryRow): RowAction[];
}

function rowMarks(row: HistoryRow): string[] {
  const marks: string[] = [];
  if (row.jobState === "failed" && !row.working) marks.push(row.hasSuccessfulJob ? "Last attempt failed" : "Failed");
  if (row.interrupted) marks.push("Interrupted · partial audio kept");
  marks.push(languageTag(row.language));
  if (row.mode?.status === "succeeded" && row.mode.kind !== "regular") {
    marks.push(row.mode.kind === "super" ? "Polished" : "Command");
  }
  if (row.delivery) marks.push(deliveryMark(row.delivery));
  if (row.reference) marks.push(referenceMark(row.reference));
  return marks;
}

// An open row menu is drawn over the page, not inside the scrolling list: the list clips what
// reaches past its edge, and with a row or two the menu's lower items would be out of reach.
// It opens below its button when it fits there and above it otherwise, follows its button as the
// list scrolls or the window changes size, and closes once the button leaves the list's view.
const MENU_MARGIN = 8;

function placeMenuList(summary: HTMLElement, list: HTMLElement): void {
  const view = summary.ownerDocument.defaultView;
  if (!view) return;
  list.style.position = "fixed";
  list.style.insetInlineEnd = "auto";
  const button = summary.getBoundingClientRect();
  const width = list.offsetWidth;
  const height = list.offsetHeight;
  const rtl = view.getComputedStyle(list).direction === "rtl";
  const start = rtl ? button.left : button.right - width;
  const left = Math.max(MENU_MARGIN, Math.min(start, view.innerWidth - MENU_MARGIN - width));
  const below = button.bottom + 4;
  const top = below + height <= view.innerHeight - MENU_MARGIN ? below : Math.max(MENU_MARGIN, button.top - 4 - height);
  list.style.left = `${Math.round(left)}px`;
  list.style.top = `${Math.round(top)}px`;
}

function followRowMenus(root: ParentNode): void {
  for (const menu of root.querySelectorAll<HTMLDetailsElement>("details.history-row-menu[open]")) {
    const summary = menu.querySelector<HTMLElement>("summary");
    const list = menu.querySelector<HTMLElement>(".history-row-menu-list");
    const scroller = menu.closest<HTMLElement>(".history");
    if (!summary || !list) continue;
    const button = summary.getBoundingClientRect();
    const frame = scroller?.getBoundingClientRect();
    if (frame && frame.height > 0 && (button.bottom <= frame.top || button.top >= frame.bottom)) menu.open = false;
    else placeMenuList(summary, list);
  }
}

const resizeWatched = new WeakSet<Window>();
function followRowMenusOnResize(doc: Document): void {
  const view = doc.defaultView;
  if (!view || resizeWatched.has(view)) return;
  resizeWatched.add(view);
  view.addEventListener("resize", () => followRowMenus(doc));
}

/** Draws the grouped history into `container`, replacing what it held. */
// A redraw keeps where the list was scrolled to and the row menu that was open.
export function renderHistory(doc: Document, container: HTMLElement, groups: readonly DayGroup<HistoryRow>[], options: HistoryViewOptions): void {
  const previous = container.querySelector<HTMLElement>(".history");
  const scrolled = previous?.scrollTop ?? 0;
  const openMenuOf =
    previous?.querySelector("details.history-row-menu[open]")?.closest<HTMLElement>(".history-row")?.dataset.recordingId ?? null;
  container.replaceChildren();
  const list = el(doc, "div", "history");
  list.setAttribute("role", "listbox");
  list.tabIndex = 0;
  const ids: string[] = [];
  for (const group of groups) {
    const section = el(doc, "section", "history-day");
    const header = el(doc, "h3", "history-day-label", group.label);
    header.append(el(doc, "span", "history-day-count", String(group.rows.length)));
    section.append(header);
    for (const row of group.rows) {
      ids.push(row.recordingId);
      const item = el(doc, "div", "history-row");
      item.setAttribute("role", "option");
      item.dataset.recordingId = row.recordingId;
      item.setAttribute("aria-selected", String(row.recordingId === options.selectedId));
      item.append(el(doc, "p", "history-row-text", rowText(row)));
      const marks = el(doc, "div", "history-row-marks");
      for (const mark of rowMarks(row)) marks.append(el(doc, "span", "mark", mark));
      for (const action of options.actions?.(row) ?? []) {
        const button = el(doc, "button", "history-row-action", action.label);
        button.type = "button";
        button.addEventListener("click", (event) => {
          event.stopPropagation();
          action.run();
        });
        marks.append(button);
      }
      item.append(marks);
      const entries = options.menu?.(row) ?? [];
      if (entries.length > 0) {
        item.classList.add("history-row-with-menu");
        const menu = el(doc, "details", "history-row-menu");
        const summary = el(doc, "summary", "history-row-menu-label", "⋯");
        summary.setAttribute("aria-label", "More actions");
        const list = el(doc, "div", "history-row-menu-list");
        list.setAttribute("role", "menu");
        for (const entry of entries) {
          const button = el(doc, "button", "history-row-menu-item", entry.label);
          button.type = "button";
          button.setAttribute("role", "menuitem");
          button.addEventListener("click", (event) => {
            event.stopPropagation();
            menu.open = false;
            entry.run();
          });
          list.append(button);
        }
        menu.addEventListener("click", (event) => event.stopPropagation());
        menu.addEventListener("toggle", () => {
          if (menu.open) placeMenuList(summary, list);
        });
        menu.append(summary, list);
        item.append(menu);
      }
      item.addEventListener("click", () => options.onSelect(row.recordingId));
      section.append(item);
    }
    list.append(section);
  }
  list.addEventListener("scroll", () => followRowMenus(list));
  followRowMenusOnResize(doc);
  list.addEventListener("keydown", (event) => {
    const next = moveSelection(ids, options.selectedId, (event as KeyboardEvent).key);
    if (next === null) return;
    event.preventDefault();
    options.onSelect(next);
  });
  container.append(list);
  if (scrolled > 0) list.scrollTop = scrolled;
  if (openMenuOf !== null) {
    const menu = [...list.querySelectorAll<HTMLElement>(".history-row")]
      .find((row) => row.dataset.recordingId === openMenuOf)
      ?.querySelector<HTMLDetailsElement>("details.history-row-menu");
    if (menu) {
      menu.open = true;
      followRowMenus(list);
    }
  }
}

/** The storage warning with "Free up space", or nothing when storage is ok. */
export function renderStorageWarning(doc: Document, budget: StorageBudget, onFreeSpace: () => void): HTMLElement | null {
  const text = storageWarningText(budget);
  if (text === null) return null;
  const box = el(doc, "div", "storage-warning");
  box.setAttribute("role", "status");
  box.append(el(doc, "p", undefined, text));
  const button = el(doc, "button", undefined, "Free up space");
  button.type = "button";
  button.addEventListener("click", onFreeSpace);
  box.append(button);
  return box;
}

/** The hero shown with no recordings and nothing running. */
export function renderEmptyHero(
  doc: Document,
  setup: { mode: string; model: string; place: string; language: string },
  onTry: () => void,
): HTMLElement {
  const hero = el(doc, "div", "home-empty");
  hero.append(el(doc, "h2", undefined, "Speak anywhere. It’s typed."));
  hero.append(el(doc, "p", "home-empty-setup", [setup.mode, setup.model, setup.place, setup.language].join(" · ")));
  const button = el(doc, "button", undefined, "Try a dictation here");
  button.type = "button";
  button.addEventListener("click", onTry);
  hero.append(button);
  return hero;
}

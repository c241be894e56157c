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

/** Draws the grouped history into `container`, replacing what it held. */
export function renderHistory(doc: Document, container: HTMLElement, groups: readonly DayGroup<HistoryRow>[], options: HistoryViewOptions): void {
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
        menu.append(summary, list);
        item.append(menu);
      }
      item.addEventListener("click", () => options.onSelect(row.recordingId));
      section.append(item);
    }
    list.append(section);
  }
  list.addEventListener("keydown", (event) => {
    const next = moveSelection(ids, options.selectedId, (event as KeyboardEvent).key);
    if (next === null) return;
    event.preventDefault();
    options.onSelect(next);
  });
  container.append(list);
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

// Building blocks of the settings sections: a setting row with its bold title (what the search
// indexes), titled groups, choices and switches. Texts always go in as text.
import type { FrameContext } from '../frame/context';
import { readSetupDocument, type SetupDocument } from '../guide/setup';
import { el } from '../ui/dom';

export function group(doc: Document, title: string, note?: string): HTMLElement {
  const node = el(doc, 'section', 'setting-group');
  node.dataset.settingGroup = title;
  node.append(el(doc, 'h3', undefined, title));
  if (note) node.append(el(doc, 'p', 'muted', note));
  return node;
}

export interface Row {
  row: HTMLElement;
  detail: HTMLElement;
  controls: HTMLElement;
}

export function settingRow(doc: Document, title: string, detail = ''): Row {
  const row = el(doc, 'div', 'setting-row');
  row.dataset.settingRow = title;
  const text = el(doc, 'div', 'setting-text');
  const heading = el(doc, 'strong', 'setting-title', title);
  const note = el(doc, 'p', 'muted setting-detail', detail);
  text.append(heading, note);
  const controls = el(doc, 'div', 'setting-controls');
  row.append(text, controls);
  return { row, detail: note, controls };
}

export function toggle(doc: Document, label: string, checked: boolean, onChange: (value: boolean) => void, disabled = false): HTMLInputElement {
  const input = el(doc, 'input');
  input.type = 'checkbox';
  input.setAttribute('role', 'switch');
  input.checked = checked;
  input.disabled = disabled;
  input.setAttribute('aria-label', label);
  input.addEventListener('change', () => onChange(input.checked));
  return input;
}

export function select(doc: Document, label: string, options: Array<{ value: string; label: string; disabled?: boolean }>, value: string, onChange: (value: string) => void): HTMLSelectElement {
  const node = el(doc, 'select');
  node.setAttribute('aria-label', label);
  for (const option of options) {
    const item = el(doc, 'option', undefined, option.label);
    item.value = option.value;
    item.disabled = option.disabled === true;
    node.append(item);
  }
  node.value = value;
  node.addEventListener('change', () => onChange(node.value));
  return node;
}

export function message(doc: Document, text: string, kind: 'error' | 'note' = 'note'): HTMLElement {
  const node = el(doc, 'p', kind === 'error' ? 'setting-error' : 'setting-note', text);
  if (kind === 'error') node.setAttribute('role', 'alert');
  return node;
}

export function failureText(error: unknown, fallback: string): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return text.trim() !== '' ? text : fallback;
}

// The frame's last setup document, read into its page form (null until one was read).
const readSetups = new WeakMap<object, SetupDocument | null>();
export function frameSetup(context: FrameContext): SetupDocument | null {
  const raw = context.state().setup as unknown;
  if (!raw || typeof raw !== 'object') return null;
  if (!readSetups.has(raw)) {
    let value: SetupDocument | null = null;
    try {
      value = readSetupDocument(raw);
    } catch {
      value = null;
    }
    readSetups.set(raw, value);
  }
  return readSetups.get(raw) ?? null;
}

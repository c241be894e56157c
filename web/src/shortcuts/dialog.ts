// The shortcut capture dialog: while it is open the shell leaves its shortcuts alone, the page
// reads the pressed keys and shows the held combination; it ends with the text to store, or null
// when the user canceled. Every text is set as text.
import './shortcuts.css';
import { invoke, type ShellInterface } from '../bridge';
import { ShortcutCapture, type CaptureOptions, type CaptureView } from './capture';
import { DEFAULT_SHORTCUTS, MESSAGES, PURPOSE_TEXTS, WAITING_FOR_KEY, displayShortcut, type Purpose } from './rules';

export interface ShortcutDialogRequest extends CaptureOptions {
  // The row's title, such as "Record and stop dictation".
  title: string;
  // The stored text being changed ("" when there is none).
  current: string;
}

// The recording or cancel shortcut, checked against the other one.
export function dictationShortcutOptions(purpose: Purpose, shortcuts: { recording: string; cancel: string }): CaptureOptions {
  const otherPurpose: Purpose = purpose === 'recording' ? 'cancel' : 'recording';
  return {
    other: { text: shortcuts[otherPurpose], purpose: PURPOSE_TEXTS[otherPurpose] },
    defaultText: DEFAULT_SHORTCUTS[purpose],
    allowWinChord: true,
  };
}

// A mode's own shortcut: always with a key, not compared with the dictation shortcuts.
export const MODE_SHORTCUT_OPTIONS: CaptureOptions = { other: null, defaultText: null, allowWinChord: false };

export const PROMPT = 'Press the new combination.';

type Host = Window & { sorvane?: ShellInterface };

function element<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className: string, text = ''): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  node.className = className;
  node.textContent = text;
  return node;
}

function combinationLine(view: CaptureView): string {
  if (view.shown === '') return PROMPT;
  return view.waiting ? `${view.shown} ${WAITING_FOR_KEY}` : view.shown;
}

export function openShortcutDialog(host: Host, request: ShortcutDialogRequest): Promise<string | null> {
  const doc = host.document;
  const capture = new ShortcutCapture(request);
  let enabled = true;
  let enableProblem: string | null = null;

  const backdrop = element(doc, 'div', 'shortcut-capture-backdrop');
  const dialog = element(doc, 'div', 'shortcut-capture');
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.tabIndex = -1;
  const title = element(doc, 'h2', 'shortcut-capture-title', request.title);
  title.id = 'shortcut-capture-title';
  dialog.setAttribute('aria-labelledby', title.id);
  const current = element(doc, 'p', 'shortcut-capture-current', request.current ? displayShortcut(request.current) : '');
  const combination = element(doc, 'kbd', 'shortcut-capture-combination');
  combination.setAttribute('aria-live', 'polite');
  const message = element(doc, 'p', 'shortcut-capture-message');
  message.setAttribute('role', 'alert');
  const actions = element(doc, 'div', 'shortcut-capture-actions');
  const reset = element(doc, 'button', 'shortcut-capture-reset', 'Reset to default');
  reset.type = 'button';
  reset.hidden = !request.defaultText;
  const cancel = element(doc, 'button', 'shortcut-capture-cancel', 'Cancel');
  cancel.type = 'button';
  actions.append(reset, cancel);
  dialog.append(title, current, combination, message, actions);
  backdrop.append(dialog);
  const opener = doc.activeElement as HTMLElement | null;
  doc.body.append(backdrop);
  dialog.focus();

  return new Promise((resolve) => {
    let closed = false;

    const render = () => {
      const view = capture.view();
      combination.textContent = combinationLine(view);
      message.textContent = enableProblem ?? view.message ?? '';
      const outcome = capture.outcome;
      if (outcome.kind !== 'open') void close(outcome.kind === 'committed' ? outcome.text : null);
    };

    const onKey = (event: KeyboardEvent) => {
      if (closed) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (!enabled) {
        if (event.type === 'keydown' && event.key === 'Escape') capture.cancel();
      } else if (event.type === 'keydown') {
        capture.keyDown(event);
      } else {
        capture.keyUp(event);
      }
      render();
    };
    const onBlur = () => {
      capture.blur();
      render();
    };
    reset.addEventListener('click', () => {
      capture.reset();
      render();
    });
    cancel.addEventListener('click', () => {
      capture.cancel();
      render();
    });
    // On the window in the capture phase: the keys reach no other handler of the page (a
    // settings dialog's Escape included) while the dialog is open.
    host.addEventListener('keydown', onKey, true);
    host.addEventListener('keyup', onKey, true);
    host.addEventListener('blur', onBlur);

    async function close(text: string | null) {
      if (closed) return;
      closed = true;
      host.removeEventListener('keydown', onKey, true);
      host.removeEventListener('keyup', onKey, true);
      host.removeEventListener('blur', onBlur);
      backdrop.remove();
      opener?.focus?.();
      // The shell takes its shortcuts back before the caller stores a new one.
      await invoke('shortcut_capture', { active: false }, host).catch(() => undefined);
      resolve(text);
    }

    render();
    invoke('shortcut_capture', { active: true }, host).catch(() => {
      if (closed) return;
      enabled = false;
      enableProblem = MESSAGES.captureFailed;
      render();
    });
  });
}

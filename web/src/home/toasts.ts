// Home's toasts: a short line, optionally with one action, gone after 3.2 s (5 s with an action).
import { button, el } from '../ui/dom';
import { toastDuration } from './selection';

export interface ToastAction {
  label: string;
  run(): void;
}

export interface TimerPort {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export class Toasts {
  readonly element: HTMLElement;
  private readonly timers = new Set<unknown>();

  constructor(
    private readonly doc: Document,
    private readonly clock: TimerPort,
  ) {
    this.element = el(doc, 'div', 'home-toasts');
    this.element.setAttribute('role', 'status');
    this.element.setAttribute('aria-live', 'polite');
  }

  show(text: string, action?: ToastAction): void {
    const toast = el(this.doc, 'div', 'home-toast');
    toast.append(el(this.doc, 'span', 'home-toast-text', text));
    if (action) {
      toast.append(
        button(this.doc, action.label, () => {
          toast.remove();
          action.run();
        }),
      );
    }
    this.element.append(toast);
    const timer = this.clock.set(() => {
      this.timers.delete(timer);
      toast.remove();
    }, toastDuration(action !== undefined));
    this.timers.add(timer);
  }

  dispose(): void {
    for (const timer of this.timers) this.clock.clear(timer);
    this.timers.clear();
    this.element.remove();
  }
}

// The start-up card shown until the session owner exists: opening, or failed and retrying on its
// own with a growing pause, with a button to try at once.
import { openRetryDelayMs } from './owner';
import type { Timers } from './ports';
import { realTimers } from './ports';

export const OPENING = 'Opening your dictations…';
export const FAILED_TITLE = 'Your saved dictations could not be opened yet';
export const FAILED_BODY =
  'Velloran Sorvane keeps retrying on its own. If this lasts, check free disk space and your profile\u2019s permissions. Nothing has been deleted.';
export const RETRY_NOW = 'Retry now';

export type StartupView<T> =
  | { phase: 'opening' }
  | { phase: 'failed'; failures: number }
  | { phase: 'ready'; value: T };

export class StartupCard<T> {
  private view: StartupView<T> = { phase: 'opening' };
  private failures = 0;
  private timer: unknown = null;
  private attempt: Promise<void> | null = null;
  private stopped = false;

  constructor(
    private readonly open: () => Promise<T>,
    private readonly changed: (view: StartupView<T>) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  get current(): StartupView<T> {
    return this.view;
  }

  start(): Promise<void> {
    return this.tryOpen();
  }

  // Tries at once; the attempt counts like any other.
  retryNow(): Promise<void> {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    return this.tryOpen();
  }

  dispose(): void {
    this.stopped = true;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private tryOpen(): Promise<void> {
    if (this.attempt) return this.attempt;
    if (this.stopped || this.view.phase === 'ready') return Promise.resolve();
    this.attempt = this.open()
      .then(
        (value) => {
          if (this.stopped) return;
          this.show({ phase: 'ready', value });
        },
        () => {
          if (this.stopped) return;
          const delay = openRetryDelayMs(this.failures);
          this.failures += 1;
          this.show({ phase: 'failed', failures: this.failures });
          this.timer = this.timers.setTimeout(() => {
            this.timer = null;
            void this.tryOpen();
          }, delay);
        },
      )
      .finally(() => {
        this.attempt = null;
      });
    return this.attempt;
  }

  private show(view: StartupView<T>): void {
    this.view = view;
    this.changed(view);
  }
}

// Draws the card into `root` (texts as text); the button calls `retry`.
export function renderStartupCard(root: HTMLElement, view: StartupView<unknown>, retry: () => void): void {
  const doc = root.ownerDocument;
  root.replaceChildren();
  if (view.phase === 'ready') return;
  const title = doc.createElement('h2');
  if (view.phase === 'opening') {
    title.textContent = OPENING;
    root.append(title);
    return;
  }
  title.textContent = FAILED_TITLE;
  const body = doc.createElement('p');
  body.textContent = FAILED_BODY;
  const button = doc.createElement('button');
  button.type = 'button';
  button.textContent = RETRY_NOW;
  button.addEventListener('click', () => retry());
  root.append(title, body, button);
}

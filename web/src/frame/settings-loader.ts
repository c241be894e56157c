// Loads the settings dialog's code on first use. A failed dynamic import is remembered by the
// module loader under its address, so every retry asks for a fresh address.
import type * as SettingsDialog from '../settings/dialog';

export type DialogModule = typeof SettingsDialog;
export type ImportModule = (url: string) => Promise<DialogModule>;

export const OPENING_SETTINGS = 'Opening Settings…';
export const SETTINGS_FAILED = 'Settings could not be opened.';
export const RETRY = 'Retry';

// The dialog is its own entry of the build, so it keeps a fixed address there; the development
// server serves the source.
export function dialogUrl(): string {
  const env = (import.meta as unknown as { env?: { DEV?: boolean } }).env;
  return env?.DEV ? '/src/settings/dialog.ts' : '/assets/settings-dialog.js';
}

export const importDialog: ImportModule = (url) => import(/* @vite-ignore */ url);

export type LoaderState = { phase: 'idle' } | { phase: 'loading' } | { phase: 'failed' } | { phase: 'ready'; module: DialogModule };

export class SettingsLoader {
  private value: LoaderState = { phase: 'idle' };
  private failures = 0;
  private running: Promise<DialogModule | null> | null = null;

  constructor(
    private readonly importer: ImportModule = importDialog,
    private readonly url: string = dialogUrl(),
    private readonly changed: (state: LoaderState) => void = () => undefined,
  ) {}

  get state(): LoaderState {
    return this.value;
  }

  // Resolves with the module, or null when this attempt failed.
  load(): Promise<DialogModule | null> {
    if (this.value.phase === 'ready') return Promise.resolve(this.value.module);
    if (this.running) return this.running;
    const url = this.failures === 0 ? this.url : `${this.url}?retry=${this.failures}`;
    this.show({ phase: 'loading' });
    this.running = this.importer(url)
      .then(
        (module) => {
          this.show({ phase: 'ready', module });
          return module;
        },
        () => {
          this.failures += 1;
          this.show({ phase: 'failed' });
          return null;
        },
      )
      .finally(() => {
        this.running = null;
      });
    return this.running;
  }

  private show(state: LoaderState): void {
    this.value = state;
    this.changed(state);
  }
}

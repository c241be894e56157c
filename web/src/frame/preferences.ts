// The desktop preferences as the views share them: read once at start, saved through the frame
// with a short status line, read again after a failed save.
import type { Host } from '../clients/api';
import { errorMessage } from '../clients/api';
import { record } from './settings';

export const SAVING = 'Saving…';
export const SAVED = 'Saved';
export const NOT_SAVED = 'Settings were not saved. The previous settings are still in effect.';
export const NOT_READ = 'Desktop settings could not be read. Recording and saved audio are unaffected.';

export interface PreferencesState {
  value: Record<string, unknown> | null;
  // "Saving…", "Saved", a save's failure, or empty.
  status: string;
  // The read failure's text, or empty.
  readError: string;
}

export class DesktopPreferences {
  private current: PreferencesState = { value: null, status: '', readError: '' };
  private saves = 0;

  constructor(
    private readonly host: Host,
    private readonly changed: () => void,
  ) {}

  get state(): PreferencesState {
    return this.current;
  }

  async read(): Promise<void> {
    try {
      const value = record(await this.host.invoke<unknown>('preferences_get'));
      if (!value) throw new Error(NOT_READ);
      this.update({ value, readError: '' });
    } catch {
      this.update({ readError: NOT_READ });
    }
  }

  // Resolves with the failure's text, or null when saved.
  async save(preferences: Record<string, unknown>): Promise<string | null> {
    const save = ++this.saves;
    this.update({ status: SAVING });
    try {
      const answer = record(await this.host.invoke<unknown>('preferences_save', { preferences }));
      if (save === this.saves) this.update({ value: answer ?? preferences, status: SAVED });
      return null;
    } catch (error) {
      const text = error instanceof Error && errorMessage(error) !== '' ? errorMessage(error) : NOT_SAVED;
      if (save === this.saves) this.update({ status: text });
      void this.read();
      return text;
    }
  }

  // A `tamble-preferences` event from the shell carries the saved preferences.
  adopt(value: unknown): void {
    const preferences = record(value);
    if (preferences) this.update({ value: preferences, readError: '' });
  }

  private update(change: Partial<PreferencesState>): void {
    this.current = { ...this.current, ...change };
    this.changed();
  }
}

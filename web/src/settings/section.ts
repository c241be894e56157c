// What a settings section receives, and the guard the Modes section keeps on its unsaved draft.
import type { SettingsDialogInput } from './dialog';

export interface ModesGuard {
  dirty(): boolean;
  saving(): boolean;
}

export interface SectionContext extends SettingsDialogInput {
  win: Window;
  // Reloads the page (after a deletion).
  reload(): void;
  // Opens another section; API keys remembers where it was opened from.
  openSection(id: string, provider?: string): void;
  // The provider API keys was opened for, and the section to go back to.
  keysTarget(): { provider: string | null; back: string | null };
  backFromKeys(): void;
  modes: ModesGuard & { set(guard: ModesGuard | null): void };
}

export type MountSection = (host: HTMLElement, ctx: SectionContext) => () => void;

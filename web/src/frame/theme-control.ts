// The chosen theme: stored in browser storage, applied to the document, sent to the shell so the
// overlay and tray pages follow, and kept in step with the synchronised settings. At start and
// after each applied sync the synchronised theme is read: one of the other kind replaces the
// local theme, otherwise the local one is sent. After that first read every change is sent.
import type { Host } from '../clients/api';
import { record } from './settings';
import { applyTheme, savedTheme, shellTheme, themeById, THEME_STORAGE_KEY, type Theme } from './themes';

export class ThemeControl {
  private theme: Theme;
  private synced = false;
  private readonly listeners = new Set<(theme: Theme) => void>();

  constructor(
    private readonly doc: Document,
    private readonly storage: Pick<Storage, 'getItem' | 'setItem'> | null,
    private readonly host: Host,
  ) {
    this.theme = savedTheme(storage);
  }

  get current(): Theme {
    return this.theme;
  }

  subscribe(listener: (theme: Theme) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The user's (or the sync's) choice: stored, applied and sent.
  choose(id: string): void {
    const theme = themeById(id);
    if (!theme) return;
    this.theme = theme;
    try {
      this.storage?.setItem(THEME_STORAGE_KEY, theme.id);
    } catch {
      // Storage refused: the theme still applies for this page's life.
    }
    applyTheme(this.doc, theme);
    for (const listener of [...this.listeners]) listener(theme);
    if (!this.host.hosted()) return;
    void this.host.invoke('preferences_theme', { theme: shellTheme(theme) }).catch(() => undefined);
    if (this.synced) this.sendPortable();
  }

  // Tells the shell the current theme once the page starts, so its other pages follow it.
  announce(): void {
    if (this.host.hosted())
      void this.host.invoke('preferences_theme', { theme: shellTheme(this.theme) }).catch(() => undefined);
  }

  // Reads the synchronised theme (at start and after each applied sync).
  async sync(): Promise<void> {
    if (!this.host.hosted()) return;
    let status: Record<string, unknown> | null = null;
    try {
      status = record(await this.host.invoke<unknown>('portable_status'));
    } catch {
      status = null;
    }
    this.synced = true;
    const incoming = record(status?.theme);
    const theme = themeById(incoming?.id);
    if (theme && (incoming?.kind === 'light' || incoming?.kind === 'dark') && incoming.kind !== this.theme.kind) {
      this.choose(theme.id);
      return;
    }
    this.sendPortable();
  }

  private sendPortable(): void {
    void this.host.invoke('portable_theme', { id: this.theme.id, kind: this.theme.kind }).catch(() => undefined);
  }
}

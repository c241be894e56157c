// The settings dialog, loaded on first use: its frame, the section list and the open section's
// heading. The sections' own contents come with their settings.
import type { RecordingMetadata } from '../clients/types';
import type { FrameContext } from '../frame/context';
import type { Theme } from '../frame/themes';
import type { UpdateState } from '../frame/updates';
import { resolveSection, SECTION_GROUPS, sectionById } from './sections';

export interface SettingsDialogInput {
  context: FrameContext;
  themes: readonly Theme[];
  currentTheme(): Theme;
  chooseTheme(id: string): void;
  updates(): UpdateState;
  recordings(): Promise<RecordingMetadata[]>;
  quit(): Promise<void>;
  replayGuide(): Promise<void>;
  // Writes the open section to the address bar.
  select(section: string): void;
  close(): void;
}

export interface SettingsDialog {
  // Shows the section an address value names.
  show(value: string | null): void;
  destroy(): void;
}

export function mountSettingsDialog(host: HTMLElement, input: SettingsDialogInput): SettingsDialog {
  const doc = host.ownerDocument;
  const backdrop = doc.createElement('div');
  backdrop.className = 'settings-backdrop';
  const dialog = doc.createElement('div');
  dialog.className = 'settings-dialog';
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-label', 'Settings');
  dialog.tabIndex = -1;

  const nav = doc.createElement('nav');
  nav.className = 'settings-nav';
  const buttons = new Map<string, HTMLButtonElement>();
  for (const group of SECTION_GROUPS) {
    const heading = doc.createElement('h3');
    heading.textContent = group.label;
    nav.append(heading);
    for (const section of group.sections) {
      const button = doc.createElement('button');
      button.type = 'button';
      button.textContent = section.label;
      button.dataset.section = section.id;
      button.addEventListener('click', () => input.select(section.id));
      buttons.set(section.id, button);
      nav.append(button);
    }
  }

  const body = doc.createElement('section');
  body.className = 'settings-body';
  const title = doc.createElement('h2');
  const purpose = doc.createElement('p');
  purpose.className = 'muted';
  body.append(title, purpose);

  const close = doc.createElement('button');
  close.type = 'button';
  close.className = 'settings-close';
  close.setAttribute('aria-label', 'Close settings');
  close.textContent = '×';
  close.addEventListener('click', () => input.close());

  dialog.append(close, nav, body);
  backdrop.append(dialog);
  host.append(backdrop);

  backdrop.addEventListener('mousedown', (event) => {
    if (event.target === backdrop) input.close();
  });
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      input.close();
    }
  });

  const show = (value: string | null) => {
    const id = resolveSection(value);
    if (id !== value) input.select(id);
    const section = sectionById(id)!;
    for (const [key, button] of buttons) button.setAttribute('aria-current', key === id ? 'page' : 'false');
    title.textContent = section.label;
    purpose.textContent = section.purpose;
  };
  dialog.focus();

  return {
    show,
    destroy: () => backdrop.remove(),
  };
}

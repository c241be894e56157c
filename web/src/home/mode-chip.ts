// The dock's mode chip: the mode profiles with their descriptions; a profile that is neither ready
// (regular, or its text model configured) nor active is offered disabled.
import { DrawnFrom, el } from '../ui/dom';
import { modeChoices, modeDescription, type ModeProfile } from './modes';

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export interface ModeList {
  active: string | null;
  profiles: ModeProfile[];
}

// GET /api/v1/modes as the chip reads it.
export function readModeList(value: unknown): ModeList | null {
  const settings = record(value);
  if (!settings || !Array.isArray(settings.profiles)) return null;
  const profiles: ModeProfile[] = [];
  for (const entry of settings.profiles.map(record)) {
    if (!entry || typeof entry.id !== 'string') continue;
    const kind = entry.kind === 'super' || entry.kind === 'command' ? entry.kind : 'regular';
    const model = record(entry.text_model);
    const textModel = typeof entry.text_model === 'string' ? entry.text_model : typeof model?.model === 'string' ? model.model : null;
    profiles.push({
      id: entry.id,
      revision: typeof entry.revision === 'number' ? entry.revision : 0,
      name: typeof entry.name === 'string' ? entry.name : entry.id,
      kind,
      text_model: textModel,
    });
  }
  return { active: typeof settings.active === 'string' ? settings.active : null, profiles };
}

// The configured text models of GET /api/v1/modes/providers, by the names profiles use for them.
export function configuredTextModels(value: unknown): Set<string> {
  const names = new Set<string>();
  const list = Array.isArray(value) ? value : Array.isArray(record(value)?.providers) ? (record(value)!.providers as unknown[]) : [];
  for (const entry of list.map(record)) {
    if (!entry || entry.configured !== true) continue;
    const selection = entry.selection;
    if (typeof selection === 'string') names.add(selection);
    const chosen = record(selection);
    if (typeof chosen?.model === 'string') names.add(chosen.model);
  }
  return names;
}

export class ModeChip {
  readonly element: HTMLDetailsElement;
  private readonly summary: HTMLElement;
  private readonly menu: HTMLElement;

  constructor(
    private readonly doc: Document,
    private readonly pick: (profileId: string) => void,
  ) {
    this.element = el(doc, 'details', 'home-mode-chip');
    this.summary = el(doc, 'summary', 'home-mode-chip-label');
    this.menu = el(doc, 'div', 'home-mode-chip-menu');
    this.menu.setAttribute('role', 'menu');
    this.element.append(this.summary, this.menu);
    this.element.hidden = true;
  }

  private readonly drawn = new DrawnFrom();

  render(list: ModeList | null, configured: ReadonlySet<string>): void {
    this.element.hidden = !list || list.profiles.length === 0;
    if (!list) return;
    if (!this.drawn.changed(list, [...configured].sort())) return;
    const active = list.profiles.find((p) => p.id === list.active);
    this.summary.textContent = active?.name ?? 'Mode';
    this.menu.replaceChildren(
      ...modeChoices(list.profiles, list.active, configured).map((choice) => {
        const item = el(this.doc, 'button', 'home-mode-choice');
        item.type = 'button';
        item.setAttribute('role', 'menuitemradio');
        item.setAttribute('aria-checked', String(choice.active));
        item.dataset.profile = choice.profile.id;
        item.disabled = choice.disabled;
        if (choice.title) item.title = choice.title;
        item.append(
          el(this.doc, 'span', 'home-mode-choice-name', choice.profile.name),
          el(this.doc, 'span', 'home-mode-choice-description', modeDescription(choice.profile)),
        );
        item.addEventListener('click', () => {
          this.element.open = false;
          if (!choice.active) this.pick(choice.profile.id);
        });
        return item;
      }),
    );
  }
}

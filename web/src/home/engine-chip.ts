// The dock's engine chip: the speech-language presets (one the current model does not understand
// is offered disabled) and a short list of speech models: the current one, the local engine's
// loaded model, and the first suitable model of each other configured cloud provider.
import { capabilityOf, MODEL_CAPABILITIES, modelName } from '../frame/capabilities';
import type { ProviderEntry } from '../frame/context';
import { LANGUAGE_PRESETS, presetById, type LanguagePreset } from '../frame/presets';
import { providerName } from '../frame/reads';
import { DrawnFrom, el } from '../ui/dom';
import { cloudModelDetail, localModelDetail, presetRefusedTitle } from './engine';

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export interface Selection {
  provider: string;
  model: string;
}

export interface EngineChoice {
  selection: Selection;
  label: string;
  detail: string;
  current: boolean;
}

function supports(selection: Selection, language: string): boolean {
  return capabilityOf(selection)?.input_languages.includes(language) === true;
}

// The models the chip offers for the current transcription options and provider list.
export function engineChoices(transcription: unknown, providers: readonly ProviderEntry[]): EngineChoice[] {
  const options = record(transcription);
  const chosen = record(options?.selection);
  const language = typeof options?.input_language === 'string' ? options.input_language : 'en';
  const out: EngineChoice[] = [];
  if (chosen && typeof chosen.provider === 'string' && typeof chosen.model === 'string') {
    const current = { provider: chosen.provider, model: chosen.model };
    out.push({
      selection: current,
      label: modelName(current),
      detail: current.provider === 'local' ? 'on this PC' : `Cloud · ${providerName(current.provider)}`,
      current: true,
    });
  }
  const same = (s: Selection) => out.some((c) => c.selection.provider === s.provider && c.selection.model === s.model);
  const local = providers.find((p) => p.id === 'local');
  const loaded = local?.models[0];
  if (loaded) {
    const selection = { provider: 'local', model: loaded };
    if (!same(selection) && supports(selection, language)) {
      out.push({ selection, label: modelName(selection), detail: localModelDetail(), current: false });
    }
  }
  for (const provider of providers) {
    if (provider.id === 'local' || !provider.configured || provider.id === chosen?.provider) continue;
    const listed = provider.models.map((model) => ({ provider: provider.id, model }));
    const rows = MODEL_CAPABILITIES.filter((row) => row.selection.provider === provider.id).map((row) => row.selection);
    const first = [...listed, ...rows].find((s) => supports(s, language));
    if (first && !same(first)) {
      out.push({ selection: first, label: modelName(first), detail: cloudModelDetail(providerName(provider.id), provider.available), current: false });
    }
  }
  return out;
}

export interface EngineChipActions {
  preset(preset: LanguagePreset): void;
  model(selection: Selection): void;
}

export class EngineChip {
  readonly element: HTMLDetailsElement;
  private readonly summary: HTMLElement;
  private readonly menu: HTMLElement;
  private readonly drawn = new DrawnFrom();

  constructor(
    private readonly doc: Document,
    private readonly actions: EngineChipActions,
  ) {
    this.element = el(doc, 'details', 'home-engine-chip');
    this.summary = el(doc, 'summary', 'home-engine-chip-label');
    this.menu = el(doc, 'div', 'home-engine-chip-menu');
    this.menu.setAttribute('role', 'menu');
    this.element.append(this.summary, this.menu);
  }

  render(transcription: unknown, providers: readonly ProviderEntry[]): void {
    if (!this.drawn.changed(transcription ?? null, providers)) return;
    const doc = this.doc;
    const options = record(transcription);
    const selection = options?.selection;
    const model = modelName(selection);
    const language = presetById(options?.input_language);
    this.summary.textContent = [model, language?.label].filter((part) => part).join(' · ');
    const row = capabilityOf(selection);
    const presets = LANGUAGE_PRESETS.map((preset) => {
      const item = el(doc, 'button', 'home-engine-preset', preset.label);
      item.type = 'button';
      item.setAttribute('role', 'menuitemradio');
      item.dataset.preset = preset.id;
      item.setAttribute('aria-checked', String(preset.id === language?.id));
      const understood = !row || row.input_languages.includes(preset.id);
      item.disabled = !understood;
      if (!understood) item.title = presetRefusedTitle(model, preset.label);
      item.addEventListener('click', () => {
        this.element.open = false;
        if (preset.id !== language?.id) this.actions.preset(preset);
      });
      return item;
    });
    const models = engineChoices(transcription, providers).map((choice) => {
      const item = el(doc, 'button', 'home-engine-model');
      item.type = 'button';
      item.setAttribute('role', 'menuitemradio');
      item.setAttribute('aria-checked', String(choice.current));
      item.dataset.model = `${choice.selection.provider}/${choice.selection.model}`;
      item.append(el(doc, 'span', 'home-engine-model-name', choice.label), el(doc, 'span', 'home-engine-model-detail', choice.detail));
      item.addEventListener('click', () => {
        this.element.open = false;
        if (!choice.current) this.actions.model(choice.selection);
      });
      return item;
    });
    this.menu.replaceChildren(...presets, el(doc, 'hr'), ...models);
  }
}

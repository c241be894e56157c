// Custom cloud text models: a provider's model ID with the reasoning it gets when a mode runs fast
// and when it runs balanced, and for OpenRouter IDs the hosts that may, or must not, serve it. The
// dialog edits one entry at a time and saves the whole list.
import { apiRequest, jsonRequest } from '../clients/api';
import type { FrameContext } from '../frame/context';
import { providerName } from '../frame/reads';
import { button, el } from '../ui/dom';
import { failureText, frameSetup, message, select } from './ui';

export const CUSTOM_PROVIDERS = ['openai', 'gemini', 'grok', 'openrouter'] as const;
export type Reasoning = 'provider_default' | 'off' | 'minimal' | 'low' | 'medium' | 'high';
export const REASONING: ReadonlyArray<{ value: Reasoning; label: string }> = [
  { value: 'provider_default', label: 'Provider default' },
  { value: 'off', label: 'Off' },
  { value: 'minimal', label: 'Minimal' },
  { value: 'low', label: 'Low' },
  { value: 'medium', label: 'Medium' },
  { value: 'high', label: 'High' },
];
export const MODEL_PLACEHOLDERS: Readonly<Record<string, string>> = {
  openai: 'gpt-5.6-terra',
  gemini: 'gemini-3.5-flash-lite',
  grok: 'grok-4.20',
  openrouter: 'publisher/model',
};
export const MAX_MODEL_ID = 128;
const CUSTOM_MODELS = '/api/v1/modes/custom-models';

export interface CustomModel {
  provider: string;
  model: string;
  fast: Reasoning;
  balanced: Reasoning;
  only_hosts: string[];
  ignore_hosts: string[];
}

export interface ModelHost {
  tag: string;
  name: string;
  quantization: string | null;
  uptime: number | null;
}

export type HostChoice = 'any' | 'only' | 'except';
export const HOST_CHOICES: ReadonlyArray<{ value: HostChoice; label: string }> = [
  { value: 'any', label: 'Any host, fastest first' },
  { value: 'only', label: 'Only the hosts I choose' },
  { value: 'except', label: 'Any host except the ones I choose' },
];

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

const reasoning = (value: unknown): Reasoning => (REASONING.some((r) => r.value === value) ? (value as Reasoning) : 'provider_default');
const tags = (value: unknown): string[] => (Array.isArray(value) ? value.filter((t): t is string => typeof t === 'string') : []);

export function readCustomModels(value: unknown): CustomModel[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item) => {
    const m = record(item);
    if (!m || typeof m.provider !== 'string' || typeof m.model !== 'string') return [];
    return [{ provider: m.provider, model: m.model, fast: reasoning(m.fast), balanced: reasoning(m.balanced), only_hosts: tags(m.only_hosts), ignore_hosts: tags(m.ignore_hosts) }];
  });
}

export function readHosts(value: unknown): ModelHost[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item) => {
    const h = record(item);
    if (!h || typeof h.tag !== 'string') return [];
    return [{ tag: h.tag, name: typeof h.name === 'string' ? h.name : h.tag, quantization: typeof h.quantization === 'string' ? h.quantization : null, uptime: typeof h.uptime === 'number' ? h.uptime : null }];
  });
}

export function reasoningLabel(value: Reasoning): string {
  return REASONING.find((r) => r.value === value)?.label ?? value;
}

// Whether an ID names one OpenRouter model ("publisher/model"), whose hosts can be chosen.
export function hasHosts(provider: string, model: string): boolean {
  return provider === 'openrouter' && /^[^/\s]+\/[^\s]+$/.test(model.trim());
}

// "OpenRouter · Fast: Off · Balanced: Low · only groq, together · key needed".
export function customModelLine(model: CustomModel, keyStored: boolean): string {
  let line = `${providerName(model.provider)} · Fast: ${reasoningLabel(model.fast)} · Balanced: ${reasoningLabel(model.balanced)}`;
  if (model.only_hosts.length > 0) line += ` · only ${model.only_hosts.join(', ')}`;
  if (model.ignore_hosts.length > 0) line += ` · not ${model.ignore_hosts.join(', ')}`;
  return keyStored ? line : `${line} · key needed`;
}

const same = (a: { provider: string; model: string }, b: { provider: string; model: string }) => a.provider === b.provider && a.model === b.model;

// The list with `entry` saved: it takes the place of the entry being edited (`original`) and of any
// entry with its provider and model; a new one goes last. `replaced` tells an edit from an addition.
export function withModel(list: readonly CustomModel[], entry: CustomModel, original: CustomModel | null): { list: CustomModel[]; replaced: boolean } {
  const at = list.findIndex((m) => (original && same(m, original)) || same(m, entry));
  if (at < 0) return { list: [...list, entry], replaced: false };
  const rest = list.filter((m, i) => i === at || !((original && same(m, original)) || same(m, entry)));
  return { list: rest.map((m) => (m === list[at] ? entry : m)), replaced: true };
}

export function withoutModel(list: readonly CustomModel[], entry: CustomModel): CustomModel[] {
  return list.filter((m) => !same(m, entry));
}

// The host boxes: every listed host, then the chosen hosts the list no longer names, still
// ticked and marked so.
export function hostRows(listed: readonly ModelHost[], chosen: readonly string[]): Array<{ tag: string; label: string; ticked: boolean }> {
  const rows = listed.map((h) => ({
    tag: h.tag,
    label: `${h.name}${h.quantization ? ` · ${h.quantization}` : ''}${h.uptime !== null ? ` · ${Math.round(h.uptime)}% up` : ''}`,
    ticked: chosen.includes(h.tag),
  }));
  for (const tag of chosen) if (!listed.some((h) => h.tag === tag)) rows.push({ tag, label: `${tag} no longer listed`, ticked: true });
  return rows;
}

export function savedText(model: string, replaced: boolean): string {
  return replaced ? `${model} saved.` : `${model} added. Choose it in the text model list.`;
}

export function removeQuestion(model: string): string {
  return `Remove ${model}? Modes that use it keep it selected, and their text processing fails until you add it again.`;
}

export function noKeyText(provider: string): string {
  return `No ${providerName(provider)} key is stored yet. You can add the model now; it works once the key is set in API keys.`;
}

interface Draft {
  original: CustomModel | null;
  provider: string;
  model: string;
  fast: Reasoning;
  balanced: Reasoning;
  hosts: HostChoice;
  chosen: string[];
}

const blank = (): Draft => ({ original: null, provider: 'openrouter', model: '', fast: 'provider_default', balanced: 'provider_default', hosts: 'any', chosen: [] });

// Opens the dialog over `host`; `closed` runs when it is closed (the choices may have changed).
export function openCustomModels(host: HTMLElement, context: FrameContext, closed: () => void): () => void {
  const doc = host.ownerDocument;
  const dialog = el(doc, 'div', 'custom-models');
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  const title = el(doc, 'h2', undefined, 'Custom text models');
  title.id = 'custom-models-title';
  dialog.setAttribute('aria-labelledby', title.id);
  dialog.tabIndex = -1;
  const body = el(doc, 'div');
  dialog.append(title, body);
  host.append(dialog);

  let list: CustomModel[] | null = null;
  let loadError = '';
  let note = '';
  let error = '';
  let confirming: CustomModel | null = null;
  let draft = blank();
  let hosts: { model: string; list: ModelHost[]; error: string } | null = null;
  let saving = false;
  let done = false;

  const keyStored = (provider: string) => {
    const p = frameSetup(context)?.cloud.find((c) => c.provider === provider);
    return p?.credential === 'environment' || p?.credential === 'protected_store';
  };

  const close = () => {
    if (done) return;
    done = true;
    dialog.remove();
    closed();
  };

  const save = async (next: CustomModel[], said: string) => {
    saving = true;
    error = '';
    render();
    try {
      list = readCustomModels(await apiRequest<unknown>(context.clients.fetch, CUSTOM_MODELS, jsonRequest('PUT', next)));
      note = said;
      draft = blank();
      hosts = null;
    } catch (failure) {
      error = failureText(failure, 'The custom models could not be saved. Try again.');
    }
    saving = false;
    render();
  };

  // Marks the model's hosts as asked for at once, and reads them after the current drawing.
  const loadHosts = (model: string) => {
    hosts = { model, list: [], error: '' };
    queueMicrotask(() => void readHostList(model));
  };
  const readHostList = async (model: string) => {
    try {
      const answer = readHosts(await apiRequest<unknown>(context.clients.fetch, `${CUSTOM_MODELS}/hosts`, jsonRequest('POST', { model })));
      if (hosts?.model === model) hosts = { model, list: answer, error: '' };
    } catch (failure) {
      if (hosts?.model === model) hosts = { model, list: [], error: failureText(failure, 'The hosts could not be listed.') };
    }
    render();
  };

  const submit = () => {
    if (!list) return;
    const model = draft.model.trim();
    if (model === '') {
      error = 'Enter the model ID.';
      return render();
    }
    const withHosts = hasHosts(draft.provider, model);
    const entry: CustomModel = {
      provider: draft.provider,
      model,
      fast: draft.fast,
      balanced: draft.balanced,
      only_hosts: withHosts && draft.hosts === 'only' ? [...draft.chosen] : [],
      ignore_hosts: withHosts && draft.hosts === 'except' ? [...draft.chosen] : [],
    };
    const next = withModel(list, entry, draft.original);
    void save(next.list, savedText(model, next.replaced));
  };

  const renderForm = (): HTMLElement => {
    const form = el(doc, 'div', 'custom-model-form');
    form.append(el(doc, 'h3', undefined, draft.original ? `Edit ${draft.original.model}` : 'Add a model'));
    form.append(
      select(doc, 'Provider', CUSTOM_PROVIDERS.map((p) => ({ value: p, label: providerName(p) })), draft.provider, (value) => ((draft.provider = value), render())),
    );
    const id = el(doc, 'input');
    id.type = 'text';
    id.maxLength = MAX_MODEL_ID;
    id.placeholder = MODEL_PLACEHOLDERS[draft.provider] ?? '';
    id.setAttribute('aria-label', 'Model ID');
    id.value = draft.model;
    // Typing redraws the form only when the ID starts or stops naming hosts, and keeps the caret;
    // a redraw on leaving the field would swallow the click that left it (on "Add model", say).
    id.addEventListener('input', () => {
      const before = hasHosts(draft.provider, draft.model);
      draft.model = id.value;
      if (before === hasHosts(draft.provider, draft.model)) return;
      const caret = id.selectionStart;
      render();
      const again = body.querySelector<HTMLInputElement>('input[aria-label="Model ID"]');
      again?.focus();
      if (again && caret !== null) again.setSelectionRange(caret, caret);
    });
    const idLabel = el(doc, 'label', undefined, 'Model ID ');
    idLabel.append(id);
    form.append(idLabel);
    const fast = el(doc, 'label', undefined, 'Reasoning when Fast ');
    fast.append(select(doc, 'Reasoning when Fast', REASONING.map((r) => ({ ...r })), draft.fast, (value) => (draft.fast = value as Reasoning)));
    const balanced = el(doc, 'label', undefined, 'Reasoning when Balanced ');
    balanced.append(select(doc, 'Reasoning when Balanced', REASONING.map((r) => ({ ...r })), draft.balanced, (value) => (draft.balanced = value as Reasoning)));
    form.append(fast, balanced);
    if (hasHosts(draft.provider, draft.model)) {
      const model = draft.model.trim();
      form.append(select(doc, 'Hosts', HOST_CHOICES.map((c) => ({ ...c })), draft.hosts, (value) => ((draft.hosts = value as HostChoice), render())));
      if (draft.hosts !== 'any') {
        if (!hosts || hosts.model !== model) loadHosts(model);
        else if (hosts.error) form.append(message(doc, hosts.error, 'error'));
        const boxes = el(doc, 'ul', 'custom-model-hosts');
        for (const row of hostRows(hosts?.model === model ? hosts.list : [], draft.chosen)) {
          const item = el(doc, 'li');
          const label = el(doc, 'label', undefined, ` ${row.label}`);
          const box = el(doc, 'input');
          box.type = 'checkbox';
          box.checked = row.ticked;
          box.addEventListener('change', () => {
            draft.chosen = box.checked ? [...draft.chosen, row.tag] : draft.chosen.filter((t) => t !== row.tag);
          });
          label.prepend(box);
          item.append(label);
          boxes.append(item);
        }
        form.append(boxes);
      }
    }
    if (!keyStored(draft.provider)) form.append(message(doc, noKeyText(draft.provider)));
    const actions = el(doc, 'div', 'setting-actions');
    const saveButton = button(doc, draft.original ? 'Save model' : 'Add model', submit);
    saveButton.disabled = saving || !list;
    actions.append(saveButton);
    if (draft.original) actions.append(button(doc, 'Cancel edit', () => ((draft = blank()), (hosts = null), render())));
    form.append(actions);
    return form;
  };

  const render = () => {
    if (done) return;
    body.replaceChildren();
    if (loadError) body.append(message(doc, loadError, 'error'), button(doc, 'Retry', () => void load()));
    else if (!list) body.append(el(doc, 'p', 'muted', 'Loading…'));
    else {
      const items = el(doc, 'ul', 'custom-model-list');
      if (list.length === 0) items.append(el(doc, 'li', 'muted', 'No custom models yet.'));
      for (const m of list) {
        const item = el(doc, 'li');
        item.append(el(doc, 'strong', undefined, m.model), el(doc, 'span', 'muted', ` ${customModelLine(m, keyStored(m.provider))}`));
        item.append(
          button(doc, 'Edit', () => {
            draft = { original: m, provider: m.provider, model: m.model, fast: m.fast, balanced: m.balanced, hosts: m.only_hosts.length > 0 ? 'only' : m.ignore_hosts.length > 0 ? 'except' : 'any', chosen: [...(m.only_hosts.length > 0 ? m.only_hosts : m.ignore_hosts)] };
            hosts = null;
            render();
          }),
          button(doc, 'Remove', () => ((confirming = m), render())),
        );
        if (confirming && same(confirming, m)) {
          const box = el(doc, 'div', 'setting-confirm');
          box.setAttribute('role', 'alertdialog');
          box.append(
            el(doc, 'p', undefined, removeQuestion(m.model)),
            button(doc, 'Keep model', () => ((confirming = null), render())),
            button(doc, 'Remove model', () => ((confirming = null), void save(withoutModel(list ?? [], m), `${m.model} removed.`)), 'danger'),
          );
          item.append(box);
        }
        items.append(item);
      }
      body.append(items, renderForm());
    }
    if (note) body.append(message(doc, note));
    if (error) body.append(message(doc, error, 'error'));
    body.append(button(doc, 'Done', close));
  };

  const load = async () => {
    loadError = '';
    try {
      list = readCustomModels(await apiRequest<unknown>(context.clients.fetch, CUSTOM_MODELS));
    } catch (failure) {
      loadError = failureText(failure, 'The custom models could not be loaded.');
    }
    render();
  };

  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    close();
  });
  render();
  dialog.focus();
  void load();
  return close;
}

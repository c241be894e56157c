// The guide's engine step: the local model offered for the speech language (its card, the
// download, verification and "Use this model"), the worker line, and the cloud providers' cards
// with their keys. Every action's answer is a new setup document and replaces the shown one.
import { apiRequest, ApiError, jsonRequest, type Fetch, type Host } from '../clients/api';
import { providerName } from '../frame/reads';
import { setupError } from '../frame/setup-errors';
import { button, el } from '../ui/dom';
import {
  formatSize,
  keyState,
  licenceName,
  MODEL_ID,
  NO_KEY_TO_CHECK,
  precisionName,
  UNKNOWN_MODEL,
  weightsView,
  workerLine,
  type KeyCheck,
} from './model-card';
import { readSetupDocument, type SetupDocument, type SetupModel, type SetupProvider } from './setup';
import { keysToCheck } from './setup-poller';
import { suggestModel, type SpeechLanguage } from './suggest';

export interface EngineStepDeps {
  fetch: Fetch;
  host: Host;
  // Replaces the shown setup document with an action's answer.
  replace(doc: SetupDocument): void;
  // Saves the transcription settings with another selection; resolves with the error text or null.
  select(selection: { provider: string; model: string }): Promise<string | null>;
  formatTime(ms: number): string;
}

export class EngineStep {
  readonly element: HTMLElement;
  private doc: SetupDocument | null = null;
  private language: SpeechLanguage = 'en';
  private shownModel: string | null = null;
  private problem: string | null = null;
  private readProblem: string | null = null;
  private readonly checking = new Set<string>();
  private readonly asked = new Set<string>();
  private readonly chosenModel = new Map<string, string>();

  constructor(
    private readonly page: Document,
    private readonly deps: EngineStepDeps,
  ) {
    this.element = el(page, 'section', 'guide-engine');
  }

  // `readProblem`: why the setup document could not be read, while none is shown.
  render(doc: SetupDocument | null, language: SpeechLanguage, readProblem: string | null = null): void {
    this.doc = doc;
    this.language = language;
    this.readProblem = readProblem;
    const page = this.page;
    const parts: Node[] = [el(page, 'h2', undefined, 'Choose your speech engine')];
    if (!doc) {
      parts.push(el(page, 'p', 'guide-muted', 'Reading the speech engine’s state…'));
      if (readProblem) parts.push(el(page, 'p', 'guide-problem', readProblem));
      this.element.replaceChildren(...parts);
      return;
    }
    parts.push(this.localPart(doc));
    const cloud = doc.cloud.filter((p) => p.models.length > 0);
    if (cloud.length > 0) {
      const section = el(page, 'div', 'guide-cloud');
      section.append(el(page, 'h3', undefined, 'Use a cloud provider'));
      for (const provider of cloud) section.append(this.cloudCard(provider));
      parts.push(section);
    }
    if (this.problem) {
      const problem = el(page, 'p', 'guide-problem', this.problem);
      problem.setAttribute('role', 'alert');
      parts.push(problem);
    }
    this.element.replaceChildren(...parts);
    this.checkStoredKeys(doc);
  }

  private localPart(doc: SetupDocument): HTMLElement {
    const page = this.page;
    const part = el(page, 'div', 'guide-local');
    part.append(el(page, 'h3', undefined, 'Run on this PC'));
    const suggestion = suggestModel(doc, this.language);
    if (suggestion.kind === 'none') {
      part.append(el(page, 'p', 'guide-muted', suggestion.message));
    } else {
      const offered = [suggestion.model, suggestion.lighter, suggestion.stronger].filter((m): m is SetupModel => m !== null);
      const shown = offered.find((m) => m.id === this.shownModel) ?? suggestion.model;
      if (shown === suggestion.model) part.append(el(page, 'p', 'guide-reason', suggestion.reason));
      part.append(this.modelCard(shown));
      const others = el(page, 'div', 'guide-alternatives');
      for (const [label, model] of [
        ['Suggested', suggestion.model],
        ['Lighter', suggestion.lighter],
        ['Stronger', suggestion.stronger],
      ] as const) {
        if (!model || model === shown) continue;
        others.append(
          button(page, `${label}: ${model.display_name}`, () => {
            this.shownModel = model.id;
            this.render(this.doc, this.language, this.readProblem);
          }, 'guide-alternative'),
        );
      }
      if (others.childNodes.length > 0) part.append(others);
    }
    const worker = doc.runtime.worker;
    const line = workerLine(doc.runtime, worker.detail, worker.error);
    const workerBox = el(page, 'div', 'guide-worker');
    workerBox.append(el(page, 'p', 'guide-worker-line', line.text));
    if (line.retry) workerBox.append(button(page, 'Retry loading', () => void this.act('/api/v1/setup/runtime/retry'), 'guide-retry-loading'));
    part.append(workerBox);
    return part;
  }

  private modelCard(model: SetupModel): HTMLElement {
    const page = this.page;
    const card = el(page, 'article', 'guide-model');
    card.dataset.model = model.id;
    card.append(el(page, 'h4', 'guide-model-name', model.display_name));
    if (model.notes) card.append(el(page, 'p', 'guide-model-notes', model.notes));
    const facts = [
      formatSize(model.bytes),
      precisionName(model.metadata?.precision),
      model.input_languages.join(', '),
      model.license ? licenceName(model.license) : null,
      model.source_name ?? null,
    ].filter((f): f is string => !!f);
    card.append(el(page, 'p', 'guide-model-facts', facts.join(' · ')));
    if (model.metadata?.attribution) card.append(el(page, 'p', 'guide-model-attribution', model.metadata.attribution));
    const view = weightsView(model);
    if (view.line) card.append(el(page, 'p', 'guide-model-weights', view.line));
    if (view.button) {
      const label = view.button;
      const action =
        label === 'Cancel download'
          ? () => void this.act(`/api/v1/setup/models/${model.id}/cancel`, model.id)
          : label === 'Use this model'
            ? () => void this.use('local', model.id)
            : () => void this.act(`/api/v1/setup/models/${model.id}/download`, model.id);
      card.append(button(page, label, action, 'guide-model-action'));
    }
    return card;
  }

  private cloudCard(provider: SetupProvider): HTMLElement {
    const page = this.page;
    const name = providerName(provider.provider);
    const check: KeyCheck = {
      checking: this.checking.has(provider.provider),
      verified: provider.verified === true,
      outcome: provider.check?.outcome ?? null,
      checkedAt: provider.check ? this.deps.formatTime(provider.check.checked_at_ms) : null,
    };
    const state = keyState(name, provider.credential, check);
    const card = el(page, 'article', 'guide-provider');
    card.dataset.provider = provider.provider;
    const header = el(page, 'div', 'guide-provider-header');
    header.append(el(page, 'h4', undefined, name), el(page, 'span', 'guide-provider-badge', state.badge));
    card.append(header, el(page, 'p', 'guide-provider-key', state.text));
    const select = el(page, 'select', 'guide-provider-model');
    select.setAttribute('aria-label', `${name} model`);
    for (const model of provider.models) {
      const option = el(page, 'option', undefined, model);
      option.value = model;
      select.append(option);
    }
    select.value = this.chosenModel.get(provider.provider) ?? provider.models[0];
    select.addEventListener('change', () => this.chosenModel.set(provider.provider, select.value));
    const stored = provider.credential !== 'absent';
    const actions = el(page, 'div', 'guide-provider-actions');
    actions.append(
      select,
      button(page, stored ? 'Replace key…' : 'Add key…', () => void this.promptKey(provider.provider), 'guide-provider-key-button'),
      button(page, 'Check key', () => void this.checkKey(provider.provider), 'guide-provider-check'),
    );
    const use = button(page, `Use ${name}`, () => void this.use(provider.provider, select.value), 'guide-provider-use');
    use.disabled = !stored || provider.credential === 'unreadable';
    actions.append(use);
    card.append(actions);
    return card;
  }

  private checkStoredKeys(doc: SetupDocument): void {
    const due = keysToCheck(
      doc,
      (id) => {
        const p = doc.cloud.find((c) => c.provider === id);
        return { verified: p?.verified === true, checked: !!p?.check };
      },
      this.asked,
    );
    for (const provider of due) void this.checkKey(provider);
  }

  private async act(path: string, modelId?: string): Promise<void> {
    if (modelId !== undefined && !MODEL_ID.test(modelId)) {
      this.show(UNKNOWN_MODEL);
      return;
    }
    try {
      const answer = await apiRequest<unknown>(this.deps.fetch, path, jsonRequest('POST', {}));
      this.problem = null;
      this.deps.replace(readSetupDocument(answer));
    } catch (error) {
      this.show(setupError(error));
    }
  }

  private async use(provider: string, model: string): Promise<void> {
    const problem = await this.deps.select({ provider, model });
    this.show(problem);
  }

  private async promptKey(provider: string): Promise<void> {
    try {
      await this.deps.host.invoke('credential_prompt', { provider });
      this.problem = null;
      this.asked.delete(provider);
      const answer = await apiRequest<unknown>(this.deps.fetch, '/api/v1/setup');
      this.deps.replace(readSetupDocument(answer));
    } catch (error) {
      this.show(error instanceof Error ? error.message : String(error));
    }
  }

  private async checkKey(provider: string): Promise<void> {
    this.checking.add(provider);
    this.render(this.doc, this.language, this.readProblem);
    try {
      const answer = await apiRequest<unknown>(this.deps.fetch, `/api/v1/setup/cloud/${encodeURIComponent(provider)}/test`, jsonRequest('POST', {}));
      this.checking.delete(provider);
      this.problem = null;
      this.deps.replace(readSetupDocument(answer));
    } catch (error) {
      this.checking.delete(provider);
      this.show(error instanceof ApiError && error.code === 'provider_unavailable' ? NO_KEY_TO_CHECK : setupError(error));
    }
  }

  private show(problem: string | null): void {
    this.problem = problem;
    this.render(this.doc, this.language, this.readProblem);
  }
}

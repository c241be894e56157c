// Speech engine and Text models: which speech model transcribes and where, its weights and worker,
// and the local and cloud text models modes can use. The setup document comes from the frame's
// reads, asked every 2 s while a download, a check or the worker is moving.
import { apiRequest, errorMessage, jsonRequest } from '../clients/api';
import { capabilityCheck } from '../frame/capabilities';
import { LANGUAGE_PRESETS, presetById, withPreset } from '../frame/presets';
import { providerName } from '../frame/reads';
import { formatSize, keyState, precisionName, weightsFailureText, weightsView, workerLine } from '../guide/model-card';
import type { SetupDocument, SetupModel } from '../guide/setup';
import { button, el } from '../ui/dom';
import { sectionFacts } from './nav-lines';
import type { SectionContext } from './section';
import { failureText, frameSetup, group, message, select, settingRow } from './ui';

export const BUSY_INTERVAL_MS = 2000;
export const IDLE_INTERVAL_MS = 10_000;
export const SAVED_CHOICE = 'Saved. Velloran Sorvane reuses this choice on the next launch.';

export function setupBusy(setup: SetupDocument | null): boolean {
  if (!setup) return false;
  const worker = String(setup.runtime.worker.state);
  return worker === 'starting' || worker === 'stopping' || setup.models.some((m) => m.weights.state === 'downloading' || m.weights.state === 'verifying');
}

// The local list's filters: every search word must occur; the precision must start with the filter.
export function modelMatches(model: SetupModel, query: string, precision: string, language: string | null): boolean {
  const haystack = `${model.display_name} ${model.id} ${model.metadata?.precision ?? 'f16'} ${formatSize(model.bytes)} ${(model as { family?: string }).family ?? ''}`.toLowerCase();
  if (!query.toLowerCase().split(/\s+/).filter(Boolean).every((word) => haystack.includes(word))) return false;
  if (precision && !(model.metadata?.precision ?? 'f16').toLowerCase().startsWith(precision)) return false;
  if (language && !language.split('+').every((l) => model.input_languages.includes(l))) return false;
  return true;
}

interface SampleRun {
  language?: unknown;
  backend?: unknown;
  elapsed_ms?: unknown;
  word_errors?: unknown;
  reference_words?: unknown;
}

interface ModelExtras {
  sha256?: unknown;
  source_url?: unknown;
  file_name?: unknown;
  smoke_tests?: { host?: unknown; date?: unknown; scope?: unknown; tests?: unknown } | null;
}

const BACKEND_NAMES: Readonly<Record<string, string>> = { cpu: 'CPU', vulkan: 'GPU (Vulkan)', metal: 'GPU (Metal)' };

const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const count = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null);

function hostOf(address: string | null): string | null {
  if (!address) return null;
  try {
    return new URL(address).host || null;
  } catch {
    return null;
  }
}

// "Installed and verified (downloaded) on 12 Jun 2026", for installed weights.
export function installedLine(model: SetupModel, locale?: string): string | null {
  const w = model.weights as { state: string; origin?: unknown; verified_at_ms?: unknown };
  if (w.state !== 'installed') return null;
  const origin = w.origin === 'import' ? 'imported' : 'downloaded';
  const at = count(w.verified_at_ms);
  const date = at ? ` on ${new Date(at).toLocaleDateString(locale, { day: 'numeric', month: 'short', year: 'numeric' })}` : '';
  return `Installed and verified (${origin})${date}`;
}

export interface ModelDetailTexts {
  notes: string | null;
  source: string;
  samples: { heading: string; runs: string[] } | null;
}

// What a local model's row shows when expanded: its notes, where its weights come from with the
// start of their digest and the licence, and the reference samples the catalogue ran on these
// weights (per language and processor, the time and the word errors over the reference words).
export function modelDetails(model: SetupModel): ModelDetailTexts {
  const extras = model as SetupModel & ModelExtras;
  const sha = text(extras.sha256);
  const parts = [`${formatSize(model.bytes)} from ${text(model.source_name) ?? hostOf(text(extras.source_url)) ?? 'the catalogue'}`];
  if (sha) parts.push(`SHA-256 ${sha.slice(0, 12)}…`);
  if (text(model.license)) parts.push(model.license!);
  const evidence = extras.smoke_tests;
  const runs = Array.isArray(evidence?.tests)
    ? (evidence!.tests as SampleRun[]).flatMap((run) => {
        const words = count(run?.reference_words);
        const errors = count(run?.word_errors);
        const elapsed = count(run?.elapsed_ms);
        if (!run || words === null || errors === null) return [];
        const backend = text(run.backend);
        const where = [text(run.language), backend ? (BACKEND_NAMES[backend] ?? backend) : null].filter(Boolean).join(' on ');
        return [`${where || 'Sample'}: ${elapsed === null ? '—' : `${(elapsed / 1000).toFixed(1)} s`}, ${errors} word ${errors === 1 ? 'error' : 'errors'} in ${words} reference words`];
      })
    : [];
  const heading = ['Reference samples', [text(evidence?.host), text(evidence?.date), text(evidence?.scope)].filter(Boolean).join(', ')].filter(Boolean).join(': ');
  return { notes: text(model.notes), source: parts.join(' · '), samples: runs.length > 0 ? { heading, runs } : null };
}

function presetLanguages(id: string): string {
  return presetById(id)?.hints.join('+') ?? id;
}

export function mountEngine(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const { context } = ctx;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let note = '';
  let problem = '';
  let pendingLanguage: string | null = null;
  let query = '';
  let precision = '';
  let onlyLanguage = true;
  let confirmDelete: string | null = null;
  // The models whose details the user opened, kept open across redraws.
  const expanded = new Set<string>();
  let release: (() => void) | null = null;
  let disposed = false;

  const act = async (path: string, body: unknown = {}) => {
    problem = '';
    try {
      await apiRequest<unknown>(context.clients.fetch, path, jsonRequest(path.endsWith('/execution') ? 'PUT' : 'POST', body));
      context.reconnect();
    } catch (error) {
      problem = failureText(error, 'The setup action failed.');
    }
    render();
  };

  const useModel = async (selection: { provider: string; model: string }) => {
    const settings = context.state().settings;
    let transcription: Record<string, unknown> = { ...(settings.transcription as Record<string, unknown>), selection };
    if (pendingLanguage) transcription = withPreset(transcription, presetById(pendingLanguage)!);
    const capability = capabilityCheck(transcription as never);
    if (capability) {
      problem = capability;
      render();
      return;
    }
    const error = await context.saveSettings({ ...settings, transcription });
    if (error) problem = error;
    else {
      pendingLanguage = null;
      note = SAVED_CHOICE;
    }
    render();
  };

  const render = () => {
    if (disposed) return;
    root.replaceChildren();
    const state = context.state();
    const setup = frameSetup(context);
    const busy = setupBusy(setup);
    release?.();
    release = context.demandSetup?.(busy ? BUSY_INTERVAL_MS : IDLE_INTERVAL_MS) ?? null;
    if (!setup) {
      root.append(el(doc, 'p', 'muted', 'Loading transcription setup…'));
      return;
    }
    if (setup.first_run) root.append(message(doc, 'Choose how Velloran Sorvane transcribes. Recording already works and keeps your audio; transcription starts once a model is ready.'));
    const transcription = state.settings.transcription as Record<string, unknown>;
    const language = String(pendingLanguage ?? transcription.input_language ?? 'en');
    const selected = setup.selection;
    const worker = setup.runtime.worker;

    // ---- the active engine
    const active = group(doc, 'Model');
    const model = selected.kind === 'local' ? setup.models.find((m) => m.id === selected.model) : null;
    const card = settingRow(doc, 'Model', model?.display_name ?? selected.model ?? '');
    if (selected.kind === 'local') {
      const badges = ['Local'];
      if (worker.state === 'ready' && worker.backend) badges.push(/vulkan/i.test(worker.backend) ? 'GPU (Vulkan)' : 'CPU');
      const states: Record<string, string> = { ready: 'Loaded', starting: 'Loading', stopping: 'Unloading', failed: 'Failed to load', missing_weights: 'Weights missing', missing_runtime: 'Runtime missing' };
      badges.push(states[String(worker.state)] ?? 'Not loaded');
      for (const badge of badges) card.controls.append(el(doc, 'span', 'key-badge', badge));
      const line = workerLine(setup.runtime, worker.detail, worker.error);
      card.controls.append(el(doc, 'p', 'muted', worker.state === 'idle' ? 'No local model is loaded.' : line.text));
      if (worker.state === 'ready') card.controls.append(button(doc, 'Unload model', () => void act('/api/v1/setup/runtime/stop')));
      if (worker.state === 'failed' || worker.state === 'missing_weights' || (worker.state === 'idle' && !setup.first_run))
        card.controls.append(button(doc, 'Retry loading model', () => void act('/api/v1/setup/runtime/retry')));
    } else {
      const provider = setup.cloud.find((p) => p.provider === selected.provider);
      const name = providerName(selected.provider ?? '');
      card.controls.append(el(doc, 'span', 'key-badge', name), el(doc, 'span', 'key-badge', 'Cloud'));
      if (provider) card.controls.append(el(doc, 'p', 'muted', keyState(name, provider.credential, { checking: false, verified: provider.verified === true, outcome: provider.check?.outcome ?? null }).text));
    }
    active.append(card.row);
    if (problem) active.append(message(doc, problem, 'error'));
    if (note) active.append(message(doc, note));
    root.append(active);

    // ---- language
    const lang = group(doc, 'Speech language');
    const langRow = settingRow(doc, 'Speech language');
    langRow.controls.append(
      select(doc, 'Speech language', LANGUAGE_PRESETS.map((p) => ({ value: p.id, label: p.label })), language, (value) => {
        const supported = selected.kind === 'cloud' || (model ? presetLanguages(value).split('+').every((l) => model.input_languages.includes(l)) : false);
        if (supported) {
          pendingLanguage = null;
          void context.saveSettings({ ...state.settings, transcription: withPreset(transcription, presetById(value)!) }).then((error) => ((problem = error ?? ''), render()));
        } else {
          pendingLanguage = value;
          render();
        }
      }),
    );
    if (pendingLanguage) {
      const current = presetById(transcription.input_language)?.label ?? String(transcription.input_language);
      langRow.controls.append(message(doc, `Still transcribing in ${current}. ${presetById(pendingLanguage)?.label ?? pendingLanguage} needs a model that supports it — pick one below and both are saved together.`));
    }
    if (state.capabilityMessage) langRow.controls.append(message(doc, `${state.capabilityMessage} Choose a compatible model or change the speech language.`, 'error'));
    lang.append(langRow.row);
    root.append(lang);

    // ---- processor
    const proc = group(doc, 'Processor');
    const procRow = settingRow(doc, 'Processor for speech recognition', setup.runtime.execution?.gpu_available ? '' : 'GPU: missing. Automatic uses the CPU.');
    procRow.controls.append(select(doc, 'Processor for speech recognition', [{ value: 'automatic', label: 'Automatic' }, { value: 'cpu', label: 'CPU' }, { value: 'gpu', label: 'GPU' }], String((setup.runtime as { requested?: string }).requested ?? 'automatic'), (value) => void act('/api/v1/setup/execution', value)));
    proc.append(procRow.row);
    root.append(proc);

    // ---- local models
    const list = group(doc, 'Change engine');
    const filters = el(doc, 'div', 'setting-filters');
    const search = el(doc, 'input');
    search.type = 'search';
    search.placeholder = 'Search models';
    search.setAttribute('aria-label', 'Search models');
    search.value = query;
    search.addEventListener('change', () => ((query = search.value), render()));
    filters.append(
      search,
      select(doc, 'Precision', [{ value: '', label: 'Any' }, { value: 'f16', label: 'Full (F16)' }, { value: 'q8', label: 'Compressed (Q8)' }, { value: 'q5', label: 'Compressed (Q5)' }], precision, (v) => ((precision = v), render())),
    );
    const only = el(doc, 'label', undefined, ` Only models that support ${presetById(language)?.label ?? language}`);
    const onlyBox = el(doc, 'input');
    onlyBox.type = 'checkbox';
    onlyBox.checked = onlyLanguage;
    onlyBox.addEventListener('change', () => ((onlyLanguage = onlyBox.checked), render()));
    only.prepend(onlyBox);
    filters.append(only);
    list.append(filters);
    const shown = setup.models.filter((m) => modelMatches(m, query, precision, onlyLanguage ? presetLanguages(language) : null)).sort((a, b) => b.bytes - a.bytes);
    if (shown.length === 0) list.append(el(doc, 'p', 'muted', 'No models match these filters.'));
    for (const m of shown) {
      const row = settingRow(doc, m.display_name, `${formatSize(m.bytes)} · ${precisionName(m.metadata?.precision)} · ${m.input_languages.join(', ')}${m.license ? ` · ${m.license}` : ''}`);
      row.row.dataset.model = m.id;
      const view = weightsView(m);
      const installed = installedLine(m);
      if (m.weights.state === 'failed') row.controls.append(message(doc, weightsFailureText(m.weights.error), 'error'));
      else if (view.line ?? installed) row.controls.append(el(doc, 'p', 'muted', (view.line ?? installed)!));
      if (m.weights.state === 'downloading') {
        const bar = el(doc, 'progress');
        bar.max = m.weights.total_bytes || 1;
        bar.value = m.weights.downloaded_bytes;
        row.controls.append(bar, button(doc, 'Cancel download', () => void act(`/api/v1/setup/models/${m.id}/cancel`)));
      } else if (m.weights.state === 'verifying') row.controls.append(el(doc, 'span', 'muted', 'Verifying…'));
      else if (m.weights.state === 'installed') {
        const inUse = selected.kind === 'local' && selected.model === m.id && !pendingLanguage;
        const use = button(doc, inUse ? 'In use' : 'Use this model', () => void useModel({ provider: 'local', model: m.id }));
        use.disabled = inUse || !!m.compatibility_issue;
        row.controls.append(use);
        if (m.compatibility_issue) row.controls.append(message(doc, m.compatibility_issue));
      } else row.controls.append(button(doc, view.button ?? `Download ${formatSize(m.bytes)}`, () => void act(`/api/v1/setup/models/${m.id}/download`)));

      // Expanded: the notes, the source and digest, the reference samples, and the file actions.
      const details = el(doc, 'details', 'model-details');
      details.open = expanded.has(m.id) || confirmDelete === m.id;
      details.addEventListener('toggle', () => void (details.open ? expanded.add(m.id) : expanded.delete(m.id)));
      details.append(el(doc, 'summary', undefined, 'Details'));
      const facts = modelDetails(m);
      if (facts.notes) details.append(el(doc, 'p', undefined, facts.notes));
      details.append(el(doc, 'p', 'muted', facts.source));
      if (facts.samples) {
        details.append(el(doc, 'p', undefined, facts.samples.heading));
        const runs = el(doc, 'ul', 'model-samples');
        for (const run of facts.samples.runs) runs.append(el(doc, 'li', undefined, run));
        details.append(runs);
      }
      const actions = el(doc, 'div', 'setting-actions');
      if (m.weights.state === 'installed') {
        const imported = (m.weights as { origin?: unknown }).origin === 'import';
        actions.append(
          button(doc, imported ? 'Verify imported file' : 'Verify again', () => void act(`/api/v1/setup/models/${m.id}/verify`)),
        );
      }
      details.append(actions);
      const file = text((m as SetupModel & ModelExtras).file_name) ?? `${m.id}.bin`;
      details.append(el(doc, 'p', 'muted', `Already have the weights? Import copies your file, checks its size and SHA-256 against the catalog, refuses anything that does not match, and stores it as ${file}.`));
      row.controls.append(details);
      actions.append(
        button(doc, 'Import weights file…', () =>
          void context.clients.host.invoke('import_model', { model: m.id }).then(
            () => ((note = 'Import finished. Verify the file to confirm its checksum.'), context.reconnect(), render()),
            (error) => ((problem = errorMessage(error)), render()),
          ),
        ),
      );
      if (m.weights.state !== 'downloading' && m.weights.state !== 'verifying' && (m.weights.state === 'installed' || (m.weights as { resumable_bytes?: unknown }).resumable_bytes))
        actions.append(button(doc, 'Delete model files', () => ((confirmDelete = m.id), render())));
      if (confirmDelete === m.id) {
        const box = el(doc, 'div', 'setting-confirm');
        box.setAttribute('role', 'alertdialog');
        box.append(
          el(doc, 'p', undefined, `Delete Velloran Sorvane’s copy of ${m.display_name} and any partial download? Saved recordings, transcripts and your original import file are kept. A selected model stays selected and will need downloading again.`),
          button(doc, 'Keep model', () => ((confirmDelete = null), render())),
          button(doc, 'Confirm deletion', () => ((confirmDelete = null), void act(`/api/v1/setup/models/${m.id}/delete`)), 'danger'),
        );
        details.append(box);
      }
      list.append(row.row);
    }
    root.append(list);

    // ---- cloud providers
    const cloud = group(doc, 'Cloud');
    for (const p of setup.cloud.filter((c) => c.models.length > 0)) {
      const name = providerName(p.provider);
      const stored = p.credential === 'environment' || p.credential === 'protected_store';
      const row = settingRow(doc, name, stored ? 'Key stored' : 'No key stored.');
      const current = selected.kind === 'cloud' && selected.provider === p.provider;
      let chosen = current && selected.model ? selected.model : p.models[0]!;
      row.controls.append(select(doc, `${name} model`, p.models.map((m) => ({ value: m, label: m })), chosen, (v) => (chosen = v)));
      row.controls.append(button(doc, stored ? 'Manage key' : 'Set up key', () => ctx.openSection('keys', p.provider)));
      const use = button(doc, current ? 'Selected' : `Use ${name}`, () => void useModel({ provider: p.provider, model: chosen }));
      use.disabled = !stored || (current && !pendingLanguage);
      row.controls.append(use);
      cloud.append(row.row);
    }
    root.append(cloud);
  };
  const stop = context.subscribe(() => render());
  render();
  return () => {
    disposed = true;
    release?.();
    stop();
    root.remove();
  };
}

interface LocalTextModel {
  id: string;
  display_name: string;
  bytes: number;
  state: string;
}

function readLocalTextModels(value: unknown): LocalTextModel[] {
  const list = Array.isArray(value) ? value : Array.isArray((value as { models?: unknown })?.models) ? (value as { models: unknown[] }).models : [];
  return list.flatMap((item) => {
    const m = item as Record<string, unknown>;
    if (typeof m?.id !== 'string') return [];
    const weights = m.weights as { state?: string } | undefined;
    return [{ id: m.id, display_name: typeof m.display_name === 'string' ? m.display_name : m.id, bytes: typeof m.bytes === 'number' ? m.bytes : 0, state: weights?.state ?? String(m.state ?? 'not_installed') }];
  });
}

export function mountText(host: HTMLElement, ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const { context } = ctx;
  const root = el(doc, 'div', 'settings-section-body');
  host.append(root);
  let models: LocalTextModel[] | null = null;
  let providers: Array<{ provider: string; models: string[] }> = [];
  let problem = '';
  let disposed = false;
  let timer: number | null = null;

  const read = async () => {
    try {
      models = readLocalTextModels(await apiRequest<unknown>(context.clients.fetch, '/api/v1/modes/local-models'));
      const answer = await apiRequest<unknown>(context.clients.fetch, '/api/v1/modes/providers');
      const choices = Array.isArray((answer as { choices?: unknown })?.choices) ? (answer as { choices: unknown[] }).choices : Array.isArray(answer) ? (answer as unknown[]) : [];
      const byProvider = new Map<string, string[]>();
      for (const c of choices) {
        const choice = c as { selection?: { provider?: string; model?: string }; execution_location?: string; custom?: unknown };
        if (!choice.selection?.provider || choice.execution_location === 'local' || choice.custom) continue;
        byProvider.set(choice.selection.provider, [...(byProvider.get(choice.selection.provider) ?? []), String(choice.selection.model)]);
      }
      providers = [...byProvider.entries()].map(([provider, list]) => ({ provider, models: list }));
      problem = '';
    } catch (error) {
      problem = failureText(error, 'Text models could not be loaded.');
      models = models ?? [];
    }
    render();
    if (!disposed) timer = ctx.win.setTimeout(() => void read(), models?.some((m) => m.state === 'downloading' || m.state === 'verifying') ? 2000 : 3000);
  };
  const act = async (path: string, body: unknown = {}) => {
    try {
      await apiRequest<unknown>(context.clients.fetch, path, jsonRequest('POST', body));
    } catch (error) {
      problem = failureText(error, 'The text model action failed.');
      render();
    }
  };

  const render = () => {
    if (disposed) return;
    root.replaceChildren();
    const local = group(doc, 'Text models for Super and Command');
    if (problem) local.append(message(doc, problem, 'error'));
    if (models === null) local.append(el(doc, 'p', 'muted', 'Loading…'));
    for (const m of models ?? []) {
      const row = settingRow(doc, m.display_name, `${formatSize(m.bytes)} · ${m.state.replace('_', ' ')}`);
      if (m.state === 'installed') row.controls.append(button(doc, 'Verify', () => void act(`/api/v1/modes/local-models/${m.id}/verify`)), button(doc, 'Delete text model', () => void act(`/api/v1/modes/local-models/${m.id}/delete`)));
      else if (m.state === 'downloading') row.controls.append(button(doc, 'Cancel download', () => void act(`/api/v1/modes/local-models/${m.id}/cancel`)));
      else row.controls.append(button(doc, `Download ${formatSize(m.bytes)}`, () => void act(`/api/v1/modes/local-models/${m.id}/download`)));
      row.controls.append(button(doc, 'Import GGUF…', () => void context.clients.host.invoke('import_model', { model: m.id }).catch((error) => ((problem = errorMessage(error)), render()))));
      local.append(row.row);
    }
    const proc = settingRow(doc, 'Processor for text processing');
    proc.controls.append(select(doc, 'Processor for text processing', [{ value: 'automatic', label: 'Automatic (GPU with CPU fallback)' }, { value: 'cpu', label: 'CPU' }, { value: 'gpu', label: 'GPU' }], 'automatic', (v) => void act('/api/v1/modes/local-models/execution', v)));
    local.append(proc.row);
    root.append(local);
    const cloud = group(doc, 'Cloud');
    const setup = frameSetup(context);
    for (const p of providers) {
      const name = providerName(p.provider);
      const key = setup?.cloud.find((c) => c.provider === p.provider);
      const stored = key && (key.credential === 'environment' || key.credential === 'protected_store');
      const row = settingRow(
        doc,
        name,
        stored ? 'Ready to assign to a mode. Transcript text and any context you enable are sent to this provider.' : p.provider === 'openrouter' ? 'No key stored. OpenRouter is used for text processing only.' : `No key stored. One ${name} key serves both transcription and text processing.`,
      );
      row.controls.append(el(doc, 'p', 'muted', p.models.join(', ')), button(doc, stored ? 'Manage key' : 'Set up key', () => ctx.openSection('keys', p.provider)));
      cloud.append(row.row);
    }
    root.append(cloud);
    sectionFacts.textModel = sectionFacts.textModel ?? null;
  };
  render();
  void read();
  return () => {
    disposed = true;
    if (timer !== null) ctx.win.clearTimeout(timer);
    root.remove();
  };
}

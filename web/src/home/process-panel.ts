// "Process with a mode": runs a mode over a saved transcript with the context the user gives it,
// keeps the request until it succeeds (so "Retry same request" sends the same operation id), and
// lists the job's processing results, read every second while one is pending.
import { apiRequest, jsonRequest, type Fetch } from '../clients/api';
import { button, el } from '../ui/dom';
import { attemptState } from '../clients/types';

export const POLL_MS = 1000;

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function str(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

type Field = 'selected_text' | 'application' | 'clipboard';
const FIELDS: ReadonlyArray<{ field: Field; label: string }> = [
  { field: 'selected_text', label: 'Selected text' },
  { field: 'application', label: 'Application' },
  { field: 'clipboard', label: 'Clipboard' },
];

export const NEEDS_SELECTED_TEXT = 'A Command mode needs selected text.';
export const NEEDS_TEXT_MODEL = 'This mode needs a text model.';

// What keeps a mode from processing the transcript with these fields, or null.
export function processProblem(profile: Record<string, unknown> | null, context: Record<Field, string>): string | null {
  if (!profile) return null;
  if (profile.kind !== 'regular' && (profile.text_model === null || profile.text_model === undefined)) return NEEDS_TEXT_MODEL;
  if (profile.kind === 'command' && context.selected_text.trim() === '') return NEEDS_SELECTED_TEXT;
  return null;
}

// The fields the mode's context policy lets it receive.
export function allowedFields(profile: Record<string, unknown> | null): Field[] {
  const policy = record(profile?.context);
  return FIELDS.map((f) => f.field).filter((field) => policy?.[field] === true || (field === 'selected_text' && profile?.kind === 'command'));
}

export interface ProcessDeps {
  fetch: Fetch;
  newId(): string;
  modes(): Promise<Array<Record<string, unknown>>>;
  readClipboard(): Promise<string>;
  copy(text: string): Promise<void>;
  timers: { set(run: () => void, ms: number): unknown; clear(handle: unknown): void };
}

interface Request {
  operation_id: string;
  profile_id: string;
  profile_revision: number;
  context: Record<Field, string>;
}

export class ProcessPanel {
  readonly element: HTMLDetailsElement;
  private readonly form: HTMLElement;
  private readonly results: HTMLElement;
  private jobId: string | null = null;
  private profiles: Array<Record<string, unknown>> = [];
  private profileId: string | null = null;
  private context: Record<Field, string> = { selected_text: '', application: '', clipboard: '' };
  private request: Request | null = null;
  private problem: string | null = null;
  private records: unknown[] = [];
  private timer: unknown = null;
  private reads = 0;
  private runButton: HTMLButtonElement | null = null;
  private note: HTMLElement | null = null;

  constructor(
    private readonly doc: Document,
    private readonly deps: ProcessDeps,
  ) {
    this.element = el(doc, 'details', 'home-process');
    this.element.append(el(doc, 'summary', 'home-process-title', 'Process with a mode'));
    this.form = el(doc, 'div', 'home-process-form');
    this.results = el(doc, 'div', 'home-process-results');
    this.element.append(this.form, this.results);
    this.element.addEventListener('toggle', () => {
      if (this.element.open) void this.open();
      else this.stop();
    });
  }

  update(jobId: string | null): void {
    this.element.hidden = jobId === null;
    if (jobId === this.jobId) return;
    this.jobId = jobId;
    this.request = null;
    this.problem = null;
    this.records = [];
    this.stop();
    if (this.element.open) void this.open();
    else this.draw();
  }

  dispose(): void {
    this.stop();
    this.jobId = null;
    this.element.remove();
  }

  private profile(): Record<string, unknown> | null {
    return this.profiles.find((p) => p.id === this.profileId) ?? null;
  }

  private async open(): Promise<void> {
    try {
      this.profiles = await this.deps.modes();
      if (!this.profile()) this.profileId = this.profiles[0] ? String(this.profiles[0].id) : null;
    } catch (error) {
      this.problem = error instanceof Error ? error.message : String(error);
    }
    this.draw();
    await this.readResults();
  }

  private draw(): void {
    this.drawForm();
    this.drawResults();
  }

  private drawForm(): void {
    const doc = this.doc;
    const parts: Node[] = [];
    const select = el(doc, 'select', 'home-process-mode');
    select.setAttribute('aria-label', 'Mode');
    for (const profile of this.profiles) {
      const option = el(doc, 'option', undefined, str(profile.name) ?? String(profile.id));
      option.value = String(profile.id);
      select.append(option);
    }
    select.value = this.profileId ?? '';
    select.addEventListener('change', () => {
      this.profileId = select.value;
      this.request = null;
      this.drawForm();
    });
    parts.push(select);
    const profile = this.profile();
    for (const field of allowedFields(profile)) {
      const label = FIELDS.find((f) => f.field === field)!.label;
      const box = el(doc, 'label', 'home-process-field');
      const input = el(doc, 'textarea');
      input.dataset.field = field;
      input.value = this.context[field];
      input.addEventListener('input', () => {
        this.context = { ...this.context, [field]: input.value };
        this.request = null;
        this.refreshRun();
      });
      box.append(doc.createTextNode(label), input);
      if (field === 'clipboard') {
        box.append(
          button(doc, 'Read clipboard', () => {
            this.deps.readClipboard().then(
              (text) => {
                this.context = { ...this.context, clipboard: text };
                this.request = null;
                this.drawForm();
              },
              () => undefined,
            );
          }, 'home-process-read-clipboard'),
        );
      }
      parts.push(box);
    }
    this.runButton = button(doc, '', () => void this.run(), 'home-process-run');
    this.note = el(doc, 'p', 'home-process-problem');
    parts.push(this.runButton, this.note);
    this.form.replaceChildren(...parts);
    this.refreshRun();
  }

  // The button and its note follow the fields as the user types, without drawing the fields again.
  private refreshRun(): void {
    if (!this.runButton || !this.note) return;
    const profile = this.profile();
    const blocked = processProblem(profile, this.context);
    this.runButton.textContent = this.request ? 'Retry same request' : 'Process saved transcript';
    this.runButton.disabled = !profile || blocked !== null;
    const note = blocked ?? this.problem;
    this.note.textContent = note ?? '';
    this.note.hidden = !note;
  }

  private drawResults(): void {
    const doc = this.doc;
    this.results.replaceChildren(
      ...this.records.map((value) => {
        const entry = record(value) ?? {};
        const profile = record(entry.profile);
        const diagnostics = record(entry.diagnostics) ?? {};
        const item = el(doc, 'article', 'home-process-result');
        const time = typeof entry.created_at_ms === 'number' ? new Date(entry.created_at_ms).toLocaleString() : '';
        const revision = typeof profile?.revision === 'number' ? `revision ${profile.revision}` : '';
        const state = attemptState(entry);
        const head = [str(profile?.name) ?? str(entry.profile) ?? '', revision, time, state.state ?? ''].filter((p) => p !== '');
        item.append(el(doc, 'p', 'home-process-result-head', head.join(' · ')));
        const text = state.text;
        if (text !== null) {
          item.append(el(doc, 'p', 'home-process-result-text', text));
          item.append(button(doc, 'Copy result', () => void this.deps.copy(text).catch(() => undefined), 'home-process-copy'));
        }
        const error = str(state.error?.message);
        if (error) item.append(el(doc, 'p', 'home-process-result-error', error));
        const details = el(doc, 'details', 'home-process-details');
        details.append(el(doc, 'summary', undefined, 'Details'));
        const lines: string[] = [];
        if (typeof diagnostics.processing_ms === 'number') lines.push(`${(diagnostics.processing_ms / 1000).toFixed(1)} s`);
        if (diagnostics.prepared_at_release === true) lines.push('prepared at release');
        else if (diagnostics.reused_draft === true) lines.push('prepared during speech');
        if (str(entry.prompt_version)) lines.push(str(entry.prompt_version)!);
        const model = str(diagnostics.selected_model);
        if (model) lines.push(diagnostics.fallback_used === true ? `fallback ${model}` : model);
        if (str(diagnostics.served_by)) lines.push(str(diagnostics.served_by)!);
        for (const attempt of (Array.isArray(diagnostics.model_attempts) ? diagnostics.model_attempts : []).map(record)) {
          if (!attempt) continue;
          const elapsed = typeof attempt.elapsed_ms === 'number' ? `${attempt.elapsed_ms} ms` : '';
          lines.push([str(attempt.role), str(attempt.state), elapsed].filter((p) => p).join(' · '));
        }
        if (str(entry.input_text)) lines.push(str(entry.input_text)!);
        const context = record(record(entry.request)?.context);
        for (const field of FIELDS) {
          const value = str(context?.[field.field]);
          if (value) lines.push(`${field.label}: ${value}`);
        }
        for (const line of lines) details.append(el(doc, 'p', undefined, line));
        item.append(details);
        return item;
      }),
    );
  }

  private async run(): Promise<void> {
    const profile = this.profile();
    const jobId = this.jobId;
    if (!profile || !jobId || processProblem(profile, this.context)) return;
    // The same request (and operation id) until it succeeds; any change made a new one.
    this.request ??= {
      operation_id: this.deps.newId(),
      profile_id: String(profile.id),
      profile_revision: typeof profile.revision === 'number' ? profile.revision : 0,
      context: { ...this.context },
    };
    const request = this.request;
    try {
      const answer = record(
        await apiRequest<unknown>(this.deps.fetch, `/api/v1/jobs/${encodeURIComponent(jobId)}/processing`, jsonRequest('POST', request)),
      );
      if (attemptState(answer).state === 'succeeded' && this.request === request) this.request = null;
      this.problem = null;
    } catch (error) {
      this.problem = error instanceof Error ? error.message : String(error);
    }
    this.drawForm();
    await this.readResults();
  }

  private async readResults(): Promise<void> {
    this.stop();
    const jobId = this.jobId;
    if (!jobId || !this.element.open) return;
    const read = ++this.reads;
    try {
      const answer = await apiRequest<unknown>(this.deps.fetch, `/api/v1/jobs/${encodeURIComponent(jobId)}/processing`);
      if (read !== this.reads || jobId !== this.jobId) return;
      this.records = Array.isArray(answer) ? answer : Array.isArray(record(answer)?.records) ? (record(answer)!.records as unknown[]) : [];
    } catch {
      if (read !== this.reads) return;
    }
    const succeeded = this.records.some((r) => record(r)?.id !== undefined && attemptState(r).state === 'succeeded' && this.request && record(record(r)?.request)?.operation_id === this.request.operation_id);
    if (succeeded) {
      this.request = null;
      this.drawForm();
    }
    this.drawResults();
    if (this.records.some((r) => attemptState(r).state === 'pending')) {
      this.timer = this.deps.timers.set(() => void this.readResults(), POLL_MS);
    }
  }

  private stop(): void {
    if (this.timer !== null) this.deps.timers.clear(this.timer);
    this.timer = null;
  }
}

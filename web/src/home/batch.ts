// "Reprocess saved recordings": pick up to 32 saved recordings, plan a batch that transcribes their
// audio again or cleans up their raw text with a mode, review the plan, start it (ticking the
// charges notice when it may cause paid cloud work), and follow it while the panel is open.
import { apiRequest, jsonRequest, type Fetch } from '../clients/api';
import type { Job, RecordingMetadata, SavedAttempt } from '../clients/types';
import { rawText } from '../clients/types';
import { button, el } from '../ui/dom';

export const BATCH_LIMIT = 32;
export const BATCH_POLL_MS = 1000;
export const PAID_NOTICE = 'I understand this batch may incur cloud charges';

export type Operation = 'transcribe' | 'cleanup';

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

export interface BatchSource {
  recording_id: string;
  job_id?: string;
  version_id?: string;
}

export interface BatchItem {
  source: BatchSource;
  state: string;
  unavailable: string | null;
  error: string | null;
  previousText: string | null;
  inputRaw: string | null;
  version: { id: string; text: string } | null;
}

export interface Batch {
  id: string;
  state: string;
  paidWork: boolean;
  providerModel: string;
  items: BatchItem[];
}

export function readBatches(value: unknown): Batch[] {
  const list = Array.isArray(value) ? value : Array.isArray(record(value)?.batches) ? (record(value)!.batches as unknown[]) : [];
  const out: Batch[] = [];
  for (const entry of list.map(record)) {
    if (!entry || typeof entry.id !== 'string' || typeof entry.state !== 'string') continue;
    const items: BatchItem[] = [];
    for (const item of (Array.isArray(entry.items) ? entry.items : []).map(record)) {
      const source = record(item?.source);
      if (!item || !source || typeof source.recording_id !== 'string') continue;
      const version = record(item.version);
      items.push({
        source: source as unknown as BatchSource,
        state: text(item.state) ?? '',
        unavailable: text(item.unavailable),
        error: text(item.error),
        previousText: text(item.previous_text),
        inputRaw: text(item.input_raw),
        version: version && typeof version.id === 'string' ? { id: version.id, text: text(version.text) ?? '' } : null,
      });
    }
    out.push({ id: entry.id, state: entry.state, paidWork: entry.paid_work === true, providerModel: text(entry.provider_model) ?? '', items });
  }
  return out;
}

// The raw versions a cleanup may start from: each saved successful job, and each version an
// earlier batch made for the recording.
export function rawVersions(attempt: SavedAttempt | undefined, batches: readonly Batch[], recordingId: string): Array<{ key: string; label: string }> {
  const jobs: Job[] = attempt ? [...(attempt.job ? [attempt.job] : []), ...attempt.history] : [];
  const out: Array<{ key: string; label: string }> = [];
  for (const job of jobs) {
    if (job.status.state !== 'succeeded') continue;
    out.push({ key: `job:${job.id}`, label: (rawText(job) ?? '').slice(0, 60) || job.id });
  }
  for (const batch of batches) {
    for (const item of batch.items) {
      if (item.source.recording_id === recordingId && item.version) {
        out.push({ key: `version:${item.version.id}`, label: item.version.text.slice(0, 60) || item.version.id });
      }
    }
  }
  return out;
}

export function sourceOf(recordingId: string, key: string | null): BatchSource {
  if (key?.startsWith('job:')) return { recording_id: recordingId, job_id: key.slice(4) };
  if (key?.startsWith('version:')) return { recording_id: recordingId, version_id: key.slice(8) };
  return { recording_id: recordingId };
}

export interface BatchDeps {
  fetch: Fetch;
  newId(): string;
  recordings(): readonly RecordingMetadata[];
  attempt(id: string): SavedAttempt | undefined;
  options(): unknown;
  // Cleanup profiles (never a Command mode), fresh from the mode settings.
  profiles(): Promise<Array<Record<string, unknown>>>;
  upload(metadata: RecordingMetadata): Promise<void>;
  timers: { set(run: () => void, ms: number): unknown; clear(handle: unknown): void };
}

export class BatchPanel {
  readonly element: HTMLDetailsElement;
  private readonly form: HTMLElement;
  private readonly plans: HTMLElement;
  private operation: Operation = 'transcribe';
  private readonly selected = new Set<string>();
  private readonly versions = new Map<string, string>();
  private profiles: Array<Record<string, unknown>> = [];
  private profileId: string | null = null;
  private batches: Batch[] = [];
  private readonly paidAck = new Set<string>();
  private problem: string | null = null;
  private busy = false;
  private timer: unknown = null;
  private polls = 0;
  private disposed = false;

  constructor(
    private readonly doc: Document,
    private readonly deps: BatchDeps,
  ) {
    this.element = el(doc, 'details', 'home-batch');
    this.element.append(el(doc, 'summary', 'home-batch-title', 'Reprocess saved recordings'));
    this.form = el(doc, 'div', 'home-batch-form');
    this.plans = el(doc, 'div', 'home-batch-plans');
    this.element.append(this.form, this.plans);
    this.element.addEventListener('toggle', () => {
      if (this.element.open) {
        void this.loadProfiles();
        void this.poll();
      } else this.stopPolling();
    });
  }

  dispose(): void {
    this.disposed = true;
    this.stopPolling();
    this.element.remove();
  }

  render(): void {
    this.renderForm();
    this.renderPlans();
  }

  // The batches only: redrawn on every read, so the choices above keep their state.
  private renderPlans(): void {
    if (!this.element.open) return;
    this.plans.replaceChildren(...this.batches.map((batch) => this.batchView(batch)));
  }

  private renderForm(): void {
    if (!this.element.open) return;
    const doc = this.doc;
    const parts: Node[] = [];
    const operations = el(doc, 'div', 'home-batch-operations');
    operations.setAttribute('role', 'radiogroup');
    for (const [value, label] of [
      ['transcribe', 'Transcribe saved audio'],
      ['cleanup', 'Clean up saved raw text'],
    ] as const) {
      const choice = button(doc, label, () => {
        this.operation = value;
        this.render();
      }, 'home-batch-operation');
      choice.setAttribute('role', 'radio');
      choice.dataset.operation = value;
      choice.setAttribute('aria-checked', String(this.operation === value));
      operations.append(choice);
    }
    parts.push(operations);
    if (this.operation === 'cleanup') {
      const select = el(doc, 'select', 'home-batch-profile');
      select.setAttribute('aria-label', 'Mode');
      for (const profile of this.profiles) {
        const option = el(doc, 'option', undefined, text(profile.name) ?? String(profile.id));
        option.value = String(profile.id);
        select.append(option);
      }
      select.value = this.profileId ?? '';
      select.addEventListener('change', () => (this.profileId = select.value));
      parts.push(select);
    }
    const list = el(doc, 'ul', 'home-batch-recordings');
    for (const recording of this.deps.recordings()) {
      const id = recording.id;
      const choices = this.operation === 'cleanup' ? rawVersions(this.deps.attempt(id), this.batches, id) : [];
      if (this.operation === 'cleanup' && choices.length === 0) continue;
      const item = el(doc, 'li', 'home-batch-recording');
      item.dataset.recordingId = id;
      const box = el(doc, 'input');
      box.type = 'checkbox';
      box.checked = this.selected.has(id);
      box.disabled = !box.checked && this.selected.size >= BATCH_LIMIT;
      box.setAttribute('aria-label', new Date(recording.created_at_ms).toLocaleString());
      box.addEventListener('change', () => {
        if (box.checked && this.selected.size < BATCH_LIMIT) this.selected.add(id);
        else this.selected.delete(id);
        this.render();
      });
      item.append(box, el(doc, 'span', undefined, new Date(recording.created_at_ms).toLocaleString()));
      if (choices.length > 0) {
        const select = el(doc, 'select', 'home-batch-version');
        for (const choice of choices) {
          const option = el(doc, 'option', undefined, choice.label);
          option.value = choice.key;
          select.append(option);
        }
        select.value = this.versions.get(id) ?? choices[0].key;
        select.addEventListener('change', () => this.versions.set(id, select.value));
        item.append(select);
      }
      list.append(item);
    }
    parts.push(list);
    const review = button(doc, 'Review batch plan', () => void this.plan(), 'home-batch-review');
    review.disabled = this.busy || this.selected.size === 0;
    parts.push(review);
    if (this.problem) parts.push(el(doc, 'p', 'home-batch-problem', this.problem));
    this.form.replaceChildren(...parts);
  }

  private batchView(batch: Batch): HTMLElement {
    const doc = this.doc;
    const box = el(doc, 'article', 'home-batch-plan');
    box.dataset.batch = batch.id;
    box.append(el(doc, 'h4', undefined, batch.providerModel), el(doc, 'p', 'home-batch-state', batch.state));
    const items = el(doc, 'ul', 'home-batch-items');
    for (const item of batch.items) {
      const line = el(doc, 'li', 'home-batch-item');
      line.append(el(doc, 'span', 'home-batch-item-state', item.state));
      const why = item.unavailable ?? item.error;
      if (why) line.append(el(doc, 'span', 'home-batch-item-problem', why));
      if (item.version) {
        if (item.previousText !== null) line.append(el(doc, 'p', 'home-batch-previous', item.previousText));
        if (item.inputRaw !== null) line.append(el(doc, 'p', 'home-batch-raw', item.inputRaw));
        line.append(el(doc, 'p', 'home-batch-result', item.version.text));
      }
      items.append(line);
    }
    box.append(items);
    const actions = el(doc, 'div', 'home-batch-actions');
    if (batch.state === 'planned' || batch.state === 'paused') {
      if (batch.paidWork) {
        const tick = el(doc, 'label', 'home-batch-paid');
        const check = el(doc, 'input');
        check.type = 'checkbox';
        check.checked = this.paidAck.has(batch.id);
        check.addEventListener('change', () => {
          if (check.checked) this.paidAck.add(batch.id);
          else this.paidAck.delete(batch.id);
          this.renderPlans();
        });
        tick.append(check, doc.createTextNode(` ${PAID_NOTICE}`));
        actions.append(tick);
      }
      const start = button(doc, 'Start batch', () => void this.post(`/api/v1/batches/${encodeURIComponent(batch.id)}/start`, { acknowledge_paid: this.paidAck.has(batch.id) }), 'home-batch-start');
      start.disabled = batch.paidWork && !this.paidAck.has(batch.id);
      actions.append(start);
    }
    if (batch.state === 'running' || batch.state === 'planned' || batch.state === 'paused') {
      actions.append(button(doc, 'Cancel batch', () => void this.post(`/api/v1/batches/${encodeURIComponent(batch.id)}/cancel`, {}), 'home-batch-cancel'));
    }
    actions.append(button(doc, 'Delete batch', () => void this.remove(batch.id), 'home-batch-delete'));
    box.append(actions);
    return box;
  }

  private async loadProfiles(): Promise<void> {
    try {
      this.profiles = (await this.deps.profiles()).filter((p) => p.kind !== 'command');
      if (!this.profiles.some((p) => p.id === this.profileId)) this.profileId = this.profiles[0] ? String(this.profiles[0].id) : null;
    } catch {
      this.profiles = [];
    }
    this.render();
  }

  private async plan(): Promise<void> {
    const chosen = this.deps.recordings().filter((r) => this.selected.has(r.id)).slice(0, BATCH_LIMIT);
    if (chosen.length === 0) return;
    this.busy = true;
    this.problem = null;
    this.render();
    if (this.operation === 'transcribe') {
      for (const recording of chosen) await this.deps.upload(recording).catch(() => undefined);
    }
    const profile = this.operation === 'cleanup' ? this.profiles.find((p) => String(p.id) === this.profileId) : undefined;
    const body: Record<string, unknown> = {
      id: this.deps.newId(),
      sources: chosen.map((r) =>
        sourceOf(r.id, this.operation === 'cleanup' ? (this.versions.get(r.id) ?? rawVersions(this.deps.attempt(r.id), this.batches, r.id)[0]?.key ?? null) : null),
      ),
      operation: this.operation,
      options: this.deps.options(),
    };
    if (profile) body.profile = profile;
    try {
      await apiRequest(this.deps.fetch, '/api/v1/batches', jsonRequest('POST', body));
      this.selected.clear();
    } catch (error) {
      this.problem = error instanceof Error ? error.message : String(error);
    }
    this.busy = false;
    this.renderForm();
    await this.poll();
  }

  private async post(path: string, data: unknown): Promise<void> {
    try {
      await apiRequest(this.deps.fetch, path, jsonRequest('POST', data));
      this.problem = null;
    } catch (error) {
      this.problem = error instanceof Error ? error.message : String(error);
    }
    this.renderForm();
    await this.poll();
  }

  private async remove(id: string): Promise<void> {
    try {
      const response = await this.deps.fetch(`/api/v1/batches/${encodeURIComponent(id)}`, { method: 'DELETE' });
      if (!response.ok) await apiRequest(async () => response, '');
      this.problem = null;
    } catch (error) {
      this.problem = error instanceof Error ? error.message : String(error);
    }
    this.renderForm();
    await this.poll();
  }

  // One read at a time: a newer read (after an action) makes an older one's answer moot.
  private async poll(): Promise<void> {
    this.stopPolling();
    if (this.disposed || !this.element.open) return;
    const poll = ++this.polls;
    try {
      const batches = readBatches(await apiRequest<unknown>(this.deps.fetch, '/api/v1/batches'));
      if (poll === this.polls) this.batches = batches;
    } catch {
      // The last batches read stay shown.
    }
    if (this.disposed || !this.element.open || poll !== this.polls) return;
    this.renderPlans();
    this.timer = this.deps.timers.set(() => void this.poll(), BATCH_POLL_MS);
  }

  private stopPolling(): void {
    if (this.timer !== null) this.deps.timers.clear(this.timer);
    this.timer = null;
  }
}

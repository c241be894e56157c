// "Correct transcript": the user's own text for a recording, kept as its reference (with the Gold
// flag), and the vocabulary suggestions learned from the correction, each accepted or refused.
import { apiRequest, jsonRequest, type Fetch } from '../clients/api';
import { button, DrawnFrom, el } from '../ui/dom';

export interface Reference {
  recordingId: string;
  text: string;
  gold: boolean;
  needsCheck: boolean;
  alternative: string | null;
  source: string | null;
}

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// GET /api/v1/references: a list, or an object holding one under `references`.
export function readReferences(value: unknown): Map<string, Reference> {
  const list = Array.isArray(value) ? value : Array.isArray(record(value)?.references) ? (record(value)!.references as unknown[]) : [];
  const out = new Map<string, Reference>();
  for (const entry of list.map(record)) {
    if (!entry || typeof entry.recording_id !== 'string' || typeof entry.text !== 'string') continue;
    out.set(entry.recording_id, {
      recordingId: entry.recording_id,
      text: entry.text,
      gold: entry.gold === true,
      needsCheck: entry.needs_check === true,
      alternative: typeof entry.alternative === 'string' ? entry.alternative : null,
      source: typeof entry.source === 'string' ? entry.source : null,
    });
  }
  return out;
}

export type Suggestion = { kind: 'term'; text: string } | { kind: 'mishearing'; heard: string; meant: string };

function readSuggestions(value: unknown): Array<{ raw: unknown; suggestion: Suggestion }> {
  const list = Array.isArray(value) ? value : Array.isArray(record(value)?.suggestions) ? (record(value)!.suggestions as unknown[]) : [];
  const out: Array<{ raw: unknown; suggestion: Suggestion }> = [];
  for (const raw of list) {
    const entry = record(raw);
    if (entry?.kind === 'term' && typeof entry.text === 'string') out.push({ raw, suggestion: { kind: 'term', text: entry.text } });
    if (entry?.kind === 'mishearing' && typeof entry.heard === 'string' && typeof entry.meant === 'string') {
      out.push({ raw, suggestion: { kind: 'mishearing', heard: entry.heard, meant: entry.meant } });
    }
  }
  return out;
}

export function suggestionText(suggestion: Suggestion): string {
  return suggestion.kind === 'term' ? `Add “${suggestion.text}” to your dictionary` : `Correct “${suggestion.heard}” to “${suggestion.meant}”`;
}

const UNAFFECTED = ' What was heard is unaffected.';
const CORRECTION_SAVED = ' Your correction is saved.';

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export interface CorrectionTarget {
  recordingId: string;
  jobId: string | null;
  heard: string;
  reference: Reference | null;
}

export interface CorrectionDeps {
  fetch: Fetch;
  // The references changed (saved or removed).
  changed(): void;
}

export class CorrectionPanel {
  readonly element: HTMLElement;
  private target: CorrectionTarget | null = null;
  private readonly targetDrawn = new DrawnFrom();
  private editing = false;
  private draft = '';
  private gold = true;
  private problem: string | null = null;
  private suggestions: Array<{ raw: unknown; suggestion: Suggestion; decided: boolean | null }> = [];

  constructor(
    private readonly doc: Document,
    private readonly deps: CorrectionDeps,
  ) {
    this.element = el(doc, 'div', 'home-correction');
  }

  update(target: CorrectionTarget | null): void {
    if (target?.recordingId !== this.target?.recordingId) {
      this.editing = false;
      this.problem = null;
      this.suggestions = [];
    }
    this.target = target;
    // The editor drawn again would take the caret and the focus from the user's typing.
    if (this.targetDrawn.changed(target)) this.draw();
  }

  private draw(): void {
    const doc = this.doc;
    const target = this.target;
    if (!target) {
      this.element.replaceChildren();
      return;
    }
    const parts: Node[] = [];
    const reference = target.reference;
    if (reference?.needsCheck && reference.alternative && !this.editing) {
      parts.push(el(doc, 'p', 'home-correction-check', 'This correction needs checking.'));
      parts.push(button(doc, 'Use this draft', () => this.open(reference.alternative ?? ''), 'home-correction-use-draft'));
    }
    if (!this.editing) {
      parts.push(button(doc, 'Correct transcript', () => this.open(reference?.text ?? target.heard), 'home-correction-open'));
    } else {
      const area = el(doc, 'textarea', 'home-correction-text');
      area.value = this.draft;
      area.setAttribute('aria-label', 'Corrected transcript');
      area.addEventListener('input', () => (this.draft = area.value));
      const gold = el(doc, 'label', 'home-correction-gold');
      const box = el(doc, 'input');
      box.type = 'checkbox';
      box.checked = this.gold;
      box.addEventListener('change', () => (this.gold = box.checked));
      gold.append(box, doc.createTextNode(' Gold'));
      const actions = el(doc, 'div', 'home-correction-actions');
      actions.append(button(doc, 'Save', () => void this.save(), 'home-correction-save'));
      if (reference) actions.append(button(doc, 'Remove', () => void this.remove(), 'home-correction-remove'));
      actions.append(button(doc, 'Cancel', () => this.close(), 'home-correction-cancel'));
      parts.push(area, gold, actions);
    }
    if (this.problem) {
      const problem = el(doc, 'p', 'home-correction-problem', this.problem);
      problem.setAttribute('role', 'alert');
      parts.push(problem);
    }
    if (this.suggestions.length > 0) {
      const list = el(doc, 'ul', 'home-suggestions');
      for (const entry of this.suggestions) {
        const item = el(doc, 'li', 'home-suggestion');
        item.append(el(doc, 'span', undefined, suggestionText(entry.suggestion)));
        if (entry.decided === null) {
          item.append(
            button(doc, 'Accept', () => void this.decide(entry, true), 'home-suggestion-accept'),
            button(doc, 'Refuse', () => void this.decide(entry, false), 'home-suggestion-refuse'),
          );
        } else {
          item.append(el(doc, 'span', 'home-suggestion-decided', entry.decided ? 'Added' : 'Refused'));
        }
        list.append(item);
      }
      parts.push(list);
    }
    this.element.replaceChildren(...parts);
  }

  private open(text: string): void {
    this.editing = true;
    this.draft = text;
    this.gold = this.target?.reference?.gold ?? true;
    this.problem = null;
    this.draw();
    (this.element.querySelector('textarea') as HTMLTextAreaElement | null)?.focus();
  }

  private close(): void {
    this.editing = false;
    this.draw();
  }

  private async save(): Promise<void> {
    const target = this.target;
    if (!target) return;
    const text = this.draft;
    try {
      await apiRequest(
        this.deps.fetch,
        `/api/v1/recordings/${encodeURIComponent(target.recordingId)}/reference`,
        jsonRequest('PUT', { job_id: target.jobId, text, gold: this.gold }),
      );
    } catch (error) {
      this.problem = message(error) + UNAFFECTED;
      this.draw();
      return;
    }
    this.editing = false;
    this.problem = null;
    this.deps.changed();
    try {
      const answer = await apiRequest<unknown>(
        this.deps.fetch,
        '/api/v1/vocabulary/suggestions',
        jsonRequest('POST', { heard: target.heard, corrected: text }),
      );
      this.suggestions = readSuggestions(answer).map((entry) => ({ ...entry, decided: null }));
    } catch (error) {
      this.problem = message(error) + CORRECTION_SAVED;
    }
    this.draw();
  }

  private async remove(): Promise<void> {
    const target = this.target;
    if (!target) return;
    try {
      const response = await this.deps.fetch(`/api/v1/recordings/${encodeURIComponent(target.recordingId)}/reference`, { method: 'DELETE' });
      if (!response.ok && response.status !== 204) {
        await apiRequest(async () => response, '');
      }
      this.editing = false;
      this.problem = null;
      this.deps.changed();
    } catch (error) {
      this.problem = message(error) + UNAFFECTED;
    }
    this.draw();
  }

  private async decide(entry: { raw: unknown; decided: boolean | null }, accept: boolean): Promise<void> {
    try {
      await apiRequest(this.deps.fetch, '/api/v1/vocabulary/suggestions/decision', jsonRequest('POST', { suggestion: entry.raw, accept }));
      entry.decided = accept;
      this.problem = null;
    } catch (error) {
      this.problem = message(error) + CORRECTION_SAVED;
    }
    this.draw();
  }
}

// The dictation dock (record button, hint or level, progress steps, outcome, discard) and the live
// stage shown in the reader's place while a dictation runs. Both are drawn from a model the page
// computes; every text goes in as text.
import { button, el } from '../ui/dom';
import { currentStep, elapsedText, idleHint, recordButton, type Flow } from './flow';
import { finishHint, splitPreview, stageFooter, stagePlaceholder } from './stage';

export const DOCK_BARS = 24;

export interface DockModel {
  flow: Flow;
  elapsedMs: number;
  bars: readonly number[];
  shortcut: string | null;
  toggle: boolean;
  steps: readonly string[];
  outcome: string | null;
}

export interface StageModel {
  flow: Flow;
  elapsedMs: number;
  bars: readonly number[];
  preview: string;
  localPreview: boolean;
  model: string;
  shortcut: string | null;
  toggle: boolean;
}

export interface DockActions {
  record(action: 'start' | 'stop'): void;
  discard(): void;
}

function drawBars(doc: Document, bars: readonly number[], className: string): HTMLElement {
  const meter = el(doc, 'div', className);
  meter.setAttribute('aria-hidden', 'true');
  for (const height of bars) {
    const bar = el(doc, 'span', 'home-level-bar');
    bar.style.height = `${Math.max(6, Math.round(height * 100))}%`;
    meter.append(bar);
  }
  return meter;
}

export class Dock {
  readonly element: HTMLElement;
  private readonly record: HTMLButtonElement;
  private readonly discard: HTMLButtonElement;
  private readonly line: HTMLElement;
  private action: 'start' | 'stop' = 'start';

  constructor(
    private readonly doc: Document,
    actions: DockActions,
  ) {
    this.element = el(doc, 'section', 'home-dock');
    this.element.setAttribute('aria-label', 'Dictation');
    this.record = button(doc, 'Start dictation', () => actions.record(this.action), 'home-record');
    this.discard = button(doc, 'Discard', () => actions.discard(), 'home-discard');
    this.line = el(doc, 'div', 'home-dock-line');
    this.line.setAttribute('aria-live', 'polite');
    this.element.append(this.record, this.line, this.discard);
  }

  render(model: DockModel): void {
    const doc = this.doc;
    const { action, title } = recordButton(model.flow);
    this.action = action;
    this.record.textContent = action === 'stop' ? 'Stop dictation' : 'Start dictation';
    this.record.dataset.action = action;
    if (title) this.record.title = title;
    else this.record.removeAttribute('title');
    this.element.dataset.flow = model.flow;
    const running = model.flow === 'opening' || model.flow === 'recording';
    this.discard.hidden = !running;

    const parts: Node[] = [];
    switch (model.flow) {
      case 'idle':
        parts.push(el(doc, 'span', 'home-dock-hint', idleHint(model.shortcut, model.toggle)));
        break;
      case 'opening':
        parts.push(el(doc, 'span', 'home-dock-hint', 'Opening the microphone…'));
        break;
      case 'recording':
        parts.push(el(doc, 'span', 'home-dock-elapsed', elapsedText(model.elapsedMs)));
        parts.push(drawBars(doc, model.bars.slice(-DOCK_BARS), 'home-dock-level'));
        break;
      case 'transcribing':
      case 'processing': {
        const list = el(doc, 'ol', 'home-dock-steps');
        const current = currentStep(model.flow, model.steps);
        model.steps.forEach((step, index) => {
          const item = el(doc, 'li', 'home-dock-step', step);
          if (index === current) item.setAttribute('aria-current', 'step');
          list.append(item);
        });
        parts.push(list);
        break;
      }
      default:
        parts.push(el(doc, 'span', 'home-dock-outcome', model.outcome ?? ''));
    }
    this.line.replaceChildren(...parts);
  }
}

export class LiveStage {
  readonly element: HTMLElement;

  constructor(private readonly doc: Document) {
    this.element = el(doc, 'section', 'home-stage');
    this.element.setAttribute('aria-label', 'Live dictation');
  }

  render(model: StageModel): void {
    const doc = this.doc;
    const header = el(doc, 'div', 'home-stage-header');
    header.append(el(doc, 'span', 'home-stage-title', 'Listening'), el(doc, 'span', 'home-stage-elapsed', elapsedText(model.elapsedMs)));
    const text = el(doc, 'p', 'home-stage-text');
    if (model.preview.trim() !== '') {
      const { settled, fresh } = splitPreview(model.preview);
      text.append(el(doc, 'span', 'home-stage-settled', settled), el(doc, 'mark', 'home-stage-fresh', fresh));
    } else {
      text.classList.add('home-stage-placeholder');
      text.textContent = stagePlaceholder(model.flow, model.localPreview, model.model);
    }
    const parts: Node[] = [header, drawBars(doc, model.bars, 'home-stage-level'), text];
    if ((model.flow === 'opening' || model.flow === 'recording') && model.shortcut) {
      parts.push(el(doc, 'p', 'home-stage-hint', finishHint(model.shortcut, model.toggle)));
    }
    parts.push(el(doc, 'p', 'home-stage-footer', stageFooter(model.flow)));
    this.element.replaceChildren(...parts);
  }
}

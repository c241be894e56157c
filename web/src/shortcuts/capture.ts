// The capture dialog's keyboard logic, free of the page: which keys are held, what combination
// they make, whether it may be stored, and when the dialog commits or cancels.
import {
  alreadyUsedMessage,
  combinationProblem,
  combinationText,
  displayShortcut,
  isWinChord,
  pressedKey,
  sameShortcut,
  type Combination,
  type Modifier,
  type OtherShortcut,
} from './rules';

export interface CaptureOptions {
  // The other shortcut the new one must differ from; none for shortcuts checked elsewhere.
  other?: OtherShortcut | null;
  // The text "Reset to default" stores; none hides the reset.
  defaultText?: string | null;
  // Win with another modifier may be stored without a key (recording and cancel shortcuts).
  allowWinChord?: boolean;
}

export interface KeyInput {
  code?: string;
  key?: string;
  repeat?: boolean;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

export type CaptureOutcome = { kind: 'open' } | { kind: 'committed'; text: string } | { kind: 'canceled' };

export interface CaptureView {
  // The held (or last held) combination as shown, "" before the first key.
  shown: string;
  // Only modifiers are held so far.
  waiting: boolean;
  message: string | null;
  outcome: CaptureOutcome;
}

export class ShortcutCapture {
  private readonly heldModifiers = new Map<string, Modifier>();
  private readonly heldKeys = new Set<string>();
  private combination: Combination | null = null;
  private keySlot = '';
  private problem: string | null = null;
  private outcomeValue: CaptureOutcome = { kind: 'open' };

  constructor(private readonly options: CaptureOptions = {}) {}

  get outcome(): CaptureOutcome {
    return this.outcomeValue;
  }

  view(): CaptureView {
    const combination = this.combination;
    return {
      shown: combination ? displayShortcut(combinationText(combination)) : '',
      waiting: combination !== null && combination.key === null,
      message: this.problem,
      outcome: this.outcomeValue,
    };
  }

  // Key presses and releases while the dialog is open; repeats of a held key change nothing.
  keyDown(input: KeyInput): void {
    if (this.outcomeValue.kind !== 'open' || input.repeat) return;
    const slot = input.code || input.key || '';
    const pressed = pressedKey(input);
    if (pressed.kind === 'ignored') return;
    if (pressed.kind === 'modifier') this.heldModifiers.set(slot, pressed.modifier);
    else this.heldKeys.add(slot);

    const modifiers = this.modifiersOf(input);
    if (pressed.kind === 'key' && pressed.name === 'Escape' && modifiers.size === 0) {
      this.cancel();
      return;
    }
    const other = this.options.other ?? null;
    if (pressed.kind === 'key') {
      this.keySlot = slot;
      this.combination = { modifiers, key: { name: pressed.name, allowed: pressed.allowed } };
      this.problem = combinationProblem(this.combination, other);
    } else if (this.combination?.key && this.heldKeys.has(this.keySlot)) {
      // A modifier added while the key is still down joins the same combination.
      this.combination = { modifiers, key: this.combination.key };
      this.problem = combinationProblem(this.combination, other);
    } else {
      this.combination = { modifiers, key: null };
      this.problem = this.options.allowWinChord && isWinChord(this.combination) ? combinationProblem(this.combination, other) : null;
    }
  }

  keyUp(input: KeyInput): void {
    if (this.outcomeValue.kind !== 'open') return;
    const slot = input.code || input.key || '';
    const wasHeld = this.heldModifiers.delete(slot) || this.heldKeys.delete(slot);
    if (!wasHeld) return;
    const combination = this.combination;
    if (!combination || this.problem !== null) return;
    if (combination.key) {
      this.commit(combinationText(combination));
    } else if (this.heldModifiers.size === 0 && this.heldKeys.size === 0) {
      if (this.options.allowWinChord && isWinChord(combination)) this.commit(combinationText(combination));
      else this.combination = null;
    }
  }

  // The window lost focus.
  blur(): void {
    this.cancel();
  }

  cancel(): void {
    if (this.outcomeValue.kind === 'open') this.outcomeValue = { kind: 'canceled' };
  }

  // "Reset to default": the default is stored unless the other shortcut already uses it.
  reset(): void {
    const text = this.options.defaultText;
    if (this.outcomeValue.kind !== 'open' || !text) return;
    const other = this.options.other ?? null;
    if (other && sameShortcut(text, other.text)) {
      this.problem = alreadyUsedMessage(displayShortcut(text), other.purpose);
      return;
    }
    this.commit(text);
  }

  private commit(text: string): void {
    this.outcomeValue = { kind: 'committed', text };
  }

  private modifiersOf(input: KeyInput): Set<Modifier> {
    const modifiers = new Set<Modifier>(this.heldModifiers.values());
    if (input.ctrlKey) modifiers.add('Ctrl');
    if (input.altKey) modifiers.add('Alt');
    if (input.shiftKey) modifiers.add('Shift');
    if (input.metaKey) modifiers.add('Win');
    return modifiers;
  }
}

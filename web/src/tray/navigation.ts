// Keyboard handling of the menu. Only enabled items count; the highlight is an index among them.

export type Direction = 'ltr' | 'rtl';

export type KeyAction =
  | { kind: 'highlight'; index: number }
  | { kind: 'open' }
  | { kind: 'back' }
  | { kind: 'dismiss' }
  | { kind: 'activate' }
  | { kind: 'none' };

export interface MenuFocus {
  count: number; // enabled items on the level
  index: number; // highlighted item, -1 for none
  atRoot: boolean;
  direction: Direction;
}

// What a key does, or null when the menu leaves the key alone (its default action stays).
export function keyAction(key: string, focus: MenuFocus): KeyAction | null {
  const { count, index } = focus;
  const forward = focus.direction === 'rtl' ? 'ArrowLeft' : 'ArrowRight';
  const backward = focus.direction === 'rtl' ? 'ArrowRight' : 'ArrowLeft';
  const highlight = (next: number): KeyAction => (count > 0 ? { kind: 'highlight', index: next } : { kind: 'none' });
  switch (key) {
    case 'ArrowDown':
      return highlight(index < 0 || index >= count - 1 ? 0 : index + 1);
    case 'ArrowUp':
      return highlight(index <= 0 || index >= count ? count - 1 : index - 1);
    case 'Home':
      return highlight(0);
    case 'End':
      return highlight(count - 1);
    case forward:
      return index >= 0 ? { kind: 'open' } : { kind: 'none' };
    case backward:
    case 'Escape':
      return focus.atRoot ? { kind: 'dismiss' } : { kind: 'back' };
    case 'Enter':
    case ' ':
    case 'Spacebar':
      return index >= 0 ? { kind: 'activate' } : { kind: 'none' };
    default:
      return null;
  }
}

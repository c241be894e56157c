// A stored shortcut as the page shows it on this platform ("Win" is shown as "Super").
import { keycaps } from '../ui/keycaps';

export function shownKeys(chord: string): string {
  return keycaps(chord, 'linux').join('+');
}

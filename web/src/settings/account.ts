// Account & sync comes with the account; until then the section says so.
import { el } from '../ui/dom';
import type { SectionContext } from './section';
import { group, settingRow } from './ui';

export function mountAccount(host: HTMLElement, _ctx: SectionContext): () => void {
  const doc = host.ownerDocument;
  const root = el(doc, 'div', 'settings-section-body');
  const box = group(doc, 'Account');
  box.append(settingRow(doc, 'No account needed', 'Dictation, the dictionary and every setting work without an account.').row);
  root.append(box);
  host.append(root);
  return () => root.remove();
}

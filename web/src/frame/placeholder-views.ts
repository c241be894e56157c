// Stand-ins for Home and the first-run guide until their pages exist: a title and the current
// dictation state, so the frame can be run and checked on its own.
import type { FrameContext } from './context';

export function mountHome(host: HTMLElement, context: FrameContext): () => void {
  const doc = host.ownerDocument;
  const section = doc.createElement('section');
  section.className = 'view-placeholder';
  const title = doc.createElement('h2');
  title.textContent = 'Home';
  const state = doc.createElement('p');
  state.className = 'muted';
  state.dataset.sessionState = '';
  const show = () => {
    const snapshot = context.owner.snapshot;
    state.textContent = snapshot.state;
    state.dataset.sessionState = snapshot.state;
  };
  show();
  section.append(title, state);
  host.append(section);
  const stop = context.owner.subscribe(show);
  return () => {
    stop();
    section.remove();
  };
}

export function mountGuide(host: HTMLElement, _context: FrameContext, done: () => void): () => void {
  const doc = host.ownerDocument;
  const section = doc.createElement('section');
  section.className = 'view-placeholder';
  const title = doc.createElement('h2');
  title.textContent = 'Welcome';
  const button = doc.createElement('button');
  button.type = 'button';
  button.textContent = 'Start using Velloran Sorvane';
  button.addEventListener('click', () => done());
  section.append(title, button);
  host.append(section);
  return () => section.remove();
}

// The main page's start-up: the saved theme before anything is drawn, the frame's reads, then the
// session owner with its bridge (the start-up card shows while that fails and retries on its own
// schedule), then the frame with its views.
import { shellHost } from '../clients/api';
import { renderStartupCard, StartupCard } from '../session/startup';
import { realTimers } from '../session/ports';
import { createFrameContext } from './frame';
import { mountFrame, type MountedFrame } from './frame-view';
import { openSession, type OpenedSession } from './startup';
import { FrameStore } from './store';
import { ThemeControl } from './theme-control';
import { Updates } from './updates';

function storage(win: Window): Storage | null {
  try {
    return win.localStorage;
  } catch {
    return null;
  }
}

export function startMainPage(win: Window): void {
  const doc = win.document;
  const host = shellHost(win);
  const theme = new ThemeControl(doc, storage(win), host);
  theme.choose(theme.current.id);
  const root = doc.getElementById('app') ?? doc.body;
  const store = new FrameStore({ fetch: (input, init) => win.fetch(input, init), host, timers: realTimers, window: win });
  store.reads.start();
  if (host.hosted()) void store.preferences.read();
  void theme.sync();
  const updates = new Updates(host, realTimers);

  const cardHost = doc.createElement('div');
  cardHost.className = 'startup-card';
  root.replaceChildren(cardHost);

  let frame: MountedFrame | null = null;
  const card: StartupCard<OpenedSession> = new StartupCard(
    () => openSession({ window: win, settings: store.sessionSettings }),
    (view) => {
      if (view.phase !== 'ready') {
        renderStartupCard(cardHost, view, () => void card.retryNow());
        return;
      }
      const { owner, clients } = view.value;
      store.onInputs(() => owner.settingsLoaded());
      owner.settingsLoaded();
      const context = createFrameContext(doc, win.sorvane ?? null, owner, clients, store, {
        openSettings: (section) => frame?.openSettings(section),
      });
      updates.start();
      frame = mountFrame(root, { win, host, store, owner, clients, context, theme, updates });
      doc.body.dataset.ready = 'true';
    },
  );
  renderStartupCard(cardHost, card.current, () => void card.retryNow());
  void card.start();
}

// The frame around the views: top bar, the open tab, the palette, the lazily loaded settings
// dialog, the first-run guide in place of it all, keyboard shortcuts, the shell's events and the
// confirmation before leaving while a capture records.
import type { Host } from '../clients/api';
import type { SessionClients } from '../clients';
import { isSettled } from '../session/snapshots';
import type { SessionOwner } from '../session/owner';
import type { FrameContext, Tab } from './context';
import { installContextMenu } from './context-menu';
import { applyLanguage, applyMotion } from './document-state';
import { guideDue, saveGuideProgress } from './guide-gate';
import { frameShortcut } from './keys';
import { actionEntries, dictationEntries } from './palette-entries';
import { mountPalette } from './palette-view';
import { RETRY, OPENING_SETTINGS, SETTINGS_FAILED, SettingsLoader } from './settings-loader';
import type { DialogModule } from './settings-loader';
import type { FrameStore } from './store';
import type { ThemeControl } from './theme-control';
import { THEMES } from './themes';
import { mountTopBar } from './topbar';
import type { Updates } from './updates';
import { mountDictionary, mountGuide, mountHome, mountStatistics } from './views';
import { shownKeys } from './shown-keys';

export const ELAPSED_REFRESH_MS = 250;
export const GUIDE_PROGRESS_FAILED = 'Could not record setup progress. The guide will open again next time.';

export interface FrameParts {
  win: Window;
  host: Host;
  store: FrameStore;
  owner: SessionOwner;
  clients: SessionClients;
  context: FrameContext;
  theme: ThemeControl;
  updates: Updates;
  loader?: SettingsLoader;
}

export interface MountedFrame {
  openSettings(section?: string): void;
  unmount(): void;
}

export function mountFrame(root: HTMLElement, parts: FrameParts): MountedFrame {
  const { win, host, store, owner, clients, context, theme, updates } = parts;
  const doc = root.ownerDocument;
  const cleanups: Array<() => void> = [];
  const frameHost = doc.createElement('div');
  frameHost.className = 'frame';
  const guideHost = doc.createElement('div');
  guideHost.className = 'guide-host';
  guideHost.hidden = true;
  root.replaceChildren(frameHost, guideHost);

  const barHost = doc.createElement('div');
  const viewHost = doc.createElement('main');
  viewHost.className = 'frame-view';
  const overlayHost = doc.createElement('div');
  const settingsHost = doc.createElement('div');
  settingsHost.className = 'settings-host';
  // Says that finishing the guide could not be stored; it stays until the guide runs again.
  const guideNote = doc.createElement('p');
  guideNote.className = 'frame-guide-note';
  guideNote.setAttribute('role', 'alert');
  guideNote.hidden = true;
  frameHost.append(barHost, guideNote, viewHost, overlayHost, settingsHost);

  let lastSection: string | null = store.state().address.settings;
  const openSettings = (section?: string) => {
    const target = section ?? lastSection ?? 'general';
    store.navigate({ settings: target });
  };
  const tab = (id: Tab) => store.navigate({ tab: id, settings: null });

  // ---- the guide
  let guideOpen = false;
  let unmountGuide: (() => void) | null = null;
  const showGuide = () => {
    if (guideOpen) return;
    guideOpen = true;
    frameHost.hidden = true;
    guideHost.hidden = false;
    guideNote.hidden = true;
    guideNote.textContent = '';
    unmountGuide = mountGuide(guideHost, context, () => {
      saveGuideProgress(host, true).catch(() => {
        guideNote.textContent = GUIDE_PROGRESS_FAILED;
        guideNote.hidden = false;
      });
      unmountGuide?.();
      unmountGuide = null;
      guideOpen = false;
      guideHost.hidden = true;
      frameHost.hidden = false;
    });
  };
  const runGuideAgain = async () => {
    await saveGuideProgress(host, false);
    store.navigate({ settings: null });
    showGuide();
  };
  void guideDue(host).then((due) => {
    if (due) showGuide();
  });

  // ---- the top bar and the open tab
  const bar = mountTopBar(barHost, { tab, reconnect: () => context.reconnect(), openSettings });
  let shownTab: Tab | null = null;
  let unmountView: (() => void) | null = null;
  const showTab = (id: Tab) => {
    if (id === shownTab) return;
    unmountView?.();
    unmountView = null;
    viewHost.replaceChildren();
    shownTab = id;
    if (id === 'home') unmountView = mountHome(viewHost, context);
    else if (id === 'dictionary') unmountView = mountDictionary(viewHost, context);
    else unmountView = mountStatistics(viewHost, context);
  };

  // ---- the settings dialog
  const loader = parts.loader ?? new SettingsLoader();
  let dialog: ReturnType<DialogModule['mountSettingsDialog']> | null = null;
  let dialogWanted = false;
  const loadingNote = doc.createElement('div');
  loadingNote.className = 'settings-loading';
  const showLoading = (failed: boolean) => {
    loadingNote.replaceChildren();
    const text = doc.createElement('p');
    text.textContent = failed ? SETTINGS_FAILED : OPENING_SETTINGS;
    loadingNote.append(text);
    if (failed) {
      const retry = doc.createElement('button');
      retry.type = 'button';
      retry.textContent = RETRY;
      retry.addEventListener('click', () => void loadDialog());
      loadingNote.append(retry);
    }
    settingsHost.replaceChildren(loadingNote);
  };
  const loadDialog = async () => {
    showLoading(false);
    const module = await loader.load();
    if (!dialogWanted) return;
    if (!module) {
      showLoading(true);
      return;
    }
    settingsHost.replaceChildren();
    dialog = module.mountSettingsDialog(settingsHost, {
      context,
      themes: THEMES,
      currentTheme: () => theme.current,
      chooseTheme: (id) => theme.choose(id),
      updates: () => updates.state,
      updateAction: (action) => updates.act(action),
      followUpdates: (listener) => updates.subscribe(() => listener()),
      recordings: () => clients.capture.list(),
      quit: () => host.invoke('request_quit_command').then(() => undefined),
      replayGuide: runGuideAgain,
      select: (section) => store.navigate({ settings: section }),
      close: () => store.navigate({ settings: null }),
    });
    dialog.show(store.state().address.settings);
  };
  const followSettings = (value: string | null) => {
    if (value === null) {
      dialogWanted = false;
      dialog?.destroy();
      dialog = null;
      settingsHost.replaceChildren();
      return;
    }
    lastSection = value;
    if (dialog) {
      dialog.show(value);
      return;
    }
    if (!dialogWanted) {
      dialogWanted = true;
      void loadDialog();
    }
  };

  // ---- the palette
  const palette = mountPalette(overlayHost, async () => {
    const preferences = store.state().preferences;
    const shortcut = typeof preferences?.recording === 'string' ? shownKeys(preferences.recording) : '';
    const recording = clients.capture.snapshot.state !== 'idle';
    const actions = actionEntries({
      recording,
      shortcut,
      toggleDictation: () => void (recording ? owner.recorder.stop() : owner.recorder.start()),
      tab,
      openSettings,
      runGuide: () => void runGuideAgain().catch(() => undefined),
      checkUpdates: () => void updates.act('updates_check'),
      openDictation: (id) => store.navigate({ tab: 'home', settings: null, session: id }),
    });
    const dictations = await dictationEntries(clients, (id) => store.navigate({ tab: 'home', settings: null, session: id }));
    return [...actions, ...dictations];
  });

  // ---- rendering
  const systemReduced = () => win.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
  const render = () => {
    const frame = store.state();
    applyLanguage(doc, frame.settings.ui_language);
    applyMotion(doc, host.hosted() ? frame.preferences : null, systemReduced());
    bar.render({
      frame,
      updates: updates.state,
      activity: { captureIdle: clients.capture.snapshot.state === 'idle', sessionBusy: !isSettled(owner.snapshot.state) },
    });
    showTab(frame.address.tab);
    followSettings(frame.address.settings);
  };
  cleanups.push(store.subscribe(render));
  cleanups.push(updates.subscribe(render));
  cleanups.push(owner.subscribe((message) => message.kind === 'snapshot' && render()));

  // The shown elapsed time moves while a capture runs.
  let ticker: ReturnType<typeof setInterval> | null = null;
  cleanups.push(
    clients.capture.subscribe((capture) => {
      if (capture.state !== 'idle' && ticker === null) ticker = setInterval(() => store.changed(), ELAPSED_REFRESH_MS);
      if (capture.state === 'idle' && ticker !== null) {
        clearInterval(ticker);
        ticker = null;
      }
      render();
    }),
  );
  cleanups.push(() => ticker !== null && clearInterval(ticker));

  // ---- keyboard, address bar, leaving
  const onKey = (event: KeyboardEvent) => {
    const action = frameShortcut(event, guideOpen);
    if (!action) return;
    event.preventDefault();
    if (action === 'palette') palette.toggle();
    else if (action === 'settings') openSettings();
    else tab(action);
  };
  doc.addEventListener('keydown', onKey);
  cleanups.push(() => doc.removeEventListener('keydown', onKey));
  const onPop = () => store.addressChanged();
  win.addEventListener('popstate', onPop);
  cleanups.push(() => win.removeEventListener('popstate', onPop));
  const onLeave = (event: BeforeUnloadEvent) => {
    if (clients.capture.snapshot.state !== 'recording') return;
    event.preventDefault();
    event.returnValue = '';
  };
  win.addEventListener('beforeunload', onLeave);
  cleanups.push(() => win.removeEventListener('beforeunload', onLeave));
  cleanups.push(installContextMenu(doc));

  // ---- the shell's events
  if (host.hosted()) {
    const listen = <T>(event: string, handler: (payload: T) => void) => {
      const stop = host.listen<T>(event, handler).catch(() => () => undefined);
      cleanups.push(() => void stop.then((remove) => remove()));
    };
    listen<unknown>('tamble-open-settings', (payload) => openSettings(typeof payload === 'string' && payload !== '' ? payload : undefined));
    listen<unknown>('tamble-open-session', (payload) => {
      const id = typeof payload === 'string' ? payload : (payload as { session_id?: unknown; id?: unknown } | null)?.session_id ?? (payload as { id?: unknown } | null)?.id;
      store.navigate({ tab: 'home', settings: null, session: typeof id === 'string' ? id : null });
    });
    listen<{ kind?: unknown }>('tamble-sync', (payload) => {
      if (payload?.kind === 'applied') void theme.sync();
    });
    listen<unknown>('tamble-preferences', (payload) => store.preferences.adopt(payload));
  }

  render();
  return {
    openSettings,
    unmount() {
      for (const cleanup of cleanups.splice(0)) cleanup();
      unmountView?.();
      unmountGuide?.();
      dialog?.destroy();
      root.replaceChildren();
    },
  };
}

// The overlay panel page: draws what the shell relays of the dictation (snapshots, levels,
// notices, the waiting count, the model's preparation) and asks the shell to act through
// `overlay_action`. It owns no session state.
import type { ShellInterface } from '../bridge';
import { actionArguments, CONTROL_ACTIONS, CONTROL_TEXTS, controlsFor, type ControlAction } from './controls';
import { amplitude, BAR_COUNT, barHeights, dotFills, meterSilent, pushHistory } from './meter';
import { DEFAULT_PREFERENCES, dismissDelay, readPreferences, type OverlayPreferences } from './preferences';
import { previewShell } from './preview';
import { ShownLedger } from './receipts';
import { acceptsLevel, isStale, readLevel, readSnapshot, sameCapture, type Snapshot } from './session';
import { detailFor, modelTexts, PRODUCT, titleFor, waitingCount, waitingText, wordFor } from './texts';
import { challengeCss } from './witness';
import { applyTokens, resolveTheme } from '../ui/colours';
import { icon, productMark } from '../ui/icons';
import { pageShell } from '../ui/shell';
import { formatElapsed } from '../ui/time';

declare global {
  interface Window {
    tamblePanelOpaque?: boolean;
  }
}

type Via = 'event' | 'sync';

const ACTION_FAILED = 'Open Velloran Sorvane from the tray to continue';
const RECEIPT_STATES = new Set(['requesting', 'capturing']);
const DOT_STATES = new Set(['saving', 'queued', 'transcribing']);

export function mountOverlay(window: Window): void {
  const document = window.document;
  const requestAnimationFrame = window.requestAnimationFrame.bind(window);
  const performance = window.performance;
  const preview = new URLSearchParams(window.location.search).has('preview');
  const shell: ShellInterface = preview ? previewShell(window) : pageShell(window);

  const root = document.documentElement;
  const body = document.body;
  const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
  const pill = byId('pill');
  const activity = byId('activity');
  const title = byId('title');
  const opening = byId('opening');
  const bars = byId('bars');
  const loading = byId('loading');
  const word = byId('word');
  const elapsed = byId('elapsed');
  const detail = byId('detail');
  const controls = byId('controls');
  const dots = Array.from(loading.querySelectorAll<HTMLElement>('.dot'));

  const noticeBox = document.createElement('span');
  const waitingMark = document.createElement('span');
  const waitingNumber = document.createElement('span');
  const waitingSentence = document.createElement('span');
  const witnesses = [document.createElement('div'), document.createElement('div')];
  const buttons = new Map<ControlAction, HTMLButtonElement>();
  const barElements: HTMLElement[] = [];

  let preferences: OverlayPreferences = DEFAULT_PREFERENCES;
  let preferencesText: string | null = null;
  let theme: unknown = {};
  let themeText: string | null = null;
  let current: Snapshot | null = null;
  let model: unknown = null;
  let sequence = -1;
  let lastLevel = 0;
  let capturingSince = 0;
  let history: number[] = [];
  let baseDetail = '';
  let notice: { sessionId: string | null; detail: string; timer: number | undefined } | null = null;
  let witnessNonce: unknown = undefined;
  let dismissTimer: number | undefined;
  let meterTimer: number | undefined;
  let dotsTimer: number | undefined;
  let dotsStart: number | null = null;
  const ledger = new ShownLedger();

  const now = () => performance.now();

  function invoke(args: Record<string, unknown>): Promise<unknown> {
    return Promise.resolve().then(() => shell.core.invoke('overlay_action', args));
  }

  function afterTwoFrames(then: () => void): void {
    requestAnimationFrame(() => requestAnimationFrame(then));
  }

  // ---- building the page ------------------------------------------------------------------------

  function build(): void {
    if (!preview && window.tamblePanelOpaque === true) root.dataset.opaque = 'true';
    // Framed as a preview, the page takes the colour schemes its host offers: a scheme the host
    // does not use would give the frame an opaque canvas of that scheme around the pill.
    if (preview) root.style.colorScheme = 'light dark';
    body.dataset.state = 'idle';
    const mic = icon(document, 'mic', 13);
    if (mic) opening.appendChild(mic);
    for (let i = 0; i < BAR_COUNT; i++) {
      const bar = document.createElement('span');
      bar.className = 'bar';
      bars.appendChild(bar);
      barElements.push(bar);
    }
    noticeBox.id = 'notice';
    noticeBox.className = 'notice';
    noticeBox.setAttribute('aria-hidden', 'true');
    activity.appendChild(noticeBox);

    for (const action of CONTROL_ACTIONS) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = `control control-${action}`;
      button.dataset.action = action;
      button.hidden = true;
      button.setAttribute('aria-label', CONTROL_TEXTS[action].label);
      button.title = CONTROL_TEXTS[action].tooltip;
      if (preview) button.tabIndex = -1;
      const drawing = controlDrawing(action);
      if (drawing) button.appendChild(drawing);
      button.addEventListener('click', () => act(action));
      controls.appendChild(button);
      buttons.set(action, button);
    }

    waitingMark.id = 'waiting';
    waitingMark.className = 'waiting';
    waitingMark.setAttribute('role', 'status');
    waitingMark.hidden = true;
    waitingNumber.className = 'waiting-number';
    waitingNumber.setAttribute('aria-hidden', 'true');
    waitingSentence.className = 'visually-hidden';
    waitingMark.append(waitingNumber, waitingSentence);
    pill.appendChild(waitingMark);

    witnesses.forEach((witness, index) => {
      witness.className = `witness witness-${index === 0 ? 'left' : 'right'}`;
      witness.hidden = true;
      witness.setAttribute('aria-hidden', 'true');
      body.appendChild(witness);
    });

    activity.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || !event.isPrimary) return;
      act('drag');
    });
    document.addEventListener('contextmenu', (event) => event.preventDefault());
  }

  function controlDrawing(action: ControlAction): Element | null {
    switch (action) {
      case 'start': {
        const dot = document.createElement('span');
        dot.className = 'start-dot';
        return dot;
      }
      case 'stop': {
        const square = icon(document, 'stop', 11);
        square?.setAttribute('fill', 'currentColor');
        return square;
      }
      case 'retry':
        return icon(document, 'retry', 13);
      case 'open':
        return productMark(document, 14);
      case 'cancel':
        return icon(document, 'trash', 13);
      case 'dismiss':
        return icon(document, 'cross', 13);
    }
  }

  // ---- actions ----------------------------------------------------------------------------------

  function act(action: string): void {
    invoke(actionArguments(action, current)).catch(() => {
      baseDetail = ACTION_FAILED;
      renderDetail();
    });
  }

  // ---- session snapshots ------------------------------------------------------------------------

  function onSession(payload: unknown, via: Via): void {
    const level = readLevel(payload);
    if (level) return onLevel(level);
    const next = readSnapshot(payload);
    if (!next || isStale(current, next)) return;
    const same = sameCapture(current, next);
    const changed = current?.state !== next.state;
    current = next;
    sequence = -1;

    if (
      notice &&
      (body.dataset.notice === 'hint' ||
        next.state === 'requesting' ||
        next.state === 'capturing' ||
        (notice.sessionId !== null && notice.sessionId !== next.session_id))
    ) {
      clearNotice();
    }
    if (!same) {
      lastLevel = 0;
      capturingSince = now();
      history = [];
      delete body.dataset.meter;
      paintMeter();
    }

    body.dataset.state = next.state;
    if (next.progress) body.dataset.progress = next.progress;
    else delete body.dataset.progress;
    if (next.state !== 'capturing') delete body.dataset.meter;

    const shownWord = wordFor(next.state);
    word.replaceChildren();
    if (shownWord) {
      if (shownWord.dot) {
        const dot = document.createElement('span');
        dot.className = 'word-dot';
        word.appendChild(dot);
      }
      word.appendChild(document.createTextNode(shownWord.text));
    }

    if (changed && !preferences.reduced_motion) {
      activity.animate?.(
        [
          { opacity: 0, transform: 'scale(0.78)', filter: 'blur(2px)' },
          { opacity: 1, transform: 'scale(1)', filter: 'blur(0)' },
        ],
        { duration: 240, easing: 'cubic-bezier(.34, 1.56, .64, 1)' },
      );
    }
    if (DOT_STATES.has(next.state)) startDots();
    else stopDots();
    if (next.state === 'capturing') startMeterWatch();
    else stopMeterWatch();

    renderTexts();
    renderControls();
    scheduleDismissal();
    reportShown(next, via);
  }

  function renderTexts(): void {
    if (!current) return;
    const preparing = current.state === 'queued' ? modelTexts(model) : null;
    title.textContent = preparing?.title ?? (titleFor(current) || PRODUCT);
    baseDetail = preparing?.detail ?? detailFor(current);
    renderDetail();
  }

  function renderDetail(): void {
    const text = notice ? notice.detail : baseDetail;
    detail.textContent = text;
    detail.title = text;
  }

  function renderControls(): void {
    const state = current?.state ?? 'idle';
    const shown = new Set(controlsFor(state, current?.audio_saved ?? false, preferences.visibility === 'always'));
    for (const [action, button] of buttons) button.hidden = !shown.has(action);
    controls.dataset.count = String(shown.size);
  }

  function scheduleDismissal(): void {
    window.clearTimeout(dismissTimer);
    dismissTimer = undefined;
    if (!current) return;
    const delay = dismissDelay(current.state, preferences);
    if (delay === null) return;
    dismissTimer = window.setTimeout(() => {
      dismissTimer = undefined;
      act('dismiss');
    }, delay);
  }

  function reportShown(snapshot: Snapshot, via: Via): void {
    if (preview || !RECEIPT_STATES.has(snapshot.state) || !ledger.take(snapshot.session_id, snapshot.state)) return;
    const received = Date.now();
    afterTwoFrames(() => {
      const shown = { session_id: snapshot.session_id, state: snapshot.state, received_ms: received, painted_ms: Date.now(), via };
      invoke({ action: 'shown', shown }).catch(() => undefined);
    });
  }

  // ---- the level meter --------------------------------------------------------------------------

  function onLevel(level: NonNullable<ReturnType<typeof readLevel>>): void {
    if (!acceptsLevel(current, level, sequence)) return;
    sequence = level.sequence;
    lastLevel = now();
    delete body.dataset.meter;
    history = pushHistory(history, amplitude(level.rms));
    paintMeter();
    baseDetail = 'Recording';
    renderDetail();
  }

  function paintMeter(): void {
    barHeights(history, preferences.scale).forEach((height, index) => {
      barElements[index].style.height = `${height}px`;
    });
  }

  function startMeterWatch(): void {
    if (meterTimer !== undefined) return;
    watchMeter();
    meterTimer = window.setInterval(watchMeter, 300);
  }

  function stopMeterWatch(): void {
    window.clearInterval(meterTimer);
    meterTimer = undefined;
  }

  function watchMeter(): void {
    const at = now();
    if (meterSilent(at, lastLevel, capturingSince) && body.dataset.meter !== 'off') {
      history = [];
      paintMeter();
      baseDetail = 'Recording · meter unavailable';
      renderDetail();
      body.dataset.meter = 'off';
    }
    elapsed.textContent = formatElapsed(at - capturingSince);
  }

  // ---- the processing dots ----------------------------------------------------------------------

  function startDots(): void {
    if (dotsStart === null) dotsStart = now();
    window.clearInterval(dotsTimer);
    paintDots();
    dotsTimer = window.setInterval(paintDots, preferences.reduced_motion ? 500 : 60);
  }

  function stopDots(): void {
    window.clearInterval(dotsTimer);
    dotsTimer = undefined;
    dotsStart = null;
    for (const dot of dots) dot.style.removeProperty('background-image');
  }

  function paintDots(): void {
    if (dotsStart === null) return;
    dotFills(now() - dotsStart, preferences.reduced_motion).forEach((fill, index) => {
      const percent = `${(fill * 100).toFixed(1)}%`;
      dots[index].style.backgroundImage = `linear-gradient(to top, var(--dot) ${percent}, transparent ${percent})`;
    });
  }

  // ---- preferences, theme, model, notices, waiting ----------------------------------------------

  function onPreferences(payload: unknown): void {
    preferencesText = JSON.stringify(payload ?? null);
    preferences = readPreferences(payload);
    body.dataset.reducedMotion = String(preferences.reduced_motion);
    body.dataset.visibility = preferences.visibility;
    root.style.setProperty('--scale', String(preferences.scale));
    if (current?.state === 'capturing') paintMeter();
    paintColours();
    scheduleDismissal();
    if (dotsStart !== null) startDots();
    renderControls();
  }

  function onTheme(payload: unknown): void {
    themeText = JSON.stringify(payload ?? null);
    theme = payload !== null && typeof payload === 'object' ? payload : {};
    paintColours();
  }

  function paintColours(): void {
    const resolved = resolveTheme(theme, preferences.panel_colors);
    applyTokens(root.style, resolved.tokens);
    if (!preview && resolved.kind) root.style.colorScheme = resolved.kind;
  }

  function onModel(payload: unknown): void {
    model = payload;
    if (current?.state === 'queued') renderTexts();
  }

  function onNotice(payload: unknown): void {
    const message = payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
    const sessionId = typeof message.session_id === 'string' ? message.session_id : null;
    if (sessionId !== null && (!current || current.session_id !== sessionId)) return;
    if (notice) window.clearTimeout(notice.timer);
    const ms = typeof message.ms === 'number' && Number.isFinite(message.ms) && message.ms > 0 ? message.ms : null;
    noticeBox.replaceChildren();
    noticeBox.classList.toggle('done', message.tone === 'done');
    if (message.tone === 'done') {
      const tick = icon(document, 'check', 12);
      if (tick) noticeBox.appendChild(tick);
    }
    noticeBox.appendChild(document.createTextNode(typeof message.text === 'string' ? message.text : ''));
    notice = {
      sessionId,
      detail: typeof message.detail === 'string' ? message.detail : '',
      timer: ms === null ? undefined : window.setTimeout(clearNotice, ms),
    };
    body.dataset.notice = ms === null ? 'hint' : 'timed';
    renderDetail();
  }

  function clearNotice(): void {
    if (notice) window.clearTimeout(notice.timer);
    notice = null;
    noticeBox.replaceChildren();
    delete body.dataset.notice;
    renderDetail();
  }

  function onWaiting(payload: unknown): void {
    const count = waitingCount(payload !== null && typeof payload === 'object' ? (payload as { count?: unknown }).count : undefined);
    pill.dataset.waiting = String(count);
    waitingMark.hidden = count === 0;
    waitingNumber.textContent = count === 0 ? '' : String(count);
    waitingSentence.textContent = count === 0 ? '' : waitingText(count);
  }

  // ---- the shell's periodic check ---------------------------------------------------------------

  function onPanelSync(payload: unknown): void {
    if (payload === null || typeof payload !== 'object') return;
    const sync = payload as Record<string, unknown>;
    if ('preferences' in sync && JSON.stringify(sync.preferences ?? null) !== preferencesText) onPreferences(sync.preferences);
    if ('theme' in sync && sync.theme !== null && JSON.stringify(sync.theme) !== themeText) onTheme(sync.theme);
    if ('snapshot' in sync && sync.snapshot !== null) onSession(sync.snapshot, 'sync');
    if ('waiting' in sync) onWaiting({ count: sync.waiting });
    if (sync.presentation === true) {
      witnessNonce = sync.nonce;
      const colour = challengeCss(sync.nonce);
      for (const witness of witnesses) {
        witness.style.backgroundColor = colour;
        witness.hidden = false;
      }
    }
    const nonce = sync.nonce;
    afterTwoFrames(() => {
      invoke({ action: 'alive', nonce }).catch(() => undefined);
    });
  }

  function onPanelChecked(payload: unknown): void {
    const nonce = payload !== null && typeof payload === 'object' ? (payload as { nonce?: unknown }).nonce : undefined;
    if (witnessNonce === undefined || nonce !== witnessNonce) return;
    for (const witness of witnesses) witness.hidden = true;
  }

  // ---- start-up ---------------------------------------------------------------------------------

  async function start(): Promise<void> {
    build();
    const on = (name: string, handler: (payload: unknown) => void) =>
      Promise.resolve().then(() => shell.event.listen(name, (event) => handler(event.payload)));
    await Promise.all([
      on('tamble-session', (payload) => onSession(payload, 'event')),
      on('tamble-preferences', onPreferences),
      on('tamble-theme', onTheme),
      on('tamble-model', onModel),
      on('tamble-notice', onNotice),
      on('tamble-waiting', onWaiting),
      on('tamble-panel-checked', onPanelChecked),
      on('tamble-panel-sync', onPanelSync),
    ]);
    act('ready');
    body.dataset.ready = 'true';
  }

  void start();
}

// The tray menu page: draws the rows the shell publishes, lets the user move through them with
// mouse and keyboard, opens submenus in place, and reports the activated row's id. It reports
// its size after every drawing so the shell can size, place and only then show the window.
import { applyTokens, resolveTheme } from '../ui/colours';
import { icon, productMark } from '../ui/icons';
import type { Platform } from '../ui/keycaps';
import { pageShell } from '../ui/shell';
import { listMaxHeight, panelMaxWidth, windowSize } from './layout';
import { keyAction } from './navigation';
import { readPayload, type Row } from './payload';
import { headingText, isNavigable, rowView, statusLabel, type ItemView, type RowView, type StatusView } from './rows';

interface Level {
  title: string | null;
  rows: Row[];
}

export function mountTray(window: Window): void {
  const document = window.document;
  const shell = pageShell(window);

  const root = document.documentElement;
  const menu = document.getElementById('menu') as HTMLElement;
  const backBar = document.getElementById('back-bar') as HTMLElement;
  const backButton = document.getElementById('back') as HTMLButtonElement;
  const backTitle = document.getElementById('back-title') as HTMLElement;
  const rowList = document.getElementById('rows') as HTMLElement;

  let levels: Level[] = [];
  let platform: Platform = 'windows';
  let bounds = { width: Infinity, height: Infinity };
  let items: Array<{ element: HTMLElement; view: ItemView | StatusView }> = [];
  let highlighted = -1;
  let clock: number | undefined;

  function call(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return Promise.resolve().then(() => shell.core.invoke(command, args));
  }

  function dismiss(): void {
    call('tray_menu_dismiss').catch(() => undefined);
  }

  // ---- payloads ---------------------------------------------------------------------------------

  function show(value: unknown): void {
    const payload = readPayload(value);
    if (!payload) return;
    root.dir = payload.direction;
    if (payload.theme) {
      applyTokens(root.style, resolveTheme(payload.theme).tokens);
      root.style.colorScheme = payload.theme.kind === 'dark' ? 'dark' : 'light';
    }
    platform = payload.platform;
    root.dataset.motion = payload.reduced_motion ? 'reduced' : 'full';
    bounds = { width: payload.max_width, height: payload.max_height };
    levels = [{ title: null, rows: payload.rows }];
    draw();
  }

  // ---- drawing ----------------------------------------------------------------------------------

  function draw(): void {
    const level = levels[levels.length - 1];
    const hasTitle = level.title !== null;
    menu.style.maxWidth = `${panelMaxWidth(bounds.width)}px`;
    const listHeight = listMaxHeight(bounds.height, hasTitle);
    if (Number.isFinite(listHeight)) rowList.style.maxHeight = `${listHeight}px`;
    else rowList.style.removeProperty('max-height');
    backBar.hidden = !hasTitle;
    backTitle.textContent = level.title ?? '';

    window.clearInterval(clock);
    clock = undefined;
    rowList.replaceChildren();
    items = [];
    level.rows.forEach((row, index) => {
      const view = rowView(row, platform);
      const element = buildRow(view, index);
      rowList.appendChild(element);
      if (isNavigable(view)) items.push({ element, view });
    });
    setHighlight(-1);
    menu.hidden = false;
    menu.focus({ preventScroll: true });
    measure();
  }

  // Read the layout at once: a hidden webview may never paint a frame.
  function measure(): void {
    const rect = menu.getBoundingClientRect();
    call('tray_menu_measured', windowSize(rect.width, rect.height)).catch(() => undefined);
  }

  function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string) {
    const node = document.createElement(tag);
    node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function buildRow(view: RowView, index: number): HTMLElement {
    switch (view.type) {
      case 'separator': {
        const line = element('div', 'separator');
        line.setAttribute('role', 'separator');
        return line;
      }
      case 'heading': {
        const heading = element('div', 'heading', headingText(view.label, view.atMs, Date.now()));
        heading.setAttribute('role', 'presentation');
        return heading;
      }
      case 'note': {
        const note = element('div', 'note', view.label);
        note.dir = 'auto';
        note.setAttribute('role', 'presentation');
        return note;
      }
      case 'status':
        return buildStatus(view, index);
      case 'item':
        return buildItem(view, index);
    }
  }

  function attachItem(button: HTMLElement, view: ItemView | StatusView, index: number): void {
    button.id = `row-${index}`;
    button.tabIndex = -1;
    if (!view.enabled) button.setAttribute('aria-disabled', 'true');
    button.addEventListener('click', () => activate(view));
    button.addEventListener('pointermove', () => {
      const position = items.findIndex((item) => item.element === button);
      if (position >= 0 && position !== highlighted) setHighlight(position);
    });
  }

  function buildStatus(view: StatusView, index: number): HTMLElement {
    const button = element('button', `row status tone-${view.tone}`);
    button.type = 'button';
    button.title = 'Open Velloran Sorvane';
    button.setAttribute('role', 'menuitem');
    const badge = element('span', 'badge');
    badge.appendChild(view.badge === 'mark' ? productMark(document, 20) : (icon(document, view.badge, 18) as SVGElement));
    const lines = element('span', 'status-lines');
    const label = element('span', 'status-label', statusLabel(view, Date.now()));
    const detail = element('bdi', 'status-detail', view.detail);
    lines.append(label, detail);
    button.append(badge, lines);
    attachItem(button, view, index);
    if (view.sinceMs !== null) {
      clock = window.setInterval(() => {
        label.textContent = statusLabel(view, Date.now());
      }, 1000);
    }
    return button;
  }

  function buildItem(view: ItemView, index: number): HTMLElement {
    const button = element('button', 'row item');
    button.type = 'button';
    button.setAttribute('role', view.role);
    if (view.checked !== null) button.setAttribute('aria-checked', String(view.checked));
    if (view.chevron) button.setAttribute('aria-haspopup', 'menu');
    if (view.tone) button.classList.add(`tone-${view.tone}`);
    if (!view.enabled) button.classList.add('disabled');

    const glyph = element('span', 'glyph');
    if (view.glyph.kind === 'tick') glyph.appendChild(icon(document, 'check', 16) as SVGElement);
    else if (view.glyph.kind === 'icon') {
      const drawing = icon(document, view.glyph.name, 16);
      if (drawing) glyph.appendChild(drawing);
    }
    const label = element('span', 'label', view.label);
    const trailing = element('span', 'trailing');
    switch (view.trailing.kind) {
      case 'switch': {
        const track = element('span', `switch${view.trailing.on ? ' on' : ''}`);
        track.appendChild(element('span', 'knob'));
        trailing.appendChild(track);
        break;
      }
      case 'keys': {
        const caps = element('span', 'keys');
        caps.setAttribute('aria-label', view.trailing.chord);
        for (const cap of view.trailing.caps) caps.appendChild(element('kbd', 'keycap', cap));
        trailing.appendChild(caps);
        break;
      }
      case 'value':
        trailing.appendChild(element('bdi', 'value', view.trailing.text));
        break;
      case 'none':
        break;
    }
    if (view.chevron) {
      const chevron = icon(document, 'chevron', 16);
      if (chevron) trailing.appendChild(chevron);
    }
    button.append(glyph, label, trailing);
    attachItem(button, view, index);
    return button;
  }

  // ---- highlight, activation, levels ------------------------------------------------------------

  function setHighlight(index: number): void {
    highlighted = index;
    items.forEach((item, position) => item.element.classList.toggle('highlighted', position === index));
    const target = items[index]?.element;
    if (target) {
      menu.setAttribute('aria-activedescendant', target.id);
      target.scrollIntoView({ block: 'nearest' });
    } else {
      menu.removeAttribute('aria-activedescendant');
    }
  }

  function activate(view: ItemView | StatusView): void {
    if (!view.enabled) return;
    if (view.type === 'item' && view.rows !== null) {
      levels.push({ title: view.label, rows: view.rows });
      draw();
      return;
    }
    if (view.id === null) return;
    call('tray_menu_command', { id: view.id }).catch(dismiss);
  }

  function back(): void {
    if (levels.length <= 1) return dismiss();
    levels.pop();
    draw();
  }

  function onKey(event: KeyboardEvent): void {
    if (levels.length === 0) return;
    const action = keyAction(event.key, {
      count: items.length,
      index: highlighted,
      atRoot: levels.length === 1,
      direction: root.dir === 'rtl' ? 'rtl' : 'ltr',
    });
    if (!action) return;
    event.preventDefault();
    switch (action.kind) {
      case 'highlight':
        return setHighlight(action.index);
      case 'open': {
        const view = items[highlighted]?.view;
        if (view && view.type === 'item' && view.rows !== null) activate(view);
        return;
      }
      case 'activate': {
        const view = items[highlighted]?.view;
        if (view) activate(view);
        return;
      }
      case 'back':
        return back();
      case 'dismiss':
        return dismiss();
      case 'none':
        return;
    }
  }

  // ---- start-up ---------------------------------------------------------------------------------

  function start(): void {
    const glyph = icon(document, 'back', 16);
    if (glyph) document.getElementById('back-glyph')?.appendChild(glyph);
    backButton.addEventListener('click', back);
    backButton.addEventListener('pointermove', () => setHighlight(-1));
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', (event) => {
      if (!menu.hidden && !menu.contains(event.target as Node)) dismiss();
    });
    window.addEventListener('blur', () => {
      if (!menu.hidden) dismiss();
    });
    document.addEventListener('contextmenu', (event) => event.preventDefault());

    Promise.resolve()
      .then(() => shell.event.listen('tamble-tray-menu', (event) => show(event.payload)))
      .catch(() => undefined);
    call('tray_menu_ready')
      .then((payload) => {
        if (payload !== null && payload !== undefined) show(payload);
      })
      .catch(() => undefined)
      .finally(() => {
        document.body.dataset.ready = 'true';
      });
  }

  start();
}

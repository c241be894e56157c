// The top bar: the three tabs, the status chip with its small panel, "Update ready" and the
// settings button. Every text is set as text.
import { statusChip, type StatusChip } from '../home/status';
import type { FrameSnapshot, Tab } from './context';
import type { UpdateState } from './updates';
import { updateReady } from './updates';

export const TABS: ReadonlyArray<{ id: Tab; label: string }> = [
  { id: 'home', label: 'Home' },
  { id: 'statistics', label: 'Statistics' },
  { id: 'dictionary', label: 'Dictionary' },
];

export interface TopBarInput {
  frame: FrameSnapshot;
  updates: UpdateState;
  activity: { captureIdle: boolean; sessionBusy: boolean };
}

export interface TopBarActions {
  tab(tab: Tab): void;
  reconnect(): void;
  openSettings(section?: string): void;
}

// The chip's panel action: reconnect when the chip offers it, else the engine settings.
export function chipAction(chip: StatusChip): { label: string; run: 'reconnect' | 'engine' } {
  if (chip.action === 'reconnect') return { label: 'Reconnect', run: 'reconnect' };
  if (chip.action === 'check_again') return { label: 'Check again', run: 'reconnect' };
  return { label: 'Speech engine settings', run: 'engine' };
}

export function mountTopBar(host: HTMLElement, actions: TopBarActions): { render(input: TopBarInput): void } {
  const doc = host.ownerDocument;
  const bar = doc.createElement('header');
  bar.className = 'topbar';
  const brand = doc.createElement('span');
  brand.className = 'brand';
  brand.textContent = 'Velloran Sorvane';
  const tabs = doc.createElement('nav');
  tabs.className = 'tabs';
  tabs.setAttribute('role', 'tablist');
  const tabButtons = TABS.map(({ id, label }) => {
    const button = doc.createElement('button');
    button.type = 'button';
    button.setAttribute('role', 'tab');
    button.dataset.tab = id;
    button.textContent = label;
    button.addEventListener('click', () => actions.tab(id));
    tabs.append(button);
    return button;
  });

  const chip = doc.createElement('button');
  chip.type = 'button';
  chip.className = 'status-chip';
  chip.setAttribute('aria-haspopup', 'dialog');
  const panel = doc.createElement('div');
  panel.className = 'status-panel';
  panel.hidden = true;
  const panelLabel = doc.createElement('strong');
  const panelDetail = doc.createElement('p');
  const panelAction = doc.createElement('button');
  panelAction.type = 'button';
  const panelUpdate = doc.createElement('p');
  panelUpdate.className = 'muted';
  panel.append(panelLabel, panelDetail, panelAction, panelUpdate);
  chip.addEventListener('click', () => (panel.hidden = !panel.hidden));
  doc.addEventListener('mousedown', (event) => {
    if (!panel.hidden && !panel.contains(event.target as Node) && !chip.contains(event.target as Node)) panel.hidden = true;
  });

  const update = doc.createElement('button');
  update.type = 'button';
  update.className = 'update-ready';
  update.hidden = true;
  update.addEventListener('click', () => actions.openSettings('about'));

  const settings = doc.createElement('button');
  settings.type = 'button';
  settings.className = 'open-settings';
  settings.textContent = 'Settings';
  settings.title = 'Settings (Ctrl+,)';
  settings.addEventListener('click', () => actions.openSettings());

  const chipWrap = doc.createElement('div');
  chipWrap.className = 'status-wrap';
  chipWrap.append(chip, panel);
  bar.append(brand, tabs, chipWrap, update, settings);
  host.append(bar);

  let run: 'reconnect' | 'engine' = 'engine';
  panelAction.addEventListener('click', () => {
    panel.hidden = true;
    if (run === 'reconnect') actions.reconnect();
    else actions.openSettings('engine');
  });

  return {
    render({ frame, updates, activity }) {
      for (const button of tabButtons) button.setAttribute('aria-selected', String(button.dataset.tab === frame.address.tab));
      const status = statusChip(frame.engine, activity);
      chip.dataset.tone = status.tone;
      chip.textContent = status.label;
      chip.title = status.detail;
      panelLabel.textContent = status.label;
      panelDetail.textContent = status.detail;
      const action = chipAction(status);
      run = action.run;
      panelAction.textContent = action.label;
      const ready = updateReady(updates);
      update.hidden = ready === null;
      panelUpdate.hidden = ready === null;
      if (ready) {
        update.textContent = ready.label;
        update.title = ready.title;
        panelUpdate.textContent = `Version ${ready.version} is ready to install`;
      }
    },
  };
}

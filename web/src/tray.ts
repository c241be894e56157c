// The tray menu's shell: asks for the last published menu and follows new ones.
import { invoke, listen } from './bridge';

const menu = document.getElementById('menu');

function show(payload: unknown): void {
  if (menu) menu.dataset.rows = JSON.stringify(payload ?? null);
}

async function start(): Promise<void> {
  await listen<unknown>('tamble-tray-menu', show);
  show(await invoke<unknown>('tray_menu_ready').catch(() => null));
  document.body.dataset.ready = 'true';
}

void start();

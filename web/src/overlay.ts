// The overlay panel's shell: tells the shell it renders and shows how many dictations wait.
import { invoke, listen } from './bridge';

const pill = document.getElementById('pill');

async function start(): Promise<void> {
  await listen<{ count: number }>('tamble-waiting', (payload) => {
    if (pill) pill.dataset.waiting = String(payload.count);
  });
  await invoke('overlay_action', { action: 'alive' }).catch(() => undefined);
  document.body.dataset.ready = 'true';
}

void start();

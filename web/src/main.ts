// The main page's shell: asks for the data location and follows the shell's commands. The views
// arrive with the main page's own work.
import { invoke, listen } from './bridge';

const location = document.getElementById('data-location');

async function start(): Promise<void> {
  await listen<unknown>('tamble-command', (payload) => {
    document.body.dataset.lastCommand = JSON.stringify(payload);
  });
  try {
    const answer = await invoke<{ root: string }>('data_location');
    if (location) location.textContent = `Data location: ${answer.root}`;
  } catch (error) {
    if (location) location.textContent = (error as Error).message;
  }
  document.body.dataset.ready = 'true';
}

void start();

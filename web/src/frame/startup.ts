// Opens what the frame needs before it renders: the session clients, the session owner fed by the
// frame's settings, and the bridge to the shell. A failure releases everything it opened, so the
// start-up card's next attempt starts afresh.
import type { ShellInterface } from '../bridge';
import { createClients, type ClientOptions, type SessionClients } from '../clients';
import { installBridge } from '../session/bridge';
import { openSessionOwner, type SessionOwner } from '../session/owner';
import type { SessionSettings, Timers } from '../session/ports';

export interface OpenedSession {
  owner: SessionOwner;
  clients: SessionClients;
  // Removes the bridge (nothing to remove outside the shell).
  removeBridge: () => void;
}

export interface OpenDeps {
  window: Window;
  settings: () => SessionSettings;
  clientOptions?: ClientOptions;
  timers?: Timers;
  open?: typeof openSessionOwner;
  bridge?: typeof installBridge;
}

export async function openSession(deps: OpenDeps): Promise<OpenedSession> {
  const shell: ShellInterface | undefined = deps.window.sorvane;
  const clients = await createClients(deps.window, deps.clientOptions);
  let owner: SessionOwner;
  try {
    owner = await (deps.open ?? openSessionOwner)(() => ({
      capture: clients.capture,
      openTracker: async () => clients.jobs,
      delivery: clients.delivery,
      preview: clients.preview,
      receipts: clients.receipts,
      settings: deps.settings,
      timers: deps.timers,
    }));
  } catch (error) {
    clients.dispose();
    throw error;
  }
  if (!shell) return { owner, clients, removeBridge: () => undefined };
  try {
    const removeBridge = await (deps.bridge ?? installBridge)(owner, shell, deps.window);
    return { owner, clients, removeBridge };
  } catch (error) {
    await owner.dispose().catch(() => undefined);
    clients.dispose();
    throw error;
  }
}

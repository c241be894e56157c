// FrameContext over the frame's store: what the views receive.
import type { ShellInterface } from '../bridge';
import type { SessionClients } from '../clients';
import type { SessionOwner } from '../session/owner';
import type { FrameContext } from './context';
import type { FrameStore } from './store';

export interface FrameActions {
  openSettings(section?: string): void;
}

export function createFrameContext(
  doc: Document,
  shell: ShellInterface | null,
  owner: SessionOwner,
  clients: SessionClients,
  store: FrameStore,
  actions: FrameActions,
): FrameContext {
  return {
    doc,
    shell,
    owner,
    clients,
    state: () => store.state(),
    subscribe: (listener) => store.subscribe(listener),
    saveSettings: (settings) => store.reads.saveSettings(settings),
    savePreferences: (preferences) => store.preferences.save(preferences),
    reconnect: () => void store.reads.reconnect(),
    navigate: (change, push) => store.navigate(change, push),
    openSettings: (section) => actions.openSettings(section),
    demandSetup: (intervalMs) => store.reads.demandSetup(intervalMs),
  };
}

// What the frame hands its views (Home, the first-run guide, and later Statistics, Dictionary and
// the settings dialog): the session owner and clients, the latest shared state with a way to
// follow it, and the frame's own actions. Views never read the API's setup, health, provider or
// vocabulary routes themselves; the frame's periodic reads feed this state.
import type { SessionClients } from '../clients';
import type { ShellInterface } from '../bridge';
import type { SetupDocument } from '../guide/setup';
import type { EngineState } from '../home/status';
import type { SessionOwner } from '../session/owner';

export type Tab = 'home' | 'statistics' | 'dictionary';

// The address bar's state; a member equal to its default is left out of the address.
export interface AddressState {
  tab: Tab;
  settings: string | null;
  session: string | null;
  q: string;
  view: string | null;
  filter: string | null;
  period: string | null;
  sub: string | null;
}

export interface ProviderEntry {
  id: string;
  name: string;
  configured: boolean;
  available: boolean;
  models: string[];
}

export interface FrameSnapshot {
  // The last good setup document (null until one was read).
  setup: SetupDocument | null;
  // The settings document as last adopted (`ui_language`, `transcription`), vocabulary included.
  settings: Record<string, unknown>;
  providers: ProviderEntry[];
  // The inputs of the status chip, usability and the unavailable reason.
  engine: EngineState;
  usable: boolean;
  // Empty when transcription can start.
  unavailableReason: string;
  capabilityMessage: string;
  // The desktop preferences as last read (null until read, or when the read failed).
  preferences: Record<string, unknown> | null;
  // "Saving…", "Saved" or a save's failure text; empty before any save.
  preferencesStatus: string;
  // The read failure's text, empty when the preferences were read.
  preferencesError: string;
  address: AddressState;
}

export interface FrameContext {
  doc: Document;
  shell: ShellInterface | null;
  owner: SessionOwner;
  clients: SessionClients;
  state(): FrameSnapshot;
  // Calls `listener` after every change; returns the function that stops it.
  subscribe(listener: (state: FrameSnapshot) => void): () => void;
  // Adopts the settings at once and saves them; resolves with the error text, or null when saved.
  saveSettings(settings: Record<string, unknown>): Promise<string | null>;
  // Saves the desktop preferences; resolves with the error text, or null when saved.
  savePreferences(preferences: Record<string, unknown>): Promise<string | null>;
  // Re-runs the health, providers and vocabulary reads now.
  reconnect(): void;
  // Writes the address bar (history replace unless `push`).
  navigate(change: Partial<AddressState>, push?: boolean): void;
  openSettings(section?: string): void;
  // Asks the setup reads to run at least every `intervalMs` while shown; returns the release.
  demandSetup?(intervalMs: number): () => void;
}

// The frame's shared state behind FrameContext: the periodic reads, the desktop preferences and
// the address bar, one snapshot for the views, and the owner told after every change of the
// settings' inputs.
import type { Host } from '../clients/api';
import type { Fetch } from '../clients/api';
import type { SessionSettings, Timers } from '../session/ports';
import { addressBar, type AddressBar } from './address';
import type { AddressState, FrameSnapshot } from './context';
import { availability, engineState, sessionSettings } from './derive';
import { DesktopPreferences } from './preferences';
import { FrameReads } from './reads';

export interface FrameStoreDeps {
  fetch: Fetch;
  host: Host;
  timers: Timers;
  address?: AddressBar;
  window?: Pick<Window, 'location' | 'history'>;
}

export class FrameStore {
  readonly reads: FrameReads;
  readonly preferences: DesktopPreferences;
  private readonly address: AddressBar;
  private readonly listeners = new Set<(state: FrameSnapshot) => void>();
  private readonly inputListeners = new Set<() => void>();
  private addressValue: AddressState;
  private cached: FrameSnapshot | null = null;

  constructor(deps: FrameStoreDeps) {
    this.address = deps.address ?? addressBar(deps.window ?? window);
    this.addressValue = this.address.read();
    this.reads = new FrameReads(deps.fetch, deps.timers, () => {
      this.changed();
      for (const listener of [...this.inputListeners]) listener();
    });
    this.preferences = new DesktopPreferences(deps.host, () => this.changed());
  }

  // What the session owner reads at every start and retry.
  readonly sessionSettings = (): SessionSettings => sessionSettings(this.reads.state);

  // Called after every change of the settings' inputs (the owner's `settingsLoaded`).
  onInputs(listener: () => void): () => void {
    this.inputListeners.add(listener);
    return () => this.inputListeners.delete(listener);
  }

  state(): FrameSnapshot {
    if (this.cached) return this.cached;
    const reads = this.reads.state;
    const { usable, unavailableReason, capabilityMessage } = availability(reads);
    const preferences = this.preferences.state;
    this.cached = {
      setup: reads.setup as unknown as FrameSnapshot['setup'],
      settings: reads.settings,
      providers: reads.providers,
      engine: engineState(reads),
      usable,
      unavailableReason,
      capabilityMessage,
      preferences: preferences.value,
      preferencesStatus: preferences.status,
      preferencesError: preferences.readError,
      address: this.addressValue,
    };
    return this.cached;
  }

  subscribe(listener: (state: FrameSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  navigate(change: Partial<AddressState>, push = false): void {
    this.addressValue = this.address.write(change, push);
    this.changed();
  }

  // The shell's back and forward: the address is read again.
  addressChanged(): void {
    this.addressValue = this.address.read();
    this.changed();
  }

  changed(): void {
    this.cached = null;
    const state = this.state();
    for (const listener of [...this.listeners]) {
      try {
        listener(state);
      } catch {
        // One view's failure does not stop the others.
      }
    }
  }
}

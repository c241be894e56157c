import { describe, expect, it } from 'vitest';
import { READ_FAILED, SAVE_FAILED, readLaunch, saveLaunch, type LaunchPorts, type SystemSettings } from './ready';

const stored: SystemSettings = { launch_at_login: false, close_to_tray: true };

function ports(overrides: Partial<LaunchPorts> = {}): LaunchPorts & { saves: [SystemSettings, string][] } {
  const saves: [SystemSettings, string][] = [];
  return {
    saves,
    read: async () => stored,
    save: async (s, changed) => {
      saves.push([s, changed]);
      return s;
    },
    ...overrides,
  };
}

describe('launch at login', () => {
  it('reads the switch and keeps the last value with a message when reading fails', async () => {
    expect((await readLaunch(ports(), { value: null, error: null })).view).toEqual({ value: false, error: null });
    const failing = ports({ read: async () => Promise.reject(new Error('x')) });
    expect((await readLaunch(failing, { value: true, error: null })).view).toEqual({ value: true, error: READ_FAILED });
  });

  it('saves only the changed setting on top of the others', async () => {
    const p = ports();
    const result = await saveLaunch(p, stored, true);
    expect(p.saves).toEqual([[{ launch_at_login: true, close_to_tray: true }, 'launch_at_login']]);
    expect(result.view).toEqual({ value: true, error: null });
  });

  it('shows the stored value, not the wished one, when saving fails', async () => {
    const p = ports({ save: async () => Promise.reject(new Error('x')) });
    expect((await saveLaunch(p, stored, true)).view).toEqual({ value: false, error: SAVE_FAILED });
  });
});

import { describe, expect, it } from 'vitest';
import { SettingsLoader, type DialogModule } from './settings-loader';

describe('the settings dialog loader', () => {
  it('imports once on first use and a fresh address on every retry', async () => {
    const asked: string[] = [];
    const module = {} as DialogModule;
    let failing = 2;
    const loader = new SettingsLoader(async (url) => {
      asked.push(url);
      if (failing-- > 0) throw new Error('network');
      return module;
    }, '/assets/settings-dialog.js');
    const phases: string[] = [];
    const first = loader.load();
    phases.push(loader.state.phase);
    expect(await first).toBeNull();
    phases.push(loader.state.phase);
    expect(await loader.load()).toBeNull();
    expect(await loader.load()).toBe(module);
    expect(await loader.load()).toBe(module);
    expect(asked).toEqual(['/assets/settings-dialog.js', '/assets/settings-dialog.js?retry=1', '/assets/settings-dialog.js?retry=2']);
    expect(phases).toEqual(['loading', 'failed']);
  });

  it('shares one import while it runs', async () => {
    let calls = 0;
    const loader = new SettingsLoader(async () => {
      calls += 1;
      return {} as DialogModule;
    }, '/x.js');
    await Promise.all([loader.load(), loader.load()]);
    expect(calls).toBe(1);
  });
});

// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import type { SessionClients } from '../clients';
import { harness } from '../session/fakes.test-support';
import { DEFAULT_ADDRESS } from './address';
import type { AddressState } from './context';
import { fakeApi, settle } from './fakes.test-support';
import { createFrameContext } from './frame';
import { mountFrame } from './frame-view';
import { OPENING_SETTINGS, SETTINGS_FAILED, SettingsLoader, type DialogModule } from './settings-loader';
import { FrameStore } from './store';
import { ThemeControl } from './theme-control';
import { Updates } from './updates';

// The frame is checked around stand-in views: Home and the guide have their own tests.
vi.mock('./views', () => ({
  mountHome: (host: HTMLElement) => {
    const section = host.ownerDocument.createElement('section');
    section.textContent = 'Home';
    host.append(section);
    return () => section.remove();
  },
  mountGuide: (host: HTMLElement, _context: unknown, done: () => void) => {
    const finish = host.ownerDocument.createElement('button');
    finish.type = 'button';
    finish.textContent = 'Start using Velloran Sorvane';
    finish.addEventListener('click', () => done());
    host.append(finish);
    return () => finish.remove();
  },
}));

async function mounted(
  onboarding: { completed_version: number; current_version: number },
  importer?: (url: string) => Promise<DialogModule>,
  refuseSave = false,
) {
  const h = harness();
  await h.owner.open();
  const calls: Array<[string, Record<string, unknown>]> = [];
  const host = {
    hosted: () => true,
    invoke: async <T>(command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      if (command === 'onboarding_save' && refuseSave) throw new Error('Could not record setup progress. The guide will open again next time.');
      return (command === 'onboarding_get' ? onboarding : null) as T;
    },
    listen: async () => () => undefined,
  };
  let address: AddressState = DEFAULT_ADDRESS;
  const store = new FrameStore({
    fetch: fakeApi().fetch,
    host,
    timers: h.timers,
    address: { read: () => address, write: (change) => (address = { ...address, ...change }) },
  });
  const clients = { capture: h.capture, jobs: h.tracker } as unknown as SessionClients;
  const context = createFrameContext(document, null, h.owner, clients, store, { openSettings: () => undefined });
  const root = document.createElement('div');
  document.body.replaceChildren(root);
  const loader = new SettingsLoader(importer ?? (async () => Promise.reject(new Error('offline'))), '/d.js');
  const frame = mountFrame(root, {
    win: window,
    host,
    store,
    owner: h.owner,
    clients,
    context,
    theme: new ThemeControl(document, null, host),
    updates: new Updates(host, h.timers),
    loader,
  });
  await settle();
  return { root, frame, calls, store, address: () => address };
}

const press = (key: string, code: string, mods: KeyboardEventInit = {}) =>
  document.dispatchEvent(new KeyboardEvent('keydown', { key, code, ctrlKey: true, bubbles: true, ...mods }));

describe('the frame around the views', () => {
  it('lets the guide replace the frame when it is due, and shortcuts wait until it is finished', async () => {
    const f = await mounted({ completed_version: 0, current_version: 2 });
    const guide = f.root.querySelector<HTMLElement>('.guide-host')!;
    expect(guide.hidden).toBe(false);
    press('2', 'Digit2');
    expect(f.address().tab).toBe('home');
    guide.querySelector('button')!.click();
    await settle();
    expect(f.calls).toContainEqual(['onboarding_save', { completed: true }]);
    expect(guide.hidden).toBe(true);
    press('2', 'Digit2');
    expect(f.address().tab).toBe('statistics');
    press('!', 'Digit1', { shiftKey: true });
    expect(f.address().tab).toBe('statistics');
    f.frame.unmount();
  });

  it('says so when finishing the guide could not be stored, and opens the frame all the same', async () => {
    for (const refuse of [false, true]) {
      const f = await mounted({ completed_version: 0, current_version: 1 }, undefined, refuse);
      f.root.querySelector<HTMLElement>('.guide-host button')!.click();
      await settle();
      expect(f.calls).toContainEqual(['onboarding_save', { completed: true }]);
      expect(f.root.querySelector<HTMLElement>('.guide-host')!.hidden).toBe(true);
      const note = f.root.querySelector<HTMLElement>('.frame-guide-note')!;
      expect([note.hidden, note.textContent]).toEqual(
        refuse ? [false, 'Could not record setup progress. The guide will open again next time.'] : [true, ''],
      );
      f.frame.unmount();
    }
  });

  it('shows the loading note, the failure with Retry, and the dialog once an import works', async () => {
    let fail = true;
    const shown: Array<string | null> = [];
    const module = {
      mountSettingsDialog: () => ({ show: (value: string | null) => void shown.push(value), destroy: () => undefined }),
    } as unknown as DialogModule;
    const f = await mounted({ completed_version: 2, current_version: 2 }, async () => {
      if (fail) throw new Error('offline');
      return module;
    });
    press(',', 'Comma');
    expect(f.root.querySelector('.settings-loading')?.textContent).toContain(OPENING_SETTINGS);
    await settle();
    expect(f.address().settings).toBe('general');
    const note = f.root.querySelector('.settings-loading')!;
    expect(note.textContent).toContain(SETTINGS_FAILED);
    fail = false;
    note.querySelector('button')!.click();
    await settle();
    expect(shown).toEqual(['general']);
    f.frame.unmount();
  });
});

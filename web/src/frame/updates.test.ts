import { describe, expect, it } from 'vitest';
import { FakeTimers, flush } from '../session/fakes.test-support';
import { CHECK_INTERVAL_MS, FIRST_CHECK_MS, updateReady, Updates } from './updates';

function updates(answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const host = {
    hosted: () => true,
    invoke: async <T>(command: string) => {
      calls.push(command);
      const answer = answers[command];
      if (answer instanceof Error) throw answer;
      return (answer ?? { stage: 'current', installed: '0.42.0' }) as T;
    },
    listen: async () => () => undefined,
  };
  const timers = new FakeTimers();
  return { u: new Updates(host, timers), timers, calls };
}

const count = (calls: string[], name: string) => calls.filter((call) => call === name).length;

describe('update timers', () => {
  it('reads the status every second and checks after 10 s and then every 360 minutes', async () => {
    const { u, timers, calls } = updates();
    u.start();
    await timers.advance(FIRST_CHECK_MS - 1);
    expect(count(calls, 'updates_check')).toBe(0);
    expect(count(calls, 'updates_status')).toBe(10);
    await timers.advance(1);
    expect(count(calls, 'updates_check')).toBe(1);
    await timers.advance(CHECK_INTERVAL_MS);
    expect(count(calls, 'updates_check')).toBe(2);
    u.stop();
    const before = calls.length;
    await timers.advance(CHECK_INTERVAL_MS);
    expect(calls.length).toBe(before);
  });

  it('shows an action answer, refreshes after a cancel and keeps a failure text', async () => {
    const ready = { stage: 'ready', available: '0.43.0', installed: '0.42.0' };
    const { u, calls } = updates({
      updates_download: ready,
      updates_install: new Error('An update operation is already running.'),
    });
    await u.act('updates_download');
    expect(updateReady(u.state)).toEqual({ label: 'Update ready', title: 'Version 0.43.0 is downloaded and checked', version: '0.43.0' });
    await u.act('updates_install');
    expect(u.state.failure).toBe('An update operation is already running.');
    expect(u.state.status?.stage).toBe('ready');
    await u.act('updates_cancel');
    await flush();
    expect(calls.slice(-2)).toEqual(['updates_cancel', 'updates_status']);
    expect(u.state.status?.stage).toBe('current');
  });
});

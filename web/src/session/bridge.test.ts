import { describe, expect, it } from 'vitest';
import type { ShellEvent, ShellInterface } from '../bridge';
import { installBridge } from './bridge';
import { deferred, flush, harness, uuid } from './fakes.test-support';

function shellFake(failing: Set<string> = new Set()) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const handlers = new Map<string, (event: ShellEvent<unknown>) => void>();
  const shell: ShellInterface = {
    core: {
      invoke: (command, args = {}) => {
        calls.push({ command, args });
        return failing.has(command) ? Promise.reject('Invalid session event.') : Promise.resolve(null);
      },
    },
    event: {
      listen: async (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.({ event, payload });
  return { shell, calls, emit, handlers };
}

async function bridged(failing?: Set<string>) {
  const h = harness();
  await h.owner.open();
  const s = shellFake(failing);
  const globals: Record<string, unknown> = {};
  const remove = await installBridge(h.owner, s.shell, globals);
  return { h, s, globals, remove };
}

describe('session bridge', () => {
  it('sends the current snapshot once listening, then every message', async () => {
    const { h, s } = await bridged();
    expect(s.calls[0]).toEqual({ command: 'session_event', args: { message: h.owner.snapshot } });
    s.emit('tamble-command', h.command('start', uuid()));
    await flush();
    const states = s.calls.filter((c) => c.command === 'session_event').map((c) => (c.args.message as { state: string }).state);
    expect(states).toEqual(['idle', 'requesting', 'capturing']);
  });

  it.each([
    ['busy', 'busy'],
    ['stale epoch', 'stale_epoch'],
  ])('tells the shell of a refused start (%s)', async (_name, code) => {
    const { h, s } = await bridged();
    const first = uuid();
    s.emit('tamble-command', h.command('start', first));
    await flush();
    const refused = uuid();
    const command = h.command('start', refused);
    s.emit('tamble-command', code === 'stale_epoch' ? { ...command, epoch: uuid() } : command);
    await flush();
    expect(s.calls.filter((c) => c.command === 'session_refused')).toEqual([
      { command: 'session_refused', args: { sessionId: refused, code } },
    ]);
  });

  it('tells the shell of a queued start that a cancel withdrew', async () => {
    const { h, s } = await bridged();
    const first = uuid();
    s.emit('tamble-command', h.command('start', first));
    await flush();
    h.capture.drain = deferred();
    s.emit('tamble-command', h.command('stop', first));
    const queued = uuid();
    s.emit('tamble-command', h.command('start', queued));
    await flush();
    s.emit('tamble-command', h.command('cancel', queued));
    await flush();
    h.capture.drain.resolve();
    await flush();
    expect(s.calls.filter((c) => c.command === 'session_refused')).toEqual([
      { command: 'session_refused', args: { sessionId: queued, code: 'canceled' } },
    ]);
    expect(h.owner.snapshot.session_id).toBe(first);
  });

  it('drains the capture on an invalid payload, and ignores messages of other kinds', async () => {
    const { h, s } = await bridged();
    const session = uuid();
    s.emit('tamble-command', h.command('start', session));
    await flush();
    s.emit('tamble-command', { ...h.owner.snapshot });
    await flush();
    expect(h.owner.snapshot.state).toBe('capturing');
    s.emit('tamble-command', { kind: 'command' });
    await flush();
    // Kept, not transcribed, not discarded.
    expect(h.owner.snapshot).toMatchObject({ state: 'canceled', audio_saved: true });
    expect(h.tracker.runs).toEqual([]);
    expect(h.capture.deleted).toEqual([]);
  });

  it('drains when a report does not reach the shell', async () => {
    const { h, s } = await bridged(new Set(['session_event']));
    s.emit('tamble-command', h.command('start', uuid()));
    await flush();
    expect(h.owner.snapshot.state).toBe('canceled');
    expect(h.capture.snapshot.state).toBe('idle');
  });

  it('answers the quit once drained and removes everything it installed', async () => {
    const { h, s, globals, remove } = await bridged();
    s.emit('tamble-command', h.command('start', uuid()));
    await flush();
    s.emit('tamble-quit', null);
    await flush();
    expect(h.capture.snapshot.state).toBe('idle');
    expect(s.calls.at(-1)?.command).toBe('quit_ready');
    expect(Object.keys(globals).sort()).toEqual(['tambleCanDeleteHistory', 'tambleDesktopSnapshot', 'tambleDesktopTranscriptionReady']);
    remove();
    expect(Object.keys(globals)).toEqual([]);
    expect(s.handlers.size).toBe(0);
  });
});

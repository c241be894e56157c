import { describe, expect, it } from 'vitest';
import { invoke, listen, ShellUnavailable, type ShellEvent, type ShellInterface } from './bridge';

function fakeShell(answers: Record<string, () => Promise<unknown>>) {
  const calls: Array<{ command: string; args: unknown }> = [];
  const handlers = new Map<string, Array<(event: ShellEvent<unknown>) => void>>();
  const sorvane: ShellInterface = {
    core: {
      invoke(command, args) {
        calls.push({ command, args });
        const answer = answers[command];
        return answer ? answer() : Promise.reject('Unknown command.');
      },
    },
    event: {
      listen(event, handler) {
        handlers.set(event, [...(handlers.get(event) ?? []), handler]);
        return Promise.resolve(() => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler)));
      },
    },
  };
  const emit = (event: string, payload: unknown) => (handlers.get(event) ?? []).forEach((h) => h({ event, payload }));
  return { host: { sorvane }, calls, emit };
}

describe('invoke', () => {
  it('passes the command and its argument object and resolves with the result', async () => {
    const shell = fakeShell({ data_location: () => Promise.resolve({ root: '/data' }) });
    await expect(invoke('data_location', { a: 1 }, shell.host)).resolves.toEqual({ root: '/data' });
    expect(shell.calls).toEqual([{ command: 'data_location', args: { a: 1 } }]);
  });

  it('turns a refusal sentence into an Error carrying that sentence', async () => {
    const shell = fakeShell({});
    await expect(invoke('anything', {}, shell.host)).rejects.toThrow(new Error('Unknown command.'));
  });

  it('reports a page running outside the shell', async () => {
    await expect(invoke('data_location', {}, {})).rejects.toBeInstanceOf(ShellUnavailable);
    await expect(invoke('data_location', {}, {})).rejects.toThrow('Native host unavailable.');
    expect(() => listen('tamble-command', () => undefined, {})).toThrow('Native host unavailable.');
  });
});

describe('listen', () => {
  it('hands over the payload only, until the listener is removed', async () => {
    const shell = fakeShell({});
    const seen: unknown[] = [];
    const stop = await listen<{ count: number }>('tamble-waiting', (payload) => seen.push(payload), shell.host);
    shell.emit('tamble-waiting', { count: 2 });
    stop();
    shell.emit('tamble-waiting', { count: 3 });
    expect(seen).toEqual([{ count: 2 }]);
  });
});

// The shell's script interface as the pages use it: invoke a named command with one argument
// object, listen to a named event. The shell injects `window.sorvane` before any page script runs.

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export interface ShellInterface {
  core: { invoke(command: string, args?: Record<string, unknown>): Promise<unknown> };
  event: { listen(event: string, handler: (event: ShellEvent<unknown>) => void): Promise<() => void> };
}

declare global {
  interface Window {
    sorvane?: ShellInterface;
  }
}

// Raised when a page runs outside the shell (a plain browser): every command fails with it.
export const HOST_UNAVAILABLE = 'Native host unavailable.';

export class ShellUnavailable extends Error {
  constructor() {
    super(HOST_UNAVAILABLE);
    this.name = 'ShellUnavailable';
  }
}

function shell(host: { sorvane?: ShellInterface }): ShellInterface {
  if (!host.sorvane) throw new ShellUnavailable();
  return host.sorvane;
}

// Resolves with the command's result; rejects with its error sentence as an Error.
export async function invoke<T>(
  command: string,
  args: Record<string, unknown> = {},
  host: { sorvane?: ShellInterface } = window,
): Promise<T> {
  try {
    return (await shell(host).core.invoke(command, args)) as T;
  } catch (error) {
    if (error instanceof Error) throw error;
    throw new Error(String(error));
  }
}

// Calls `handler` with each event's payload; resolves with the function that stops listening.
export function listen<T>(
  event: string,
  handler: (payload: T) => void,
  host: { sorvane?: ShellInterface } = window,
): Promise<() => void> {
  return shell(host).event.listen(event, (received) => handler(received.payload as T));
}

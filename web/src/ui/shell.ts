// The pages' view of the shell's script interface. A page opened outside the shell (no interface
// injected) gets a silent substitute: every call resolves with nothing and every registration
// does nothing, so the page can be opened and inspected on its own.
import type { ShellInterface } from '../bridge';

export type { ShellInterface };

export const silentShell: ShellInterface = Object.freeze({
  core: Object.freeze({ invoke: () => Promise.resolve(undefined) }),
  event: Object.freeze({ listen: () => Promise.resolve(() => undefined) }),
});

export function pageShell(host: { sorvane?: ShellInterface }): ShellInterface {
  return host.sorvane ?? silentShell;
}

// Rejections of the shell carry the error sentence as a plain value; this gives it as text.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

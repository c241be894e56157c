// The settings dialog frames the overlay page as a live preview (`?preview`): the page's shell is
// then a substitute fed by the hosting page's messages, and its commands do nothing.
import type { ShellEvent, ShellInterface } from '../bridge';

export const PREVIEW_SOURCE = 'tamble-panel-preview';

export interface PreviewMessage {
  name: string;
  payload: unknown;
}

// A message counts only from the parent window, from the page's own origin, marked as a preview.
export function previewMessage(
  event: { source: unknown; origin: string; data: unknown },
  parent: unknown,
  origin: string,
): PreviewMessage | null {
  if (event.source !== parent || event.origin !== origin) return null;
  const data = event.data;
  if (data === null || typeof data !== 'object') return null;
  const message = data as Record<string, unknown>;
  if (message.source !== PREVIEW_SOURCE || typeof message.name !== 'string') return null;
  return { name: message.name, payload: message.payload };
}

export function previewShell(host: Window): ShellInterface {
  const handlers = new Map<string, Set<(event: ShellEvent<unknown>) => void>>();
  host.addEventListener('message', (event: MessageEvent) => {
    const message = previewMessage(event, host.parent, host.location.origin);
    if (!message) return;
    for (const handler of [...(handlers.get(message.name) ?? [])]) handler({ event: message.name, payload: message.payload });
  });
  return {
    core: { invoke: () => Promise.resolve(undefined) },
    event: {
      listen(name, handler) {
        const set = handlers.get(name) ?? new Set();
        handlers.set(name, set);
        set.add(handler);
        return Promise.resolve(() => void set.delete(handler));
      },
    },
  };
}

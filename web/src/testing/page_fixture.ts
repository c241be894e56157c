// A page of the build opened in a fresh happy-dom window, with a scripted stand-in for the
// shell's interface that records every command and can emit events.
import { readFileSync } from 'node:fs';
import { Window as HappyWindow } from 'happy-dom';
import type { ShellEvent, ShellInterface } from '../bridge';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export interface PageFixture {
  window: Window & typeof globalThis;
  document: Document;
  calls: Call[];
  listened: string[];
  emit(event: string, payload: unknown): void;
  commands(name: string): Array<Record<string, unknown>>;
  close(): Promise<void>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export function openPage(file: string, url: string, answers: Record<string, Answer> = {}): PageFixture {
  const happy = new HappyWindow({ url, width: 480, height: 360 });
  const window = happy as unknown as Window & typeof globalThis;
  const html = readFileSync(new URL(`../../${file}`, import.meta.url), 'utf8');
  const body = /<body([^>]*)>([\s\S]*)<\/body>/.exec(html);
  if (!body) throw new Error(`${file} has no body`);
  window.document.body.innerHTML = body[2].replace(/<script[\s\S]*?<\/script>/g, '');
  for (const [, name, value] of body[1].matchAll(/([\w-]+)="([^"]*)"/g)) window.document.body.setAttribute(name, value);

  const calls: Call[] = [];
  const listened: string[] = [];
  const handlers = new Map<string, Array<(event: ShellEvent<unknown>) => void>>();
  const shell: ShellInterface = {
    core: {
      invoke(command, args = {}) {
        calls.push({ command, args });
        const answer = answers[command];
        if (!answer) return Promise.resolve(null);
        try {
          return Promise.resolve(answer(args));
        } catch (error) {
          return Promise.reject(error);
        }
      },
    },
    event: {
      listen(event, handler) {
        listened.push(event);
        handlers.set(event, [...(handlers.get(event) ?? []), handler]);
        return Promise.resolve(() => undefined);
      },
    },
  };
  (window as unknown as { sorvane: ShellInterface }).sorvane = shell;
  return {
    window,
    document: window.document,
    calls,
    listened,
    emit: (event, payload) => (handlers.get(event) ?? []).forEach((handler) => handler({ event, payload })),
    commands: (name) => calls.filter((call) => call.command === name).map((call) => call.args),
    close: () => happy.happyDOM.abort().then(() => happy.happyDOM.close()),
  };
}

export function key(page: PageFixture, name: string): KeyboardEvent {
  const event = new page.window.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true });
  page.document.dispatchEvent(event);
  return event;
}

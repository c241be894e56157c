// Opens the built main page in headless Chromium as the shell would: served by ./server.mjs
// under the shell's policy, with the shell's script interface (`window.sorvane`) in place before
// any page script runs, backed by the fakes of ./fakes.mjs. Each test gets its own browser
// context (fresh storage) and its own server.
import { chromium } from 'playwright-core';
import { createFakes } from './fakes.mjs';
import { startServer } from './server.mjs';

const executablePath = process.env.SORVANE_CHROMIUM ?? '/usr/bin/chromium';

const CLOCK_START = 1_760_000_000_000;

let browser = null;
async function sharedBrowser() {
  browser ??= await chromium.launch({ executablePath, headless: true });
  return browser;
}

export async function closeBrowser() {
  await browser?.close();
  browser = null;
}

// The page side of the shell's interface, as the shell injects it: invoke resolves with the
// command's result or rejects with its error sentence (a string); listen registers a handler that
// receives { event, payload } and resolves with its remover.
function shellInterface() {
  if (window.sorvane) return;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (command, args) =>
    window.__sorvaneInvoke(String(command), JSON.stringify(args === undefined ? {} : args)).then((answer) =>
      answer.ok ? answer.value : Promise.reject(answer.error),
    );
  const listen = (name, handler) => {
    const key = String(name);
    let handlers = listeners.get(key);
    if (!handlers) {
      handlers = new Map();
      listeners.set(key, handlers);
    }
    const id = nextId++;
    handlers.set(id, handler);
    return Promise.resolve(() => {
      handlers.delete(id);
    });
  };
  Object.defineProperty(window, '__sorvaneEvent', {
    value: (event, payload) => {
      for (const handler of [...(listeners.get(event)?.values() ?? [])]) {
        try {
          handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
      return listeners.get(event)?.size ?? 0;
    },
  });
  const shell = Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) });
  Object.defineProperty(window, 'sorvane', { value: shell, configurable: false, enumerable: false, writable: false });
}

// Keeps every refusal of the policy where the test can read it.
function watchPolicy() {
  const seen = [];
  Object.defineProperty(window, '__policyViolations', { value: seen });
  document.addEventListener('securitypolicyviolation', (event) =>
    seen.push({ directive: event.effectiveDirective, blocked: event.blockedURI }),
  );
}

// The policy's refusals on `page` so far: { directive, blocked }.
export function violations(page) {
  return page.evaluate(() => window.__policyViolations ?? []);
}

// Opens `path` of the main page. `prepare(fakes)` runs before the page loads; `hosted` false
// leaves the shell's interface out (a plain browser); `extra` adds files to the served table;
// `clock` stops the page's clock (timers fire only as the test runs it on). An uncaught exception
// or a console error of the page fails the test, unless `expected` (patterns) names it; each
// pattern must then match one of them. Warnings are told after the test. Everything is closed
// after the test.
export async function openMain(t, { path = '/', prepare, hosted = true, extra, clock, expected = [] } = {}) {
  const fakes = createFakes();
  prepare?.(fakes);
  const server = await startServer({
    api: (request) => fakes.api.handle(request),
    audio: (id) => fakes.shell.audio(id),
    extra,
  });
  const context = await (await sharedBrowser()).newContext({ baseURL: server.origin });
  // A condition that does not come within seconds will not come: fail early with what was awaited.
  context.setDefaultTimeout(10_000);
  const problems = [];
  const warnings = [];
  t.after(async () => {
    await context.close();
    await server.close();
    if (warnings.length) t.diagnostic(`page warnings:\n${warnings.join('\n')}`);
    const unexpected = problems.filter((problem) => !expected.some((pattern) => pattern.test(problem)));
    const missing = expected.filter((pattern) => !problems.some((problem) => pattern.test(problem)));
    if (unexpected.length) throw new Error(`page errors:\n${unexpected.join('\n')}`);
    if (missing.length) throw new Error(`expected page errors that never came: ${missing.join(', ')}`);
  });

  await context.addInitScript(watchPolicy);
  if (hosted) {
    await context.exposeBinding('__sorvaneInvoke', async (_source, command, argsText) => {
      try {
        return { ok: true, value: await fakes.shell.invoke(command, JSON.parse(argsText)) };
      } catch (error) {
        return { ok: false, error: String(error?.message ?? error) };
      }
    });
    await context.addInitScript(shellInterface);
  }
  fakes.shell.emit = async (event, payload) => {
    for (const open of context.pages()) {
      await open.evaluate(([name, body]) => window.__sorvaneEvent?.(name, body), [event, payload]).catch(() => 0);
    }
  };

  // Every page of the context, the ones a test opens itself included.
  context.on('page', (opened) => {
    opened.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
    opened.on('console', (message) => {
      // Routes this build lacks answer 404 and an offline API 503: the page expects those.
      if (message.text().startsWith('Failed to load resource')) return;
      if (message.type() === 'error') problems.push(`error: ${message.text()}`);
      if (message.type() === 'warning') warnings.push(`warning: ${message.text()}`);
    });
  });
  const page = await context.newPage();
  if (clock) {
    // The page's time stands still from its first script on; the test moves it with runFor.
    // The clock runs between the two calls, so it stops a while ahead, before any page exists.
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 60_000);
  }
  await page.goto(path);
  return { page, context, server, ...fakes };
}

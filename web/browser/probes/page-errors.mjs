// Run by harness.test.mjs in a process of its own: pages that go wrong in each way the harness
// watches for, and one whose error the test expects.
import { after, test } from 'node:test';
import { closeBrowser, openMain } from '../harness.mjs';

after(closeBrowser);

const page = (script) =>
  new Map([
    ['/probe.html', '<!doctype html><html><head><meta charset="utf-8"></head><body><script src="/probe.js"></script></body></html>'],
    ['/probe.js', script],
  ]);

async function opened(t, script, options = {}) {
  const { page: shown } = await openMain(t, { path: '/probe.html', extra: page(script), ...options });
  await shown.waitForFunction(() => window.ran === true);
}

test('uncaught exception', (t) => opened(t, "window.ran = true; setTimeout(() => { throw new Error('thrown by the page'); });").then(() => new Promise((r) => setTimeout(r, 300))));
test('rejected promise', (t) => opened(t, "window.ran = true; Promise.reject(new Error('rejected by the page'));").then(() => new Promise((r) => setTimeout(r, 300))));
test('console error', (t) => opened(t, "console.error('told by the page'); window.ran = true;"));
test('expected console error', (t) => opened(t, "console.error('told by the page'); window.ran = true;", { expected: [/told by the page/] }));
test('expected error that never comes', (t) => opened(t, 'window.ran = true;', { expected: [/never told/] }));
test('console warning', (t) => opened(t, "console.warn('a warning'); window.ran = true;"));

// The pages under the shell's content-security policy: what it lets through and what it refuses,
// and that the built main page runs under it without a single refusal.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, test } from 'node:test';
import { closeBrowser, openMain, violations } from './harness.mjs';
import { loadPages } from './server.mjs';

after(closeBrowser);

const PIXEL =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

// A page of the origin with one of each kind of thing the policy decides on.
const probePage = `<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body>
<script>window.inlineRan = true;</script>
<img id="remote" src="https://images.example.invalid/photo.png">
<img id="inline-data" src="${PIXEL}">
<script src="/probe.js"></script>
</body></html>`;

const probeScript = `
window.fileRan = true;
try { window.evalValue = eval('1 + 1'); } catch { window.evalValue = 'refused'; }
window.probe = Promise.all([
  fetch('/api/v1/health').then((r) => r.json()).then((body) => body.status, () => 'refused'),
  fetch('http://localhost:9/elsewhere').then(() => 'reached', () => 'refused'),
]);`;

test('the policy lets the origin and data images through and refuses inline, evaluated and foreign code', async (t) => {
  const extra = new Map([
    ['/probe.html', probePage],
    ['/probe.js', probeScript],
  ]);
  // Each refusal is also told on the console, and only these.
  const expected = [
    /^error: Executing inline script violates .*'script-src 'self'/,
    /^error: Loading the image 'https:\/\/images\.example\.invalid\/photo\.png' violates .*"img-src 'self' data:"/,
    /^error: Connecting to 'http:\/\/localhost:9\/elsewhere' violates .*"connect-src 'self'"/,
    /^error: Fetch API cannot load http:\/\/localhost:9\/elsewhere\./,
  ];
  const { page } = await openMain(t, { path: '/probe.html', extra, expected });
  const [health, foreign] = await page.evaluate(() => window.probe);
  await page.waitForFunction(() => document.getElementById('inline-data').complete);

  const seen = await page.evaluate(() => ({
    inline: window.inlineRan === true,
    file: window.fileRan === true,
    evalValue: window.evalValue,
    dataImage: document.getElementById('inline-data').naturalWidth,
  }));
  assert.deepEqual(seen, { inline: false, file: true, evalValue: 'refused', dataImage: 1 });
  assert.equal(health, 'ok');
  assert.equal(foreign, 'refused');

  const refused = await violations(page);
  const directives = (prefix) => refused.filter((entry) => entry.directive.startsWith(prefix));
  assert.ok(directives('script-src').some((entry) => entry.blocked === 'inline'), JSON.stringify(refused));
  assert.ok(directives('script-src').some((entry) => entry.blocked === 'eval'), JSON.stringify(refused));
  assert.ok(directives('img-src').some((entry) => entry.blocked.startsWith('https://images.example.invalid')));
  assert.ok(directives('connect-src').some((entry) => entry.blocked.startsWith('http://localhost:9')));
});

test('every built script file is named by its digest in the policy of every page', async (t) => {
  const { page, server } = await openMain(t);
  const pages = loadPages();
  const scripts = [...pages.keys()].filter((path) => path.endsWith('.js'));
  assert.ok(scripts.length > 0);
  const sources = server.policy.split('; ').find((directive) => directive.startsWith('script-src ')).split(' ');
  assert.equal(sources[1], "'self'");
  for (const path of scripts) {
    const digest = `'sha256-${createHash('sha256').update(pages.get(path)).digest('base64')}'`;
    assert.ok(sources.includes(digest), `${path} is not in the policy`);
  }
  for (const path of ['/', '/index.html', '/desktop-overlay', '/desktop-tray.html', '/assets/missing.js']) {
    const response = await page.request.get(path);
    assert.equal(response.headers()['content-security-policy'], server.policy, path);
    assert.match(response.headers()['content-type'], /^text\/html/, path);
  }
});

test('the built main page runs under the policy without a refusal and reaches the shell', async (t) => {
  const { page, shell, until } = await openMain(t);
  await until(() => shell.calls.length > 0, 'a command from the page');
  await page.waitForLoadState('networkidle');
  assert.deepEqual(await violations(page), []);
});

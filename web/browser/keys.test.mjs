// The frame's tab keys: Ctrl with 1, 2 or 3 switches between Home, Statistics and Dictionary;
// with Shift or Alt held too it switches nothing.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { closeBrowser, openMain } from './harness.mjs';

after(closeBrowser);

const tabOf = (address) => new URL(address).searchParams.get('tab') ?? 'home';

// Every address the page writes, so a switch undone at once is still seen.
function followAddresses() {
  window.__addresses = [];
  for (const name of ['pushState', 'replaceState']) {
    const original = history[name].bind(history);
    history[name] = (state, title, url) => {
      original(state, title, url);
      window.__addresses.push(location.href);
    };
  }
}

const cases = [
  { keys: 'Control+Digit2', from: 'home', to: 'statistics' },
  { keys: 'Control+Digit3', from: 'home', to: 'dictionary' },
  { keys: 'Control+Digit1', from: 'statistics', to: 'home' },
  { keys: 'Control+Shift+Digit1', from: 'statistics', to: null },
  { keys: 'Control+Shift+Digit2', from: 'home', to: null },
  { keys: 'Control+Alt+Digit1', from: 'statistics', to: null },
];

for (const { keys, from, to } of cases) {
  test(`${keys} on ${from} ${to ? `switches to ${to}` : 'switches nothing'}`, async (t) => {
    const { page } = await openMain(t, { path: from === 'home' ? '/' : `/?tab=${from}` });
    await page.waitForFunction(() => typeof window.tambleDesktopSnapshot === 'function', null, { timeout: 10_000 });
    await page.evaluate(followAddresses);
    await page.locator('body').click({ position: { x: 2, y: 2 } });

    await page.keyboard.press(keys);
    if (to) {
      await page.waitForFunction((tab) => (new URL(location.href).searchParams.get('tab') ?? 'home') === tab, to);
      return;
    }
    // A plain Ctrl+3 afterwards shows the keys are followed; nothing came in between.
    await page.keyboard.press('Control+Digit3');
    await page.waitForFunction(() => new URL(location.href).searchParams.get('tab') === 'dictionary');
    const tabs = (await page.evaluate(() => window.__addresses)).map(tabOf);
    assert.deepEqual(
      tabs.filter((tab) => tab !== from),
      tabs.filter((tab) => tab !== from).map(() => 'dictionary'),
      `${keys} moved to ${tabs.join(', ')}`,
    );
  });
}

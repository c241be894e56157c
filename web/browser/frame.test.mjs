// The frame around the views as a user meets it with the pointer: what is hidden is not shown and
// takes no clicks, so the top bar answers and the first-run guide stands alone.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { closeBrowser, openMain } from './harness.mjs';

after(closeBrowser);

const tabButton = (page, name) => page.getByRole('tab', { name, exact: true });

test('a click on the top bar switches the tab; the closed palette takes no clicks', async (t) => {
  const { page } = await openMain(t);
  await tabButton(page, 'Statistics').waitFor();
  await tabButton(page, 'Statistics').click({ timeout: 3000 });
  await page.waitForFunction(() => new URL(location.href).searchParams.get('tab') === 'statistics');
  await tabButton(page, 'Dictionary').click({ timeout: 3000 });
  await page.waitForFunction(() => new URL(location.href).searchParams.get('tab') === 'dictionary');
});

test('while the first-run guide is open, the frame around the views is not shown', async (t) => {
  const { page, shell, until } = await openMain(t, {
    prepare: ({ shell }) => void (shell.onboarding = { completed_version: 0, current_version: 1 }),
  });
  await until(() => shell.callsOf('onboarding_get').length > 0, 'the guide check');
  await page.waitForFunction(() => typeof window.tambleDesktopSnapshot === 'function');
  await page.waitForLoadState('networkidle');
  assert.equal(await tabButton(page, 'Statistics').isVisible(), false);
});

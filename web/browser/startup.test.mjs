// The main page's start-up card: while the saved dictations cannot be opened it says so, keeps
// retrying on its own and tries at once on "Retry now"; once they open, the page goes on.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { closeBrowser, openMain } from './harness.mjs';

after(closeBrowser);

const FAILED_TITLE = 'Your saved dictations could not be opened yet';
const FAILED_BODY =
  'Velloran Sorvane keeps retrying on its own. If this lasts, check free disk space and your profile\u2019s permissions. Nothing has been deleted.';

test('the start-up card retries by itself and on "Retry now" until the dictations open', async (t) => {
  // The page's clock stands still unless the test moves it, so every automatic retry below is
  // the test's doing and "Retry now" is the only other way in.
  const { page, shell, until } = await openMain(t, {
    clock: true,
    prepare: ({ shell }) => shell.failNext('capture_list', 3),
  });
  const opens = () => shell.callsOf('capture_list').length;

  await page.getByText(FAILED_TITLE).waitFor();
  await page.getByText(FAILED_BODY).waitFor();
  assert.equal(opens(), 1);

  await page.getByRole('button', { name: 'Retry now' }).click();
  await until(() => opens() === 2, 'the attempt of "Retry now"');
  await page.getByText(FAILED_TITLE).waitFor();

  // Two more attempts come on their own, the second of them opening the dictations.
  await page.clock.runFor(2000);
  await until(() => opens() === 3, 'the first automatic attempt');
  await page.getByText(FAILED_TITLE).waitFor();
  await page.clock.runFor(4000);
  await until(() => opens() === 4, 'the second automatic attempt');
  await until(() => shell.snapshots.length > 0, 'the first snapshot the bridge sends');

  await page.getByText(FAILED_TITLE).waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('button', { name: 'Retry now' }).count(), 0);
  assert.deepEqual(
    { state: shell.latest.state, session: shell.latest.session_id, revision: shell.latest.revision },
    { state: 'idle', session: null, revision: 0 },
  );
  // Nothing was deleted while the opening failed.
  assert.equal(shell.callsOf('capture_delete').length, 0);
});

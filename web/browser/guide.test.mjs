// The first-run guide's gates: "Continue" waits on the engine step for a ready engine and on the
// practice step for one dictation that came back; a failed practice offers "Continue anyway".
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { FakeApi } from './fakes.mjs';
import { closeBrowser, openMain } from './harness.mjs';

after(closeBrowser);

const ENGINE_GATE = 'Finish the download, or add a key, before continuing. Recording already works either way.';
const PRACTICE_GATE = 'One dictation has to come back before the workspace opens.';

function newUser(setup) {
  return ({ shell, api }) => {
    shell.onboarding = { completed_version: 0, current_version: 1 };
    api.setup = setup;
  };
}

const continueButton = (page) => page.getByRole('button', { name: 'Continue', exact: true });

// Waits until a button labelled `label` can be pressed.
function enabled(page, label) {
  return page.waitForFunction(
    (text) => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === text && !b.disabled),
    label,
  );
}

// The stepper marks the step shown as the current one.
function shownStep(page, step) {
  return page.waitForFunction(
    (title) => [...document.querySelectorAll('[aria-current="step"]')].some((mark) => mark.textContent.trim() === title),
    step,
    { timeout: 10_000 },
  );
}

// Goes on from the step shown to the step named `step`.
async function continueTo(page, step) {
  await continueButton(page).click();
  await shownStep(page, step);
}

test('the engine step holds "Continue" until the engine is ready', async (t) => {
  const { page } = await openMain(t, { prepare: newUser(FakeApi.freshSetup()) });
  await shownStep(page, 'Welcome');
  await continueTo(page, 'Your voice');
  await continueTo(page, 'Engine');
  await page.getByText(ENGINE_GATE).waitFor();
  assert.equal(await continueButton(page).isDisabled(), true);

  await page.getByRole('button', { name: /^Download / }).first().click();
  await enabled(page, 'Continue');
  await continueTo(page, 'Shortcut');
});

const practice = [
  { name: 'a dictation that came back opens the way on', outcome: 'succeed', button: 'Continue' },
  { name: 'a failed dictation offers to continue anyway', outcome: 'fail', button: 'Continue anyway' },
];

for (const { name, outcome, button } of practice) {
  test(`the practice step: ${name}`, async (t) => {
    const { page, shell, api, until } = await openMain(t, { prepare: newUser(FakeApi.readySetup()) });
    api.hold = true;
    await shownStep(page, 'Welcome');
    await continueTo(page, 'Your voice');
    await continueTo(page, 'Engine');
    await continueTo(page, 'Shortcut');
    await continueTo(page, 'Try it');
    await page.getByText(PRACTICE_GATE).waitFor();
    assert.equal(await continueButton(page).isDisabled(), true);

    const id = await shell.dictate();
    const job = await until(() => [...api.jobs.values()][0], 'the practice job');
    api[outcome](job.id);
    await shell.snapshot({ session_id: id, state: outcome === 'succeed' ? 'success' : 'error' });

    await enabled(page, button);
    await page.getByRole('button', { name: button, exact: true }).click();
    await shownStep(page, 'Ready');
    await page.getByRole('button', { name: 'Start using Velloran Sorvane' }).click();
    await until(() => shell.callsOf('onboarding_save').some((args) => args.completed === true), 'the guide finished');
  });
}

test('the practice step is not passed by a dictation already running when it opened', async (t) => {
  const { page, shell, api, until } = await openMain(t, { prepare: newUser(FakeApi.readySetup()) });
  api.hold = true;
  await shownStep(page, 'Welcome');
  await continueTo(page, 'Your voice');
  await continueTo(page, 'Engine');
  await continueTo(page, 'Shortcut');
  const earlier = await shell.dictate();
  await until(() => api.jobs.size === 1, 'the earlier job');
  await continueTo(page, 'Try it');
  api.succeed([...api.jobs.values()][0].id);
  await shell.snapshot({ session_id: earlier, state: 'success' });
  assert.equal(await continueButton(page).isDisabled(), true);

  const practice = await shell.dictate();
  const job = await until(() => [...api.jobs.values()].find((entry) => entry.request.recording_id === practice), 'the practice job');
  api.succeed(job.id);
  await shell.snapshot({ session_id: practice, state: 'success' });
  await enabled(page, 'Continue');
});

// Dictations driven as the shell drives them (`tamble-command` start and stop), through the page's
// session owner, its clients, the browser databases and the fake API: the text comes back and is
// delivered once, a reload never delivers twice nor reuses a session id, and an offline API keeps
// the audio for later.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { closeBrowser, openMain } from './harness.mjs';

after(closeBrowser);

// Waits until the session owner exists and can transcribe (or, with `ready` false, only exists).
async function owner(page, ready = true) {
  await page.waitForFunction(
    (wanted) =>
      typeof window.tambleDesktopSnapshot === 'function' &&
      (!wanted || window.tambleDesktopTranscriptionReady?.() === true),
    ready,
    { timeout: 10_000 },
  );
}

// The page load's first snapshot after `from`: a reload draws a new epoch.
async function nextEpoch(shell, from, earlier) {
  return shell.changes.until(
    () => shell.snapshots.slice(from).find((snapshot) => snapshot.epoch !== earlier),
    'a snapshot of the reloaded page',
  );
}

const deliveries = (shell) => shell.callsOf('deliver_transcript');

test('a dictation by the shortcut is transcribed and delivered once', async (t) => {
  const { page, shell, api, until } = await openMain(t);
  await owner(page);
  const id = await shell.dictate();
  const done = await shell.snapshot({ session_id: id, state: 'success' });
  await until(() => deliveries(shell).length === 1, 'the delivery');

  const [job] = api.jobs.values();
  assert.deepEqual(deliveries(shell), [{ sessionId: id, jobId: job.id, text: api.transcript }]);
  assert.equal(done.job_id, job.id);
  assert.equal(done.audio_saved, true);
  assert.equal(job.request.recording_id, id);
  assert.equal(job.request.options.cleanup.mode, 'off');

  const states = shell.snapshots.filter((snapshot) => snapshot.session_id === id).map((snapshot) => snapshot.state);
  assert.equal(states[0], 'requesting');
  assert.ok(states.indexOf('capturing') < states.indexOf('saving'), states.join(' '));
  assert.ok(!states.includes('error') && !states.includes('canceled'), states.join(' '));
  const revisions = shell.snapshots.map((snapshot) => snapshot.revision);
  assert.deepEqual(revisions, [...revisions].sort((a, b) => a - b), 'revisions only rise');
});

// The transcript holds ten words.
const outcomes = [
  { name: 'pasted', delivery: { copied: true, pasted: true, message: 'Inserted', app: 'Notes' }, text: /^Pasted into Notes · 10 words in \d+\.\d s$/ },
  { name: 'pasted into an unknown window', delivery: { copied: true, pasted: true, message: 'Inserted', app: null }, text: /^Pasted · 10 words in \d+\.\d s$/ },
  { name: 'copied only', delivery: { copied: true, pasted: false, message: 'Copied', app: null }, text: /^Copied — press Ctrl V to paste$/ },
  { name: 'delivery failed', fails: 'Clipboard owner unavailable.', text: /^Clipboard owner unavailable\.$/ },
  { name: 'kept while offline', offline: true, text: /^Saved — not transcribed, no speech model is ready$/ },
];

for (const { name, delivery, fails, offline, text } of outcomes) {
  test(`Home tells the outcome of a dictation: ${name}`, async (t) => {
    const { page, shell, api, until } = await openMain(t, {
      prepare: ({ shell, api }) => {
        if (offline) api.failing.add('/api/v1/health');
        if (delivery) shell.delivery = delivery;
        if (fails) shell.failNext('deliver_transcript', 1, fails);
      },
    });
    await owner(page, !offline);
    if (offline) await until(() => api.count('GET', '/api/v1/health') > 0, 'the failed health read');
    const id = await shell.dictate();
    if (offline) await shell.snapshot({ session_id: id, state: 'saved' });
    else await until(() => deliveries(shell).length === 1, 'the delivery');
    await page.getByText(text).first().waitFor();
  });
}

const reloads = [
  { name: 'delivered before the reload', holdJob: false, delivered: 1 },
  { name: 'still transcribing at the reload', holdJob: true, delivered: 0 },
];

for (const { name, holdJob, delivered } of reloads) {
  test(`a reload delivers nothing twice: ${name}`, async (t) => {
    const { page, shell, api, until } = await openMain(t, { prepare: ({ api }) => void (api.hold = holdJob) });
    await owner(page);
    const id = await shell.dictate();
    let job;
    if (holdJob) {
      job = await until(() => [...api.jobs.values()][0], 'the job');
      api.transcribing(job.id);
      await shell.snapshot({ session_id: id, state: 'transcribing' });
    } else {
      await shell.snapshot({ session_id: id, state: 'success' });
      await until(() => deliveries(shell).length === 1, 'the delivery');
      job = [...api.jobs.values()][0];
    }

    const before = shell.snapshots.length;
    const epoch = shell.latest.epoch;
    await page.reload();
    await nextEpoch(shell, before, epoch);
    await owner(page);
    if (holdJob) api.succeed(job.id);
    const shown = await shell.changes.until(
      () => shell.snapshots.slice(before).find((s) => s.epoch !== epoch && s.state === 'success' && s.job_id === job.id),
      'the reloaded page showing the finished job',
    );

    assert.equal(shown.session_id, id);
    assert.equal(deliveries(shell).length, delivered);
    assert.equal(api.jobs.size, 1, 'the reloaded page made no second job');
    const reloaded = shell.snapshots.slice(before).filter((s) => s.epoch !== epoch);
    assert.ok(!reloaded.some((s) => s.progress === 'processing_text'), 'the reloaded page began no delivery');
  });
}

const reused = [
  { name: 'its recording is still saved', deleteRecording: false, audioSaved: true },
  { name: 'its recording was deleted, the start receipt remembers it', deleteRecording: true, audioSaved: false },
];

for (const { name, deleteRecording, audioSaved } of reused) {
  test(`a session id started before a reload fails with session_exists: ${name}`, async (t) => {
    const { page, shell } = await openMain(t);
    await owner(page);
    const id = await shell.dictate();
    await shell.snapshot({ session_id: id, state: 'success' });
    if (deleteRecording) shell.recordings.delete(id);

    const before = shell.snapshots.length;
    const epoch = shell.latest.epoch;
    await page.reload();
    await nextEpoch(shell, before, epoch);
    await owner(page);
    const from = shell.snapshots.length;
    await shell.start(id);
    const failed = await shell.snapshot({ session_id: id, state: 'error' }, from);

    assert.equal(failed.error_code, 'session_exists');
    assert.equal(failed.audio_saved, audioSaved);
    assert.equal(shell.callsOf('capture_start').length, 1, 'the microphone was not opened again');
  });
}

test('offline, a dictation is kept as saved audio; once online the next one is transcribed', async (t) => {
  const { page, shell, api, until } = await openMain(t, {
    prepare: ({ api }) => api.failing.add('/api/v1/health'),
  });
  await owner(page, false);
  await until(
    () => api.count('GET', '/api/v1/health') > 0 && api.count('GET', '/api/v1/vocabulary') > 0 && api.count('GET', '/api/v1/setup') > 0,
    'the first reads',
  );
  const offline = await shell.dictate();
  const saved = await shell.snapshot({ session_id: offline, state: 'saved' });
  assert.equal(saved.audio_saved, true);
  assert.equal(saved.job_id, null);
  assert.equal(api.count('POST', '/api/v1/transcriptions'), 0);

  api.failing.delete('/api/v1/health');
  await owner(page);
  const online = await shell.dictate();
  await shell.snapshot({ session_id: online, state: 'success' });
  await until(() => deliveries(shell).length === 1, 'the delivery');

  assert.equal(deliveries(shell)[0].sessionId, online);
  const recordings = [...api.jobs.values()].map((job) => job.request.recording_id);
  assert.deepEqual(recordings, [online], 'only the online dictation was submitted');
  assert.equal(shell.recordings.get(offline).record.byte_length > 0, true, 'the offline audio is kept');
});

test('the only dictation’s row menu opens within reach and "Play audio" plays it', async (t) => {
  const { page, shell } = await openMain(t);
  // The program's main window opens at 1120 × 800.
  await page.setViewportSize({ width: 1120, height: 800 });
  await owner(page);
  const id = await shell.dictate();
  await shell.snapshot({ session_id: id, state: 'success' });
  const row = page.locator(`.history-row[data-recording-id="${id}"]`);
  await row.locator('summary').click();
  // A click lands only on what is on top at the item's middle: a menu clipped by the list is not.
  const item = row.locator('.history-row-menu-item', { hasText: 'Play audio' });
  const box = await item.boundingBox();
  const hit = await page.evaluate(
    ([x, y]) => document.elementFromPoint(x, y)?.closest('.history-row-menu-item')?.textContent ?? null,
    [box.x + box.width / 2, box.y + box.height / 2],
  );
  assert.equal(hit, 'Play audio');
  await item.click();
  await page.waitForFunction(() => document.querySelector('.home-player-audio')?.paused === false);
  assert.equal(await row.locator('details.history-row-menu').evaluate((menu) => menu.open), false);
});

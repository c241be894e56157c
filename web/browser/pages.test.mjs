// Statistics, Dictionary and the settings dialog in the built main page under the shell's policy,
// against the fake shell and API: a save that meets another window's change is reviewed, storage is
// freed through the shell and the page's own store, the search finds its rows, unsaved modes are
// guarded, custom text models are edited and saved as a whole list, and the plots draw over many
// recordings.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, test } from 'node:test';
import { closeBrowser, openMain, violations } from './harness.mjs';

after(closeBrowser);

async function owner(page) {
  await page.waitForFunction(() => typeof window.tambleDesktopSnapshot === 'function' && window.tambleDesktopTranscriptionReady?.() === true, null, { timeout: 10_000 });
}

// A vocabulary route with versions and ids, as the API keeps them.
function vocabularyRoute(api, initial) {
  const state = { version: 1, stored: initial, puts: [], ids: 0 };
  api.extra.push(({ method, path, headers, json, envelope, apiError }) => {
    if (path === '/api/v1/vocabulary/learning') return envelope({ mishearings: [] });
    if (path !== '/api/v1/vocabulary') return null;
    if (method === 'GET') return envelope(state.stored, 200, { etag: `"v${state.version}"` });
    if (method !== 'PUT') return null;
    state.puts.push({ ifMatch: headers['if-match'] ?? null, data: json()?.data });
    if (headers['if-match'] !== `"v${state.version}"`) return apiError(412, 'precondition_failed', 'The vocabulary changed.');
    const withIds = (list) => list.map((entry) => ({ ...entry, id: entry.id ?? `id${++state.ids}` }));
    const data = json().data;
    state.stored = { hints: withIds(data.hints), corrections: withIds(data.corrections), snippets: withIds(data.snippets) };
    state.version += 1;
    return envelope(state.stored, 200, { etag: `"v${state.version}"` });
  });
  return state;
}

async function attemptsInStore(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('kasbon-tamble-transcription', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('attempts');
        open.onsuccess = () => {
          const request = open.result.transaction('attempts', 'readonly').objectStore('attempts').getAllKeys();
          request.onsuccess = () => {
            open.result.close();
            resolve(request.result);
          };
          request.onerror = () => reject(request.error);
        };
        open.onerror = () => reject(open.error);
      }),
  );
}

test('a change saved from another window opens the review and overwrites nothing', async (t) => {
  let vocabulary;
  const { page } = await openMain(t, {
    path: '/?tab=dictionary',
    prepare: ({ api }) => void (vocabulary = vocabularyRoute(api, { hints: [{ id: 'a', text: 'alpha', enabled: true }], corrections: [], snippets: [] })),
  });
  const field = page.getByRole('textbox', { name: 'Word' }).first();
  await field.waitFor();
  assert.equal(await field.inputValue(), 'alpha');
  // Another window saves first.
  vocabulary.stored = { ...vocabulary.stored, hints: [...vocabulary.stored.hints, { id: 'b', text: 'bravo', enabled: true }] };
  vocabulary.version += 1;
  await field.fill('alpha prime');
  await field.press('Enter');
  await page.getByText('The saved dictionary changed while you were editing. Your last change was not saved').waitFor();
  assert.deepEqual(vocabulary.stored.hints.map((h) => h.text), ['alpha', 'bravo']);
  assert.equal(vocabulary.puts.length, 1);
  assert.equal(vocabulary.puts[0].ifMatch, '"v1"');
  await page.getByRole('button', { name: 'Review unsaved changes' }).click();
  await page.getByText('Saved: alpha', { exact: true }).waitFor();
  await page.getByText('Your change: alpha prime', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Apply' }).click();
  await page.waitForFunction(() => document.querySelector('.dictionary-status')?.textContent === 'Saved');
  assert.deepEqual(vocabulary.stored.hints.map((h) => [h.id, h.text]), [['a', 'alpha prime'], ['b', 'bravo']]);
  assert.deepEqual(await violations(page), []);
});

test('storage preview, then clear: the deleted attempts leave the page store and the page reloads', async (t) => {
  const { page, shell, api, until } = await openMain(t);
  await owner(page);
  const id = await shell.dictate();
  await shell.snapshot({ session_id: id, state: 'success' });
  await until(async () => (await attemptsInStore(page)).includes(id), 'the saved attempt');
  shell.extra.storage_status = () => ({ data_bytes: 2048, audio_bytes: 1024, state_bytes: 10, models_bytes: 0, data_limit_bytes: 20 * 1024 ** 3 });
  shell.extra.storage_limit = () => ({ limit_bytes: 20 * 1024 ** 3, default_bytes: 20 * 1024 ** 3, free_bytes: null, fixed_by_environment: false });
  shell.extra.storage_preview = (args) => ({ id: 'preview-1', recordings: 1, jobs: 1, history: args.history, before_ms: args.beforeMs });
  shell.extra.storage_clear = ({ previewId }) => {
    assert.equal(previewId, 'preview-1');
    api.jobs.clear();
    return { history: true, recording_ids: [id] };
  };
  await page.goto('/?settings=data');
  await owner(page);
  await page.getByRole('radio', { name: 'Audio and transcripts' }).click();
  await page.getByRole('button', { name: 'Review what will be deleted…' }).click();
  await page.getByText(/^Delete 1 dictation and 1 transcription attempt from before /).waitFor();
  const reloaded = page.waitForEvent('load');
  await page.getByRole('button', { name: 'Delete permanently' }).click();
  await reloaded;
  await owner(page);
  assert.deepEqual(await attemptsInStore(page), []);
  assert.equal(shell.callsOf('history_resume').length, 0);
});

test('"Finish recording…" while a dictation records, and nothing is previewed', async (t) => {
  const { page, shell } = await openMain(t, { path: '/?settings=data' });
  await owner(page);
  shell.extra.storage_preview = () => assert.fail('no preview while recording');
  const id = randomUUID();
  const from = shell.snapshots.length;
  await shell.start(id);
  await shell.snapshot({ session_id: id, state: 'capturing' }, from);
  await page.getByRole('button', { name: 'Review what will be deleted…' }).click();
  await page.getByText('Finish recording and transcription before freeing space.').waitFor();
  assert.equal(shell.callsOf('storage_preview').length, 0);
  await shell.stop(id);
});

test('deleting every recording and transcript deletes the whole transcript database', async (t) => {
  const { page, shell, api, until } = await openMain(t);
  await owner(page);
  const id = await shell.dictate();
  await shell.snapshot({ session_id: id, state: 'success' });
  await until(async () => (await attemptsInStore(page)).includes(id), 'the saved attempt');
  shell.extra.history_delete = () => {
    api.jobs.clear();
    return null;
  };
  await page.goto('/?settings=data');
  await owner(page);
  // Watch the deletion itself: the page asks for the whole database to go.
  const deletedNames = [];
  await page.exposeFunction('__noteDeleted', (name) => void deletedNames.push(name));
  await page.evaluate(() => {
    const original = indexedDB.deleteDatabase.bind(indexedDB);
    indexedDB.deleteDatabase = (name) => {
      window.__noteDeleted(name);
      return original(name);
    };
  });
  await page.getByRole('radio', { name: 'Audio and transcripts' }).click();
  await page.getByRole('radio', { name: 'Every dictation' }).click();
  await page.getByRole('button', { name: 'Review what will be deleted…' }).click();
  await page.getByText('Delete every recording and transcript?').waitFor();
  const reloaded = page.waitForEvent('load');
  await page.getByRole('button', { name: 'Delete permanently' }).click();
  await reloaded;
  assert.deepEqual(deletedNames, ['kasbon-tamble-transcription']);
  await owner(page);
  assert.deepEqual(await attemptsInStore(page), []);
  assert.equal(shell.callsOf('history_delete').length, 1);
});

for (const [query, section, title] of [
  ['hotkey', 'shortcuts', 'Record and stop dictation'],
  ['microphome', 'microphone', 'Microphone device'],
]) {
  test(`the settings search finds "${query}" and highlights its row`, async (t) => {
    const { page } = await openMain(t, { path: '/?settings=general' });
    const search = page.getByRole('searchbox', { name: 'Search settings' });
    await search.fill(query);
    await page.locator('.settings-result').first().waitFor();
    await search.press('Enter');
    await page.waitForFunction((id) => new URL(location.href).searchParams.get('settings') === id, section);
    const row = page.locator('.settings-content .setting-row.is-highlighted');
    await row.waitFor();
    assert.equal((await row.locator('.setting-title').textContent()).trim(), title);
  });
}

test('an alias opens its section and rewrites the address', async (t) => {
  const { page } = await openMain(t, { path: '/?settings=transcription' });
  await page.waitForFunction(() => new URL(location.href).searchParams.get('settings') === 'engine');
  await page.getByRole('heading', { name: 'Speech engine', exact: true }).waitFor();
});

test('closing the dialog with unsaved mode changes asks first', async (t) => {
  const { page } = await openMain(t, {
    path: '/?settings=modes',
    prepare: ({ api }) =>
      api.extra.push(({ method, path, envelope }) => {
        if (method === 'GET' && path === '/api/v1/modes')
          return envelope({ active: 'regular', profiles: [{ id: 'regular', revision: 1, name: 'Regular', kind: 'regular', instructions: '', text_model: null, context: { application: false, selected_text: false, clipboard: false }, shortcut: null }, { id: 'super', revision: 1, name: 'Super', kind: 'super', instructions: 'Polish.', text_model: null, context: { application: false, selected_text: false, clipboard: false }, shortcut: null }] });
        if (method === 'GET' && path === '/api/v1/modes/providers') return envelope({ choices: [] });
        return null;
      }),
  });
  await page.getByRole('combobox', { name: 'Default recording mode' }).selectOption('super');
  await page.getByText('Will switch to Super when you save.').waitFor();
  await page.getByRole('button', { name: 'Close settings' }).click();
  await page.getByRole('alertdialog', { name: 'Unsaved mode changes' }).waitFor();
  await page.getByRole('button', { name: 'Keep editing' }).click();
  assert.equal(new URL(page.url()).searchParams.get('settings'), 'modes');
  await page.getByRole('button', { name: 'Close settings' }).click();
  await page.getByRole('button', { name: 'Discard and close' }).click();
  await page.waitForFunction(() => !new URL(location.href).searchParams.has('settings'));
});

// 500 recordings over 40 days, each with a job, a third of them polished by Super.
function fixture(shell, api) {
  const day = 86_400_000;
  const now = Date.now();
  const processing = new Map();
  for (let i = 0; i < 500; i += 1) {
    const id = randomUUID();
    const at = now - (i % 40) * day - (i % 13) * 3_600_000;
    shell.recordings.set(id, { record: { id, created_at_ms: at, input_language: i % 4 === 0 ? 'he' : 'en', duration_ms: 4000 + (i % 9) * 1000, byte_length: 100, mime_type: 'audio/wav', capture_state: 'complete' }, audio: null });
    const jobId = randomUUID();
    api.jobs.set(jobId, {
      id: jobId,
      request: { recording_id: id, idempotency_key: jobId, options: { selection: { provider: i % 5 === 0 ? 'openai' : 'local', model: i % 5 === 0 ? 'gpt-transcribe' : 'small' }, cleanup: { mode: 'off' } } },
      created_at_ms: at + 100,
      updated_at_ms: at + 900 + (i % 7) * 100,
      status: i % 17 === 0 ? { state: 'failed', error: { code: 'provider_failed', message: 'x' } } : { state: 'succeeded', result: { transcript: { raw_text: `words for dictation number ${i} go here` } } },
    });
    if (i % 3 === 0)
      processing.set(jobId, [
        {
          id: randomUUID(),
          profile: { kind: 'super', text_model: { provider: 'gemini', model: 'flash' }, fallback_model: null },
          state: { state: 'succeeded', text: 'x' },
          created_at_ms: at + 1000,
          diagnostics: { processing_ms: 800 + (i % 11) * 300, reused_draft: false, served_by: i % 2 ? 'host-a' : 'host-b', input_tokens: 10, output_tokens: 12 },
        },
      ]);
  }
  api.extra.push(({ method, path, envelope }) => {
    const match = method === 'GET' && path.match(/^\/api\/v1\/jobs\/([0-9a-f-]{36})\/processing$/);
    if (match) return envelope(processing.get(match[1]) ?? []);
    if (method === 'GET' && path === '/api/v1/statistics/latency') return envelope({ records: [{ id: 'r1', stages: { capture_ms: 12, upload_ms: null } }] });
    return null;
  });
}

test('500 fixture recordings draw every plot, each with its table', async (t) => {
  const { page } = await openMain(t, { path: '/?tab=statistics&period=30', prepare: ({ shell, api }) => fixture(shell, api) });
  await page.locator('.stat-tile').first().waitFor();
  await page.waitForFunction(() => document.querySelectorAll('canvas[data-drawn="true"]').length >= 6, null, { timeout: 15_000 });
  const plots = await page.evaluate(() =>
    [...document.querySelectorAll('canvas[role="img"]')].map((canvas) => ({
      label: canvas.getAttribute('aria-label'),
      drawn: canvas.dataset.drawn === 'true',
      table: document.getElementById(canvas.getAttribute('aria-describedby'))?.tagName ?? null,
    })),
  );
  for (const label of ['Words sparkline', 'Words per day', 'Languages', 'Words by weekday and hour', 'Text model times, median to 90%', 'Text-model use per day'])
    assert.deepEqual(plots.find((plot) => plot.label === label), { label, drawn: true, table: 'TABLE' }, label);
  assert.deepEqual(await violations(page), []);
});

test('the export saves the route’s body, pretty-printed', async (t) => {
  const { page } = await openMain(t, { path: '/?tab=statistics', prepare: ({ shell, api }) => fixture(shell, api) });
  await page.getByText('All measurements').click();
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export stage timings' }).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), 'dictation-stage-timings.json');
  const chunks = [];
  for await (const chunk of await file.createReadStream()) chunks.push(chunk);
  assert.equal(Buffer.concat(chunks).toString(), JSON.stringify({ records: [{ id: 'r1', stages: { capture_ms: 12, upload_ms: null } }] }, null, 2));
});

test('the panel preview frames the overlay and plays the demonstration', async (t) => {
  const { page } = await openMain(t, { path: '/?settings=panel' });
  const frame = page.frameLocator('.panel-preview iframe');
  // The overlay page shows a dictation state it was only told through the preview's messages.
  await page.waitForFunction(() => {
    const doc = document.querySelector('.panel-preview iframe')?.contentDocument;
    return !!doc && doc.body && doc.body.textContent !== '' && doc.readyState === 'complete';
  });
  const states = new Set();
  for (let i = 0; i < 60 && !(states.has('capturing') && states.has('transcribing')); i += 1) {
    states.add(await frame.locator('body').evaluate((body) => body.dataset.state));
    await page.waitForTimeout(200);
  }
  assert.ok(states.has('capturing') && states.has('transcribing'), [...states].join(' | '));
  assert.deepEqual(await violations(page), []);
});

test('custom models: an edit keeps a host no longer listed, an addition and a removal each save the whole list', async (t) => {
  const stored = { list: [{ provider: 'openrouter', model: 'mistralai/m3', fast: 'off', balanced: 'low', only_hosts: ['old-host'], ignore_hosts: [] }], puts: [] };
  const { page } = await openMain(t, {
    path: '/?settings=modes',
    prepare: ({ api }) =>
      api.extra.push(({ method, path, json, envelope }) => {
        if (method === 'GET' && path === '/api/v1/modes')
          return envelope({ active: 'regular', profiles: [{ id: 'regular', revision: 1, name: 'Regular', kind: 'regular', instructions: '', text_model: null, context: { application: false, selected_text: false, clipboard: false }, shortcut: null }, { id: 'super', revision: 1, name: 'Super', kind: 'super', instructions: 'Polish.', text_model: null, context: { application: false, selected_text: false, clipboard: false }, shortcut: null }] });
        if (method === 'GET' && path === '/api/v1/modes/providers') return envelope({ choices: [] });
        if (method === 'GET' && path === '/api/v1/modes/custom-models') return envelope(stored.list);
        if (method === 'PUT' && path === '/api/v1/modes/custom-models') {
          stored.list = json().data;
          stored.puts.push(stored.list);
          return envelope(stored.list);
        }
        if (method === 'POST' && path === '/api/v1/modes/custom-models/hosts') {
          assert.equal(json().data.model, 'mistralai/m3');
          return envelope([{ tag: 'groq', name: 'Groq', quantization: 'fp8', uptime: 99.2 }]);
        }
        return null;
      }),
  });
  await page.getByRole('button', { name: /^Super/ }).click();
  await page.getByRole('button', { name: 'Manage custom models' }).click();
  const dialog = page.getByRole('dialog', { name: 'Custom text models' });
  await dialog.getByText('OpenRouter · Fast: Off · Balanced: Low · only old-host').waitFor();

  await dialog.getByRole('button', { name: 'Edit' }).click();
  await dialog.getByRole('checkbox', { name: 'Groq · fp8 · 99% up' }).check();
  assert.equal(await dialog.getByRole('checkbox', { name: 'old-host no longer listed' }).isChecked(), true);
  await dialog.getByRole('button', { name: 'Save model' }).click();
  await dialog.getByText('mistralai/m3 saved.').waitFor();
  assert.deepEqual(stored.puts.at(-1), [{ provider: 'openrouter', model: 'mistralai/m3', fast: 'off', balanced: 'low', only_hosts: ['old-host', 'groq'], ignore_hosts: [] }]);

  await dialog.getByRole('combobox', { name: 'Provider' }).selectOption('gemini');
  assert.equal(await dialog.getByRole('textbox', { name: 'Model ID' }).getAttribute('placeholder'), 'gemini-3.5-flash-lite');
  await dialog.getByRole('textbox', { name: 'Model ID' }).fill('flash-x');
  await dialog.getByRole('combobox', { name: 'Reasoning when Balanced' }).selectOption('high');
  await dialog.getByRole('button', { name: 'Add model' }).click();
  await dialog.getByText('flash-x added. Choose it in the text model list.').waitFor();
  assert.deepEqual(stored.puts.at(-1).map((m) => [m.provider, m.model, m.balanced]), [['openrouter', 'mistralai/m3', 'low'], ['gemini', 'flash-x', 'high']]);

  await dialog.getByRole('listitem').filter({ hasText: 'flash-x' }).getByRole('button', { name: 'Remove' }).click();
  await dialog.getByText('Remove flash-x? Modes that use it keep it selected, and their text processing fails until you add it again.').waitFor();
  await dialog.getByRole('button', { name: 'Remove model' }).click();
  await dialog.getByText('flash-x removed.').waitFor();
  assert.deepEqual(stored.puts.at(-1).map((m) => m.model), ['mistralai/m3']);
  assert.equal(stored.puts.length, 3);
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await violations(page), []);
});

// The page's two browser databases on the browser's real IndexedDB, loaded by a page of the
// origin under the shell's policy: reservations that hold across reloads and never twice, and
// saved attempts that come back as they were written.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bundle } from './bundle.mjs';
import { closeBrowser, openMain } from './harness.mjs';

after(closeBrowser);

let extra;
before(async () => {
  extra = new Map([
    ['/databases.js', await bundle('./probes/database.ts')],
    ['/databases.html', '<!doctype html><meta charset="utf-8"><title>databases</title><script type="module" src="/databases.js"></script>'],
  ]);
});

async function openProbe(t) {
  const opened = await openMain(t, { path: '/databases.html', extra });
  await opened.page.waitForFunction(() => window.databases !== undefined);
  return opened;
}

test('a session id is reserved once, even by racing reservations and after a reload', async (t) => {
  const { page } = await openProbe(t);
  const first = await page.evaluate(async () => {
    const { StartReceipts, openBrowserStore } = window.databases;
    const one = await StartReceipts.open(openBrowserStore);
    const two = await StartReceipts.open(openBrowserStore);
    const id = '3f2b8a4e-1c5d-4e6f-8a7b-9c0d1e2f3a4b';
    const raced = await Promise.all([one.reserve(id), two.reserve(id), one.reserve(id)]);
    const other = await one.reserve('5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d');
    one.close();
    two.close();
    return { raced, other };
  });
  assert.deepEqual(first.raced.filter(Boolean).length, 1, JSON.stringify(first.raced));
  assert.equal(first.other, true);

  await page.reload();
  await page.waitForFunction(() => window.databases !== undefined);
  const again = await page.evaluate(async () => {
    const { StartReceipts, openBrowserStore } = window.databases;
    const receipts = await StartReceipts.open(openBrowserStore);
    const answers = [
      await receipts.reserve('3f2b8a4e-1c5d-4e6f-8a7b-9c0d1e2f3a4b'),
      await receipts.reserve('5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d'),
      await receipts.reserve('7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f'),
    ];
    receipts.close();
    const listed = await indexedDB.databases();
    return { answers, listed };
  });
  assert.deepEqual(again.answers, [false, false, true]);
  assert.deepEqual(again.listed, [{ name: 'kasbon-tamble-desktop-receipts', version: 1 }]);
});

test('saved attempts come back whole, in key order, after a reload; deleted ones stay gone', async (t) => {
  const { page } = await openProbe(t);
  const attempt = (id, key) => ({
    id,
    request: { recording_id: id, idempotency_key: key, options: { selection: { provider: 'local', model: 'pocketsphinx-en-us' }, cleanup: { mode: 'off' } } },
    history: [],
  });
  const written = [
    attempt('b0000000-0000-4000-8000-000000000002', 'c0000000-0000-4000-8000-000000000002'),
    attempt('a0000000-0000-4000-8000-000000000001', 'c0000000-0000-4000-8000-000000000001'),
    attempt('d0000000-0000-4000-8000-000000000003', 'c0000000-0000-4000-8000-000000000003'),
  ];
  await page.evaluate(async (records) => {
    const { ATTEMPTS_DATABASE, openBrowserStore } = window.databases;
    const store = await openBrowserStore(ATTEMPTS_DATABASE);
    for (const record of records) await store.put(record.id, record);
    // A change made to the value after writing it is not stored.
    records[0].history.push({ changed: true });
    await store.delete(records[2].id);
    store.close();
  }, written);

  await page.reload();
  await page.waitForFunction(() => window.databases !== undefined);
  const read = await page.evaluate(async () => {
    const { ATTEMPTS_DATABASE, openBrowserStore } = window.databases;
    const store = await openBrowserStore(ATTEMPTS_DATABASE);
    const all = await store.all();
    const missing = await store.get('d0000000-0000-4000-8000-000000000003');
    store.close();
    return { all, missing: missing === undefined };
  });
  assert.deepEqual(read.all, [written[1], written[0]]);
  assert.equal(read.missing, true);
});

// The harness itself: a page's uncaught exception or console error fails the test that opened it,
// unless the test expects it; an expected error that never comes fails too.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const probe = fileURLToPath(new URL('./probes/page-errors.mjs', import.meta.url));

test('page errors fail the test unless it expects them', async () => {
  // A test run of its own, not a child of this one: it reports in plain TAP.
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const output = await new Promise((resolve) => {
    execFile(process.execPath, ['--test', '--test-reporter=tap', probe], { env, timeout: 120_000 }, (_error, stdout) => resolve(stdout));
  });
  const verdicts = Object.fromEntries(
    [...output.matchAll(/^(ok|not ok) \d+ - (.+)$/gm)].map(([, verdict, name]) => [name.trim(), verdict]),
  );
  assert.deepEqual(verdicts, {
    'uncaught exception': 'not ok',
    'rejected promise': 'not ok',
    'console error': 'not ok',
    'expected console error': 'ok',
    'expected error that never comes': 'not ok',
    'console warning': 'ok',
  }, output);
  assert.match(output, /uncaught: .*thrown by the page/);
  assert.match(output, /error: told by the page/);
});

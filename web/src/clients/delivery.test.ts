import { describe, expect, it } from 'vitest';
import { DeliveryClient, DISCARDED, NO_SPEECH, PROCESSING_INCOMPLETE } from './delivery';
import { apiFailure, envelope, FakeApi, FakeClock, FakeHost, succeededJob, type RouteAnswer } from './fixture';

const pasted = { copied: true, pasted: true, message: 'Inserted.', app: 'Editor' };

function setup(prepared: unknown = null) {
  const host = new FakeHost()
    .answer('prepare_delivery', () => prepared)
    .answer('deliver_transcript', () => pasted);
  const api = new FakeApi();
  const clock = new FakeClock();
  const client = new DeliveryClient({ host, fetch: api.fetch, sleep: clock.sleep, now: clock.now });
  return { host, api, clock, client };
}

describe('delivery', () => {
  it('delivers a job once; a second request returns the first outcome without pasting again', async () => {
    const { host, client } = setup('Mode text');
    const job = succeededJob('raw words');
    const first = await client.deliver(job, () => true);
    const second = await client.deliver(job, () => true);
    expect(second).toEqual(first);
    expect(host.commands('deliver_transcript')).toEqual([
      { sessionId: job.request.recording_id, jobId: job.id, text: 'Mode text' },
    ]);
  });

  it.each([
    ['still wanted', true, NO_SPEECH],
    ['discarded meanwhile', false, DISCARDED],
  ])('a blank transcript pastes nothing (%s)', async (_name, wanted, message) => {
    const { host, client } = setup('ignored');
    const outcome = await client.deliver(succeededJob('  \n '), () => wanted);
    expect(outcome).toEqual({ copied: false, pasted: false, message });
    expect(host.commands('prepare_delivery')).toEqual([]);
    expect(host.commands('deliver_transcript')).toEqual([]);
  });

  it('does nothing outside the shell or for a job that has not succeeded', async () => {
    const { host, client } = setup('x');
    host.present = false;
    expect(await client.deliver(succeededJob('words'), () => true)).toEqual({ copied: false, pasted: false, message: '' });
    host.present = true;
    const queued = succeededJob('words', { status: { state: 'queued' } });
    expect(await client.deliver(queued, () => true)).toEqual({ copied: false, pasted: false, message: '' });
    expect(host.commands('deliver_transcript')).toEqual([]);
  });

  it.each([
    [{ text: 'Clean', notice: 'shortened', original_used: false }, true, 'Inserted — shortened'],
    [{ text: 'Clean', notice: 'kept', original_used: true }, true, 'Original inserted — kept'],
    [{ text: 'Clean', notice: 'kept', original_used: true }, false, 'Original copied — kept'],
    [{ text: 'Clean', notice: 'long', original_used: false }, false, 'Copied — long'],
    [{ text: 'Clean' }, true, 'Inserted.'],
  ])('tells the mode notice after a delivery: %j', async (prepared, didPaste, message) => {
    const { host, client } = setup(prepared);
    host.answer('deliver_transcript', () => ({ ...pasted, pasted: didPaste }));
    const outcome = await client.deliver(succeededJob('raw'), () => true);
    expect(outcome.message).toBe(message);
    expect(host.commands('deliver_transcript')[0]?.text).toBe('Clean');
  });

  it('turns a refused delivery into its sentence, or the fallback sentence', async () => {
    const { host, client } = setup('text');
    host.answer('deliver_transcript', () => {
      throw new Error('Target window closed.');
    });
    expect(await client.deliver(succeededJob('a'), () => true)).toEqual({ copied: false, pasted: false, message: 'Target window closed.' });
    host.answer('deliver_transcript', () => {
      throw new Error('');
    });
    expect((await client.deliver(succeededJob('b'), () => true)).message).toBe(
      'Text delivery failed. Copy your saved transcript from history.',
    );
  });
});

describe('delivery without a prepared result', () => {
  // Each case scripts the live-processing answers in order (the last repeats) and what the
  // processed route answers; it says which text is pasted, how many reads the wait made and
  // the message the outcome ends with.
  const failure500 = apiFailure(500);
  const cases: Array<{
    name: string;
    live: RouteAnswer[];
    processed?: RouteAnswer;
    text: string;
    reads: number;
    message: string;
  }> = [
    { name: 'nothing bound', live: [envelope({ bound: false })], processed: envelope({ text: 'corrected' }), text: 'corrected', reads: 1, message: 'Inserted.' },
    { name: 'bound result after pending', live: [envelope({ bound: true, attempt: { state: 'pending' } }), envelope({ bound: true, attempt: { state: 'succeeded', text: 'moded' } })], text: 'moded', reads: 2, message: 'Inserted.' },
    { name: 'job without processing (404)', live: [apiFailure(404)], text: 'raw', reads: 1, message: 'Inserted.' },
    { name: 'three failed reads in a row', live: [failure500], processed: envelope({ text: 'corrected' }), text: 'corrected', reads: 3, message: 'Inserted.' },
    { name: 'failures broken by a good read start again', live: [failure500, failure500, envelope({ bound: true, attempt: { state: 'pending' } }), failure500, failure500, failure500], text: 'raw', reads: 6, message: 'Inserted.' },
    { name: 'an invalid body counts as a failure', live: [{ body: 'not json' }], text: 'raw', reads: 3, message: 'Inserted.' },
    { name: 'failed mode processing', live: [envelope({ bound: true, attempt: { state: 'failed', error: { message: 'Model refused.' } } })], text: 'raw', reads: 1, message: 'Mode processing failed: Model refused. The original is saved.' },
  ];

  it.each(cases)('$name', async ({ live, processed, text, reads, message }) => {
    const { host, api, client } = setup(null);
    let read = 0;
    const job = succeededJob('raw');
    api.route(`GET /api/v1/jobs/${job.id}/live-processing`, () => live[Math.min(read++, live.length - 1)] as RouteAnswer);
    if (processed) api.route(`GET /api/v1/jobs/${job.id}/processed`, () => processed);
    const outcome = await client.deliver(job, () => true);
    expect(host.commands('deliver_transcript').map((args) => args.text)).toEqual([text]);
    expect(read).toBe(reads);
    expect(outcome.message).toBe(message);
  });

  // Some 3,700 polls of the fake API: slow machines need more than the default time.
  it('gives up after the whole wait with the incomplete message and pastes the transcript', async () => {
    const { host, api, clock, client } = setup(undefined);
    const job = succeededJob('raw');
    api.route(`GET /api/v1/jobs/${job.id}/live-processing`, () => envelope({ bound: true, attempt: { state: 'pending' } }));
    const started = clock.now();
    const outcome = await client.deliver(job, () => true);
    expect(outcome.message).toBe(PROCESSING_INCOMPLETE);
    expect(clock.now() - started).toBeLessThanOrEqual(930_000);
    expect(clock.now() - started).toBeGreaterThan(929_000);
    expect(new Set(clock.sleeps)).toEqual(new Set([250]));
    expect(host.commands('deliver_transcript').map((args) => args.text)).toEqual(['raw']);
  }, 60_000);

  it('pastes nothing when the dictation was discarded during the wait', async () => {
    const { host, api, client } = setup(null);
    const job = succeededJob('raw');
    let wanted = true;
    api.route(`GET /api/v1/jobs/${job.id}/live-processing`, () => {
      wanted = false;
      return envelope({ bound: false });
    });
    expect(await client.deliver(job, () => wanted)).toEqual({ copied: false, pasted: false, message: DISCARDED });
    expect(host.commands('deliver_transcript')).toEqual([]);
  });
});

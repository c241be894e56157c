// The session owner's cost per command beside the cost of merely parsing and writing the same
// messages: 10,000 recorded shell messages validated and dispatched, against JSON.parse +
// JSON.stringify of them. Goal: the first at most 4× the second.
import { bench, describe } from 'vitest';
import { readMessage } from '../../web/src/session/messages';
import { harness, uuid } from '../../web/src/session/fakes.test-support';

const COUNT = 10_000;

async function prepared() {
  const h = harness();
  await h.owner.open();
  // Recorded traffic: mostly snapshot requests, some stops of other sessions, repeats of both.
  const texts: string[] = [];
  const sessions = Array.from({ length: 8 }, () => uuid());
  for (let i = 0; i < COUNT; i += 1) {
    const command =
      i % 3 === 0 ? h.command('stop', sessions[i % sessions.length]!) : h.command('snapshot', null);
    texts.push(JSON.stringify(command));
    if (i % 10 === 9) texts.push(texts[texts.length - 2]!);
  }
  return { h, texts: texts.slice(0, COUNT) };
}

const ready = prepared();

describe('10,000 recorded session commands', () => {
  bench('validate and dispatch', async () => {
    const { h, texts } = await ready;
    for (const text of texts) {
      const value = JSON.parse(text);
      if (readMessage(value)) await h.owner.dispatch(value);
    }
  });

  bench('JSON.parse + JSON.stringify only', async () => {
    const { texts } = await ready;
    let size = 0;
    for (const text of texts) size += JSON.stringify(JSON.parse(text)).length;
    if (size === 0) throw new Error('nothing parsed');
  });
});

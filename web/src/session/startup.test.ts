import { Window as HappyWindow } from 'happy-dom';
import { describe, expect, it } from 'vitest';
import { FakeTimers, flush } from './fakes.test-support';
import { FAILED_TITLE, OPENING, RETRY_NOW, StartupCard, renderStartupCard, type StartupView } from './startup';

function card(results: Array<'fail' | 'ok'>) {
  const timers = new FakeTimers();
  const views: Array<StartupView<string>> = [];
  const attempts: number[] = [];
  const open = () => {
    attempts.push(timers.now());
    return results.shift() === 'ok' ? Promise.resolve('owner') : Promise.reject(new Error('locked'));
  };
  return { card: new StartupCard(open, (view) => void views.push(view), timers), timers, views, attempts };
}

describe('start-up card', () => {
  it('retries on its own after 1 s, 2 s, 4 s … and stops at the owner', async () => {
    const c = card(['fail', 'fail', 'fail', 'ok']);
    const start = c.timers.now();
    await c.card.start();
    expect(c.card.current).toEqual({ phase: 'failed', failures: 1 });
    await c.timers.advance(60_000);
    expect(c.attempts.map((at) => at - start)).toEqual([0, 1000, 3000, 7000]);
    expect(c.card.current).toEqual({ phase: 'ready', value: 'owner' });
    expect(c.timers.pending).toEqual([]);
  });

  it('waits at most 30 s between attempts', async () => {
    const c = card(Array(8).fill('fail'));
    await c.card.start();
    await c.timers.advance(1000 + 2000 + 4000 + 8000 + 16000 + 30000 + 30000);
    const gaps = c.attempts.slice(1).map((at, i) => at - c.attempts[i]!);
    expect(gaps).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  });

  it('tries at once on "Retry now", and that attempt counts', async () => {
    const c = card(['fail', 'fail', 'ok']);
    await c.card.start();
    await c.card.retryNow();
    expect(c.attempts).toEqual([1000, 1000]);
    expect(c.card.current).toEqual({ phase: 'failed', failures: 2 });
    await c.timers.advance(1999);
    expect(c.attempts).toHaveLength(2);
    await c.timers.advance(1);
    expect(c.card.current.phase).toBe('ready');
  });

  it('draws its texts as text, with a working button', async () => {
    const window = new HappyWindow();
    const root = window.document.createElement('div') as unknown as HTMLElement;
    let retried = 0;
    renderStartupCard(root, { phase: 'opening' }, () => (retried += 1));
    expect(root.textContent).toBe(OPENING);
    renderStartupCard(root, { phase: 'failed', failures: 1 }, () => (retried += 1));
    expect(root.querySelector('h2')?.textContent).toBe(FAILED_TITLE);
    const button = root.querySelector('button')!;
    expect(button.textContent).toBe(RETRY_NOW);
    button.click();
    expect(retried).toBe(1);
    await flush();
    renderStartupCard(root, { phase: 'ready', value: null }, () => undefined);
    expect(root.childNodes.length).toBe(0);
    await window.happyDOM.close();
  });
});

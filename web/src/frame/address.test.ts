// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { addressBar, readAddress, writeAddress, DEFAULT_ADDRESS } from './address';

describe('the address bar state', () => {
  it('removes members equal to their default and keeps other parameters', () => {
    const cases: Array<[string, Partial<typeof DEFAULT_ADDRESS>, string]> = [
      ['?tab=statistics&settings=general', { tab: 'home', settings: null }, ''],
      ['?keep=1', { tab: 'dictionary', sub: 'snippets' }, '?keep=1&tab=dictionary&sub=snippets'],
      ['?q=old&tab=home', { q: '' }, ''],
      ['', { settings: 'about', session: 'abc' }, '?settings=about&session=abc'],
    ];
    for (const [search, change, expected] of cases)
      expect([search, writeAddress(search, { ...readAddress(search), ...change })]).toEqual([search, expected]);
  });

  it('reads an unknown tab as home', () => {
    expect(readAddress('?tab=nowhere&q=hi').tab).toBe('home');
    expect(readAddress('?tab=nowhere&q=hi').q).toBe('hi');
  });

  it('replaces the history entry unless asked to push', () => {
    const entries: string[] = [];
    const win = {
      location: { search: '?tab=home', pathname: '/index.html', hash: '' },
      history: {
        replaceState: (_s: unknown, _t: string, url: string) => void entries.push(`replace ${url}`),
        pushState: (_s: unknown, _t: string, url: string) => void entries.push(`push ${url}`),
      },
    } as unknown as Window;
    const bar = addressBar(win);
    bar.write({ tab: 'statistics' });
    bar.write({ settings: 'general' }, true);
    expect(entries).toEqual(['replace /index.html?tab=statistics', 'push /index.html?settings=general']);
  });
});

// The page's view kept in the address query, so reloads and the shell's back and forward keep it.
// A member equal to its default is left out of the address.
import type { AddressState, Tab } from './context';

const TABS: readonly Tab[] = ['home', 'statistics', 'dictionary'];

export const DEFAULT_ADDRESS: AddressState = {
  tab: 'home',
  settings: null,
  session: null,
  q: '',
  view: null,
  filter: null,
  period: null,
  sub: null,
};

const KEYS = Object.keys(DEFAULT_ADDRESS) as Array<keyof AddressState>;

export function readAddress(search: string): AddressState {
  const query = new URLSearchParams(search);
  const text = (key: string) => {
    const value = query.get(key);
    return value === null || value === '' ? null : value;
  };
  const tab = query.get('tab') as Tab;
  return {
    tab: TABS.includes(tab) ? tab : 'home',
    settings: text('settings'),
    session: text('session'),
    q: query.get('q') ?? '',
    view: text('view'),
    filter: text('filter'),
    period: text('period'),
    sub: text('sub'),
  };
}

// `search` with the state's members written and the defaults removed; other parameters stay.
export function writeAddress(search: string, state: AddressState): string {
  const query = new URLSearchParams(search);
  for (const key of KEYS) {
    const value = state[key];
    if (value === null || value === DEFAULT_ADDRESS[key] || value === '') query.delete(key);
    else query.set(key, value);
  }
  const text = query.toString();
  return text === '' ? '' : `?${text}`;
}

export interface AddressBar {
  read(): AddressState;
  write(change: Partial<AddressState>, push?: boolean): AddressState;
}

export function addressBar(win: Pick<Window, 'location' | 'history'>): AddressBar {
  const read = () => readAddress(win.location.search);
  return {
    read,
    write(change, push = false) {
      const next = { ...read(), ...change };
      const search = writeAddress(win.location.search, next);
      const url = `${win.location.pathname}${search}${win.location.hash}`;
      if (push) win.history.pushState(null, '', url);
      else win.history.replaceState(null, '', url);
      return next;
    },
  };
}

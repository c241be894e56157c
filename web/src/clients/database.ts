// The page's two browser databases behind one small interface: the transcription attempts
// (`kasbon-tamble-transcription`, store `attempts`, keyed by the record's `id`) and the start
// receipts (`kasbon-tamble-desktop-receipts`, store `starts`, keyed by session id). The page runs
// on IndexedDB; tests use the in-memory store below, which keeps the same rules.

export interface KeyedStore<T> {
  get(key: string): Promise<T | undefined>;
  // Every value, in key order.
  all(): Promise<T[]>;
  put(key: string, value: T): Promise<void>;
  delete(key: string): Promise<void>;
  // Adds the value only when the key is absent, in one durable transaction; true when it added.
  addIfAbsent(key: string, value: T): Promise<boolean>;
  close(): void;
}

export interface DatabaseName {
  name: string;
  store: string;
}

export const ATTEMPTS_DATABASE: DatabaseName = { name: 'kasbon-tamble-transcription', store: 'attempts' };
export const RECEIPTS_DATABASE: DatabaseName = { name: 'kasbon-tamble-desktop-receipts', store: 'starts' };

export type OpenStore = <T>(database: DatabaseName) => Promise<KeyedStore<T>>;

function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error('Browser storage failed.'));
  });
}

function transactionDone(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onabort = () => reject(transaction.error ?? new Error('Browser storage failed.'));
    transaction.onerror = () => reject(transaction.error ?? new Error('Browser storage failed.'));
  });
}

// Opens (creating on first use, version 1) one database with one store of out-of-line keys.
export async function openIndexedStore<T>(
  database: DatabaseName,
  factory: IDBFactory = indexedDB,
): Promise<KeyedStore<T>> {
  const opening = factory.open(database.name, 1);
  opening.onupgradeneeded = () => {
    if (!opening.result.objectStoreNames.contains(database.store)) opening.result.createObjectStore(database.store);
  };
  const db = await requestResult(opening);
  const write = (): IDBObjectStore =>
    db.transaction(database.store, 'readwrite', { durability: 'strict' }).objectStore(database.store);
  const read = (): IDBObjectStore => db.transaction(database.store, 'readonly').objectStore(database.store);
  return {
    async get(key) {
      return (await requestResult(read().get(key))) as T | undefined;
    },
    async all() {
      return (await requestResult(read().getAll())) as T[];
    },
    async put(key, value) {
      const store = write();
      store.put(value, key);
      await transactionDone(store.transaction);
    },
    async delete(key) {
      const store = write();
      store.delete(key);
      await transactionDone(store.transaction);
    },
    async addIfAbsent(key, value) {
      const store = write();
      let added = false;
      const existing = store.getKey(key);
      existing.onsuccess = () => {
        if (existing.result !== undefined) return;
        store.add(value, key);
        added = true;
      };
      await transactionDone(store.transaction);
      return added;
    },
    close() {
      db.close();
    },
  };
}

export const openBrowserStore: OpenStore = (database) => openIndexedStore(database);

// The in-memory store of tests. Values are copied in and out, as IndexedDB's structured clone
// does, so a caller that changes a value after writing it does not change the stored one.
// `failWrites` makes the next writes fail, as a full or locked profile would.
export class MemoryStore<T> implements KeyedStore<T> {
  readonly values = new Map<string, T>();
  failWrites = 0;
  closed = false;

  async get(key: string): Promise<T | undefined> {
    const value = this.values.get(key);
    return value === undefined ? undefined : structuredClone(value);
  }

  async all(): Promise<T[]> {
    return [...this.values.keys()].sort().map((key) => structuredClone(this.values.get(key) as T));
  }

  async put(key: string, value: T): Promise<void> {
    this.checkWrite();
    this.values.set(key, structuredClone(value));
  }

  async delete(key: string): Promise<void> {
    this.checkWrite();
    this.values.delete(key);
  }

  async addIfAbsent(key: string, value: T): Promise<boolean> {
    this.checkWrite();
    if (this.values.has(key)) return false;
    this.values.set(key, structuredClone(value));
    return true;
  }

  close(): void {
    this.closed = true;
  }

  private checkWrite(): void {
    if (this.failWrites > 0) {
      this.failWrites -= 1;
      throw new Error('Browser storage failed.');
    }
  }
}

// One memory store per database name, shared by every opening, like a browser profile.
export class MemoryDatabases {
  private readonly stores = new Map<string, MemoryStore<unknown>>();

  store<T>(database: DatabaseName): MemoryStore<T> {
    const key = `${database.name}/${database.store}`;
    let store = this.stores.get(key);
    if (!store) {
      store = new MemoryStore<unknown>();
      this.stores.set(key, store);
    }
    return store as MemoryStore<T>;
  }

  readonly open: OpenStore = async <T>(database: DatabaseName) => this.store<T>(database);
}

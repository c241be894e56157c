// Storage budget warning on Home: state, texts and the once-per-state toast.

export type StorageState = "ok" | "almost_full" | "full";

export interface StorageBudget {
  used_bytes: number;
  limit_bytes: number;
}

/** Where the last warned state is remembered (the page's localStorage in the program). */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const STORAGE_WARNED_KEY = "velloran-sorvane.storage-warned";

export function storageState(budget: StorageBudget): StorageState {
  const { used_bytes: used, limit_bytes: limit } = budget;
  if (!(Number.isFinite(limit) && limit > 0) || !Number.isFinite(used)) return "ok";
  if (used >= limit) return "full";
  if (used >= 0.9 * limit) return "almost_full";
  return "ok";
}

/** GB, MB or KB (1024-based) with one decimal, none from 100 units up. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 KB";
  if (bytes < 1024) return "Under 1 KB";
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = value >= 100 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${units[unit]}`;
}

export function storageWarningText(budget: StorageBudget): string | null {
  const state = storageState(budget);
  if (state === "ok") return null;
  const limit = formatSize(budget.limit_bytes);
  const used = formatSize(Math.min(budget.used_bytes, budget.limit_bytes));
  if (state === "full") {
    return `Storage is full: ${used} of ${limit} used. New dictations can’t be transcribed until you free space in Settings › Privacy & data › Storage.`;
  }
  return `Storage is almost full: ${used} of ${limit} used. At the limit, new dictations can’t be transcribed. Free space in Settings › Privacy & data › Storage.`;
}

function readWarned(store: KeyValueStore): string | null {
  try {
    return store.getItem(STORAGE_WARNED_KEY);
  } catch {
    return null;
  }
}

function tryStore(action: () => void): void {
  try {
    action();
  } catch {
    // A store that refuses writes only means the toast may be shown again.
  }
}

/**
 * The toast to show for a newly read state, at most once per state and not again after a
 * restart in the same state. After "full", no "almost full" toast follows.
 */
export function storageToast(state: StorageState, store: KeyValueStore): string | null {
  const warned = readWarned(store);
  if (state === "ok") {
    if (warned !== null) tryStore(() => store.removeItem(STORAGE_WARNED_KEY));
    return null;
  }
  if (warned === state || (state === "almost_full" && warned === "full")) return null;
  tryStore(() => store.setItem(STORAGE_WARNED_KEY, state));
  return state === "full" ? "Storage is full" : "Storage is almost full";
}

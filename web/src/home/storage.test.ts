import { describe, expect, it } from "vitest";
import {
  formatSize,
  storageState,
  storageToast,
  storageWarningText,
  STORAGE_WARNED_KEY,
  type KeyValueStore,
  type StorageState,
} from "./storage";

function memoryStore(): KeyValueStore & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

const GB = 1024 ** 3;
const MB = 1024 ** 2;

describe("storageState", () => {
  it.each([
    [0, 0, "ok"],
    [5 * GB, 0, "ok"],
    [5 * GB, -1, "ok"],
    [89, 100, "ok"],
    [90, 100, "almost_full"],
    [99, 100, "almost_full"],
    [100, 100, "full"],
    [150, 100, "full"],
  ])("used %d of %d -> %s", (used, limit, state) => {
    expect(storageState({ used_bytes: used, limit_bytes: limit })).toBe(state);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 KB"],
    [1, "Under 1 KB"],
    [1023, "Under 1 KB"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [150 * 1024, "150 KB"],
    [99.94 * MB, "99.9 MB"],
    [512 * MB, "512 MB"],
    [2.25 * GB, "2.3 GB"],
    [200 * GB, "200 GB"],
  ])("%d bytes -> %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("storageWarningText", () => {
  it("shows used capped at the limit when full", () => {
    expect(storageWarningText({ used_bytes: 6 * GB, limit_bytes: 5 * GB })).toBe(
      "Storage is full: 5.0 GB of 5.0 GB used. New dictations can’t be transcribed until you free space in Settings › Privacy & data › Storage.",
    );
  });
  it("warns when almost full and says nothing when ok", () => {
    expect(storageWarningText({ used_bytes: 950 * MB, limit_bytes: 1024 * MB })).toBe(
      "Storage is almost full: 950 MB of 1.0 GB used. At the limit, new dictations can’t be transcribed. Free space in Settings › Privacy & data › Storage.",
    );
    expect(storageWarningText({ used_bytes: 1, limit_bytes: 1024 * MB })).toBeNull();
  });
});

describe("storageToast", () => {
  it.each<[string, StorageState[], (string | null)[]]>([
    ["almost full then full", ["ok", "almost_full", "almost_full", "full", "full"],
      [null, "Storage is almost full", null, "Storage is full", null]],
    ["no almost full after full", ["full", "almost_full", "full"], ["Storage is full", null, null]],
    ["ok clears the warned state", ["almost_full", "ok", "almost_full"],
      ["Storage is almost full", null, "Storage is almost full"]],
  ])("%s", (_name, states, toasts) => {
    const store = memoryStore();
    expect(states.map((s) => storageToast(s, store))).toEqual(toasts);
  });

  it("is not shown again after a restart in the same state", () => {
    const store = memoryStore();
    expect(storageToast("almost_full", store)).toBe("Storage is almost full");
    expect(store.data.get(STORAGE_WARNED_KEY)).toBe("almost_full");
    // A new page reads the same store.
    expect(storageToast("almost_full", store)).toBeNull();
    expect(storageToast("ok", store)).toBeNull();
    expect(store.data.has(STORAGE_WARNED_KEY)).toBe(false);
  });

  it("survives a store that throws", () => {
    const broken: KeyValueStore = {
      getItem: () => { throw new Error("denied"); },
      setItem: () => { throw new Error("denied"); },
      removeItem: () => { throw new Error("denied"); },
    };
    expect(storageToast("full", broken)).toBe("Storage is full");
    expect(storageToast("ok", broken)).toBeNull();
  });
});

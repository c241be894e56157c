import { describe, expect, it } from "vitest";
import { latestSuccessfulJob, modeResultStatus, readModeResults } from "./results";
import type { ModeResultStatus } from "./history";

describe("modeResultStatus", () => {
  it.each<[string, unknown, ModeResultStatus]>([
    ["selected attempt wins", { bound: true, selected_attempt: { state: "failed" }, attempt: { state: "succeeded" } }, "failed"],
    ["attempt", { bound: true, attempt: { state: "succeeded" } }, "succeeded"],
    ["bound, nothing attached", { bound: true }, "pending"],
    ["unbound", { bound: false }, "none"],
    ["failed read", null, "unavailable"],
    ["unknown attempt state, unbound", { bound: false, attempt: { state: "weird" } }, "none"],
    ["not an object", [1, 2], "unavailable"],
    // As the route writes an attempt: its state is an object tagged by its own `state`.
    ["written succeeded", { bound: true, attempt: { state: { state: "succeeded", text: "Hello." } } }, "succeeded"],
    ["written pending", { bound: true, attempt: { state: { state: "pending" } } }, "pending"],
    ["written failed, selected", { bound: true, selected_attempt: { state: { state: "failed", error: {} } }, attempt: { state: { state: "succeeded", text: "x" } } }, "failed"],
  ])("%s", (_n, live, status) => {
    expect(modeResultStatus(live)).toBe(status);
  });
});

describe("latestSuccessfulJob", () => {
  const job = (id: string, state: string, created: number, updated: number) => ({ id, state, created_at_ms: created, updated_at_ms: updated });
  it.each([
    ["current failed, history succeeded", job("c", "failed", 9, 9), [job("h1", "succeeded", 5, 5), job("h2", "succeeded", 7, 7)], "h2"],
    ["tie on creation broken by update", job("c", "succeeded", 5, 6), [job("h", "succeeded", 5, 8)], "h"],
    ["current newest", job("c", "succeeded", 10, 10), [job("h", "succeeded", 5, 5)], "c"],
    ["none", null, [job("h", "failed", 5, 5)], null],
  ] as const)("%s", (_n, current, history, id) => {
    expect(latestSuccessfulJob(current, history)?.id ?? null).toBe(id);
  });
});

describe("readModeResults", () => {
  it("reads four at a time and re-reads only unsettled results", async () => {
    const answers: Record<string, unknown[]> = {
      a: [{ bound: true }, { bound: true, attempt: { state: "succeeded" } }],
      b: [null, null, null, null],
      c: [{ bound: false }],
      d: [{ bound: true, attempt: { state: "failed" } }],
      e: [{ bound: true, attempt: { state: "succeeded" } }],
    };
    const reads: string[] = [];
    let inFlight = 0;
    let maxInFlight = 0;
    const published: Record<string, ModeResultStatus>[] = [];
    const sleeps: number[] = [];
    await readModeResults(["a", "b", "c", "d", "e", "a"], {
      read: async (id) => {
        reads.push(id);
        inFlight++;
        maxInFlight = Math.max(maxInFlight, inFlight);
        await Promise.resolve();
        inFlight--;
        const list = answers[id];
        const answer = list.shift();
        if (answer === null) throw new Error("offline");
        return answer;
      },
      publish: (u) => published.push(Object.fromEntries([...u].map(([k, v]) => [k, v.status]))),
      sleep: async (ms) => void sleeps.push(ms),
    }, () => false);

    expect(maxInFlight).toBe(4);
    expect(published).toEqual([
      { a: "pending", b: "unavailable", c: "none", d: "failed", e: "succeeded" },
      { a: "succeeded", b: "unavailable" },
      { b: "unavailable" },
    ]);
    expect(reads.filter((r) => r === "b")).toHaveLength(3);
    expect(sleeps).toEqual([100, 1000, 100, 1000, 100]);
  });

  it("stops when told", async () => {
    let reads = 0;
    let stop = false;
    await readModeResults(["a"], {
      read: async () => { reads++; return { bound: true }; },
      publish: () => { stop = true; },
      sleep: async () => {},
    }, () => stop);
    expect(reads).toBe(1);
  });
});

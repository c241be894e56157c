// Mode results of successful jobs: their status, and the rounds that read them.

import { attemptState } from "../clients/types";
import type { ModeResultStatus } from "./history";

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** Status of a job's live-processing answer; null (a failed read) is `unavailable`. */
export function modeResultStatus(live: unknown): ModeResultStatus {
  const body = record(live);
  if (!body) return "unavailable";
  const state = attemptState(record(body.selected_attempt) ?? record(body.attempt)).state;
  if (state !== null) return state;
  return body.bound === true ? "pending" : "none";
}

export interface JobTimes {
  state: string;
  created_at_ms: number;
  updated_at_ms: number;
}

/** The newest successful job among the current one and the history, by creation then update time. */
export function latestSuccessfulJob<T extends JobTimes>(current: T | null, history: readonly T[]): T | null {
  let best: T | null = null;
  for (const job of current ? [current, ...history] : history) {
    if (job.state !== "succeeded") continue;
    if (
      best === null ||
      job.created_at_ms > best.created_at_ms ||
      (job.created_at_ms === best.created_at_ms && job.updated_at_ms > best.updated_at_ms)
    ) {
      best = job;
    }
  }
  return best;
}

export const RESULT_READS_AT_ONCE = 4;
export const RESULT_ROUND_PAUSE_MS = 1000;
export const RESULT_BATCH_MS = 100;
const UNAVAILABLE_TRIES = 3;

export interface ResultReaderDeps {
  read(jobId: string): Promise<unknown>;
  /** Called with a batch of new statuses and answers. */
  publish(updates: Map<string, { status: ModeResultStatus; live: unknown }>): void;
  sleep(ms: number): Promise<void>;
}

async function inParallel<T>(items: readonly T[], limit: number, work: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const runners = Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) await work(items[next++]);
  });
  await Promise.all(runners);
}

/**
 * Reads the results of `jobIds` at most four at a time, then again every second for those still
 * unsettled (pending, or unavailable fewer than three times), until all settle or `stopped()`.
 */
export async function readModeResults(jobIds: readonly string[], deps: ResultReaderDeps, stopped: () => boolean): Promise<void> {
  const unavailable = new Map<string, number>();
  let pending = [...new Set(jobIds)];
  while (pending.length > 0 && !stopped()) {
    const updates = new Map<string, { status: ModeResultStatus; live: unknown }>();
    const again: string[] = [];
    await inParallel(pending, RESULT_READS_AT_ONCE, async (id) => {
      let live: unknown = null;
      try {
        live = await deps.read(id);
      } catch {
        live = null;
      }
      const status = modeResultStatus(live);
      updates.set(id, { status, live });
      if (status === "pending") again.push(id);
      if (status === "unavailable") {
        const tries = (unavailable.get(id) ?? 0) + 1;
        unavailable.set(id, tries);
        if (tries < UNAVAILABLE_TRIES) again.push(id);
      }
    });
    if (stopped()) return;
    await deps.sleep(RESULT_BATCH_MS);
    if (stopped()) return;
    deps.publish(updates);
    pending = again;
    if (pending.length > 0) await deps.sleep(RESULT_ROUND_PAUSE_MS);
  }
}

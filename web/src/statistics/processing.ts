// The processing records of the successful jobs Statistics shows: read at most four at a time,
// each job once, and a job with a pending record again every 3 s. A failed read is listed and
// makes the totals partial; it is tried again when the job is wanted anew.
import { readProcessingRecords, type ProcessingRecord } from './model';

export const READS_AT_ONCE = 4;
export const PENDING_AGAIN_MS = 3000;

export interface ReadTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export class ProcessingReads {
  private readonly byJob = new Map<string, ProcessingRecord[]>();
  private readonly queue: string[] = [];
  private readonly queued = new Set<string>();
  private readonly failed = new Set<string>();
  private readonly pendingTimers = new Map<string, unknown>();
  private running = 0;
  private stopped = false;
  private cache: ProcessingRecord[] | null = null;

  constructor(
    private readonly read: (jobId: string) => Promise<unknown>,
    private readonly timers: ReadTimers,
    private readonly changed: () => void,
  ) {}

  get partial(): boolean {
    return this.failed.size > 0;
  }

  get failures(): string[] {
    return [...this.failed];
  }

  records(): ProcessingRecord[] {
    if (!this.cache) this.cache = [...this.byJob.values()].flat();
    return this.cache;
  }

  // Reads the jobs not read yet (failed ones again).
  want(jobIds: readonly string[]): void {
    for (const id of jobIds) {
      if (this.byJob.has(id) || this.queued.has(id) || this.pendingTimers.has(id)) continue;
      this.failed.delete(id);
      this.queued.add(id);
      this.queue.push(id);
    }
    this.pump();
  }

  stop(): void {
    this.stopped = true;
    for (const handle of this.pendingTimers.values()) this.timers.clearTimeout(handle);
    this.pendingTimers.clear();
  }

  // Resolves when nothing is queued or being read (tests).
  async settled(): Promise<void> {
    while (this.running > 0 || this.queue.length > 0) await new Promise((resolve) => setTimeout(resolve, 0));
  }

  private pump(): void {
    while (!this.stopped && this.running < READS_AT_ONCE && this.queue.length > 0) {
      const id = this.queue.shift()!;
      this.running += 1;
      void this.readOne(id).finally(() => {
        this.running -= 1;
        this.queued.delete(id);
        this.pump();
      });
    }
  }

  private async readOne(id: string): Promise<void> {
    try {
      const records = readProcessingRecords(id, await this.read(id));
      if (this.stopped) return;
      this.byJob.set(id, records);
      this.failed.delete(id);
      if (records.some((entry) => entry.state === 'pending'))
        this.pendingTimers.set(
          id,
          this.timers.setTimeout(() => {
            // The old records stay shown until the new answer replaces them.
            this.pendingTimers.delete(id);
            if (this.stopped) return;
            this.queued.add(id);
            this.queue.push(id);
            this.pump();
          }, PENDING_AGAIN_MS),
        );
    } catch {
      if (this.stopped) return;
      this.failed.add(id);
    }
    this.cache = null;
    this.changed();
  }
}

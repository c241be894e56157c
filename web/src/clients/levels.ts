// The level display's bars: each reading's rms as a height on a −60 dB floor, newest on the
// right; the bars fall to zero when readings stop coming.
import { browserTimers, type Timers } from './jobs';

const FLOOR_DB = 60;
const SILENT_AFTER_MS = 400;
const CHECK_MS = 100;

export function barHeight(rms: number): number {
  if (!(rms > 0)) return 0;
  const height = (20 * Math.log10(rms) + FLOOR_DB) / FLOOR_DB;
  return Math.min(1, Math.max(0, height));
}

export class LevelBars {
  private values: number[];
  private lastReading = -Infinity;
  private timer: unknown = null;
  private readonly listeners = new Set<(bars: number[]) => void>();

  constructor(
    count = 24,
    private readonly now: () => number = () => performance.now(),
    private readonly timers: Timers = browserTimers,
  ) {
    this.values = new Array<number>(count).fill(0);
  }

  get bars(): number[] {
    return [...this.values];
  }

  subscribe(listener: (bars: number[]) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  push(rms: number): void {
    this.values = [...this.values.slice(1), barHeight(rms)];
    this.lastReading = this.now();
    this.show();
    this.watch();
  }

  stop(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private watch(): void {
    if (this.timer !== null) return;
    this.timer = this.timers.set(() => {
      this.timer = null;
      if (this.now() - this.lastReading >= SILENT_AFTER_MS) {
        this.values = this.values.map(() => 0);
        this.show();
        return;
      }
      this.watch();
    }, CHECK_MS);
  }

  private show(): void {
    for (const listener of [...this.listeners]) listener(this.bars);
  }
}

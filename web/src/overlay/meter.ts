// The level meter, its watchdog, and the three processing dots.

export const BAR_COUNT = 11;
export const HISTORY_LENGTH = 6;
export const METER_SILENCE_MS = 1500;
export const DOT_STEP_MS = 420;
export const DOT_CYCLE_MS = 4 * DOT_STEP_MS;

// A level reading as a bar amplitude: rms clamped to 0…1 (not a finite number is silence),
// then √rms × 5, at most 1.
export function amplitude(rms: unknown): number {
  const value = typeof rms === 'number' && Number.isFinite(rms) ? Math.min(1, Math.max(0, rms)) : 0;
  return Math.min(1, Math.sqrt(value) * 5);
}

// The newest amplitude first, kept to six entries.
export function pushHistory(history: readonly number[], value: number): number[] {
  return [value, ...history].slice(0, HISTORY_LENGTH);
}

// Bar heights in CSS pixels: the middle bar shows the newest amplitude, the others older ones,
// fading towards the ends.
export function barHeights(history: readonly number[], scale: number): number[] {
  return Array.from({ length: BAR_COUNT }, (_, index) => {
    const distance = Math.abs(index - 5);
    const value = history[distance] ?? 0;
    const fade = 1 - 0.09 * distance;
    return (4 + value * fade * 20) * scale;
  });
}

// No level for too long (since the last one, or since the capture began when none came).
export function meterSilent(nowMs: number, lastLevelMs: number, capturingSinceMs: number): boolean {
  return nowMs - (lastLevelMs > 0 ? lastLevelMs : capturingSinceMs) > METER_SILENCE_MS;
}

// How full each of the three dots is, 0…1, `elapsedMs` into the sweep; whole steps when reduced.
export function dotFills(elapsedMs: number, reduced: boolean): number[] {
  const within = ((elapsedMs % DOT_CYCLE_MS) + DOT_CYCLE_MS) % DOT_CYCLE_MS;
  const position = reduced ? Math.floor(within / DOT_STEP_MS) : within / DOT_STEP_MS;
  return [0, 1, 2].map((index) => Math.min(1, Math.max(0, position - index)));
}

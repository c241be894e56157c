// The audio player's waveform bars and speed steps.

export const WAVEFORM_BARS = 96;
/** Recordings longer than this get no waveform. */
export const WAVEFORM_MAX_SECONDS = 600;
export const SPEEDS = [1, 1.25, 1.5, 2, 0.75] as const;

/**
 * Each bar is the peak of its slice (every second sample read), shown as the square root of
 * peak / largest peak. Null when the recording is too long to draw.
 */
export function waveformBars(samples: Float32Array, sampleRate: number, bars = WAVEFORM_BARS): number[] | null {
  if (!(sampleRate > 0) || samples.length / sampleRate > WAVEFORM_MAX_SECONDS) return null;
  const peaks = new Array<number>(bars).fill(0);
  const slice = samples.length / bars;
  for (let i = 0; i < samples.length; i += 2) {
    const value = Math.abs(samples[i]);
    if (!Number.isFinite(value)) continue;
    const bar = Math.min(bars - 1, Math.floor(i / slice));
    if (value > peaks[bar]) peaks[bar] = value;
  }
  const largest = Math.max(...peaks);
  return largest > 0 ? peaks.map((p) => Math.sqrt(p / largest)) : peaks;
}

export function nextSpeed(current: number): number {
  const at = SPEEDS.indexOf(current as (typeof SPEEDS)[number]);
  return SPEEDS[(at + 1) % SPEEDS.length];
}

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

/**
 * The first channel of a WAV file (16-bit PCM or 32-bit float) as samples in -1..1, or null when
 * the bytes are no WAV the waveform can read.
 */
export function decodeWav(bytes: Uint8Array): { samples: Float32Array; sampleRate: number } | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (bytes.length < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
  let format: { code: number; channels: number; rate: number; bits: number } | null = null;
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = tag(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt " && size >= 16 && body + 16 <= bytes.length) {
      format = {
        code: view.getUint16(body, true),
        channels: view.getUint16(body + 2, true),
        rate: view.getUint32(body + 4, true),
        bits: view.getUint16(body + 14, true),
      };
    } else if (id === "data" && format) {
      const pcm = format.code === 1 && format.bits === 16;
      const float = format.code === 3 && format.bits === 32;
      if ((!pcm && !float) || format.channels < 1 || format.rate < 1) return null;
      const width = format.bits / 8;
      const frame = width * format.channels;
      const end = Math.min(bytes.length, body + size);
      const count = Math.floor((end - body) / frame);
      const samples = new Float32Array(count);
      for (let i = 0; i < count; i++) {
        const offset = body + i * frame;
        samples[i] = pcm ? view.getInt16(offset, true) / 32768 : view.getFloat32(offset, true);
      }
      return { samples, sampleRate: format.rate };
    }
    at = body + size + (size % 2);
  }
  return null;
}

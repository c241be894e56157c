import { describe, expect, it } from "vitest";
import { nextSpeed, waveformBars, WAVEFORM_BARS } from "./player";

describe("waveformBars", () => {
  it("takes each slice's peak relative to the largest, as a square root", () => {
    const samples = new Float32Array(8);
    samples[0] = 0.25; // bar 0
    samples[2] = -1; // bar 1
    samples[4] = 0.0625; // bar 2
    samples[5] = 0.9; // odd samples are skipped
    expect(waveformBars(samples, 8000, 4)).toEqual([0.5, 1, 0.25, 0]);
  });

  it("has all bars, ignores broken samples, and stays flat on silence", () => {
    const samples = new Float32Array(16000).fill(0);
    samples[0] = Number.NaN;
    expect(waveformBars(samples, 16000)).toEqual(new Array(WAVEFORM_BARS).fill(0));
  });

  it("draws nothing past ten minutes", () => {
    expect(waveformBars(new Float32Array(601 * 100), 100)).toBeNull();
    expect(waveformBars(new Float32Array(600 * 100), 100)).toHaveLength(WAVEFORM_BARS);
    expect(waveformBars(new Float32Array(10), 0)).toBeNull();
  });
});

describe("nextSpeed", () => {
  it("cycles 1, 1.25, 1.5, 2, 0.75", () => {
    const seen = [1];
    for (let i = 0; i < 5; i++) seen.push(nextSpeed(seen[seen.length - 1]));
    expect(seen).toEqual([1, 1.25, 1.5, 2, 0.75, 1]);
    expect(nextSpeed(3)).toBe(1);
  });
});

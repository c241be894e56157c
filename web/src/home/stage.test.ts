import { describe, expect, it } from "vitest";
import { finishHint, splitPreview, stageFooter, stagePlaceholder } from "./stage";

describe("live stage texts", () => {
  it.each([
    ["opening", true, "Your words will appear here as you speak."],
    ["recording", true, "Listening… your words will appear here."],
    ["recording", false, "Your words appear when you stop — cloud-large transcribes the whole recording at once."],
  ] as const)("placeholder %s preview=%s", (flow, preview, text) => {
    expect(stagePlaceholder(flow, preview, "cloud-large")).toBe(text);
  });

  it("hints how to finish and what happens to the audio", () => {
    expect(finishHint("Ctrl+Shift+F9", true)).toBe("Press Ctrl+Shift+F9 again to finish");
    expect(finishHint("Ctrl+Shift+F9", false)).toBe("Release Ctrl+Shift+F9 to finish");
    expect(stageFooter("processing")).toBe("Live draft · the final text replaces it when transcription finishes.");
    expect(stageFooter("recording")).toBe("Your recording is saved as you speak.");
  });
});

describe("splitPreview", () => {
  it.each([
    ["one two three", "", "one two three"],
    ["a b c d e f g h i j k", "a b ", "c d e f g h i j k"],
    ["  a b c d e f g h i j", "  a ", "b c d e f g h i j"],
    ["", "", ""],
  ])("%j", (text, settled, fresh) => {
    expect(splitPreview(text)).toEqual({ settled, fresh });
    expect(settled + fresh).toBe(text);
  });
});

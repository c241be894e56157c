import { describe, expect, it } from "vitest";
import { cloudModelDetail, localModelDetail, presetRefusedTitle } from "./engine";

describe("engine chip texts", () => {
  it("words refused presets and model details", () => {
    expect(presetRefusedTitle("pocketsphinx-en-us", "Hebrew")).toBe(
      "pocketsphinx-en-us does not understand Hebrew. Pick a model that does in the speech engine settings.",
    );
    expect(localModelDetail()).toBe("on this PC · loaded");
    expect(cloudModelDetail("Acme", true)).toBe("Cloud · Acme");
    expect(cloudModelDetail("Acme", false)).toBe("Cloud · Acme · key not checked yet");
  });
});

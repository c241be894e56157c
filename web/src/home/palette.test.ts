import { describe, expect, it } from "vitest";
import { dictationExcerpt, nothingMatches, paletteMatches, paletteResults, type PaletteItem } from "./palette";

describe("paletteMatches", () => {
  it.each([
    ["set", "Open Settings", true],
    ["go stat", "Go to Statistics", true],
    ["tings", "Open Settings", true],
    ["ti", "Open Settings", false],
    ["cafe", "Meeting at the Café", true],
    ["CAFÉ", "meeting at the cafe", true],
    ["run guide", "Run the first-run guide again", true],
    ["guide xyz", "Run the first-run guide again", false],
    ["", "anything", true],
    ["שלו", "שלום עולם", true],
  ])("%j in %j -> %s", (query, text, match) => {
    expect(paletteMatches(query, text)).toBe(match);
  });
});

describe("paletteResults", () => {
  it("orders groups and caps each", () => {
    const items: PaletteItem[] = [
      ...Array.from({ length: 8 }, (_, i) => ({ group: "dictations" as const, text: `note ${i}` })),
      ...Array.from({ length: 7 }, (_, i) => ({ group: "settings" as const, text: `note setting ${i}` })),
      ...Array.from({ length: 7 }, (_, i) => ({ group: "actions" as const, text: `note action ${i}` })),
      { group: "actions", text: "unrelated" },
    ];
    const got = paletteResults("note", items);
    expect(got.map((i) => i.group)).toEqual([
      ...Array(5).fill("actions"),
      ...Array(5).fill("settings"),
      ...Array(6).fill("dictations"),
    ]);
    expect(got[0].text).toBe("note action 0");
  });
});

describe("texts", () => {
  it("cuts dictations at 90 characters without splitting a character", () => {
    expect(dictationExcerpt("😀".repeat(100))).toBe("😀".repeat(90));
    expect(nothingMatches("zebra")).toBe("Nothing matches “zebra”.");
  });
});

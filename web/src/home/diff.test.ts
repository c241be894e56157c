import { describe, expect, it } from "vitest";
import { diffTexts, tokenize, type DiffRun } from "./diff";

const side = (runs: DiffRun[], keep: "removed" | "added") =>
  runs.filter((r) => r.kind === "same" || r.kind === keep).map((r) => r.text).join("");

describe("tokenize", () => {
  it.each([
    ["hello  world", ["hello", "  ", "world"]],
    ["don't", ["don", "'", "t"]],
    ["שלום, עולם", ["שלום", ",", " ", "עולם"]],
    ["snake_case 42", ["snake_case", " ", "42"]],
    ["café", ["café"]],
    ["", []],
  ])("%j", (text, tokens) => {
    expect(tokenize(text)).toEqual(tokens);
  });
});

describe("diffTexts", () => {
  it.each([
    ["same text", "same text", [{ kind: "same", text: "same text" }]],
    [
      "we meet at 5 today",
      "We meet at five today.",
      [
        { kind: "removed", text: "we" },
        { kind: "added", text: "We" },
        { kind: "same", text: " meet at " },
        { kind: "removed", text: "5" },
        { kind: "added", text: "five" },
        { kind: "same", text: " today" },
        { kind: "added", text: "." },
      ],
    ],
    ["", "new words", [{ kind: "added", text: "new words" }]],
    ["old words", "", [{ kind: "removed", text: "old words" }]],
  ])("%j -> %j", (before, after, runs) => {
    const got = diffTexts(before, after);
    expect(got).toEqual(runs);
    expect(side(got, "removed")).toBe(before);
    expect(side(got, "added")).toBe(after);
  });

  it("keeps common prefix and suffix and aligns the middle", () => {
    const runs = diffTexts("a b c d e", "a x c y e");
    expect(runs.filter((r) => r.kind === "same").map((r) => r.text)).toEqual(["a ", " c ", " e"]);
  });

  it("falls back to one removed and one added block past the table limit", () => {
    const words = (w: string, n: number) => Array.from({ length: n }, (_, i) => `${w}${i % 7}`).join(" ");
    const before = `start ${words("a", 600)} end`;
    const after = `start ${words("b", 600)} end`;
    // 1199 tokens each side in the middle: (n+1)(m+1) > 10^6.
    const runs = diffTexts(before, after);
    expect(runs.map((r) => r.kind)).toEqual(["same", "removed", "added", "same"]);
    expect(side(runs, "removed")).toBe(before);
    expect(side(runs, "added")).toBe(after);
  });

  it("still aligns just under the limit", () => {
    // 499 middle tokens on each side: 500 * 500 cells.
    const before = Array.from({ length: 250 }, (_, i) => `w${i}`).join(" ");
    const after = before.replace("w0 ", "x0 ").replace("w249", "x249");
    const runs = diffTexts(before, after);
    expect(runs.filter((r) => r.kind !== "same")).toEqual([
      { kind: "removed", text: "w0" },
      { kind: "added", text: "x0" },
      { kind: "removed", text: "w249" },
      { kind: "added", text: "x249" },
    ]);
  });
});

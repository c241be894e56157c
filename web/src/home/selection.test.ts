import { describe, expect, it } from "vitest";
import { retryRefusedText, selectSettled, toastDuration, undoKeptText, type Selection } from "./selection";

describe("selectSettled", () => {
  it.each<[string, Selection, Selection]>([
    ["nothing selected", { recordingId: null, view: null, pickedByUser: false }, { recordingId: "new", view: "result", pickedByUser: false }],
    ["an earlier automatic selection", { recordingId: "old", view: "raw", pickedByUser: false }, { recordingId: "new", view: "result", pickedByUser: false }],
    ["the user picked another row", { recordingId: "old", view: "raw", pickedByUser: true }, { recordingId: "old", view: "raw", pickedByUser: true }],
    ["the user picked this row", { recordingId: "new", view: "raw", pickedByUser: true }, { recordingId: "new", view: "result", pickedByUser: false }],
  ])("%s", (_n, current, next) => {
    expect(selectSettled(current, "new")).toEqual(next);
  });
});

describe("notices", () => {
  it("lasts longer with an action and words the outcomes", () => {
    expect([toastDuration(false), toastDuration(true)]).toEqual([3200, 5000]);
    expect(undoKeptText(true)).toBe("Kept. It’s in your history, not transcribed.");
    expect(undoKeptText(false)).toBe("It was already deleted.");
    expect(retryRefusedText("busy")).toBe("Retry unavailable (busy).");
  });
});

import { describe, expect, it } from "vitest";
import {
  audioFileName,
  deliveryMark,
  groupByDay,
  matchesFilter,
  matchesSearch,
  polishingOutcome,
  referenceMark,
  rowText,
  textFileName,
  visibleFilters,
  type HistoryRow,
} from "./history";

function row(over: Partial<HistoryRow> = {}): HistoryRow {
  return {
    recordingId: "r1", createdAtMs: 0, timeText: "09:15", language: "en", interrupted: false,
    jobState: "succeeded", jobProgress: null, transcript: "hello there", hasSuccessfulJob: true,
    working: false, uploadProgress: null, mode: null, delivery: null, reference: null, ...over,
  };
}

const superDone = { status: "succeeded" as const, kind: "super" as const, name: "Polish", text: "Hello there.", originalUsed: false };

describe("rowText", () => {
  it.each<[string, Partial<HistoryRow>, string]>([
    ["transcript", {}, "hello there"],
    ["mode result", { mode: superDone }, "Hello there."],
    ["failed mode result falls back", { mode: { ...superDone, status: "failed" } }, "hello there"],
    ["polishing", { transcript: "", working: true, mode: { ...superDone, status: "pending", text: "" } }, "Polish polishing…"],
    ["pasting", { transcript: "", working: true }, "Pasting…"],
    ["upload progress", { transcript: "", working: true, hasSuccessfulJob: false, jobState: "queued", uploadProgress: "Uploading 40%" }, "Uploading 40%"],
    ["waiting capacity", { transcript: "", working: true, hasSuccessfulJob: false, jobState: "queued", jobProgress: "waiting_capacity" }, "Waiting for processing capacity…"],
    ["retry 2", { transcript: "", working: true, hasSuccessfulJob: false, jobState: "running", jobProgress: "retry_2" }, "Retrying transcription automatically · 2 of 2…"],
    ["running", { transcript: "", working: true, hasSuccessfulJob: false, jobState: "running" }, "Transcribing…"],
    ["failed", { transcript: "", hasSuccessfulJob: false, jobState: "failed" }, "Couldn’t transcribe — your audio is saved"],
    ["never transcribed", { transcript: "", hasSuccessfulJob: false, jobState: null }, "Saved audio, not transcribed yet"],
  ])("%s", (_n, over, text) => {
    expect(rowText(row(over))).toBe(text);
  });
});

describe("filters and search", () => {
  const rows = [
    row({ recordingId: "ok" }),
    row({ recordingId: "failed", jobState: "failed", transcript: "" }),
    row({ recordingId: "busy", jobState: "failed", working: true }),
    row({ recordingId: "cut", interrupted: true }),
    row({ recordingId: "new", jobState: null, transcript: "" }),
    row({ recordingId: "pol", mode: superDone }),
    row({ recordingId: "orig", mode: { ...superDone, originalUsed: true } }),
    row({ recordingId: "he", language: "he", reference: { needsCheck: true, gold: false } }),
  ];
  it.each([
    ["attention", ["failed", "cut", "new"]],
    ["polished", ["pol"]],
    ["hebrew", ["he"]],
    ["check", ["he"]],
  ] as const)("%s", (filter, ids) => {
    expect(rows.filter((r) => matchesFilter(r, filter)).map((r) => r.recordingId)).toEqual(ids);
  });

  it("shows filters that match or are selected, with counts for attention and check", () => {
    const plain = [row()];
    expect(visibleFilters(plain, "all")).toEqual([{ filter: "all", count: null }, { filter: "attention", count: 0 }]);
    expect(visibleFilters(plain, "hebrew").map((f) => f.filter)).toEqual(["all", "attention", "hebrew"]);
    expect(visibleFilters(rows, "all").find((f) => f.filter === "check")).toEqual({ filter: "check", count: 1 });
  });

  it.each([
    ["HELLO", row(), true],
    ["there.", row({ mode: superDone }), true],
    ["there.", row({ mode: { ...superDone, status: "failed" } }), false],
    ["09:1", row(), true],
    ["absent", row(), false],
  ])("search %j", (query, r, match) => {
    expect(matchesSearch(r, query)).toBe(match);
  });
});

describe("groupByDay", () => {
  it("groups newest first under Today, Yesterday and a date", () => {
    const now = new Date(2026, 11, 17, 12, 0).getTime();
    const at = (d: number, h: number) => ({ createdAtMs: new Date(2026, 11, d, h).getTime(), id: `${d}-${h}` });
    const groups = groupByDay([at(15, 9), at(17, 1), at(16, 23), at(17, 11), at(16, 0)], now, "en-GB");
    expect(groups.map((g) => [g.label, g.rows.map((r) => r.id)])).toEqual([
      ["Today", ["17-11", "17-1"]],
      ["Yesterday", ["16-23", "16-0"]],
      ["Tue 15 Dec", ["15-9"]],
    ]);
  });
});

describe("marks and outcome texts", () => {
  it.each([
    [{ pasted: true, copied: true, app: "Mail", originalUsed: false }, "Pasted into Mail"],
    [{ pasted: true, copied: false, app: null, originalUsed: true }, "Original pasted"],
    [{ pasted: false, copied: true, app: "Mail", originalUsed: false }, "Copied only"],
    [{ pasted: false, copied: false, app: "Mail", originalUsed: false }, "Not pasted"],
  ])("delivery %j", (d, text) => expect(deliveryMark(d)).toBe(text));

  it("references", () => {
    expect(referenceMark({ needsCheck: true, gold: true })).toBe("To check");
    expect(referenceMark({ needsCheck: false, gold: true })).toBe("Gold");
    expect(referenceMark({ needsCheck: false, gold: false })).toBe("Corrected");
  });

  it.each<[boolean, string | null, number, string | null]>([
    [true, "invalid_provider_response", 0, "Velloran Sorvane's check refused the model's answer, so your original was used."],
    [true, "rate_limited", 2, "The polishing model hit its rate limit, so your original was used."],
    [true, "something_new", 0, "The polishing model could not answer, so your original was used."],
    [true, null, 0, "The polishing model could not answer, so your original was used."],
    [false, null, 1, "Polished, except 1 sentence Velloran Sorvane's check refused; it stays as you said it."],
    [false, null, 3, "Polished, except 3 sentences Velloran Sorvane's check refused; they stay as you said them."],
    [false, null, 0, null],
  ])("polishing outcome %s %s %d", (used, reason, n, text) => {
    expect(polishingOutcome(used, reason, n)).toBe(text);
  });

  it("names saved files", () => {
    const t = Date.UTC(2026, 11, 17, 9, 5, 7, 123);
    expect(audioFileName(t, "audio/wav")).toBe("velloran-sorvane-2026-12-17T09-05-07-123Z.wav");
    expect(audioFileName(t, "audio/ogg; codecs=opus")).toBe("velloran-sorvane-2026-12-17T09-05-07-123Z.ogg");
    expect(audioFileName(t, "audio/mp4")).toBe("velloran-sorvane-2026-12-17T09-05-07-123Z.m4a");
    expect(audioFileName(t, "audio/webm")).toBe("velloran-sorvane-2026-12-17T09-05-07-123Z.webm");
    expect(textFileName("abc-1", "result")).toBe("velloran-sorvane-abc-1-result.txt");
    expect(textFileName("../../etc/x", "raw")).toBe("velloran-sorvane-_etc_x-raw.txt");
  });
});

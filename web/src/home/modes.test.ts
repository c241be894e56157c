import { describe, expect, it } from "vitest";
import { modeChoices, modeDescription, NEEDS_TEXT_MODEL, polishProfile, readerVersions, type ModeProfile, type ReaderTexts } from "./modes";

const regular: ModeProfile = { id: "r", revision: 1, name: "Regular", kind: "regular", text_model: null };
const polish: ModeProfile = { id: "s1", revision: 2, name: "Polish", kind: "super", text_model: "writer-small" };
const formal: ModeProfile = { id: "s2", revision: 1, name: "Formal", kind: "super", text_model: "writer-large" };
const command: ModeProfile = { id: "c", revision: 1, name: "Command", kind: "command", text_model: null };
const all = [regular, command, polish, formal];

describe("modeChoices", () => {
  it("disables profiles without a ready text model unless active", () => {
    const choices = modeChoices(all, "s2", new Set(["writer-small"]));
    expect(choices.map((c) => [c.profile.id, c.disabled])).toEqual([["r", false], ["c", true], ["s1", false], ["s2", false]]);
    expect(choices[1].title).toBe(NEEDS_TEXT_MODEL);
    expect(choices[3].active).toBe(true);
  });
});

describe("modeDescription", () => {
  it.each([
    [regular, "Your words, with your dictionary’s fixes"],
    [polish, "Punctuation and flow by writer-small"],
    [{ ...polish, text_model: null }, "Punctuation and flow"],
    [command, "Speak an instruction for the selected text"],
    [{ ...command, text_model: "m" }, "Speak an instruction for the selected text · m"],
  ])("%j", (profile, text) => expect(modeDescription(profile)).toBe(text));
});

describe("polishProfile", () => {
  it.each<[string, string | null, string | null, string | null, string | null]>([
    ["picked wins", "s2", "s1", "s1", "s2"],
    ["job's Super profile", null, "s2", "s1", "s2"],
    ["job's regular profile skipped for the active Super", null, "r", "s2", "s2"],
    ["first Super otherwise", null, "r", "c", "s1"],
    ["unknown ids fall through", "gone", "gone", null, "s1"],
  ])("%s", (_n, picked, job, active, id) => {
    expect(polishProfile(all, picked, job, active)?.id ?? null).toBe(id);
  });
  it("has none without Super profiles", () => {
    expect(polishProfile([regular, command], null, null, null)).toBeNull();
  });
});

describe("readerVersions", () => {
  const base: ReaderTexts = { transcript: "hello there", modeResult: null, processed: null, cleaned: null };
  it.each<[string, Partial<ReaderTexts>, [string, string][]]>([
    ["transcript only", {}, [["raw", "As spoken"]]],
    ["regular result equal to transcript", { modeResult: { text: "hello there", kind: "regular", originalUsed: false, corrected: false } }, [["raw", "As spoken"]]],
    ["polished", { modeResult: { text: "Hello there.", kind: "super", originalUsed: false, corrected: false } }, [["result", "Polished"], ["raw", "As spoken"]]],
    ["original used", { modeResult: { text: "hello there", kind: "super", originalUsed: true, corrected: false } }, [["result", "Original"], ["raw", "As spoken"]]],
    ["command", { modeResult: { text: "done", kind: "command", originalUsed: false, corrected: false } }, [["result", "Command result"], ["raw", "As spoken"]]],
    ["processed differs, cleanup", { processed: "hello, there", cleaned: "Hello there" }, [["raw", "As spoken"], ["corrected", "Corrected"], ["cleaned", "Cleaned"]]],
    ["processed same as transcript", { processed: "hello there" }, [["raw", "As spoken"]]],
  ])("%s", (_n, over, versions) => {
    expect(readerVersions({ ...base, ...over }).map((v) => [v.version, v.label])).toEqual(versions);
  });
});

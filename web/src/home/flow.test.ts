import { describe, expect, it } from "vitest";
import type { SnapshotMessage } from "../session/messages";
import type { Progress, SessionState } from "../session/messages";
import {
  currentStep,
  elapsedText,
  flowAt,
  idleHint,
  initialFlow,
  nextFlow,
  outcomeText,
  progressSteps,
  recordButton,
  SETTLED_HOLD_MS,
  type FlowState,
  type OutcomeInputs,
} from "./flow";

const A = "11111111-1111-4111-8111-111111111111";
const B = "22222222-2222-4222-8222-222222222222";

function snap(state: SessionState, session: string | null, extra: Partial<SnapshotMessage> = {}): SnapshotMessage {
  return {
    version: 1, kind: "snapshot", epoch: "e", revision: 1, session_id: session, job_id: null,
    state, audio_saved: state !== "idle", error_code: state === "error" ? "capture_failed" : null, ...extra,
  };
}

function run(steps: [SnapshotMessage, number][]): FlowState[] {
  let s = initialFlow;
  return steps.map(([m, t]) => (s = nextFlow(s, m, t)));
}

describe("nextFlow", () => {
  it("follows a dictation this page saw start", () => {
    const states = run([
      [snap("requesting", A), 0],
      [snap("capturing", A), 100],
      [snap("saving", A), 2000],
      [snap("queued", A), 2100],
      [snap("transcribing", A, { progress: "transcribing" as Progress }), 2500],
      [snap("transcribing", A, { progress: "processing_text" as Progress }), 3000],
      [snap("success", A), 3700],
      [snap("idle", null), 3800],
    ]);
    expect(states.map((s) => s.flow)).toEqual([
      "opening", "recording", "transcribing", "transcribing", "transcribing", "processing", "done", "done",
    ]);
    expect(states[6].turnaroundMs).toBe(1700);
    expect(flowAt(states[7], 3700 + SETTLED_HOLD_MS - 1)).toBe("done");
    expect(flowAt(states[7], 3700 + SETTLED_HOLD_MS)).toBe("idle");
  });

  it.each<[string, SessionState, string | null, boolean]>([
    ["error", "error", "capture_failed", false],
    ["saved", "saved", null, true],
  ])("records how it ended: %s", (_n, end, code, saved) => {
    const last = run([[snap("capturing", A), 0], [snap(end, A), 10]]).at(-1)!;
    expect([last.flow, last.errorCode, last.saved]).toEqual([end === "error" ? "failed" : "done", code, saved]);
  });

  it("ignores a session it never saw requesting or capturing", () => {
    const states = run([
      [snap("transcribing", B, { progress: "transcribing" as Progress }), 0],
      [snap("success", B), 10],
    ]);
    expect(states.map((s) => s.flow)).toEqual(["idle", "idle"]);
  });

  it("a new dictation while the previous transcribes takes over the dock", () => {
    const states = run([
      [snap("capturing", A), 0],
      [snap("transcribing", A, { progress: "transcribing" as Progress }), 10],
      [snap("requesting", B), 20],
      [snap("success", A), 30],
      [snap("capturing", B), 40],
    ]);
    expect(states.map((s) => s.flow)).toEqual(["recording", "transcribing", "opening", "opening", "recording"]);
    expect(states[4].turnaroundMs).toBeNull();
  });
});

describe("dock texts", () => {
  it.each([
    ["idle", "start", null],
    ["done", "start", null],
    ["opening", "stop", null],
    ["recording", "stop", null],
    ["processing", "start", "Start the next dictation — this one keeps finishing"],
  ] as const)("record button in %s", (flow, action, title) => {
    expect(recordButton(flow)).toEqual({ action, title });
  });

  it("hints by shortcut and mode", () => {
    expect(idleHint("Ctrl+Shift+F9", false)).toBe("Hold Ctrl+Shift+F9 in any app · speak · let go");
    expect(idleHint("Ctrl+Shift+F9", true)).toBe("Press Ctrl+Shift+F9 in any app · speak · press again");
    expect(idleHint(null, true)).toBe("Press the button and speak · press again when you are done");
  });

  it.each([[0, "00:00"], [59_999, "00:59"], [61_000, "01:01"], [3_725_000, "62:05"], [-5, "00:00"]])(
    "elapsed %d -> %s", (ms, text) => expect(elapsedText(ms)).toBe(text),
  );

  it("steps and the current one", () => {
    expect(progressSteps("super", true)).toEqual(["Transcribe", "Polish", "Paste"]);
    expect(progressSteps("command", false)).toEqual(["Transcribe", "Command"]);
    expect(progressSteps("regular", false)).toEqual(["Transcribe"]);
    expect(currentStep("processing", ["Transcribe"])).toBe(0);
    expect(currentStep("processing", ["Transcribe", "Polish", "Paste"])).toBe(1);
    expect(currentStep("transcribing", ["Transcribe", "Polish"])).toBe(0);
  });
});

describe("outcomeText", () => {
  const base: OutcomeInputs = {
    flow: "done", errorCode: null, saved: false, words: 7, turnaroundMs: 1234,
    delivery: { known: true, pasted: true, copied: false, app: "Text Editor", message: null },
  };
  it.each<[string, Partial<OutcomeInputs>, string]>([
    ["pasted", {}, "Pasted into Text Editor · 7 words in 1.2 s"],
    ["pasted, app unknown", { delivery: { ...base.delivery, app: null } }, "Pasted · 7 words in 1.2 s"],
    ["copied", { delivery: { ...base.delivery, pasted: false, copied: true } }, "Copied — press Ctrl V to paste"],
    ["kept with message", { delivery: { ...base.delivery, pasted: false, message: "No window had focus" } }, "No window had focus"],
    ["kept", { delivery: { ...base.delivery, pasted: false } }, "Kept — nothing was pasted"],
    ["not yet known", { delivery: { ...base.delivery, known: false } }, "Transcribed · 7 words"],
    ["saved only", { saved: true }, "Saved — not transcribed, no speech model is ready"],
    ["storage full", { flow: "failed", errorCode: "storage_full" }, "Storage is full — your audio is saved"],
    ["failed", { flow: "failed", errorCode: "provider_failed" }, "Couldn’t transcribe — your audio is saved"],
  ])("%s", (_n, over, text) => {
    expect(outcomeText({ ...base, ...over })).toBe(text);
  });
});

// The dock's flow, derived from the session owner's snapshots, and the dock's texts.

import type { SnapshotMessage } from "../session/messages";

export type Flow = "idle" | "opening" | "recording" | "transcribing" | "processing" | "done" | "failed";

/** How long done and failed stay before the dock falls back to idle. */
export const SETTLED_HOLD_MS = 4500;

export interface FlowState {
  flow: Flow;
  /** The session this page saw requesting or capturing; only it drives the flow. */
  sessionId: string | null;
  firstTranscribingMs: number | null;
  /** From the first transcribing moment to done. */
  turnaroundMs: number | null;
  errorCode: string | null;
  saved: boolean;
  /** When the flow became done or failed. */
  settledAtMs: number | null;
}

export const initialFlow: FlowState = {
  flow: "idle",
  sessionId: null,
  firstTranscribingMs: null,
  turnaroundMs: null,
  errorCode: null,
  saved: false,
  settledAtMs: null,
};

function flowOf(snapshot: SnapshotMessage): Flow {
  switch (snapshot.state) {
    case "requesting":
      return "opening";
    case "capturing":
      return "recording";
    case "saving":
    case "queued":
      return "transcribing";
    case "transcribing":
      return snapshot.progress === "processing_text" ? "processing" : "transcribing";
    case "success":
    case "saved":
      return "done";
    case "error":
      return "failed";
    default:
      return "idle";
  }
}

export function nextFlow(state: FlowState, snapshot: SnapshotMessage, nowMs: number): FlowState {
  const starting = snapshot.state === "requesting" || snapshot.state === "capturing";
  if (starting && snapshot.session_id !== null && snapshot.session_id !== state.sessionId) {
    state = { ...initialFlow, sessionId: snapshot.session_id };
  }
  if (snapshot.session_id === null || snapshot.session_id !== state.sessionId) {
    // Another session's snapshot (or idle) changes nothing: the dock stays with the dictation it
    // follows, keeps what it settled, and is idle otherwise.
    return state;
  }
  const flow = flowOf(snapshot);
  const next: FlowState = { ...state, flow };
  if ((flow === "transcribing" || flow === "processing") && next.firstTranscribingMs === null) {
    next.firstTranscribingMs = nowMs;
  }
  if (flow === "done" || flow === "failed") {
    if (state.flow !== flow) next.settledAtMs = nowMs;
    if (flow === "done" && next.firstTranscribingMs !== null && next.turnaroundMs === null) {
      next.turnaroundMs = nowMs - next.firstTranscribingMs;
    }
    next.errorCode = flow === "failed" ? snapshot.error_code : null;
    next.saved = snapshot.state === "saved";
  }
  if (flow === "idle") next.sessionId = null;
  return next;
}

/** Done and failed fall back to idle after the hold. */
export function flowAt(state: FlowState, nowMs: number): Flow {
  if ((state.flow === "done" || state.flow === "failed") && state.settledAtMs !== null) {
    if (nowMs - state.settledAtMs >= SETTLED_HOLD_MS) return "idle";
  }
  return state.flow;
}

export function recordButton(flow: Flow): { action: "start" | "stop"; title: string | null } {
  if (flow === "opening" || flow === "recording") return { action: "stop", title: null };
  if (flow === "transcribing" || flow === "processing") {
    return { action: "start", title: "Start the next dictation — this one keeps finishing" };
  }
  return { action: "start", title: null };
}

export function idleHint(shortcut: string | null, toggle: boolean): string {
  if (!shortcut) return "Press the button and speak · press again when you are done";
  return toggle
    ? `Press ${shortcut} in any app · speak · press again`
    : `Hold ${shortcut} in any app · speak · let go`;
}

export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(total / 60);
  return `${String(minutes).padStart(2, "0")}:${String(total % 60).padStart(2, "0")}`;
}

export type ModeKind = "regular" | "super" | "command";

export function progressSteps(mode: ModeKind, willPaste: boolean): string[] {
  const steps = ["Transcribe"];
  if (mode === "super") steps.push("Polish");
  if (mode === "command") steps.push("Command");
  if (willPaste) steps.push("Paste");
  return steps;
}

/** Index of the current progress step. */
export function currentStep(flow: Flow, steps: readonly string[]): number {
  if (flow === "processing") return Math.min(1, steps.length - 1);
  return 0;
}

export interface OutcomeInputs {
  flow: "done" | "failed";
  errorCode: string | null;
  /** The dictation was saved without a transcription. */
  saved: boolean;
  delivery: { known: boolean; pasted: boolean; copied: boolean; app: string | null; message: string | null };
  words: number;
  turnaroundMs: number | null;
}

export function wordCount(text: string): number {
  return (text.match(/[\p{L}\p{N}\p{M}_'’-]+/gu) ?? []).length;
}

export function outcomeText(o: OutcomeInputs): string {
  if (o.flow === "failed") {
    return o.errorCode === "storage_full"
      ? "Storage is full — your audio is saved"
      : "Couldn’t transcribe — your audio is saved";
  }
  if (o.saved) return "Saved — not transcribed, no speech model is ready";
  const words = ` · ${o.words} words`;
  if (!o.delivery.known) return `Transcribed${words}`;
  if (o.delivery.pasted) {
    const into = o.delivery.app ? ` into ${o.delivery.app}` : "";
    const seconds = ((o.turnaroundMs ?? 0) / 1000).toFixed(1);
    return `Pasted${into}${words} in ${seconds} s`;
  }
  if (o.delivery.copied) return "Copied — press Ctrl V to paste";
  return o.delivery.message || "Kept — nothing was pasted";
}

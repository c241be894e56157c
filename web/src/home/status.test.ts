import { describe, expect, it } from "vitest";
import { statusChip, transcriptionUsable, unavailableReason, type EngineState, type ProviderState } from "./status";

const local: ProviderState = { id: "local", name: "This PC", configured: true, available: true };
const cloud: ProviderState = { id: "acme", name: "Acme Speech", configured: true, available: true };

function engine(over: Partial<EngineState> = {}): EngineState {
  return {
    api: "online",
    setupFailed: false,
    provider: local,
    local,
    model: "pocketsphinx-en-us",
    loadedModels: ["pocketsphinx-en-us"],
    vocabularyRead: true,
    capabilityMessage: "",
    ...over,
  };
}

const idle = { captureIdle: true, sessionBusy: false };

describe("statusChip", () => {
  it.each<[string, EngineState, { captureIdle: boolean; sessionBusy: boolean }, string, string]>([
    ["capturing wins over offline", engine({ api: "offline" }), { captureIdle: false, sessionBusy: true }, "busy", "Recording"],
    ["busy session", engine(), { captureIdle: true, sessionBusy: true }, "busy", "Working"],
    ["ready locally", engine(), idle, "online", "Ready"],
    ["ready in the cloud", engine({ provider: cloud }), idle, "online", "Ready"],
    ["local model not loaded", engine({ loadedModels: ["other"] }), idle, "warn", "Model not ready"],
    ["offline", engine({ api: "offline" }), idle, "offline", "Offline"],
    ["connecting", engine({ api: "connecting" }), idle, "connecting", "Connecting…"],
  ])("%s", (_name, state, activity, tone, label) => {
    const chip = statusChip(state, activity);
    expect([chip.tone, chip.label]).toEqual([tone, label]);
  });

  it("names the model and the place", () => {
    expect(statusChip(engine(), idle).detail).toBe("pocketsphinx-en-us · on this PC");
    expect(statusChip(engine({ provider: cloud, model: "fast-1" }), idle).detail).toBe("fast-1 · Acme Speech");
  });

  it("tells whether a not-ready model will still be tried", () => {
    expect(statusChip(engine({ provider: { ...cloud, available: false }, capabilityMessage: "x" }), idle).detail).toBe(
      "Velloran Sorvane will try to transcribe. Your recording is kept if it cannot finish.",
    );
    expect(statusChip(engine({ provider: null }), idle).detail).toBe(
      "Recording still works, but nothing will be transcribed.",
    );
  });

  it("offers the right action", () => {
    expect(statusChip(engine({ api: "offline" }), idle).action).toBe("reconnect");
    expect(statusChip(engine({ api: "connecting" }), idle).action).toBe("check_again");
  });
});

describe("transcriptionUsable", () => {
  it.each<[string, Partial<EngineState>, boolean]>([
    ["all ready", {}, true],
    ["api offline", { api: "offline" }, false],
    ["no provider", { provider: null }, false],
    ["provider not configured", { provider: { ...cloud, configured: false } }, false],
    ["local not available", { provider: { ...local, available: false } }, false],
    ["cloud not yet verified still usable", { provider: { ...cloud, available: false } }, true],
    ["selected local model not loaded", { loadedModels: ["a", "b"] }, false],
    ["vocabulary read failed", { vocabularyRead: false }, false],
    ["capability check fails", { capabilityMessage: "Needs a newer engine." }, false],
  ])("%s", (_name, over, usable) => {
    expect(transcriptionUsable(engine(over))).toBe(usable);
  });
});

describe("unavailableReason", () => {
  const notLocal = { ...local, configured: false, available: false };
  it.each<[string, Partial<EngineState>, string]>([
    ["setup read failed", { setupFailed: true, loadedModels: ["x"] },
      "Transcription settings are unavailable. Reconnect the backend; recording and saved audio remain available."],
    ["local model not loaded", { loadedModels: ["tiny", "base"] }, "Select the configured local model: tiny, base."],
    ["local not available", { provider: { ...local, available: false }, loadedModels: [] },
      "The local model is not ready. Settings → Transcription shows the actual model and runtime state."],
    ["cloud not available", { provider: { ...cloud, available: false } },
      "Configured cloud provider; the first transcription is unverified and can be tried."],
    ["local not configured", { provider: null, local: notLocal },
      "Choose and download or import a model in Settings → Transcription. Recording remains available."],
    ["otherwise", { provider: { ...cloud, configured: false } },
      "No credentials or local model configured. Recording remains available."],
  ])("%s", (_name, over, reason) => {
    expect(unavailableReason(engine(over)).reason).toBe(reason);
  });

  it("carries the capability message", () => {
    expect(unavailableReason(engine({ capabilityMessage: "Needs a newer engine." })).capability).toBe("Needs a newer engine.");
    expect(unavailableReason(engine()).capability).toBeNull();
  });
});

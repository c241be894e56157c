// Status chip, transcription usability and the reason transcription cannot start.

export type ApiState = "online" | "offline" | "connecting";
export type ChipTone = "busy" | "online" | "warn" | "offline" | "connecting";

export interface ProviderState {
  /** "local" or a cloud provider's id. */
  id: string;
  /** Shown name of the provider (for cloud providers). */
  name: string;
  configured: boolean;
  available: boolean;
}

export interface EngineState {
  api: ApiState;
  /** The setup API's transcription settings could not be read. */
  setupFailed: boolean;
  /** The selected provider, null when none is selected. */
  provider: ProviderState | null;
  /** The local provider, when the API lists it. */
  local: ProviderState | null;
  /** The selected model. */
  model: string;
  /** Models the local engine has loaded. */
  loadedModels: readonly string[];
  vocabularyRead: boolean;
  /** The capability check's message; empty when transcription passes it. */
  capabilityMessage: string;
}

export interface StatusChip {
  tone: ChipTone;
  label: string;
  detail: string;
  action: "reconnect" | "check_again" | null;
}

function localModelMissing(engine: EngineState): boolean {
  return (
    engine.provider?.id === "local" &&
    engine.loadedModels.length > 0 &&
    !engine.loadedModels.includes(engine.model)
  );
}

export function transcriptionUsable(engine: EngineState): boolean {
  const provider = engine.provider;
  if (engine.api !== "online" || !provider || !provider.configured) return false;
  if (provider.id === "local" && (!provider.available || localModelMissing(engine))) return false;
  return engine.vocabularyRead && engine.capabilityMessage === "";
}

export function statusChip(engine: EngineState, activity: { captureIdle: boolean; sessionBusy: boolean }): StatusChip {
  if (!activity.captureIdle) {
    return { tone: "busy", label: "Recording", detail: "Listening · audio is saved as it is captured", action: null };
  }
  if (activity.sessionBusy) {
    return { tone: "busy", label: "Working", detail: "Turning your words into text", action: null };
  }
  if (engine.api === "online") {
    const provider = engine.provider;
    if (provider && transcriptionUsable(engine)) {
      const place = provider.id === "local" ? "on this PC" : provider.name;
      return { tone: "online", label: "Ready", detail: `${engine.model} · ${place}`, action: null };
    }
    return {
      tone: "warn",
      label: "Model not ready",
      detail: provider?.configured
        ? "Velloran Sorvane will try to transcribe. Your recording is kept if it cannot finish."
        : "Recording still works, but nothing will be transcribed.",
      action: null,
    };
  }
  if (engine.api === "offline") {
    return {
      tone: "offline",
      label: "Offline",
      detail: "Velloran Sorvane can't reach its speech service. Recording still works and your audio is safe.",
      action: "reconnect",
    };
  }
  return {
    tone: "connecting",
    label: "Connecting…",
    detail: "Starting Velloran Sorvane's speech service.",
    action: "check_again",
  };
}

/** Why transcription cannot start, and the capability check's message when there is one. */
export function unavailableReason(engine: EngineState): { reason: string; capability: string | null } {
  const capability = engine.capabilityMessage !== "" ? engine.capabilityMessage : null;
  const provider = engine.provider;
  let reason: string;
  if (engine.setupFailed) {
    reason = "Transcription settings are unavailable. Reconnect the backend; recording and saved audio remain available.";
  } else if (localModelMissing(engine)) {
    reason = `Select the configured local model: ${engine.loadedModels.join(", ")}.`;
  } else if (provider?.id === "local" && provider.configured && !provider.available) {
    reason = "The local model is not ready. Settings → Transcription shows the actual model and runtime state.";
  } else if (provider && provider.id !== "local" && provider.configured && !provider.available) {
    reason = "Configured cloud provider; the first transcription is unverified and can be tried.";
  } else if (!engine.local?.configured) {
    reason = "Choose and download or import a model in Settings → Transcription. Recording remains available.";
  } else {
    reason = "No credentials or local model configured. Recording remains available.";
  }
  return { reason, capability };
}

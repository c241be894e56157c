// What the frame's reads mean for the session owner and the views: the settings the owner takes
// at every start and retry, the status chip's inputs, usability and the unavailable reason.
import type { EngineState } from '../home/status';
import { transcriptionUsable, unavailableReason } from '../home/status';
import type { SessionSettings } from '../session/ports';
import { capabilityCheck } from './capabilities';
import type { ReadState } from './reads';
import { record } from './settings';

function selection(state: ReadState): { provider: string; model: string } {
  const chosen = record(state.settings.transcription.selection);
  return {
    provider: typeof chosen?.provider === 'string' ? chosen.provider : '',
    model: typeof chosen?.model === 'string' ? chosen.model : '',
  };
}

export function engineState(state: ReadState): EngineState {
  const { provider, model } = selection(state);
  const selected = state.providers.find((entry) => entry.id === provider) ?? null;
  const local = state.providers.find((entry) => entry.id === 'local') ?? null;
  return {
    api: state.api,
    setupFailed: state.setupAttempted && !state.setupOk,
    provider: selected,
    local,
    model,
    loadedModels: local?.models ?? [],
    vocabularyRead: state.vocabularyOk,
    capabilityMessage: capabilityCheck(state.settings.transcription),
  };
}

// The options a dictation is submitted with, or null when transcription is not usable now. A
// configured but unverified cloud key is still tried.
export function submitOptions(state: ReadState): Record<string, unknown> | null {
  const engine = engineState(state);
  const provider = engine.provider;
  if (!state.setupOk || !state.vocabularyOk || state.api !== 'online' || !provider?.configured) return null;
  if (provider.id === 'local' && engine.loadedModels.length > 0 && !engine.loadedModels.includes(engine.model)) return null;
  if (engine.capabilityMessage !== '') return null;
  return { ...structuredClone(state.settings.transcription), cleanup: { mode: 'off' } };
}

export function sessionSettings(state: ReadState): SessionSettings {
  return {
    language: state.settings.transcription.input_language,
    loading: !(state.setupAttempted && state.vocabularyAttempted && state.providersAttempted),
    options: submitOptions(state),
  };
}

export interface Availability {
  usable: boolean;
  unavailableReason: string;
  capabilityMessage: string;
}

export function availability(state: ReadState): Availability {
  const engine = engineState(state);
  // Without a good setup read no options are submitted, so Transcribe and Retry would do nothing.
  const usable = state.setupOk && transcriptionUsable(engine);
  return {
    usable,
    unavailableReason: usable ? '' : unavailableReason(engine).reason,
    capabilityMessage: engine.capabilityMessage,
  };
}

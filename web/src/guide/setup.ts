// The parts of the setup document the guide reads: the model catalogue with each model's weights,
// the speech worker, and the cloud providers' key states.

export type WeightsState =
  | { state: 'not_installed'; resumable_bytes?: number | null }
  | { state: 'downloading'; downloaded_bytes: number; total_bytes: number }
  | { state: 'verifying' }
  | { state: 'installed' }
  | { state: 'failed'; error: string };

export interface SetupModel {
  id: string;
  display_name: string;
  bytes: number;
  input_languages: string[];
  compatibility_issue?: string | null;
  selected?: boolean;
  weights: WeightsState;
  notes?: string;
  license?: string;
  source_name?: string;
  metadata?: { precision?: string | null; attribution?: string | null };
}

export type WorkerState = 'idle' | 'missing_runtime' | 'missing_weights' | 'starting' | 'ready' | 'failed' | 'stopping';

export interface SetupRuntime {
  worker: {
    state: WorkerState | string;
    model?: string | null;
    device?: string | null;
    backend?: string | null;
    detail?: string | null;
    error?: string | null;
  };
  hardware?: { cpu_threads?: number | null; available_ram_bytes?: number | null };
  execution?: { gpu_available?: boolean };
}

export type CredentialState = 'absent' | 'unreadable' | 'environment' | 'protected_store';

export interface SetupProvider {
  provider: string;
  models: string[];
  credential: CredentialState;
  verified?: boolean;
  check?: { outcome: 'accepted' | 'rejected' | 'unreachable'; checked_at_ms: number } | null;
}

// The selection as the settings hold it: a local model or a cloud provider.
export interface EngineSelection {
  kind: 'local' | 'cloud';
  model?: string | null;
  provider?: string | null;
}

export interface SetupDocument {
  first_run: boolean;
  selection: EngineSelection;
  models: SetupModel[];
  runtime: SetupRuntime;
  cloud: SetupProvider[];
}

export const INVALID_SETUP = 'The server returned an invalid setup document.';

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

const CREDENTIALS: readonly CredentialState[] = ['absent', 'unreadable', 'environment', 'protected_store'];

// The setup API's document (the `data` of GET /api/v1/setup and of every setup action's answer)
// as the guide reads it. Throws INVALID_SETUP when the parts every reader relies on are missing.
export function readSetupDocument(value: unknown): SetupDocument {
  const data = record(value);
  const runtime = record(data?.runtime);
  const worker = record(runtime?.worker);
  const transcription = record(record(data?.settings)?.transcription);
  if (!data || !Array.isArray(data.models) || !Array.isArray(data.cloud) || typeof worker?.state !== 'string' || !transcription) {
    throw new Error(INVALID_SETUP);
  }
  const selection = record(transcription.selection);
  const provider = typeof selection?.provider === 'string' ? selection.provider : null;
  const model = typeof selection?.model === 'string' ? selection.model : null;
  const models: SetupModel[] = [];
  for (const entry of data.models.map(record)) {
    if (!entry || typeof entry.id !== 'string') continue;
    const weights = record(entry.weights);
    models.push({
      ...(entry as unknown as SetupModel),
      display_name: typeof entry.display_name === 'string' ? entry.display_name : entry.id,
      bytes: typeof entry.bytes === 'number' ? entry.bytes : 0,
      input_languages: Array.isArray(entry.input_languages) ? entry.input_languages.filter((l): l is string => typeof l === 'string') : [],
      weights: (weights && typeof weights.state === 'string' ? weights : { state: 'not_installed' }) as WeightsState,
    });
  }
  const cloud: SetupProvider[] = [];
  for (const entry of data.cloud.map(record)) {
    if (!entry || typeof entry.provider !== 'string') continue;
    const credential = CREDENTIALS.includes(entry.credential as CredentialState) ? (entry.credential as CredentialState) : 'absent';
    const check = record(entry.check);
    cloud.push({
      provider: entry.provider,
      models: Array.isArray(entry.models) ? entry.models.filter((m): m is string => typeof m === 'string') : [],
      credential,
      verified: entry.verified === true,
      check:
        check && (check.outcome === 'accepted' || check.outcome === 'rejected' || check.outcome === 'unreachable')
          ? { outcome: check.outcome, checked_at_ms: typeof check.checked_at_ms === 'number' ? check.checked_at_ms : 0 }
          : null,
    });
  }
  return {
    first_run: data.first_run === true,
    selection: provider === 'local' || provider === null ? { kind: 'local', model } : { kind: 'cloud', provider, model },
    models,
    runtime: runtime as unknown as SetupRuntime,
    cloud,
  };
}

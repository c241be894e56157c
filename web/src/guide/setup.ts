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
}

export type WorkerState = 'idle' | 'missing_runtime' | 'missing_weights' | 'starting' | 'ready' | 'failed' | 'stopping';

export interface SetupRuntime {
  worker: { state: WorkerState | string; model?: string | null; device?: string | null; backend?: string | null };
  hardware?: { cpu_threads?: number | null; available_ram_bytes?: number | null };
  execution?: { gpu_available?: boolean };
}

export type CredentialState = 'absent' | 'unreadable' | 'environment' | 'protected_store';

export interface SetupProvider {
  provider: string;
  models: string[];
  credential: CredentialState;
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

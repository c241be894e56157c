// Texts of the engine step's model card and worker line: sizes, licence names, the weights state
// and its failure texts by code, the card's button, and the cloud providers' key lines.
// The settings' speech-engine section shows the same failure, runtime and worker texts.

import type { CredentialState, SetupModel, SetupRuntime } from './setup';

export const MODEL_ID = /^[a-z0-9-]{1,64}$/;
export const UNKNOWN_MODEL = 'Unknown model.';
export const NO_KEY_TO_CHECK = 'No key is stored for this provider yet, so there is nothing to check.';
export const VERIFYING_TEXT = 'Checking the downloaded file against its published checksum…';

// Sizes count in powers of ten: GB with two decimals, MB with one, else KB.
export function formatSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(2)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  return `${Math.round(bytes / 1e3)} KB`;
}

const LICENCES: Readonly<Record<string, string>> = {
  mit: 'MIT License',
  'apache-2.0': 'Apache License 2.0',
  'cc-by-4.0': 'CC BY 4.0',
};

export function licenceName(license: string): string {
  return LICENCES[license.toLowerCase()] ?? license;
}

export function precisionName(precision: string | null | undefined): string {
  return precision ? precision.toUpperCase() : 'F16';
}

export const WEIGHTS_FAILURES: Readonly<Record<string, string>> = {
  checksum_mismatch: 'The file did not match the published SHA-256 checksum and was removed. Download or import it again.',
  size_mismatch: 'The file size did not match the published weights. It was removed.',
  download_canceled: 'Download canceled. The partial file was kept and resumes from where it stopped.',
  weights_file_missing: 'No weights file was found at the expected import location.',
  weights_unreadable: 'The weights file could not be read.',
  download_interrupted: 'The download was interrupted. Resume to continue from the saved bytes.',
  download_stalled: 'The download stalled. Resume to continue from the saved bytes.',
  source_unreachable: 'The download source could not be reached. Check the connection and resume.',
  source_rejected: 'The download source rejected the request.',
  source_invalid: 'The download source address is not allowed.',
  storage_failed: 'Velloran Sorvane could not write to the models directory. Check free space and permissions.',
  registry_unwritable: 'Verified weights could not be recorded. Check the state directory permissions and verify again.',
  download_incomplete: 'The download ended before all bytes arrived. Resume to continue.',
  partial_file_invalid: 'The partial file was larger than the published weights and was discarded.',
  unknown_model: 'Unknown model.',
};

export function weightsFailureText(code: string): string {
  return Object.hasOwn(WEIGHTS_FAILURES, code) ? WEIGHTS_FAILURES[code] : `Weights problem: ${code}.`;
}

export const RUNTIME_PROBLEMS: Readonly<Record<string, string>> = {
  runtime_not_packaged:
    'This build has no bundled inference runtime. Local transcription needs the packaged desktop app or TAMBLE_RUNTIME_DIR on the server.',
  worker_executable_missing: 'The bundled whisper-server executable is missing. Reinstall Velloran Sorvane.',
  metal_backend_missing: 'The GPU (Metal) runtime is missing. Reinstall Velloran Sorvane or choose CPU.',
  vulkan_backend_missing: 'The GPU (Vulkan) runtime is missing. Install it or choose CPU with a CPU runtime installed.',
  cpu_runtime_missing: 'The independent CPU runtime is missing. Install a build containing the CPU runtime.',
  compatible_runtime_missing: 'No compatible CPU or GPU runtime is installed.',
  ffmpeg_missing: 'The bundled audio converter (ffmpeg) is missing. Reinstall Velloran Sorvane.',
};

export function runtimeProblemText(code: string): string {
  return Object.hasOwn(RUNTIME_PROBLEMS, code) ? RUNTIME_PROBLEMS[code] : `Runtime problem: ${code}.`;
}

export const WORKER_FAILURES: Readonly<Record<string, string>> = {
  gpu_inference_failed: 'GPU inference failed. The same model is prepared on CPU; retry the saved recording when ready.',
  gpu_backend_not_used:
    'The model loaded without the requested GPU backend. Check the GPU driver or choose Automatic with a CPU runtime installed.',
  cpu_backend_not_used: 'The worker did not confirm CPU execution. Reinstall the CPU runtime and retry.',
  gpu_unavailable: 'No GPU device was found. Choose Automatic or CPU with a CPU runtime installed.',
  loaded_model_mismatch: 'The worker loaded different weights than the verified file. Retry after verifying the weights.',
  worker_exited: 'The inference worker stopped unexpectedly. Velloran Sorvane restarts it automatically up to three times.',
  worker_exited_during_startup: 'The inference worker exited while loading the model.',
  worker_start_timeout: 'The model did not finish loading in time.',
  worker_start_failed: 'The inference worker could not be started.',
  weights_missing: 'The selected weights are not installed.',
  weights_changed_since_verification: 'The weights file changed since it was verified. Verify it again.',
  loopback_port_unavailable: 'No loopback port was available for the worker.',
  state_directory_unwritable: 'The state directory is not writable.',
};

export function workerFailureText(code: string): string {
  return Object.hasOwn(WORKER_FAILURES, code) ? WORKER_FAILURES[code] : `Worker failure: ${code}.`;
}

export interface WeightsView {
  line: string | null;
  button: string | null; // null while verifying
}

export function weightsView(m: SetupModel): WeightsView {
  const w = m.weights;
  switch (w.state) {
    case 'downloading':
      return {
        line: `Downloading ${formatSize(w.downloaded_bytes)} of ${formatSize(w.total_bytes)}. You can leave this screen open.`,
        button: 'Cancel download',
      };
    case 'verifying':
      return { line: VERIFYING_TEXT, button: null };
    case 'installed':
      return { line: null, button: 'Use this model' };
    case 'failed':
      return { line: weightsFailureText(w.error), button: `Download ${formatSize(m.bytes)}` };
    default:
      return {
        line: null,
        button: w.resumable_bytes ? `Resume download (${formatSize(w.resumable_bytes)} kept)` : `Download ${formatSize(m.bytes)}`,
      };
  }
}

// The worker line under the card; `retry` offers "Retry loading".
export function workerLine(runtime: SetupRuntime, detail?: string | null, error?: string | null): { text: string; retry: boolean } {
  const w = runtime.worker;
  const model = w.model ?? '';
  switch (w.state) {
    case 'missing_runtime':
      return { text: runtimeProblemText(detail ?? 'unknown'), retry: false };
    case 'missing_weights':
      return { text: `${model} is selected but its weights are not installed.`, retry: false };
    case 'starting':
      return { text: `Loading ${model} into memory… the first load can take a minute.`, retry: false };
    case 'ready':
      return { text: `${model} is loaded and running on ${w.device ?? ''} (${w.backend ?? ''}).`, retry: false };
    case 'failed':
      return { text: workerFailureText(error ?? 'unknown'), retry: true };
    case 'stopping':
      return { text: `Unloading ${model}…`, retry: false };
    default:
      return { text: 'No model is loaded yet.', retry: false };
  }
}

export interface KeyCheck {
  checking: boolean;
  verified: boolean;
  outcome?: 'accepted' | 'rejected' | 'unreachable' | null;
  checkedAt?: string | null; // already formatted for display
}

export function keyState(provider: string, credential: CredentialState, check: KeyCheck): { badge: string; text: string } {
  if (credential === 'absent') return { badge: 'No key', text: 'No key stored.' };
  if (credential === 'unreadable') {
    return { badge: 'Error', text: 'A stored key exists but this backend cannot read it. Set it again.' };
  }
  const source =
    credential === 'environment' ? 'Key read from the server environment.' : 'Key stored in the system keyring for this user.';
  const [badge, tail] = check.checking
    ? ['Checking', `Asking ${provider} whether it accepts the key…`]
    : check.verified
      ? ['Verified', 'Working: a transcript has already succeeded with it.']
      : check.outcome === 'accepted'
        ? ['Connected', `${provider} accepted it at ${check.checkedAt ?? ''}. No transcript has run yet.`]
        : check.outcome === 'rejected'
          ? ['Error', `${provider} rejected it. Replace the key.`]
          : check.outcome === 'unreachable'
            ? ['Unreachable', `${provider} could not be reached, so the key is still unproven.`]
            : ['Not checked', 'Not checked yet.'];
  return { badge, text: `${source} ${tail}` };
}

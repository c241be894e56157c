// The words shown for a failed request of the setup routes.
import { ApiError } from '../clients/api';

export const UNSUPPORTED_CAPABILITY =
  'This model does not support the selected speech language. Choose a compatible model or language.';
export const SETUP_BUSY = 'Wait for inference, downloads or verification to finish. Cancel a download before deleting its files.';
export const SETTINGS_BUSY = 'Velloran Sorvane is still switching models. Try that again in a moment.';
export const SETUP_REJECTED = 'The setup request was rejected. Refresh and try again.';
export const BACKEND_UNAVAILABLE = 'Velloran Sorvane’s backend is unavailable. Saved audio and text remain on this device.';
export const SETUP_UNREACHABLE = 'Transcription setup could not be reached. Your choices are still here; try again.';

export function setupError(error: unknown, forSettingsSave = false): string {
  const code = error instanceof ApiError ? error.code : null;
  if (code === 'unsupported_capability') return UNSUPPORTED_CAPABILITY;
  if (code === 'idempotency_conflict') return forSettingsSave ? SETTINGS_BUSY : SETUP_BUSY;
  if (code === 'invalid_request') return SETUP_REJECTED;
  if (error instanceof ApiError && error.status === 503) return BACKEND_UNAVAILABLE;
  return SETUP_UNREACHABLE;
}

export function settingsSaveError(error: unknown): string {
  return setupError(error, true);
}

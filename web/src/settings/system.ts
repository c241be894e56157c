// The shell's system settings (`launch_at_login`, `sounds`, `duck_audio`), shared by General and
// Microphone & sound. A change is sent as the record read again just before, with only the changed
// key replaced, so a change made elsewhere meanwhile is never undone; then it is read back.
import type { Host } from '../clients/api';
import { failureText } from './ui';

export interface SystemSettings {
  launch_at_login: boolean;
  sounds: boolean;
  duck_audio: boolean;
  [key: string]: unknown;
}

export type SystemKey = 'launch_at_login' | 'sounds' | 'duck_audio';
export const READ_FAILED = 'Application settings could not be loaded.';
export const SAVE_FAILED = 'Application settings could not be saved.';

// The key that changed: `launch_at_login` if it differs, else `sounds`, else `duck_audio`.
export function changedKey(before: SystemSettings, after: SystemSettings): SystemKey | null {
  for (const key of ['launch_at_login', 'sounds', 'duck_audio'] as const) if (before[key] !== after[key]) return key;
  return null;
}

export async function readSystem(host: Host): Promise<SystemSettings> {
  try {
    return await host.invoke<SystemSettings>('system_settings_get');
  } catch (error) {
    throw new Error(failureText(error, READ_FAILED));
  }
}

// Saves `key` as `value`; resolves with the record read back.
export async function saveSystem(host: Host, key: SystemKey, value: boolean): Promise<SystemSettings> {
  const current = await readSystem(host);
  const next = { ...current, [key]: value };
  const changed = changedKey(current, next) ?? key;
  try {
    await host.invoke('system_settings_save', { settings: next, changed });
  } catch (error) {
    throw new Error(failureText(error, SAVE_FAILED));
  }
  return readSystem(host);
}

// Whether the first-run guide replaces the frame, and the guide's progress kept by the shell.
import type { Host } from '../clients/api';
import { record } from './settings';

export async function guideDue(host: Host): Promise<boolean> {
  if (!host.hosted()) return false;
  try {
    const progress = record(await host.invoke<unknown>('onboarding_get'));
    const completed = progress?.completed_version;
    const current = progress?.current_version;
    return typeof completed === 'number' && typeof current === 'number' && completed < current;
  } catch {
    return false;
  }
}

// Finishing the guide, or asking to run it again.
export function saveGuideProgress(host: Host, completed: boolean): Promise<unknown> {
  return host.invoke('onboarding_save', { completed });
}

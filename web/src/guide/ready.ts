// The ready step's launch-at-login switch: read on entry and whenever the window regains focus,
// saved on change; failures are shown, never taken for the new state.

export const LAUNCH_LABEL = 'Start Velloran Sorvane when I log in';
export const RECOMMENDED = 'Recommended';
export const READ_FAILED = 'Application settings could not be read.';
export const SAVE_FAILED = 'That setting could not be saved.';
export const FINISH_LABEL = 'Start using Velloran Sorvane';

export interface SystemSettings {
  launch_at_login: boolean;
  [key: string]: unknown;
}

export interface LaunchView {
  value: boolean | null; // null until read
  error: string | null;
}

export interface LaunchPorts {
  read(): Promise<SystemSettings>;
  save(settings: SystemSettings, changed: 'launch_at_login'): Promise<SystemSettings>;
}

export async function readLaunch(ports: LaunchPorts, previous: LaunchView): Promise<{ view: LaunchView; settings: SystemSettings | null }> {
  try {
    const settings = await ports.read();
    return { view: { value: settings.launch_at_login === true, error: null }, settings };
  } catch {
    return { view: { value: previous.value, error: READ_FAILED }, settings: null };
  }
}

// Saves the switch on top of the last settings read; on failure the switch shows what is stored.
export async function saveLaunch(
  ports: LaunchPorts,
  settings: SystemSettings,
  wanted: boolean,
): Promise<{ view: LaunchView; settings: SystemSettings }> {
  try {
    const saved = await ports.save({ ...settings, launch_at_login: wanted }, 'launch_at_login');
    return { view: { value: saved.launch_at_login === true, error: null }, settings: saved };
  } catch {
    return { view: { value: settings.launch_at_login === true, error: SAVE_FAILED }, settings };
  }
}

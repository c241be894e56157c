// The voice step's microphone list. No device-change event reaches the page, so the list is read
// again every 2 s while the step is shown and whenever the window regains focus; the selector
// shows "System default" plus the devices, and a selected device that went away as unavailable.

export interface Microphone {
  id: string;
  label: string;
}

export interface MicrophoneList {
  devices: Microphone[];
  selected_id: string | null;
}

export const MICROPHONE_POLL_MS = 2000;
export const SYSTEM_DEFAULT_LABEL = 'System default';
export const UNAVAILABLE_LABEL = 'Selected microphone (unavailable)';
export const UNAVAILABLE_TEXT =
  'The selected microphone is unavailable. Reconnect it or choose another input before recording.';

export interface SelectorOption {
  value: string; // '' is the system default
  label: string;
}

export interface SelectorModel {
  options: SelectorOption[];
  value: string;
  warning: string | null;
}

export function microphoneSelector(list: MicrophoneList): SelectorModel {
  const options: SelectorOption[] = [{ value: '', label: SYSTEM_DEFAULT_LABEL }];
  for (const d of list.devices) options.push({ value: d.id, label: d.label || d.id });
  const selected = list.selected_id ?? '';
  if (selected !== '' && !list.devices.some((d) => d.id === selected)) {
    options.push({ value: selected, label: UNAVAILABLE_LABEL });
    return { options, value: selected, warning: UNAVAILABLE_TEXT };
  }
  return { options, value: selected, warning: null };
}

export interface PollerHooks {
  read(): Promise<MicrophoneList>;
  onList(list: MicrophoneList): void;
  onError?(error: unknown): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  // Calls fn whenever the window regains focus; returns the unsubscribe function.
  onFocus(fn: () => void): () => void;
}

export interface MicrophonePoller {
  refresh(): void; // "Refresh microphones"
  stop(): void;
}

// Reads at once, then 2 s after each read ends; a focus or a refresh reads at once unless a read is
// already under way. Never two reads at a time, and nothing is reported after stop().
export function startMicrophonePoller(hooks: PollerHooks): MicrophonePoller {
  let stopped = false;
  let reading = false;
  let again = false;
  let timer: unknown = null;

  const schedule = () => {
    if (stopped) return;
    timer = hooks.setTimer(() => {
      timer = null;
      void read();
    }, MICROPHONE_POLL_MS);
  };

  const read = async () => {
    if (stopped) return;
    if (reading) {
      again = true;
      return;
    }
    if (timer !== null) {
      hooks.clearTimer(timer);
      timer = null;
    }
    reading = true;
    try {
      const list = await hooks.read();
      if (!stopped) hooks.onList(list);
    } catch (error) {
      if (!stopped) hooks.onError?.(error);
    } finally {
      reading = false;
    }
    if (again) {
      again = false;
      void read();
      return;
    }
    schedule();
  };

  const unsubscribe = hooks.onFocus(() => void read());
  void read();
  return {
    refresh: () => void read(),
    stop: () => {
      stopped = true;
      unsubscribe();
      if (timer !== null) hooks.clearTimer(timer);
      timer = null;
    },
  };
}

// The answer of `list_microphones`.
export function readMicrophones(value: unknown): MicrophoneList {
  const answer = recordOf(value);
  const devices = Array.isArray(answer?.devices)
    ? answer.devices
        .map(recordOf)
        .filter((d): d is Record<string, unknown> => !!d && typeof d.id === 'string')
        .map((d) => ({ id: d.id as string, label: typeof d.label === 'string' ? d.label : '' }))
    : [];
  return { devices, selected_id: typeof answer?.selected_id === 'string' ? answer.selected_id : null };
}

function recordOf(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

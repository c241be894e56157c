// The overlay preferences as the page reads them, with the values it starts from.

export type Visibility = 'off' | 'recording' | 'always';

export interface OverlayPreferences {
  completion_hold_ms: number;
  auto_dismiss: boolean;
  reduced_motion: boolean;
  visibility: string;
  scale: number;
  panel_colors: { background?: unknown; wave?: unknown } | null;
}

export const DEFAULT_PREFERENCES: OverlayPreferences = Object.freeze({
  completion_hold_ms: 1200,
  auto_dismiss: true,
  reduced_motion: false,
  visibility: 'recording',
  scale: 1,
  panel_colors: null,
});

// A `tamble-preferences` payload; each missing or mistyped field takes its starting value.
export function readPreferences(payload: unknown): OverlayPreferences {
  const source = payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
  const number = (value: unknown, fallback: number) =>
    typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : fallback;
  const colours = source.panel_colors;
  return {
    completion_hold_ms: number(source.completion_hold_ms, DEFAULT_PREFERENCES.completion_hold_ms),
    auto_dismiss: typeof source.auto_dismiss === 'boolean' ? source.auto_dismiss : DEFAULT_PREFERENCES.auto_dismiss,
    reduced_motion: source.reduced_motion === true,
    visibility: typeof source.visibility === 'string' ? source.visibility : DEFAULT_PREFERENCES.visibility,
    scale: number(source.scale, 0) > 0 ? (source.scale as number) : DEFAULT_PREFERENCES.scale,
    panel_colors: colours !== null && typeof colours === 'object' ? (colours as OverlayPreferences['panel_colors']) : null,
  };
}

// When the page sends `dismiss` by itself: only a saved recording with auto dismissal on.
export function dismissDelay(state: string, preferences: OverlayPreferences): number | null {
  return state === 'saved' && preferences.auto_dismiss ? preferences.completion_hold_ms : null;
}

// Sizes of the menu: the panel inside a transparent 14 px shadow margin, bounded by the space the
// shell says is available.

export const MARGIN = 14;
export const PANEL_MIN_WIDTH = 288;
export const BACK_BAR_HEIGHT = 44;

// The panel's largest width; the style sheet's minimum of 288 px still wins over it.
export function panelMaxWidth(maxWidth: number): number {
  return Math.min(360, Math.max(220, maxWidth - 2 * MARGIN));
}

// The row list's largest height (the back bar stays outside it); Infinity when unbounded.
export function listMaxHeight(maxHeight: number, hasTitle: boolean): number {
  return Math.max(120, maxHeight - 2 * MARGIN - (hasTitle ? BACK_BAR_HEIGHT : 0) - MARGIN);
}

// The window size to ask for: the panel plus the margin on every side, in whole CSS pixels.
export function windowSize(panelWidth: number, panelHeight: number): { width: number; height: number } {
  return { width: Math.ceil(panelWidth + 2 * MARGIN), height: Math.ceil(panelHeight + 2 * MARGIN) };
}

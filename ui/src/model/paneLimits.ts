// Widths of the two left panes of the main screen, changed by dragging their splitters. They live
// only in the page and start at their defaults on every launch.

export type SizedPane = 'runs' | 'middle';

export interface PaneWidths {
  runs: number;
  middle: number;
}

export const DEFAULT_PANE_WIDTHS: Readonly<PaneWidths> = { runs: 320, middle: 320 };

export const PANE_LIMITS: Readonly<Record<SizedPane, { min: number; max: number }>> = {
  runs: { min: 180, max: 480 },
  middle: { min: 220, max: 560 },
};

/** The width a pane takes after the pointer travelled `dx` px from where the drag began. */
export function draggedWidth(pane: SizedPane, startWidth: number, dx: number): number {
  const { min, max } = PANE_LIMITS[pane];
  return Math.min(max, Math.max(min, startWidth + dx));
}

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

/** The narrowest the document pane gets before the two panes beside it give up room. */
export const DOCUMENT_PANE_MIN = 320;

/** The two splitters beside the panes, 4 px each. */
export const SPLITTERS_WIDTH = 8;

/**
 * The widths the two left panes are shown at in a window `windowWidth` px wide: the widths they
 * were given, less what the document pane needs to keep DOCUMENT_PANE_MIN px, taken from each
 * pane in proportion to its room above its minimum and never below it.
 */
export function fittedPaneWidths(widths: PaneWidths, windowWidth: number): PaneWidths {
  const excess = widths.runs + widths.middle + SPLITTERS_WIDTH + DOCUMENT_PANE_MIN - windowWidth;
  if (excess <= 0) return widths;
  const roomRuns = Math.max(0, widths.runs - PANE_LIMITS.runs.min);
  const roomMiddle = Math.max(0, widths.middle - PANE_LIMITS.middle.min);
  const room = roomRuns + roomMiddle;
  if (room === 0) return widths;
  const take = Math.min(excess, room);
  const fromRuns = Math.round((take * roomRuns) / room);
  return { runs: widths.runs - fromRuns, middle: widths.middle - (take - fromRuns) };
}

// Which rows of a long list to draw: the rows in view plus a margin, with the heights of the rows
// left out standing in as spacers. Heights of rows drawn before are remembered; rows never drawn
// count with an estimate.

export interface RowWindow {
  start: number;
  end: number;
  /** Height of the spacer before the first drawn row (0: none). */
  before: number;
  /** Height of the spacer after the last drawn row (0: none). */
  after: number;
}

export const ESTIMATED_ROW_PX = 110;
export const OVERSCAN_PX = 600;
/** Rows drawn when the list's own height is not known yet (no layout). */
export const MIN_ROWS = 40;

export function rowWindow(
  heights: readonly number[],
  gap: number,
  scrollTop: number,
  viewHeight: number,
): RowWindow {
  const n = heights.length;
  if (viewHeight <= 0) {
    const end = Math.min(n, MIN_ROWS);
    return { start: 0, end, before: 0, after: span(heights, end, n, gap) };
  }
  const top = Math.max(0, scrollTop - OVERSCAN_PX);
  const bottom = scrollTop + viewHeight + OVERSCAN_PX;
  let y = 0;
  let start = 0;
  while (start < n && y + heights[start]! < top) {
    y += heights[start]! + gap;
    start += 1;
  }
  let end = start;
  let yEnd = y;
  while (end < n && yEnd <= bottom) {
    yEnd += heights[end]! + gap;
    end += 1;
  }
  return { start, end, before: span(heights, 0, start, gap), after: span(heights, end, n, gap) };
}

/** Height taken by rows [from, to) and the gaps after each but the last. */
function span(heights: readonly number[], from: number, to: number, gap: number): number {
  let h = 0;
  for (let i = from; i < to; i++) h += heights[i]! + gap;
  return h > 0 ? h - gap : 0;
}

/** The offset of row `index` from the list's top. */
export function rowOffset(heights: readonly number[], index: number, gap: number): number {
  let y = 0;
  for (let i = 0; i < index && i < heights.length; i++) y += heights[i]! + gap;
  return y;
}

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
  return windowOf(rowOffsets(heights, gap), gap, scrollTop, viewHeight);
}

/**
 * Where each row starts, for rows of the given heights and gaps: entry i is the offset of row i
 * from the list's top, and the last entry (one past the rows) the whole height plus one gap.
 * Computed once per change of the rows, so that scrolling a long list costs two binary searches.
 */
export function rowOffsets(heights: readonly number[], gap: number): Float64Array {
  return offsetsOf(heights.length, (i) => heights[i]!, gap);
}

/** rowOffsets for `n` rows whose heights `heightOf` answers, without a list of the heights. */
export function offsetsOf(n: number, heightOf: (i: number) => number, gap: number): Float64Array {
  const out = new Float64Array(n + 1);
  for (let i = 0; i < n; i++) out[i + 1] = out[i]! + heightOf(i) + gap;
  return out;
}

/** rowWindow over offsets made by rowOffsets. */
export function windowOf(offsets: Float64Array, gap: number, scrollTop: number, viewHeight: number): RowWindow {
  const n = offsets.length - 1;
  const spanFrom = (i: number) => (i < n ? offsets[n]! - offsets[i]! - gap : 0);
  if (viewHeight <= 0) {
    const end = Math.min(n, MIN_ROWS);
    return { start: 0, end, before: 0, after: spanFrom(end) };
  }
  const top = Math.max(0, scrollTop - OVERSCAN_PX);
  const bottom = scrollTop + viewHeight + OVERSCAN_PX;
  // The first row whose bottom edge reaches the top of the drawn band.
  const start = firstIndex(0, n, (i) => offsets[i + 1]! - gap >= top);
  // Rows are drawn while their top edge lies within the band.
  const end = firstIndex(start, n, (i) => offsets[i]! > bottom);
  return { start, end, before: start > 0 ? offsets[start]! - gap : 0, after: spanFrom(end) };
}

/** The least i in [lo, hi) for which the monotonic test holds, else hi. */
export function firstIndex(lo: number, hi: number, test: (i: number) => boolean): number {
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (test(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The offset of row `index` from the list's top. */
export function rowOffset(heights: readonly number[], index: number, gap: number): number {
  let y = 0;
  for (let i = 0; i < index && i < heights.length; i++) y += heights[i]! + gap;
  return y;
}

/** A part of a drawn windowed list: rows [from, to) drawn, or a spacer standing in for them. */
export type WindowPiece =
  | { kind: 'rows'; from: number; to: number }
  | { kind: 'spacer'; from: number; to: number; height: number };

/**
 * The window's rows and spacers, top to bottom. A pinned row (the one holding the keyboard
 * focus) is drawn as well when it lies outside the window, between spacers of the right heights,
 * so that the focus survives scrolling and the row can be scrolled into view.
 */
export function windowPieces(offsets: Float64Array, gap: number, win: RowWindow, pinned: number | null): WindowPiece[] {
  const n = offsets.length - 1;
  const drawn: [number, number][] = [];
  if (pinned !== null && pinned >= 0 && pinned < n && pinned < win.start) drawn.push([pinned, pinned + 1]);
  if (win.end > win.start) drawn.push([win.start, win.end]);
  if (pinned !== null && pinned >= 0 && pinned < n && pinned >= win.end) drawn.push([pinned, pinned + 1]);
  const out: WindowPiece[] = [];
  let at = 0;
  const spacer = (to: number) => {
    if (to > at) out.push({ kind: 'spacer', from: at, to, height: offsets[to]! - offsets[at]! - gap });
  };
  for (const [from, to] of drawn) {
    spacer(from);
    out.push({ kind: 'rows', from, to });
    at = to;
  }
  spacer(n);
  return out;
}

/** The row indexes the pieces draw, in order. */
export function drawnRows(pieces: readonly WindowPiece[]): number[] {
  const out: number[] = [];
  for (const p of pieces) if (p.kind === 'rows') for (let i = p.from; i < p.to; i++) out.push(i);
  return out;
}

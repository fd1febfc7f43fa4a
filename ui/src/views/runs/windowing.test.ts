import { describe, expect, it } from 'vitest';
import { MIN_ROWS, OVERSCAN_PX, rowOffset, rowOffsets, rowWindow, windowOf, windowPieces } from './windowing';

const rows = (n: number, h = 100) => Array.from({ length: n }, () => h);

describe('row window', () => {
  it('draws a first block while the list has no height yet', () => {
    expect(rowWindow(rows(1000), 8, 0, 0)).toEqual({ start: 0, end: MIN_ROWS, before: 0, after: 960 * 108 - 8 });
    expect(rowWindow(rows(3), 8, 0, 0)).toEqual({ start: 0, end: 3, before: 0, after: 0 });
  });

  it('draws the rows in view and a margin, with spacers as tall as the rest', () => {
    const heights = rows(1000);
    const w = rowWindow(heights, 8, 54_000, 800);
    expect(w.start).toBe(Math.floor((54_000 - OVERSCAN_PX) / 108) + 0);
    const drawnTop = rowOffset(heights, w.start, 8);
    const drawnBottom = rowOffset(heights, w.end, 8);
    expect(drawnTop).toBeLessThanOrEqual(54_000 - OVERSCAN_PX + 108);
    expect(drawnBottom).toBeGreaterThanOrEqual(54_000 + 800 + OVERSCAN_PX);
    // Spacers, drawn rows and the gaps between them add up to the whole list.
    const drawn = heights.slice(w.start, w.end).reduce((a, b) => a + b, 0);
    const gaps = (w.end - w.start - 1 + (w.before ? 1 : 0) + (w.after ? 1 : 0)) * 8;
    expect(w.before + drawn + w.after + gaps).toBe(rowOffset(heights, 1000, 8) - 8);
  });

  it('uses each row its own height and stops at the end of the list', () => {
    const heights = [300, 50, 50, 50];
    expect(rowWindow(heights, 0, 5000, 500)).toEqual({ start: 4, end: 4, before: 450, after: 0 });
    expect(rowWindow(heights, 0, 0, 100)).toEqual({ start: 0, end: 4, before: 0, after: 0 });
  });
});

describe('window pieces', () => {
  // Ten rows of 100 px with 10 px gaps; the window draws rows 4 to 5.
  const offsets = rowOffsets(rows(10), 10);
  const win = { start: 4, end: 6, before: 430, after: 430 };
  const layoutHeight = (pieces: ReturnType<typeof windowPieces>) =>
    pieces.reduce((h, p) => h + (p.kind === 'spacer' ? p.height : (p.to - p.from) * 100 + (p.to - p.from - 1) * 10), 0) +
    (pieces.length - 1) * 10;

  it.each<[string, number | null, string]>([
    ['no pinned row', null, 's0-4 r4-6 s6-10'],
    ['a pinned row inside the window', 5, 's0-4 r4-6 s6-10'],
    ['a pinned row above it', 1, 's0-1 r1-2 s2-4 r4-6 s6-10'],
    ['a pinned first row right above it', 3, 's0-3 r3-4 r4-6 s6-10'],
    ['a pinned last row', 9, 's0-4 r4-6 s6-9 r9-10'],
    ['a pinned row out of range', 42, 's0-4 r4-6 s6-10'],
  ])('%s', (_n, pinned, want) => {
    const pieces = windowPieces(offsets, 10, win, pinned);
    expect(pieces.map((p) => `${p.kind === 'spacer' ? 's' : 'r'}${p.from}-${p.to}`).join(' ')).toBe(want);
    // Whatever is drawn, the list keeps its whole height, so rows stay where they belong.
    expect(layoutHeight(pieces)).toBe(offsets[10]! - 10);
  });

  it('draws the pinned row in an empty window', () => {
    const w = windowOf(offsets, 10, 0, 0);
    expect(windowPieces(offsets, 10, { ...w, start: 0, end: 0 }, 0).map((p) => p.kind)).toEqual(['rows', 'spacer']);
  });
});

import { describe, expect, it } from 'vitest';
import { MIN_ROWS, OVERSCAN_PX, rowOffset, rowWindow } from './windowing';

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

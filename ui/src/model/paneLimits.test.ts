import { describe, expect, it } from 'vitest';
import { DEFAULT_PANE_WIDTHS, draggedWidth, type SizedPane } from './paneLimits';

describe('draggedWidth', () => {
  it.each<[SizedPane, number, number, number]>([
    ['runs', 320, 0, 320],
    ['runs', 320, 100, 420],
    ['runs', 320, -140, 180],
    ['runs', 320, -1000, 180],
    ['runs', 320, 160, 480],
    ['runs', 320, 5000, 480],
    ['middle', 320, -100, 220],
    ['middle', 320, -101, 220],
    ['middle', 320, 240, 560],
    ['middle', 320, 241, 560],
    ['middle', 400, 37, 437],
  ])('%s from %d by %d px is %d px', (pane, start, dx, want) => {
    expect(draggedWidth(pane, start, dx)).toBe(want);
  });

  it('starts both panes at 320 px', () => {
    expect(DEFAULT_PANE_WIDTHS).toEqual({ runs: 320, middle: 320 });
  });
});

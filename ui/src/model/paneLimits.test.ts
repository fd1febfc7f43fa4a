import { describe, expect, it } from 'vitest';
import { DEFAULT_PANE_WIDTHS, DOCUMENT_PANE_MIN, draggedWidth, fittedPaneWidths, type SizedPane } from './paneLimits';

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

describe('fittedPaneWidths', () => {
  it.each<[string, { runs: number; middle: number }, number, { runs: number; middle: number }]>([
    ['the default window keeps the widths', { runs: 320, middle: 320 }, 1440, { runs: 320, middle: 320 }],
    ['1024 px keeps the widths', { runs: 320, middle: 320 }, 1024, { runs: 320, middle: 320 }],
    ['800 px: both give up room, each by its room above its minimum', { runs: 320, middle: 320 }, 800, { runs: 222, middle: 250 }],
    ['wide panes at 1024 px', { runs: 480, middle: 560 }, 1024, { runs: 319, middle: 377 }],
    ['a pane at its minimum keeps it', { runs: 180, middle: 400 }, 800, { runs: 180, middle: 292 }],
    ['too narrow for the document: both at their minimum', { runs: 320, middle: 320 }, 600, { runs: 180, middle: 220 }],
  ])('%s', (_name, widths, windowWidth, want) => {
    expect(fittedPaneWidths(widths, windowWidth)).toEqual(want);
  });

  it('leaves the document pane its minimum wherever the panes can give it', () => {
    for (const windowWidth of [800, 900, 1024, 1280]) {
      const w = fittedPaneWidths({ runs: 480, middle: 560 }, windowWidth);
      expect(windowWidth - w.runs - w.middle - 8).toBeGreaterThanOrEqual(DOCUMENT_PANE_MIN);
    }
  });
});

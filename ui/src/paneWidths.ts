// Widths of the two left panes of the main screen, changed by dragging their splitters.
// They live only in the page and start at their defaults on every launch.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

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

interface Drag {
  pane: SizedPane;
  startX: number;
  start: PaneWidths;
}

export interface PaneWidthsControl {
  widths: PaneWidths;
  /** Mouse-down handler of a splitter. */
  startDrag: (pane: SizedPane, e: MouseEvent) => void;
  reset: () => void;
}

export function usePaneWidths(): PaneWidthsControl {
  const [widths, setWidths] = useState<PaneWidths>(DEFAULT_PANE_WIDTHS);
  const widthsRef = useRef(widths);
  widthsRef.current = widths;
  const drag = useRef<Drag | null>(null);

  useEffect(() => {
    const onMove = (e: MouseEvent) => {
      const d = drag.current;
      if (!d) return;
      const w = draggedWidth(d.pane, d.start[d.pane], e.clientX - d.startX);
      setWidths((prev) => (prev[d.pane] === w ? prev : { ...prev, [d.pane]: w }));
    };
    const onUp = () => {
      drag.current = null;
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    return () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
    };
  }, []);

  const startDrag = useCallback((pane: SizedPane, e: MouseEvent) => {
    e.preventDefault();
    drag.current = { pane, startX: e.clientX, start: { ...widthsRef.current } };
  }, []);

  const reset = useCallback(() => setWidths(DEFAULT_PANE_WIDTHS), []);

  return { widths, startDrag, reset };
}

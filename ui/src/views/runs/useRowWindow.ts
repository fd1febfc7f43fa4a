// A windowed list's bookkeeping: the scroll container's view, the heights of rows drawn before,
// and which rows to draw now (see windowing.ts).

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { rowWindow, type RowWindow } from './windowing';

export interface RowWindowOptions {
  /** The rows' keys, top to bottom. */
  keys: readonly string[];
  /** Height of a row never drawn yet. */
  estimate: (index: number) => number;
  /** The gap between rows (the style sheet's `gap`). */
  gap: number;
  /** Selects the drawn rows inside the container. */
  rowSelector: string;
  /** The data attribute holding a row's key, in dataset form ("runId" for data-run-id). */
  keyAttribute: string;
  /** Whether the container is in the document (observed again when this changes). */
  present: boolean;
}

export interface RowWindowState<E extends HTMLElement> {
  ref: { current: E | null };
  win: RowWindow;
  rowHeights: number[];
  view: { scrollTop: number; height: number };
  /** Reads the container's scroll position and height again (its scroll handler). */
  readView: () => void;
}

export function useRowWindow<E extends HTMLElement>(o: RowWindowOptions): RowWindowState<E> {
  const ref = useRef<E>(null);
  const heights = useRef(new Map<string, number>());
  const [view, setView] = useState({ scrollTop: 0, height: 0 });
  const [, setMeasured] = useState(0);
  const rowHeights = o.keys.map((k, i) => heights.current.get(k) ?? o.estimate(i));
  const win = rowWindow(rowHeights, o.gap, view.scrollTop, view.height);

  const readView = () => {
    const el = ref.current;
    if (!el) return;
    setView((v) => (v.scrollTop === el.scrollTop && v.height === el.clientHeight ? v : { scrollTop: el.scrollTop, height: el.clientHeight }));
  };

  useEffect(() => {
    readView();
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(readView);
    ro.observe(el);
    return () => ro.disconnect();
  }, [o.present]);

  // Remembers the heights of the rows just drawn; a change redraws with the better estimate.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let changed = false;
    for (const row of el.querySelectorAll<HTMLElement>(o.rowSelector)) {
      const h = row.offsetHeight;
      const key = row.dataset[o.keyAttribute] ?? '';
      const known = heights.current.get(key);
      if (h > 0 && (known === undefined || Math.abs(known - h) >= 1)) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
  });

  return { ref, win, rowHeights, view, readView };
}

// A windowed list's bookkeeping: the scroll container's view, the heights of rows drawn before,
// and which rows to draw now (see windowing.ts). The row offsets are computed once per change of
// the rows or of a measured height, so a scroll step costs two binary searches however long the
// list is.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { drawnRows, offsetsOf, windowOf, windowPieces, type RowWindow, type WindowPiece } from './windowing';

export interface RowWindowOptions<T> {
  /** The rows, top to bottom; the same array while they do not change. */
  rows: readonly T[];
  keyOf: (row: T) => string;
  /** Height of a row never drawn yet. */
  estimate: (row: T) => number;
  /** The gap between rows (the style sheet's `gap`). */
  gap: number;
  /** Selects the drawn rows inside the container. */
  rowSelector: string;
  /** The data attribute holding a row's key, in dataset form ("runId" for data-run-id). */
  keyAttribute: string;
  /** Whether the container is in the document (observed again when this changes). */
  present: boolean;
  /** A row drawn wherever the view is (the one holding the keyboard focus), or null. */
  pinned?: number | null;
  /** The container's ref, when the caller holds it. */
  ref?: { current: HTMLElement | null };
}

export interface RowWindowState<E extends HTMLElement> {
  ref: { current: E | null };
  win: RowWindow;
  /** The drawn rows and the spacers between them, top to bottom. */
  pieces: WindowPiece[];
  /** Offset of each row from the list's top (see rowOffsets). */
  offsets: Float64Array;
  view: { scrollTop: number; height: number };
  /** Reads the container's scroll position and height again (its scroll handler). */
  readView: () => void;
}

/**
 * A scroll container's position and height, read again on every resize and through the returned
 * function (its scroll handler). `present`: observed again when it changes.
 */
export function useScrollView(ref: { current: HTMLElement | null }, present: unknown): [{ scrollTop: number; height: number }, () => void] {
  const [view, setView] = useState({ scrollTop: 0, height: 0 });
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
  }, [present]);
  return [view, readView];
}

export function useRowWindow<T, E extends HTMLElement>(o: RowWindowOptions<T>): RowWindowState<E> {
  const ownRef = useRef<E>(null);
  const ref = (o.ref ?? ownRef) as { current: E | null };
  const heights = useRef(new Map<string, number>());
  const [view, readView] = useScrollView(ref, o.present);
  const [measured, setMeasured] = useState(0);
  const { rows, keyOf, estimate, gap } = o;
  const offsets = useMemo(
    () => {
      const known = heights.current;
      return offsetsOf(rows.length, (i) => (known.size === 0 ? undefined : known.get(keyOf(rows[i]!))) ?? estimate(rows[i]!), gap);
    },
    // keyOf and estimate are fixed per list; the rows and the measurements decide.
    [rows, measured, gap],
  );
  const win = windowOf(offsets, gap, view.scrollTop, view.height);
  const pieces = windowPieces(offsets, gap, win, o.pinned ?? null);

  // Remembers the heights of the rows just drawn; a change redraws with the better estimate.
  useLayoutEffect(() => {
    const list = ref.current;
    if (!list) return;
    let changed = false;
    const drawn = list.querySelectorAll<HTMLElement>(o.rowSelector);
    const indexes = drawnRows(pieces);
    for (let i = 0; i < drawn.length; i++) {
      const el = drawn[i]!;
      const h = el.offsetHeight;
      const key = el.dataset[o.keyAttribute] ?? '';
      // Compared with the height the row was laid out with, so rows that match their estimate
      // cost no second pass.
      const at = indexes[i];
      const row = at === undefined ? undefined : rows[at];
      const base = heights.current.get(key) ?? (row !== undefined && keyOf(row) === key ? estimate(row) : undefined);
      if (h > 0 && (base === undefined || Math.abs(base - h) >= 1)) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
  });

  return { ref, win, pieces, offsets, view, readView };
}

// Which rows of the call table to draw: the rows in view plus a margin, the rest standing in as
// two spacers. Call rows have the style sheet's fixed height; call details are measured once
// drawn. A scroll step costs a few binary searches and a frame draws only the rows in view,
// however many slots the run has.

import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { keepSideways, revealVertically } from '../../components/reveal';
import { useScrollView } from '../runs/useRowWindow';
import { firstIndex, MIN_ROWS, type RowWindow } from '../runs/windowing';
import { RowLayout, type TableRowModel } from './callRows';
import { CALL_ROW_PX, DETAIL_ROW_PX } from './callTableLayout';

/**
 * The margin drawn above and below the view. A jump across the list lays out and paints every
 * drawn row anew, and that cost grows with the rows, so the margin is kept to about a wheel step.
 */
export const CALL_OVERSCAN_PX = 4 * CALL_ROW_PX;

export function callWindow(layout: RowLayout, n: number, scrollTop: number, viewHeight: number): RowWindow {
  const height = layout.height;
  if (viewHeight <= 0) {
    const end = Math.min(n, MIN_ROWS);
    return { start: 0, end, before: 0, after: height - layout.offset(end) };
  }
  const top = Math.max(0, scrollTop - CALL_OVERSCAN_PX);
  const bottom = scrollTop + viewHeight + CALL_OVERSCAN_PX;
  const start = firstIndex(0, n, (i) => layout.offset(i + 1) >= top);
  const end = firstIndex(start, n, (i) => layout.offset(i) > bottom);
  return { start, end, before: layout.offset(start), after: height - layout.offset(end) };
}

export function useCallWindow(model: TableRowModel) {
  const ref = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [rowPx, setRowPx] = useState(CALL_ROW_PX);
  const [measured, setMeasured] = useState(0);
  const [view, readView] = useScrollView(ref, true);
  const layout = useMemo(
    () => new RowLayout(model, rowPx, (key) => heights.current.get(key) ?? DETAIL_ROW_PX),
    // The measurements are read through the ref; `measured` says when they changed.
    [model, rowPx, measured],
  );
  const win = callWindow(layout, model.length, view.scrollTop, view.height);

  // Measures the details just drawn, and one call row in case the style sheet's height changed.
  useLayoutEffect(() => {
    const body = ref.current?.querySelector('tbody');
    if (!body) return;
    const row = body.querySelector<HTMLElement>('tr.run-details-call-row, tr.run-details-placeholder-row');
    const h = row?.offsetHeight ?? 0;
    if (h > 0 && Math.abs(h - rowPx) >= 1) setRowPx(h);
    let changed = false;
    for (const el of body.querySelectorAll<HTMLElement>('tr.run-details-call-detail-row')) {
      const dh = el.offsetHeight;
      const key = el.dataset['rowKey'] ?? '';
      if (dh > 0 && Math.abs((heights.current.get(key) ?? DETAIL_ROW_PX) - dh) >= 1) {
        heights.current.set(key, dh);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
  });

  // The box's sideways scroll as the user left it: a row taking the focus does not move it.
  const left = useRef(0);
  const onScroll = () => {
    left.current = ref.current?.scrollLeft ?? 0;
    readView();
  };
  const onFocusIn = (e: FocusEvent) => {
    const box = ref.current;
    if (box && (e.target as HTMLElement).tagName === 'TR') keepSideways(box, left.current);
  };
  /** Shows a focused row in the box and in the dialog around it (the sticky header hides the box's top). */
  const revealRow = (tr: HTMLElement) =>
    revealVertically(tr, (box) => (box === ref.current ? (box.querySelector('thead')?.getBoundingClientRect().height ?? 0) : 0));

  return { ref, win, layout, readView, onScroll, onFocusIn, revealRow };
}

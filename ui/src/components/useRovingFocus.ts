// Keyboard focus in a list: the list is one stop of the Tab order (its active row has tabindex
// 0, every other row -1), and the arrow keys, Home and End move the focus between rows. The
// active row follows the focus, whether a key or the pointer moved it.

import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

/** Rows moved by Page Up and Page Down. */
const PAGE_ROWS = 10;

/** The row a navigation key moves the focus to, or null for any other key. */
export function navigationTarget(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  const last = count - 1;
  switch (key) {
    case 'ArrowDown':
      return Math.min(last, index + 1);
    case 'ArrowUp':
      return Math.max(0, index - 1);
    case 'Home':
      return 0;
    case 'End':
      return last;
    case 'PageDown':
      return Math.min(last, index + PAGE_ROWS);
    case 'PageUp':
      return Math.max(0, index - PAGE_ROWS);
    default:
      return null;
  }
}

/** Enter and Space open or toggle the focused row. */
export const isActivationKey = (key: string): boolean => key === 'Enter' || key === ' ';

export interface RovingFocus {
  /** The row that takes the focus when Tab enters the list (null: the list has no rows). */
  activeKey: string | null;
  activeIndex: number;
  tabIndexOf: (key: string) => 0 | -1;
  /** Makes the row active and focuses it once drawn, scrolling it into view. */
  focusRow: (key: string) => void;
  /** The rows' focus handler: the active row follows the focus. */
  onRowFocus: (key: string) => void;
  indexOf: (key: string) => number;
}

export interface RovingFocusOptions<T> {
  rows: readonly T[];
  keyOf: (row: T) => string;
  /** The row made active while the user has not moved the focus (the current or selected one). */
  preferred: string | null;
  /** The list's element. */
  listRef: { current: HTMLElement | null };
  /** The data attribute holding a row's key, in dataset form ("runId" for data-run-id). */
  keyAttribute: string;
}

export function useRovingFocus<T>(o: RovingFocusOptions<T>): RovingFocus {
  const { rows, keyOf } = o;
  const [chosen, setChosen] = useState<string | null>(null);
  // Redraws when the focus goes to the row already active (its element may be new).
  const [, setMoves] = useState(0);
  const pending = useRef<string | null>(null);
  // Key → row, made at the first question: a long list that nobody moved in needs none.
  const indexOf = useMemo(() => {
    let m: Map<string, number> | null = null;
    return (key: string) => {
      if (m === null) {
        m = new Map<string, number>();
        for (let i = 0; i < rows.length; i++) m.set(keyOf(rows[i]!), i);
      }
      return m.get(key) ?? -1;
    };
    // keyOf is fixed per list; the rows decide.
  }, [rows]);
  // Stable, so memoised rows do not redraw for it.
  const onRowFocus = useCallback((key: string) => setChosen(key), []);
  let activeKey: string | null = null;
  let activeIndex = -1;
  if (chosen !== null && (activeIndex = indexOf(chosen)) >= 0) activeKey = chosen;
  else if (o.preferred !== null && (activeIndex = indexOf(o.preferred)) >= 0) activeKey = o.preferred;
  else if (rows.length > 0) {
    activeKey = keyOf(rows[0]!);
    activeIndex = 0;
  }

  useLayoutEffect(() => {
    const key = pending.current;
    const list = o.listRef.current;
    if (key === null || !list) return;
    pending.current = null;
    for (const el of list.querySelectorAll<HTMLElement>('[tabindex]')) {
      if (el.dataset[o.keyAttribute] !== key) continue;
      el.focus({ preventScroll: true });
      el.scrollIntoView?.({ block: 'nearest' });
      break;
    }
  });

  return {
    activeKey,
    activeIndex,
    tabIndexOf: (key) => (key === activeKey ? 0 : -1),
    focusRow: (key) => {
      pending.current = key;
      setChosen(key);
      setMoves((n) => n + 1);
    },
    onRowFocus,
    indexOf,
  };
}

export interface ListKeyOptions {
  roving: RovingFocus;
  count: number;
  keyAt: (index: number) => string;
  /** The data attribute holding a row's key, in dataset form. */
  keyAttribute: string;
  /** Shift with a navigation key: the selection grows to the row reached. */
  onExtend: (index: number) => void;
  /** Enter or Space on a row, with the event's modifier keys. */
  onActivate: (index: number, e: KeyboardEvent) => void;
}

/**
 * The keys of a selectable list, for its keydown handler: arrows, Home, End and the page keys
 * move the focus (with Shift, extending the selection), Enter and Space act on the focused row.
 * Keys pressed on anything inside a row (its buttons) are left alone.
 */
export function listKeyDown(e: KeyboardEvent, o: ListKeyOptions): void {
  const key = (e.target as HTMLElement).dataset?.[o.keyAttribute];
  if (key === undefined) return;
  const index = o.roving.indexOf(key);
  if (index < 0) return;
  const to = navigationTarget(e.key, index, o.count);
  if (to !== null) {
    e.preventDefault();
    o.roving.focusRow(o.keyAt(to));
    if (e.shiftKey && to !== index) o.onExtend(to);
  } else if (isActivationKey(e.key) && !e.altKey) {
    e.preventDefault();
    o.onActivate(index, e);
  }
}

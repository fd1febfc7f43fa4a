// The find bar of the document pane. The search runs 150 ms after the last keystroke over the
// pane's text and shows its matches through named highlights.

import type { RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useAnnounced } from '../../components/announce';
import { clearHighlights, FIND_CAP, findRanges, paintHighlights, textNodes } from './find';

export interface FindBarProps {
  open: boolean;
  /** Bumped each time the bar is asked to take the focus. */
  focusTick: number;
  onClose: () => void;
  contentRef: RefObject<HTMLElement | null>;
  scroller: () => HTMLElement | null;
  /** Changes whenever the document or its text changes. */
  docKey: string;
}

const DELAY_MS = 150;

/** The counter as it is said: "Match 1 of 6", "No matches", or nothing before a query. */
export function findCountSpoken(at: number, total: number, capped: boolean, queried: boolean): string {
  if (total === 0) return queried ? 'No matches' : '';
  return `Match ${at} of ${total}${capped ? ' or more' : ''}`;
}

export function FindBar({ open, focusTick, onClose, contentRef, scroller, docKey }: FindBarProps) {
  const [query, setQuery] = useState('');
  const [delayed, setDelayed] = useState('');
  const [ranges, setRanges] = useState<Range[]>([]);
  const [index, setIndex] = useState(0);
  const [capped, setCapped] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const t = setTimeout(() => setDelayed(open ? query : ''), DELAY_MS);
    return () => clearTimeout(t);
  }, [query, open]);

  useEffect(() => {
    if (!open || focusTick === 0) return;
    const raf = requestAnimationFrame(() => {
      inputRef.current?.focus();
      inputRef.current?.select();
    });
    return () => cancelAnimationFrame(raf);
  }, [focusTick, open]);

  useEffect(() => {
    const content = contentRef.current;
    if (!open || !delayed || !content) {
      setRanges([]);
      setIndex(0);
      setCapped(false);
      clearHighlights();
      return;
    }
    const search = (keepIndex: boolean) => {
      const res = findRanges(textNodes(content, () => false), delayed);
      setRanges(res.ranges);
      setCapped(res.capped);
      setIndex((i) => (keepIndex && i < res.ranges.length ? i : 0));
    };
    search(false);
    // A document drawn in slices grows after this search: search again once it has settled.
    if (typeof MutationObserver !== 'function') return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const watch = new MutationObserver(() => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => search(true), DELAY_MS);
    });
    watch.observe(content, { childList: true, subtree: true, characterData: true });
    return () => {
      watch.disconnect();
      if (timer !== null) clearTimeout(timer);
    };
  }, [open, delayed, docKey]);

  useEffect(() => {
    if (ranges.length === 0) {
      clearHighlights();
      return;
    }
    paintHighlights(ranges, index);
    const r = ranges[index];
    const sc = scroller();
    if (!r || !sc || typeof r.getBoundingClientRect !== 'function') return;
    const rect = r.getBoundingClientRect();
    if (rect.height <= 0) return;
    const paneRect = sc.getBoundingClientRect();
    const delta = rect.top + rect.height / 2 - (paneRect.top + sc.clientHeight / 2);
    if (Math.abs(delta) > 1) sc.scrollTop += delta;
  }, [ranges, index]);

  useEffect(() => () => clearHighlights(), []);

  // The count is said once the search has caught up with what was typed, and at each step; while
  // it catches up the last count stands, so that a key that leaves the count as it was says nothing.
  const found = ranges.length;
  const spokenCount = useRef<string | null>(null);
  if (!open) spokenCount.current = null;
  else if (query === delayed) spokenCount.current = findCountSpoken(found === 0 ? 0 : index + 1, found, capped, delayed !== '');
  useAnnounced(spokenCount.current, 'status', 100);

  if (!open) return null;
  const total = ranges.length;
  const step = (d: number) => total > 0 && setIndex((i) => (i + d + total) % total);
  const counter = total === 0 ? (query ? '0/0' : '') : `${index + 1}/${total}${capped ? '+' : ''}`;
  const keepFocus = (e: MouseEvent) => e.preventDefault();
  return (
    <div class="find-bar">
      <input
        ref={inputRef}
        type="text"
        placeholder="Search…"
        aria-label="Find in document"
        value={query}
        onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            step(e.shiftKey ? -1 : 1);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            onClose();
          }
        }}
      />
      <span class="sr-only" role="status" aria-live="polite">
        {findCountSpoken(total === 0 ? 0 : index + 1, total, capped, query !== '')}
      </span>
      <span class="find-count" aria-hidden="true" title={capped ? `Showing first ${FIND_CAP} matches; refine the query to narrow.` : undefined}>
        {counter}
      </span>
      <button type="button" class="icon-btn" title="Previous match (Shift+Enter)" aria-label="Previous match" disabled={total === 0}
        onMouseDown={keepFocus} onClick={() => step(-1)}>
        <span aria-hidden="true">▲</span>
      </button>
      <button type="button" class="icon-btn" title="Next match (Enter)" aria-label="Next match" disabled={total === 0}
        onMouseDown={keepFocus} onClick={() => step(1)}>
        <span aria-hidden="true">▼</span>
      </button>
      <button type="button" class="icon-btn" title="Close (Esc)" aria-label="Close search" onClick={onClose}>
        <span aria-hidden="true">✕</span>
      </button>
    </div>
  );
}

// Long documents render in slices: the first slice at once, then one more per task, so the pane
// paints quickly and no single task blocks the page. Anchor following and find already expect
// content that keeps arriving; `minimum` renders at once everything up to a linked target.

import { useEffect, useState } from 'preact/hooks';

export function useProgressive(total: number, resetKey: unknown, first: number, step: number, minimum = 0): number {
  const [shown, setShown] = useState(first);
  const [key, setKey] = useState(resetKey);
  if (key !== resetKey) {
    setKey(resetKey);
    setShown(first);
  }
  const now = Math.max(shown, minimum);
  useEffect(() => {
    if (now >= total) return;
    const t = setTimeout(() => setShown(Math.min(total, now + step)), 0);
    return () => clearTimeout(t);
  }, [now, total, step]);
  return Math.min(now, total);
}

/** The first index of every slice of `size` among the first `shown` items. */
export function sliceStarts(shown: number, size: number): number[] {
  const out: number[] = [];
  for (let k = 0; k < shown; k += size) out.push(k);
  return out;
}

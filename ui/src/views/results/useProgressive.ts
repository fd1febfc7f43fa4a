// Long documents render in slices: the first slice at once, then one more per task, so the pane
// paints quickly and no single task blocks the page. Anchor following and find already expect
// content that keeps arriving.

import { useEffect, useState } from 'preact/hooks';

export function useProgressive(total: number, resetKey: unknown, first: number, step: number): number {
  const [shown, setShown] = useState(first);
  const [key, setKey] = useState(resetKey);
  if (key !== resetKey) {
    setKey(resetKey);
    setShown(first);
  }
  useEffect(() => {
    if (shown >= total) return;
    const t = setTimeout(() => setShown((s) => Math.min(total, s + step)), 0);
    return () => clearTimeout(t);
  }, [shown, total, step]);
  return Math.min(shown, total);
}

// Escape anywhere in the window calls the handler of the newest mounted user of this hook only, so
// that a modal stacked above another closes alone.

import { useEffect, useRef } from 'preact/hooks';

type Handler = { current: () => void };

const stack: Handler[] = [];

function onKey(e: KeyboardEvent): void {
  if (e.key === 'Escape') stack[stack.length - 1]?.current();
}

export function useEscape(handler: () => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    if (stack.length === 0) window.addEventListener('keydown', onKey);
    stack.push(ref);
    return () => {
      const i = stack.lastIndexOf(ref);
      if (i >= 0) stack.splice(i, 1);
      if (stack.length === 0) window.removeEventListener('keydown', onKey);
    };
  }, []);
}

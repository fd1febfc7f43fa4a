// Controls the screen reader must hear anew. The web view tells the reader of no change of a
// control's name (neither of the text the name is computed from nor of an aria-label), and the
// reader keeps the name it read first: a control whose name changes while it is shown would go on
// being read by its old name. Nor does the reader hear the focus come back to a text box its caret
// context still lies in (the last box the user typed in), so it says nothing of the box. A new
// object is read afresh in both cases.

import { type ButtonHTMLAttributes, type RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'ref'> & {
  /** The control's accessible name: its text, or its aria-label when it has one. */
  name: string;
  buttonRef?: RefObject<HTMLButtonElement | null>;
};

/**
 * A button drawn anew (a new element, so a new object to the reader) whenever its name changes. The
 * focus, when the button had it, moves to the new one.
 */
export function RenamedButton({ name, buttonRef, ...rest }: ButtonProps) {
  const own = useRef<HTMLButtonElement | null>(null);
  const ref = buttonRef ?? own;
  const drawn = useRef(name);
  const refocus = useRef(false);
  if (drawn.current !== name) {
    drawn.current = name;
    const el = ref.current;
    refocus.current = !!el && el.ownerDocument.activeElement === el;
  }
  useLayoutEffect(() => {
    if (!refocus.current) return;
    refocus.current = false;
    ref.current?.focus();
  }, [name, ref]);
  return <button key={name} ref={ref} {...rest} />;
}

/**
 * Makes the reader take the element for a new object: its box is taken away and given back at
 * once (nothing is drawn meanwhile). The scroll offsets of `keep`, which the layout without the
 * element may clamp, are put back.
 */
export function renewForReader(el: HTMLElement, keep: (HTMLElement | null)[] = []): void {
  const tops = keep.map((k) => [k, k?.scrollTop ?? 0] as const);
  const was = el.style.display;
  el.style.display = 'none';
  void el.offsetHeight;
  el.style.display = was;
  void el.offsetHeight;
  for (const [k, top] of tops) if (k && k.scrollTop !== top) k.scrollTop = top;
}

// A control that is disabled while its work runs (the chat's message box while the answer
// streams) hands the focus to its successor meanwhile; when the work ends it takes the focus
// back, unless the user has moved on from the control it was handed to.

import { type RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { handedTo } from './focusKeeper';

/** Whether the focus is still where the control left it: nowhere, or on the control it was handed to. */
export function focusParked(active: Element | null, body: Element, handed: Element | null): boolean {
  return active === null || active === body || (handed !== null && active === handed);
}

export function useFocusBack(busy: boolean, control: RefObject<HTMLElement | null>): void {
  const held = useRef(false);
  useLayoutEffect(() => {
    const el = control.current;
    if (busy) {
      // The control had the focus when its work began (it may have lost it to the body already).
      const a = document.activeElement;
      held.current = !!el && (a === el || focusParked(a, document.body, null));
      return;
    }
    if (!held.current || !el) return;
    held.current = false;
    if (focusParked(document.activeElement, document.body, handedTo(el))) el.focus();
  }, [busy]);
}

// A control that is disabled while its work runs (the chat's message box while the answer
// streams) hands the focus to its successor meanwhile; when the work ends it takes the focus
// back, unless the user has moved on from where the focus was parked.

import { type RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

/** Whether the focus is still where it was parked: nowhere, or inside `parked`. */
export function focusParked(active: Element | null, body: Element, parked: Element | null): boolean {
  return active === null || active === body || (parked !== null && parked.contains(active));
}

export function useFocusBack(busy: boolean, control: RefObject<HTMLElement | null>, parked: () => Element | null): void {
  const held = useRef(false);
  useLayoutEffect(() => {
    const el = control.current;
    if (busy) {
      // The control had the focus when its work began (it may already have lost it to the body).
      const a = document.activeElement;
      held.current = !!el && (a === el || focusParked(a, document.body, parked()));
      return;
    }
    if (!held.current || !el) return;
    held.current = false;
    if (focusParked(document.activeElement, document.body, parked())) el.focus();
  }, [busy]);
}

// Keeping a focused row in view, on both axes: the boxes that scroll around it (a table's own
// box, the dialog's body) scroll just enough to show it, and a row wider than its box does not
// pull the box sideways when it takes the focus.

import { revealShift } from './focusSuccessor';

function scrollsVertically(box: HTMLElement): boolean {
  if (box.scrollHeight <= box.clientHeight) return false;
  const overflow = box.ownerDocument.defaultView?.getComputedStyle(box).overflowY ?? '';
  return overflow === 'auto' || overflow === 'scroll';
}

/**
 * Scrolls every box around `el` that scrolls vertically, innermost first, so that `el` shows in
 * it; `coveredTop` says how much of a box's top a sticky header hides. Sideways nothing moves.
 */
export function revealVertically(el: HTMLElement, coveredTop: (box: HTMLElement) => number = () => 0): void {
  for (let box = el.parentElement; box; box = box.parentElement) {
    if (!scrollsVertically(box)) continue;
    const r = el.getBoundingClientRect();
    const top = box.getBoundingClientRect().top + box.clientTop;
    const shift = revealShift(r.top, r.bottom, top + coveredTop(box), top + box.clientHeight);
    if (shift !== 0) box.scrollTop += shift;
  }
}

/**
 * The focus steps of the web view may scroll a wide row's box sideways to centre the row after
 * the focus event: put the box back where the user left it, before the frame is drawn.
 */
export function keepSideways(box: HTMLElement, left: number): void {
  requestAnimationFrame(() => {
    if (box.scrollLeft !== left) box.scrollLeft = left;
  });
}

// Gives the focus again to the control that has it, so that a screen reader reads it afresh (its
// name or state changed while it had the focus, which the reader is not told of). The focus rests
// on the page's document for no longer than this call: the keeper of the focus sees no loss.

export function refocus(el: HTMLElement): void {
  if (document.activeElement !== el) return;
  el.blur();
  el.focus({ preventScroll: true });
}

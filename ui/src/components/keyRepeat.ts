// A key held down repeats, and a loaded machine that delivers a key's release late repeats it too.
// Each repeat of Enter would press the focused control again: a question opened by the press was
// answered by the next repeat as it opened (a message closed before it was read), and the one
// after opened it again from the control the focus went back to. A held Escape would close, one
// repeat each, the dialogs stacked under the one it closed. So a held key acts once: its repeats
// reach nothing, but for Enter in a field typed into, where a held Enter adds its lines.

const PRESSED_INPUTS = new Set(['button', 'submit', 'reset', 'checkbox', 'radio']);

/** Whether the key goes to a field that takes the text typed. */
export function typedInto(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  if (t.isContentEditable || t.tagName === 'TEXTAREA') return true;
  return t instanceof HTMLInputElement && !PRESSED_INPUTS.has(t.type);
}

/** Whether a key press is a repeat that must act on nothing. */
export function heldRepeat(e: KeyboardEvent): boolean {
  if (!e.repeat) return false;
  if (e.key === 'Escape') return true;
  return e.key === 'Enter' && !typedInto(e.target);
}

function holdBack(e: KeyboardEvent): void {
  if (!heldRepeat(e)) return;
  e.preventDefault();
  e.stopImmediatePropagation();
}

let installed = false;

/**
 * Holds back the repeats of a held key in the whole page, before any of its own handlers (a
 * capture listener of the document, added once, ahead of every other).
 */
export function holdBackKeyRepeats(): void {
  if (installed || typeof document === 'undefined') return;
  installed = true;
  document.addEventListener('keydown', holdBack, true);
}

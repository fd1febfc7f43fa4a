// The page keeps the keyboard focus of the window. Tab past the page's last control comes back to
// its first (and Shift+Tab before the first to the last), so that the focus never leaves the page
// for the bare window around it. When the window hands the focus back to the page (a native
// dialog or a menu closed), the control that had it is given it again, so that a screen reader
// reads where the user is; a control gone hands it to its successor.

import { listen } from '../ipc';
import { dialogScope, recoverFocus } from './focusKeeper';
import { refocus } from './refocus';
import { tabbables } from './tabOrder';

/** The event of the window when the focus came back to the page from its own widgets. */
export const FOCUS_RETURNED = 'window-focus-returned';

/** Tab at either end of the page goes round to the other end; an open dialog keeps its own Tab. */
export function wrapTab(e: KeyboardEvent, doc: Document = document): void {
  if (e.key !== 'Tab' || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
  if (dialogScope(doc)) return;
  const all = tabbables(doc.body);
  const first = all[0];
  const last = all[all.length - 1];
  if (!first || !last) return;
  const a = doc.activeElement;
  const to = !e.shiftKey && a === last ? first : e.shiftKey && a === first ? last : null;
  if (!to) return;
  e.preventDefault();
  to.focus();
}

/** Gives the focus again to the control that had it when the window hands it back. */
export function focusReturned(doc: Document = document): void {
  const a = doc.activeElement;
  if (a instanceof HTMLElement && a !== doc.body && a.isConnected) refocus(a);
  else recoverFocus(doc);
}

/** Installs both for the page's life; returns the stop. */
export function keepWindowFocus(doc: Document = document): () => void {
  const onKey = (e: KeyboardEvent) => wrapTab(e, doc);
  doc.addEventListener('keydown', onKey);
  const stop = listen(FOCUS_RETURNED, () => focusReturned(doc));
  return () => {
    doc.removeEventListener('keydown', onKey);
    stop();
  };
}

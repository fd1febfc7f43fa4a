// Focus of modal dialogs. A dialog takes the focus when it opens (its first field, else its safe
// button), keeps Tab inside itself, and hands the focus back to where it was when it closes. While
// it is open everything else in the page is inert, so nothing behind it can be reached, clicked
// or typed into. Dialogs stack: only the newest one holds the focus. A control of the dialog that
// goes away or is disabled hands the focus to its successor (focusKeeper.ts), not to the top; an
// opener that went away while the dialog was open hands it to the opener's successor.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { STAYS_LIVE } from './announce';
import { holdBackKeyRepeats } from './keyRepeat';
import { keepFocus, recoverFocus, releasePlace, successorOf, trackPlace } from './focusKeeper';
import { initialFocus, tabbables, usable } from './tabOrder';

interface OpenDialog {
  box: HTMLElement;
  restore: () => void;
}

const open: OpenDialog[] = [];

// A held key answers no dialog, and opens none from the control the focus is on.
holdBackKeyRepeats();

/** Whether a modal dialog is open: window-wide shortcuts of the views behind it stay quiet. */
export function modalDialogOpen(): boolean {
  return open.length > 0;
}

/** Makes every element outside `root` inert; returns the undo. New siblings are made inert too. */
function inertOutside(root: HTMLElement): () => void {
  const made: Element[] = [];
  const observers: MutationObserver[] = [];
  const mark = (el: Element) => {
    if (el.hasAttribute('inert') || el.hasAttribute(STAYS_LIVE) || el.tagName === 'SCRIPT' || el.tagName === 'STYLE') return;
    el.setAttribute('inert', '');
    made.push(el);
  };
  for (let node: Element = root; node.parentElement && node !== node.ownerDocument.body; node = node.parentElement) {
    const keep = node;
    const parent = node.parentElement;
    for (const sib of Array.from(parent.children)) if (sib !== keep) mark(sib);
    if (typeof MutationObserver === 'function') {
      const obs = new MutationObserver((records) => {
        for (const r of records)
          for (const n of Array.from(r.addedNodes)) if (n instanceof Element && n !== keep && !n.contains(keep)) mark(n);
      });
      obs.observe(parent, { childList: true });
      observers.push(obs);
    }
  }
  return () => {
    for (const o of observers) o.disconnect();
    for (const el of made) el.removeAttribute('inert');
  };
}

/**
 * Where the focus goes when a dialog nobody opened from a control (the first launch's wizard)
 * closes: the first control of the part marked `data-focus-home`, else of the page.
 */
function homeControl(): HTMLElement | null {
  const home = document.querySelector<HTMLElement>('[data-focus-home]') ?? document.body;
  return tabbables(home)[0] ?? tabbables(document.body)[0] ?? null;
}

function top(): OpenDialog | undefined {
  return open[open.length - 1];
}

/**
 * Tab or Shift+Tab. Matched on the key's place as well as its text: this web view hands Shift+Tab
 * over with the text "Unidentified" (the desktop's key is ISO_Left_Tab).
 */
export function isTabKey(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || e.code === 'Tab';
}

function onKeyDown(e: KeyboardEvent): void {
  const d = top();
  if (!d || e.defaultPrevented) return;
  if (!isTabKey(e)) return;
  const stops = tabbables(d.box);
  e.preventDefault();
  if (stops.length === 0) {
    d.box.focus();
    return;
  }
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at < 0 || at === stops.length - 1 ? 0 : at + 1;
  stops[next]!.focus();
}

function onFocusIn(e: FocusEvent): void {
  const d = top();
  const target = e.target as Node | null;
  if (!d || !target || d.box.contains(target)) return;
  initialFocus(d.box).focus();
}

/**
 * Gives the dialog box the ref returns the focus behaviour above. The box gets tabindex -1, so that
 * it can hold the focus itself while it has nothing else to focus (e.g. while loading).
 */
export function useDialogFocus<T extends HTMLElement = HTMLDivElement>() {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const stopKeeping = keepFocus();
    // The control that opened the dialog; none when the focus was on the page body.
    const active = document.activeElement as HTMLElement | null;
    const before = active && active !== document.body && active !== document.documentElement ? active : null;
    const opener = before ? trackPlace(before) : null;
    if (!box.hasAttribute('tabindex')) box.setAttribute('tabindex', '-1');
    const backdrop = (box.closest('.modal-backdrop') as HTMLElement | null) ?? box;
    const undoInert = inertOutside(backdrop);
    const entry: OpenDialog = { box, restore: undoInert };
    if (open.length === 0) {
      document.addEventListener('keydown', onKeyDown, true);
      document.addEventListener('focusin', onFocusIn, true);
    }
    open.push(entry);
    initialFocus(box).focus();
    // Content that arrives later (a form after "Loading…") takes the focus the box held meanwhile.
    let watch: MutationObserver | null = null;
    if (typeof MutationObserver === 'function') {
      watch = new MutationObserver(() => {
        if (top() !== entry) return;
        const active = document.activeElement;
        if (active === document.body || active === null) {
          if (!recoverFocus()) initialFocus(box).focus();
        } else if (active === box || !box.contains(active)) initialFocus(box).focus();
      });
      watch.observe(box, { childList: true, subtree: true });
    }
    return () => {
      watch?.disconnect();
      const i = open.indexOf(entry);
      if (i >= 0) open.splice(i, 1);
      undoInert();
      if (open.length === 0) {
        document.removeEventListener('keydown', onKeyDown, true);
        document.removeEventListener('focusin', onFocusIn, true);
      }
      const below = top();
      if (before && usable(before) && (!below || below.box.contains(before))) before.focus();
      else if (below) ((opener && successorOf(opener, below.box)) ?? initialFocus(below.box)).focus();
      else ((opener && successorOf(opener, document.body)) ?? homeControl())?.focus();
      if (opener) releasePlace(opener);
      stopKeeping();
    };
  }, []);
  return ref;
}

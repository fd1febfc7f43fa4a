// Focus that never falls to the page body. When the focused control is removed, disabled or
// hidden (an action replaced it, its run went away, a button waits for its work), the focus moves
// to the control's natural successor, inside the open dialog when there is one:
//  1. a control it names in `data-focus-successor` (see focusSuccessor.ts), for actions whose
//     successor lies elsewhere (a run button: the new run's row);
//  2. else, for a row of a list, the row that now stands where it stood (else the one before);
//  3. else the next control in the Tab order after the place it held (else the one before).
// A control the user left on purpose (a click on nothing) is not followed. Dialogs use the same
// places to give the focus back to an opener that went away while they were open.

import { parseSuccessorHint, successorAt, SUCCESSOR_ATTRIBUTE } from './focusSuccessor';
import { countBefore, follow, place, type Place } from './focusPlace';
import { initialFocus, tabbables, usable } from './tabOrder';

const ROW_ROLES = new Set(['row', 'treeitem', 'option']);
const LISTS = '[role="grid"], [role="treegrid"], [role="tree"], [role="listbox"]';

let last: Place | null = null;
/** How long the focus waits on an interim successor for the one a control awaits. */
export const AWAIT_MS = 10_000;

/** A successor to come: while the focus stays on `interim`, it moves on to `selector` once it is there. */
let waiting: { selector: string; scope: HTMLElement; interim: HTMLElement; until: number } | null = null;

/** The control each lost control handed the focus to. */
let handed = new WeakMap<HTMLElement, HTMLElement>();
const openers = new Set<Place>();
let observer: MutationObserver | null = null;
let users = 0;

const places = (): Place[] => (last ? [last, ...openers] : [...openers]);

/**
 * Takes the mutations not yet seen, so that every place is current. The observer never hears of
 * the changes taken here: the keeper reacts to them as it would have when they were delivered.
 */
function catchUp(): void {
  const records = observer?.takeRecords() ?? [];
  if (records.length === 0) return;
  follow(records, places());
  queueMicrotask(() => {
    recoverFocus();
    awaitSuccessor(document);
  });
}

/** The open modal dialog the focus belongs in, if any. */
export function dialogScope(doc: Document = document): HTMLElement | null {
  const open = Array.from(doc.querySelectorAll<HTMLElement>('[aria-modal="true"]')).filter((d) => !d.closest('[inert]'));
  return open[open.length - 1] ?? null;
}

/** The successor of a lost control inside scope, or null when nothing there can take the focus. */
export function successorOf(p: Place, scope: HTMLElement): HTMLElement | null {
  catchUp();
  const el = p.el;
  // Where the control stood: itself, else the parent it left (its ancestors are the parent's).
  const from = el.isConnected ? el : p.parent instanceof Element ? p.parent : null;
  let awaited: string | null = null;
  const found = (t: HTMLElement): HTMLElement => {
    waiting = awaited === null ? null : { selector: awaited, scope, interim: t, until: Date.now() + AWAIT_MS };
    return t;
  };
  for (const h of parseSuccessorHint(el.getAttribute(SUCCESSOR_ATTRIBUTE))) {
    let t: Element | null = null;
    try {
      t = h.closest ? (from?.closest(h.selector) ?? null) : scope.querySelector(h.selector);
    } catch {
      continue;
    }
    if (t instanceof HTMLElement && scope.contains(t) && usable(t)) return found(t);
    if (h.awaited && awaited === null) awaited = h.selector;
  }
  const role = el.getAttribute('role');
  if (role && ROW_ROLES.has(role)) {
    const list = from?.closest(LISTS) ?? null;
    if (list && scope.contains(list)) {
      const rows = Array.from(list.querySelectorAll<HTMLElement>(`[role="${role}"][tabindex]`)).filter(usable);
      const at = countBefore(rows, p);
      const row = at === null ? null : successorAt(rows, at);
      if (row) return found(row);
    }
  }
  const all = tabbables(scope);
  const at = countBefore(all, p);
  const next = at === null ? null : successorAt(all, at);
  return next && found(next);
}

/** Moves the focus on to an awaited successor that came, while the focus still waits for it. */
function awaitSuccessor(doc: Document): void {
  const w = waiting;
  if (!w) return;
  if (Date.now() > w.until || doc.activeElement !== w.interim) {
    waiting = null;
    return;
  }
  let t: Element | null = null;
  try {
    t = w.scope.querySelector(w.selector);
  } catch {
    waiting = null;
    return;
  }
  if (t instanceof HTMLElement && usable(t)) {
    waiting = null;
    t.focus();
  }
}

/**
 * Moves the focus on from the last focused control if it was lost (the focus is on the body, or
 * on the control while it can no longer hold it). True when the focus is in a good place after.
 */
export function recoverFocus(doc: Document = document): boolean {
  catchUp();
  const p = last;
  const a = doc.activeElement;
  const onBody = !a || a === doc.body || a === doc.documentElement;
  if (!onBody && (a !== p?.el || usable(a))) return true;
  if (!p) return false;
  if (onBody && usable(p.el)) {
    // Still there: moved within its list (it takes the focus back), else left on purpose.
    if (!p.moved) return false;
    p.moved = false;
    p.el.focus({ preventScroll: true });
    return true;
  }
  const dialog = dialogScope(doc);
  const to = successorOf(p, dialog ?? doc.body) ?? (dialog ? initialFocus(dialog) : null);
  if (!to) return false;
  to.focus();
  handed.set(p.el, to);
  return doc.activeElement === to;
}

/**
 * Whether the focus was just lost from inside an element matching `selector`: it sits on the
 * body, and the control that had it went away from there. A view drawn in place of what held the
 * focus then takes it (before the keeper moves it on in the Tab order).
 */
export function focusLostFrom(selector: string, doc: Document = document): boolean {
  catchUp();
  const a = doc.activeElement;
  const p = last;
  if ((a && a !== doc.body && a !== doc.documentElement) || !p || p.el.isConnected) return false;
  return p.parent instanceof Element && p.parent.isConnected && p.parent.closest(selector) !== null;
}

/** The control that `el` handed the focus to when it last lost it, if any. */
export function handedTo(el: HTMLElement): HTMLElement | null {
  return handed.get(el) ?? null;
}

function onFocusIn(e: FocusEvent): void {
  const t = e.target;
  if (t instanceof HTMLElement && t !== t.ownerDocument.body) last = place(t);
}

/** A control the user left for nothing (a click on the page's background) is not followed. */
function onFocusOut(e: FocusEvent): void {
  const t = e.target;
  if (e.relatedTarget !== null || !(t instanceof HTMLElement)) return;
  setTimeout(() => {
    const a = t.ownerDocument.activeElement;
    if (last?.el === t && (!a || a === t.ownerDocument.body) && usable(t)) last = null;
  }, 0);
}

function onMutations(records: MutationRecord[]): void {
  follow(records, places());
  recoverFocus();
  awaitSuccessor(document);
}

/** Remembers where an element stands until `releasePlace`, e.g. a dialog's opener. */
export function trackPlace(el: HTMLElement): Place {
  catchUp();
  const p = place(el);
  openers.add(p);
  return p;
}

export function releasePlace(p: Place): void {
  openers.delete(p);
}

/** Keeps the focus while at least one caller keeps it; returns the caller's stop. */
export function keepFocus(doc: Document = document): () => void {
  if (users++ === 0) {
    doc.addEventListener('focusin', onFocusIn, true);
    doc.addEventListener('focusout', onFocusOut, true);
    const a = doc.activeElement;
    if (a instanceof HTMLElement && a !== doc.body) last = place(a);
    if (typeof MutationObserver === 'function') {
      observer = new MutationObserver(onMutations);
      observer.observe(doc.body, {
        childList: true,
        subtree: true,
        attributes: true,
        attributeFilter: ['disabled', 'hidden', 'inert', 'aria-hidden', 'class', 'style'],
      });
    }
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    if (--users > 0) return;
    doc.removeEventListener('focusin', onFocusIn, true);
    doc.removeEventListener('focusout', onFocusOut, true);
    observer?.disconnect();
    observer = null;
    last = null;
    waiting = null;
    openers.clear();
    handed = new WeakMap();
  };
}

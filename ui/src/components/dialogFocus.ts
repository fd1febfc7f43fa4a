// Focus of modal dialogs. A dialog takes the focus when it opens (its first field, else its safe
// button), keeps Tab inside itself, and hands the focus back to where it was when it closes. While
// it is open everything else in the page is inert, so nothing behind it can be reached, clicked
// or typed into. Dialogs stack: only the newest one holds the focus.

import { useLayoutEffect, useRef } from 'preact/hooks';

const FIELDS = 'input:not([type="hidden"]), select, textarea';
const TABBABLE = [
  'a[href]',
  'button',
  'input:not([type="hidden"])',
  'select',
  'textarea',
  '[tabindex]',
  '[contenteditable="true"]',
].join(', ');

interface OpenDialog {
  box: HTMLElement;
  restore: () => void;
}

const open: OpenDialog[] = [];

/** Whether a modal dialog is open: window-wide shortcuts of the views behind it stay quiet. */
export function modalDialogOpen(): boolean {
  return open.length > 0;
}

function usable(el: HTMLElement): boolean {
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.closest('[hidden], [inert], [aria-hidden="true"]')) return false;
  const style = el.ownerDocument.defaultView?.getComputedStyle(el);
  return !style || (style.display !== 'none' && style.visibility !== 'hidden');
}

/** The elements of `box` that Tab visits, in document order. */
export function tabbables(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(TABBABLE)).filter((el) => {
    const ti = el.getAttribute('tabindex');
    if (ti !== null && Number(ti) < 0) return false;
    if (el instanceof HTMLInputElement && el.type === 'radio' && !el.checked) {
      // A radio group is one stop: its checked button, or its first one when none is.
      const group = Array.from(box.querySelectorAll<HTMLInputElement>('input[type="radio"]')).filter((r) => r.name === el.name);
      if (el.name && (group.some((r) => r.checked) || group[0] !== el)) return false;
    }
    return usable(el);
  });
}

/** Where focus lands when the dialog opens: a marked element, the first field, else the safe button. */
function initialFocus(box: HTMLElement): HTMLElement {
  const marked = box.querySelector<HTMLElement>('[data-autofocus]');
  if (marked && usable(marked)) return marked;
  const field = Array.from(box.querySelectorAll<HTMLElement>(FIELDS)).find(
    (el) => usable(el) && !(el as HTMLInputElement).readOnly && el.getAttribute('tabindex') !== '-1',
  );
  if (field) return field;
  const all = tabbables(box);
  return all.find((el) => !el.classList.contains('btn-danger')) ?? box;
}

/** Makes every element outside `root` inert; returns the undo. New siblings are made inert too. */
function inertOutside(root: HTMLElement): () => void {
  const made: Element[] = [];
  const observers: MutationObserver[] = [];
  const mark = (el: Element) => {
    if (el.hasAttribute('inert') || el.tagName === 'SCRIPT' || el.tagName === 'STYLE') return;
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

function top(): OpenDialog | undefined {
  return open[open.length - 1];
}

function onKeyDown(e: KeyboardEvent): void {
  const d = top();
  if (!d || e.key !== 'Tab' || e.defaultPrevented) return;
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
    const before = document.activeElement as HTMLElement | null;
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
        const active = document.activeElement;
        if (top() === entry && (active === box || active === document.body || active === null || !box.contains(active)))
          initialFocus(box).focus();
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
      if (before && before.isConnected && usable(before) && (!below || below.box.contains(before))) before.focus();
      else if (below) initialFocus(below.box).focus();
    };
  }, []);
  return ref;
}

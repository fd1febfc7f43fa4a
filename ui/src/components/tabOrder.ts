// What the Tab key visits: the controls that can take the focus now, in document order, and
// where a dialog puts the focus first.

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

/** Whether the element can hold the focus now: connected, enabled, shown and not inert. */
export function usable(el: Element): boolean {
  if (!el.isConnected) return false;
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.closest('[hidden], [inert], [aria-hidden="true"]')) return false;
  const style = el.ownerDocument.defaultView?.getComputedStyle(el);
  return !style || (style.display !== 'none' && style.visibility !== 'hidden');
}

/** The elements of `box` that Tab visits, in document order. */
export function tabbables(box: ParentNode): HTMLElement[] {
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

/**
 * Where focus lands when a dialog opens: the box itself when it is marked (a message, read whole),
 * a marked element, the first field, else the safe button.
 */
export function initialFocus(box: HTMLElement): HTMLElement {
  if (box.hasAttribute('data-autofocus')) return box;
  const marked = box.querySelector<HTMLElement>('[data-autofocus]');
  if (marked && usable(marked)) return marked;
  const field = Array.from(box.querySelectorAll<HTMLElement>(FIELDS)).find(
    (el) => usable(el) && !(el as HTMLInputElement).readOnly && el.getAttribute('tabindex') !== '-1',
  );
  if (field) return field;
  const all = tabbables(box);
  return all.find((el) => !el.classList.contains('btn-danger')) ?? box;
}

// Where a control stood in the page, followed through the mutations that remove it (or an
// ancestor, or the node after it), so that its successor can be found after it is gone: the
// keeper's record of the focused control and of dialogs' openers.

/** Where a control stood: the control while it is in the page, else the spot it left. */
export interface Place {
  el: HTMLElement;
  /** Once the control (or an ancestor of it) left the page: the parent it left, and the node after it. */
  parent: Node | null;
  next: Node | null;
  /** It left the page and came back (a list moved it): it keeps the focus. */
  moved: boolean;
}

export function place(el: HTMLElement): Place {
  return { el, parent: null, next: null, moved: false };
}

/** Follows a place through a removal: the control's own, or its spot's. */
function relocate(p: Place, removed: Node, r: MutationRecord): void {
  if (p.parent === null) {
    if (removed === p.el || removed.contains(p.el)) {
      p.parent = r.target;
      p.next = r.nextSibling;
    }
  } else if (removed === p.parent || removed.contains(p.parent)) {
    p.parent = r.target;
    p.next = r.nextSibling;
  } else if (p.next && r.target === p.parent && (removed === p.next || removed.contains(p.next))) {
    p.next = r.nextSibling;
  }
}

/** Follows the places through a batch of mutations; a place whose control came back is marked moved. */
export function follow(records: MutationRecord[], ps: readonly Place[]): void {
  if (ps.length === 0) return;
  for (const r of records) {
    if (r.type !== 'childList') continue;
    for (const n of Array.from(r.removedNodes)) for (const p of ps) relocate(p, n, r);
    for (const n of Array.from(r.addedNodes))
      for (const p of ps)
        if (p.parent !== null && (n === p.el || n.contains(p.el))) {
          p.parent = p.next = null;
          p.moved = true;
        }
  }
}

const before = (a: Node, b: Node): boolean => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

/** How many candidates lie before the place in document order; null when the place is lost too. */
export function countBefore(cands: readonly HTMLElement[], p: Place): number | null {
  if (p.el.isConnected) return cands.filter((c) => before(c, p.el)).length;
  const parent = p.parent;
  if (!parent || !parent.isConnected) return null;
  const next = p.next;
  if (next && next.isConnected && next.parentNode === parent) return cands.filter((c) => before(c, next) && !next.contains(c)).length;
  return cands.filter((c) => parent.contains(c) || before(c, parent)).length;
}

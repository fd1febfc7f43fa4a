// A long conversation opens at the cost of the turns on screen: the turns are drawn in groups, and
// a group out of view is not laid out (content-visibility: auto, chat.css). A group holds a few
// turns, so that the layout of the body, which visits every group each time, stays short. But the
// web view hands a screen reader the objects of a turn whose layout it skipped without their text,
// and does not give the text once the turn is laid out (nor does it keep the text of a turn that
// scrolls out of view and is skipped again). So, after the turns are drawn, each group is laid out
// for good (`data-laid-out`, which chat.css keeps laid out and draws with new boxes, so that the
// reader is handed its objects anew), newest first, a slice of a few milliseconds at a time between
// the page's other tasks: the reader gets every turn's text and names, and the open waits for none
// of it.

import { type RefObject } from 'preact';
import { useEffect } from 'preact/hooks';

export const LAID_OUT = 'data-laid-out';

/** How many turns a group holds. */
export const GROUP_TURNS = 8;

/** How long one slice of the work may hold the main thread, in ms (one group at least). */
const SLICE_MS = 8;

/** The turns in groups of GROUP_TURNS, in order. */
export function turnGroups<T>(turns: readonly T[]): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < turns.length; i += GROUP_TURNS) out.push(turns.slice(i, i + GROUP_TURNS));
  return out;
}

/** The next slice, after what is waiting to run (a key, an event, a frame). */
function later(fn: () => void): () => void {
  const id = setTimeout(fn, 0);
  return () => clearTimeout(id);
}

/** The first slice, once the turns drawn are on screen (two frames on). */
function onceShown(fn: () => void): () => void {
  let cancel = () => {};
  const frame = (then: () => void) => {
    const id = requestAnimationFrame(then);
    cancel = () => cancelAnimationFrame(id);
  };
  frame(() => frame(() => (cancel = later(fn))));
  return () => cancel();
}

/**
 * Lays out the groups of turns of the body not laid out yet, newest first, for about `budget` ms
 * (one group at least); whether some are left. The turn shown at the body's top stays where it is
 * on screen, and the body's end stays in view where it was.
 */
export function layOutGroups(body: HTMLElement, budget = SLICE_MS, now: () => number = () => performance.now()): boolean {
  const todo = body.querySelectorAll<HTMLElement>(`.chatbot-turn-group:not([${LAID_OUT}])`);
  if (todo.length === 0) return false;
  const start = now();
  const anchor = shownAtTop(body);
  const anchorTop = anchor ? anchor.getBoundingClientRect().top : 0;
  const atEnd = body.scrollHeight - body.scrollTop - body.clientHeight < 2;
  let left = todo.length;
  while (left > 0) {
    todo[--left]!.setAttribute(LAID_OUT, '');
    // Laid out now, to know how long it took.
    void body.scrollHeight;
    if (now() - start >= budget) break;
  }
  if (atEnd) body.scrollTop = body.scrollHeight;
  else if (anchor) body.scrollTop += anchor.getBoundingClientRect().top - anchorTop;
  return left > 0;
}

/** The first turn whose end is below the body's top edge. */
function shownAtTop(body: HTMLElement): HTMLElement | null {
  const top = body.getBoundingClientRect().top;
  for (const group of body.querySelectorAll<HTMLElement>('.chatbot-turn-group')) {
    if (group.getBoundingClientRect().bottom <= top) continue;
    for (const t of group.querySelectorAll<HTMLElement>('.chatbot-turn')) if (t.getBoundingClientRect().bottom > top) return t;
    return group;
  }
  return null;
}

/** Lays out the body's groups of turns for the reader, each time the turns change or show. */
export function useTurnsForReader(bodyRef: RefObject<HTMLElement | null>, turns: readonly unknown[], shown: boolean): void {
  useEffect(() => {
    let cancel: (() => void) | null = null;
    const step = () => {
      cancel = null;
      const body = bodyRef.current;
      if (body && layOutGroups(body)) cancel = later(step);
    };
    cancel = onceShown(step);
    return () => cancel?.();
  }, [turns, shown]);
}

// Scrolling to an anchor and flashing it. The target is kept at a third of the pane's height
// while content above it is still arriving: for 3 s after the change that started it, every
// change of the pane's content (and every refresh) tries again.

import { announce } from '../../components/announce';

export const FOLLOW_MS = 3000;

/** Restarts the element's flash animation. */
export function flash(el: Element): void {
  el.classList.remove('transient-highlight');
  void (el as HTMLElement).offsetWidth;
  el.classList.add('transient-highlight');
}

/** The element to flash for an anchor: its section when the section's own heading has the id. */
export function flashTarget(el: Element): Element {
  const parent = el.parentElement;
  if (/^H[1-6]$/.test(el.tagName) && parent && parent.tagName === 'SECTION' && parent.id === el.id) return parent;
  return el;
}

/** The element with this id inside `root`, looked up without building a selector from data. */
export function findById(root: Element, id: string): Element | null {
  const el = root.ownerDocument.getElementById(id);
  if (el && root.contains(el)) return el;
  // Another element of the page may carry the same id before ours.
  for (const cand of root.querySelectorAll('[id]')) if (cand.id === id) return cand;
  return null;
}

export function scrollInstantly(scroller: HTMLElement, top: number, behavior: ScrollBehavior = 'auto'): void {
  if (typeof scroller.scrollTo === 'function') scroller.scrollTo({ top, behavior });
  else scroller.scrollTop = top;
  scroller.style.willChange = 'transform';
  requestAnimationFrame(() => {
    scroller.style.willChange = '';
  });
}

export function targetTop(scroller: HTMLElement, el: Element): number {
  const top = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
  return Math.max(0, top - scroller.clientHeight / 3);
}

export interface Follower {
  /** One more attempt (content or refresh changed); ignored once the window has passed. */
  attempt(): void;
  stop(): void;
}

/**
 * Follows `anchor` inside `content`, scrolling `scroller`. The first time the element is found
 * the pane scrolls with `behavior` and flashes it unless `highlight` is false; later attempts
 * re-scroll instantly when the target moved by 2 px or more.
 */
export function followAnchor(
  scroller: HTMLElement,
  content: Element,
  anchor: string,
  behavior: ScrollBehavior,
  highlight: boolean,
): Follower {
  let remembered: number | null = null;
  let live = true;
  const attempt = () => {
    if (!live) return;
    const el = findById(content, anchor);
    if (!el) return;
    const top = targetTop(scroller, el);
    if (remembered === null) {
      scrollInstantly(scroller, top, behavior);
      if (highlight) flash(flashTarget(el));
      remembered = top;
      focusWhenFollowed(content, el);
    } else if (Math.abs(top - remembered) >= 2) {
      scrollInstantly(scroller, top);
      remembered = top;
    }
  };
  return watch(content, attempt, () => (live = false));
}

/**
 * A followed link hands the focus to the document it leads to; when its target is a control (a
 * mark that opens its fact), the focus goes on to the target itself. Looked at once the focus has
 * settled, so that a focus the user or the back and forward buttons hold is left where it is.
 */
function focusWhenFollowed(content: Element, el: Element): void {
  if (!(el instanceof HTMLElement)) return;
  const asked = focusAsked;
  focusAsked = false;
  if (asked) {
    // Followed from a citation of the chat or a link of a document: the place reached takes the
    // focus, as a control when it is one, else as a place the focus can rest on, and its sentence
    // is said (a reader names such a place by its title, not by its words).
    if (el.getAttribute('tabindex') === null) el.setAttribute('tabindex', '-1');
    el.focus({ preventScroll: true });
    announce(landingSentence(el.textContent ?? ''));
    return;
  }
  if (el.getAttribute('tabindex') === null || el.tabIndex < 0) return;
  setTimeout(() => {
    if (el.isConnected && el.ownerDocument.activeElement === content) el.focus({ preventScroll: true });
  }, 0);
}

/** The sentence a followed reference lands on: the target's first sentence, at most MAX_SAID characters. */
export function landingSentence(text: string): string {
  const t = text.replace(/\s+/g, ' ').trim();
  const m = /^.*?[.!?](?=\s|$)/.exec(t);
  const s = m ? m[0] : t;
  return s.length > MAX_SAID ? `${s.slice(0, MAX_SAID - 1).trimEnd()}…` : s;
}

const MAX_SAID = 300;

let focusAsked = false;

/**
 * The next anchor followed takes the focus wherever the focus is, and its sentence is said (a
 * citation opened from the chat, a fact opened from its mark in a document).
 */
export function focusNextFollowed(): void {
  focusAsked = true;
}

/** Flashes the entity page's title once, as soon as it exists, without scrolling. */
export function flashTitleOnce(content: Element): Follower {
  let done = false;
  const attempt = () => {
    if (done) return;
    const view = content.firstElementChild;
    if (!view) return;
    done = true;
    flash(view.querySelector('.md-h1') ?? view);
  };
  return watch(content, attempt, () => (done = true));
}

function watch(content: Element, attempt: () => void, end: () => void): Follower {
  let stopped = false;
  const observer = typeof MutationObserver === 'undefined' ? null : new MutationObserver(() => attempt());
  observer?.observe(content, { childList: true, subtree: true, characterData: true });
  const stop = () => {
    if (stopped) return;
    stopped = true;
    observer?.disconnect();
    clearTimeout(timer);
    end();
  };
  const timer = setTimeout(stop, FOLLOW_MS);
  attempt();
  return { attempt: () => !stopped && attempt(), stop };
}

// What a link in the document pane hands to navigate-to, and the selected-document record the
// main screen keeps.

import type { NavigateTarget, SelectedDoc } from '../../state/mainState';

export type { SelectedDoc } from '../../state/mainState';

export type Navigate = (target: NavigateTarget) => void;

/** A path compared without a trailing ".md", so "1-facts/x" and "1-facts/x.md" are one page. */
export function samePage(a: string, b: string): boolean {
  const strip = (p: string) => (p.endsWith('.md') ? p.slice(0, -3) : p);
  return strip(a) === strip(b);
}

export type { NavigateTarget };
export type SelectedDocument = SelectedDoc;

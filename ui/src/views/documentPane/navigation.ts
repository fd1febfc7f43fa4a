// What a link in the document pane hands to navigate-to, and the selected-document record the
// main screen keeps.

export interface NavTarget {
  runId: string;
  relPath: string;
  anchor?: string;
  chunkOffset?: number;
  chunkLen?: number;
}

export interface SelectedDocument {
  runId: string;
  relPath: string;
  anchor?: string;
  scrollBehavior?: ScrollBehavior;
  highlight?: boolean;
  chunkOffset?: number;
  chunkLen?: number;
}

export type Navigate = (target: NavTarget) => void;

/** A path compared without a trailing ".md", so "1-facts/x" and "1-facts/x.md" are one page. */
export function samePage(a: string, b: string): boolean {
  const strip = (p: string) => (p.endsWith('.md') ? p.slice(0, -3) : p);
  return strip(a) === strip(b);
}

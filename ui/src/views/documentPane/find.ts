// Find in document: a literal, case-insensitive search over the text nodes of the pane, joined
// in document order, so that a match may cross node boundaries. Matches become text ranges
// shown through named highlights, without changing the document's elements.

export const FIND_CAP = 5000;

export interface FindResult {
  ranges: Range[];
  capped: boolean;
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Text nodes below `root`, in document order, leaving out those inside `skip` elements. */
export function textNodes(root: Node, skip: (el: Element) => boolean): Text[] {
  const out: Text[] = [];
  const walk = (n: Node) => {
    for (let c = n.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === 3) out.push(c as Text);
      else if (c.nodeType === 1 && !skip(c as Element)) walk(c);
    }
  };
  walk(root);
  return out;
}

/** Start offsets and lengths of the matches of `query` in `text`, at most FIND_CAP. */
export function findMatches(text: string, query: string): { matches: [number, number][]; capped: boolean } {
  const matches: [number, number][] = [];
  if (!query) return { matches, capped: false };
  const re = new RegExp(escapeRegExp(query), 'gi');
  let m: RegExpExecArray | null;
  while ((m = re.exec(text)) !== null) {
    if (m[0].length === 0) {
      re.lastIndex++;
      continue;
    }
    if (matches.length === FIND_CAP) return { matches, capped: true };
    matches.push([m.index, m[0].length]);
  }
  return { matches, capped: false };
}

export function findRanges(nodes: Text[], query: string): FindResult {
  const starts: number[] = [];
  let joined = '';
  for (const n of nodes) {
    starts.push(joined.length);
    joined += n.data;
  }
  const { matches, capped } = findMatches(joined, query);
  const ranges: Range[] = [];
  // The node holding a position: for a start, the node whose text begins at or before it and
  // runs past it; for an end, the node whose text begins before it and reaches it.
  const locate = (pos: number, isEnd: boolean): [Text, number] | null => {
    let lo = 0;
    let hi = nodes.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const st = starts[mid]!;
      const en = st + nodes[mid]!.data.length;
      if (isEnd ? pos <= st : pos < st) hi = mid - 1;
      else if (isEnd ? pos > en : pos >= en) lo = mid + 1;
      else {
        found = mid;
        break;
      }
    }
    return found < 0 ? null : [nodes[found]!, pos - starts[found]!];
  };
  for (const [at, len] of matches) {
    const s = locate(at, false);
    const e = locate(at + len, true);
    if (!s || !e) continue;
    try {
      const r = document.createRange();
      r.setStart(s[0], s[1]);
      r.setEnd(e[0], e[1]);
      ranges.push(r);
    } catch {
      // A range that cannot be made is skipped.
    }
  }
  return { ranges, capped };
}

interface HighlightRegistry {
  set(name: string, h: unknown): void;
  delete(name: string): void;
}

function registry(): { reg: HighlightRegistry; Highlight: new (...r: Range[]) => unknown } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS;
  const H = (globalThis as { Highlight?: new (...r: Range[]) => unknown }).Highlight;
  if (!css?.highlights || !H) return null;
  return { reg: css.highlights, Highlight: H };
}

/** Shows the matches under "md-search" and the current one under "md-search-current". */
export function paintHighlights(ranges: Range[], current: number): void {
  const r = registry();
  if (!r) return;
  const others = ranges.filter((_, i) => i !== current);
  r.reg.set('md-search', new r.Highlight(...others));
  if (ranges[current]) r.reg.set('md-search-current', new r.Highlight(ranges[current]));
  else r.reg.delete('md-search-current');
}

export function clearHighlights(): void {
  const r = registry();
  if (!r) return;
  r.reg.delete('md-search');
  r.reg.delete('md-search-current');
}

// The notes of the input documents: links to the facts after each cited passage, block ids per line.

import { spanAnchor } from './anchors';
import { asRecList, isNum, type Rec } from './records';
import { escapeTags } from './text';
import { pushTo } from './vaultLinks';

const CLOSING_PUNCT = new Set(['.', '!', '?', ',', ';', ':', '"', "'", ')', ']', '}']);

/** A passage of a document that a fact cites: the fact's topic and index, the passage's offsets. */
export interface CitedSpan {
  topic: string;
  index: number;
  offset: number;
  end: number;
}

/** The passages of one document that the facts cite, in topic order and fact order. */
export function citedSpans(factsByTopic: Map<string, Rec[]>, fileId: string): CitedSpan[] {
  const spans: CitedSpan[] = [];
  for (const [topic, facts] of factsByTopic) {
    facts.forEach((f, index) => {
      for (const s of asRecList(f['evidence'])) {
        if (s['file_path'] !== fileId) continue;
        const off = s['file_offset'];
        const len = s['file_length'];
        if (!isNum(off) || !isNum(len)) continue;
        spans.push({ topic, index, offset: off, end: off + len });
      }
    });
  }
  return spans;
}

/** The document's text with citation links after each cited passage and block ids per line. */
export function annotateInput(T: string, spans: CitedSpan[], citeLink: (span: CitedSpan) => string): string {
  const ordered = spans.map((s, i) => ({ s, i })).sort((a, b) => a.s.end - b.s.end || a.i - b.i);
  const citesAt = new Map<number, CitedSpan[]>();
  const offsetsAt = new Map<number, number[]>();
  for (const { s } of ordered) {
    let cp = s.end;
    while (cp >= 0 && cp < T.length && CLOSING_PUNCT.has(T[cp]!)) cp++;
    const nl = s.end >= 0 && s.end <= T.length ? T.indexOf('\n', s.end) : -1;
    const lineEnd = nl < 0 ? T.length : nl;
    pushTo(citesAt, cp, s);
    pushTo(offsetsAt, lineEnd, s.offset);
  }
  const blockIds = new Map<number, string>();
  const taken = new Set<number>();
  for (const e of [...offsetsAt.keys()].sort((a, b) => b - a)) {
    const free = offsetsAt.get(e)!.find((o) => !taken.has(o));
    if (free === undefined) continue;
    taken.add(free);
    blockIds.set(e, ` ^${spanAnchor(free)}`);
  }
  const breaks = new Set<number>();
  for (const e of offsetsAt.keys()) {
    const s = e > 0 ? T.lastIndexOf('\n', e - 1) + 1 : 0;
    if (s >= 2 && T[s - 2] !== '\n') breaks.add(s);
    if (e + 1 < T.length && T[e + 1] !== '\n') breaks.add(e + 1);
  }
  const positions = new Set<number>([...citesAt.keys(), ...blockIds.keys(), ...breaks]);
  const inserts = [...positions].sort((a, b) => b - a).map((pos) => {
    let ins = '';
    const cites = citesAt.get(pos);
    if (cites) ins += ' ' + cites.map((c) => citeLink(c)).join('');
    if (breaks.has(pos)) ins += '\n';
    ins += blockIds.get(pos) ?? '';
    return { pos, ins };
  });
  // Apply from the highest position down. Positions past the end of the text land at the end
  // of what has been built there so far, as successive insertions would put them.
  let tail = '';
  const pieces: string[] = [];
  let cursor = T.length;
  for (const { pos, ins } of inserts) {
    if (pos > T.length) {
      const at = Math.min(pos - T.length, tail.length);
      tail = tail.slice(0, at) + ins + tail.slice(at);
      continue;
    }
    const p = Math.max(0, pos);
    pieces.push(T.slice(p, cursor));
    pieces.push(ins);
    cursor = p;
  }
  pieces.push(T.slice(0, cursor));
  return escapeTags(pieces.reverse().join('') + tail);
}

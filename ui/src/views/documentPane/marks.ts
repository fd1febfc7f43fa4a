// Evidence marks of an input document: which spans of the run's facts fall in this document,
// the chunk a chat answer cited, and the flat list of text pieces they cut the text into.
// Offsets count UTF-16 code units, as the page's strings do.

import { asList, asRec, str } from '../../render/records';

export interface FactSpan {
  kind: 'fact';
  offset: number;
  length: number;
  id: string;
  topic: string;
  itemType: string;
  summary: string;
}

export interface ChunkSpan {
  kind: 'chunk';
  offset: number;
  length: number;
}

export type Span = FactSpan | ChunkSpan;

export interface Piece {
  text: string;
  /** The span on top of the stack, for a marked piece. */
  span?: Span;
  /** "offset-<n>" on the first mark emitted for that offset. */
  id?: string;
}

function numOr0(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

/** The fact spans of the run's facts that belong to the document at `relPath`. */
export function factSpansFor(runFacts: unknown, relPath: string, soleInputFile: string | null | undefined): FactSpan[] {
  const u = relPath.startsWith('0-inputs/') ? relPath.slice('0-inputs/'.length) : relPath;
  const uNoMd = u.endsWith('.md') ? u.slice(0, -3) : u;
  const all = !!soleInputFile && relPath === soleInputFile;
  const out: FactSpan[] = [];
  for (const f of asList(runFacts)) {
    const fact = asRec(f);
    for (const s of asList(fact['evidence'])) {
      const span = asRec(s);
      const fp = str(span['file_path']);
      if (!all && fp !== u && fp !== uNoMd) continue;
      const length = numOr0(span['file_length']);
      if (length <= 0) continue;
      out.push({
        kind: 'fact',
        offset: numOr0(span['file_offset']),
        length,
        id: str(fact['id']),
        topic: str(fact['topic']),
        itemType: str(fact['item_type']),
        summary: str(fact['summary']),
      });
    }
  }
  return out;
}

/** The chunk a chat answer cited, or none when its offset is not a valid start in the text. */
export function chunkSpan(text: string, chunkOffset: unknown, chunkLen: unknown): ChunkSpan | null {
  const n = chunkOffset;
  if (typeof n !== 'number' || !Number.isInteger(n) || n < 0 || n >= text.length) return null;
  let end: number;
  if (typeof chunkLen === 'number' && Number.isInteger(chunkLen) && chunkLen > 0) {
    end = Math.min(n + chunkLen, text.length);
  } else {
    const blank = text.indexOf('\n\n', n);
    end = Math.min(blank < 0 ? text.length : blank, n + 1200, text.length);
  }
  return { kind: 'chunk', offset: n, length: Math.max(1, end - n) };
}

/** Cuts the text into plain and marked pieces; marks never nest, the latest-opened span wins. */
export function markPieces(text: string, spans: readonly Span[]): Piece[] {
  if (spans.length === 0) return [{ text }];
  interface Ev {
    at: number;
    open: boolean;
    pos: number;
  }
  const events: Ev[] = [];
  spans.forEach((s, pos) => {
    events.push({ at: s.offset, open: true, pos }, { at: s.offset + s.length, open: false, pos });
  });
  events.sort((a, b) => a.at - b.at || (a.open === b.open ? 0 : a.open ? 1 : -1) || a.pos - b.pos);
  const pieces: Piece[] = [];
  const stack: number[] = [];
  const idsGiven = new Set<number>();
  let cursor = 0;
  const emit = (to: number) => {
    const end = Math.min(to, text.length);
    if (end <= cursor) return;
    const t = text.slice(cursor, end);
    cursor = end;
    if (stack.length === 0) {
      pieces.push({ text: t });
      return;
    }
    const span = spans[stack[stack.length - 1]!]!;
    const piece: Piece = { text: t, span };
    if (!idsGiven.has(span.offset)) {
      idsGiven.add(span.offset);
      piece.id = `offset-${span.offset}`;
    }
    pieces.push(piece);
  };
  for (const ev of events) {
    if (ev.at > cursor) emit(ev.at);
    if (ev.open) stack.push(ev.pos);
    else {
      const i = stack.lastIndexOf(ev.pos);
      if (i >= 0) stack.splice(i, 1);
    }
  }
  if (cursor < text.length) {
    stack.length = 0;
    pieces.push({ text: text.slice(cursor) });
  }
  return pieces;
}

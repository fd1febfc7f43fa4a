// An input document as preformatted text with its evidence marks and the chunk cited in chat.

import { memo } from 'preact/compat';
import { useMemo } from 'preact/hooks';
import { sliceStarts, useProgressive } from '../results/useProgressive';
import { focusNextFollowed } from './anchorFollow';
import type { Navigate } from './navigation';
import { chunkSpan, factSpansFor, markPieces, type Piece, type Span } from './marks';

export interface InputDocumentProps {
  runId: string;
  relPath: string;
  text: string;
  runFacts: unknown;
  soleInputFile: string | null | undefined;
  chunkOffset?: number | undefined;
  chunkLen?: number | undefined;
  /** The anchor being followed, rendered at once however far down the text it is. */
  anchor?: string | undefined;
  onNavigate: Navigate;
}

function Mark({ piece, runId, onNavigate }: { piece: Piece; runId: string; onNavigate: Navigate }) {
  const span = piece.span!;
  if (span.kind === 'chunk') {
    return (
      <mark class="cited-chunk" id={piece.id} title="Cited in chat">
        {piece.text}
      </mark>
    );
  }
  const opens = Boolean(span.topic && span.id);
  const open = (e: Event) => {
    e.stopPropagation();
    if (!opens) return;
    // The fact opened takes the focus: the mark that had it goes with the document it was in.
    focusNextFollowed();
    onNavigate({ runId, relPath: `1-facts/${span.topic}.md`, anchor: span.id });
  };
  const what = span.summary || `${span.itemType} (${span.topic})`;
  // A mark that opens its fact is a link: Tab reaches it and Enter opens the fact it names.
  return (
    <mark
      class="fact-source"
      id={piece.id}
      data-fact-id={span.id}
      data-topic={span.topic}
      title={opens ? `${what} — opens this fact in ${span.topic}` : what}
      role={opens ? 'link' : undefined}
      tabIndex={opens ? 0 : undefined}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          open(e);
        }
      }}
    >
      {piece.text}
    </mark>
  );
}

const SLICE = 600;

interface PieceSliceProps {
  pieces: Piece[];
  from: number;
  to: number;
  runId: string;
  onNavigate: Navigate;
}

/** One slice of the marked text; a slice already shown is not rendered again as more arrive. */
const PieceSlice = memo(function PieceSlice({ pieces, from, to, runId, onNavigate }: PieceSliceProps) {
  return (
    <>
      {pieces.slice(from, to).map((piece, i) =>
        piece.span ? <Mark key={from + i} piece={piece} runId={runId} onNavigate={onNavigate} /> : piece.text,
      )}
    </>
  );
});

function InputDocumentImpl(p: InputDocumentProps) {
  const spans = useMemo(() => {
    const list: Span[] = factSpansFor(p.runFacts, p.relPath, p.soleInputFile);
    const chunk = chunkSpan(p.text, p.chunkOffset, p.chunkLen);
    if (chunk) list.push(chunk);
    return list;
  }, [p.runFacts, p.relPath, p.soleInputFile, p.text, p.chunkOffset, p.chunkLen]);
  const pieces = useMemo(() => markPieces(p.text, spans), [p.text, spans]);
  const anchorPiece = useMemo(() => (p.anchor ? pieces.findIndex((x) => x.id === p.anchor) + 1 : 0), [pieces, p.anchor]);
  const shown = useProgressive(pieces.length, `${p.runId}\u0000${p.relPath}`, SLICE, SLICE, anchorPiece);
  return (
    <pre class="md-raw md-doc">
      {sliceStarts(shown, SLICE).map((from) => (
        <PieceSlice key={from} pieces={pieces} from={from} to={Math.min(shown, from + SLICE)} runId={p.runId} onNavigate={p.onNavigate} />
      ))}
    </pre>
  );
}

export const InputDocument = memo(InputDocumentImpl);

import { describe, expect, it } from 'vitest';
import { chunkSpan, factSpansFor, markPieces, type Span } from './marks';

const fact = (offset: number, length: number, id = `f${offset}`): Span => ({
  kind: 'fact',
  offset,
  length,
  id,
  topic: 't',
  itemType: 'event',
  summary: '',
});

function show(text: string, spans: Span[]): string {
  return markPieces(text, spans)
    .map((p) => (p.span ? `[${p.span.kind === 'fact' ? p.span.id : 'chunk'}${p.id ? `#${p.id}` : ''}:${p.text}]` : p.text))
    .join('');
}

describe('mark builder', () => {
  it.each<[string, string, Span[], string]>([
    ['no spans', 'abc', [], 'abc'],
    ['one span in the middle', 'abcdef', [fact(2, 2)], 'ab[f2#offset-2:cd]ef'],
    ['overlap: the latest-opened span shows, flat', 'abcdef', [fact(0, 4, 'x'), fact(2, 4, 'y')], '[x#offset-0:ab][y#offset-2:cd][y:ef]'],
    [
      'span inside a span: the outer resumes without an id',
      'abcdef',
      [fact(0, 6, 'x'), fact(2, 2, 'y')],
      '[x#offset-0:ab][y#offset-2:cd][x:ef]',
    ],
    ['equal offsets: only the first mark carries the id', 'abcd', [fact(0, 2, 'x'), fact(0, 3, 'y')], '[y#offset-0:ab][y:c]d'],
    ['span ending where the next starts: close before open', 'abcd', [fact(0, 2, 'x'), fact(2, 2, 'y')], '[x#offset-0:ab][y#offset-2:cd]'],
    ['spans at both ends of the text', 'abcd', [fact(0, 1, 'x'), fact(3, 1, 'y')], '[x#offset-0:a]bc[y#offset-3:d]'],
    ['span past the end is clipped', 'abc', [fact(1, 10, 'x')], 'a[x#offset-1:bc]'],
    ['emoji before a span: offsets are UTF-16 units', '😀ab', [fact(2, 1, 'x')], '😀[x#offset-2:a]b'],
    [
      'fact span inside the cited chunk; the chunk resumes without an id',
      'abcdef',
      [fact(2, 2, 'x'), { kind: 'chunk', offset: 0, length: 6 }],
      '[chunk#offset-0:ab][x#offset-2:cd][chunk:ef]',
    ],
  ])('%s', (_n, text, spans, want) => expect(show(text, spans)).toBe(want));
});

describe('spans of a document', () => {
  const facts = [
    { id: 'event-1', topic: 'life', summary: 's', evidence: [{ file_path: 'a', file_offset: 1, file_length: 2 }] },
    { id: 'fact-1', topic: 'life', evidence: [{ file_path: 'b.md', file_offset: 'x', file_length: 3 }, { file_path: 'a', file_offset: 0, file_length: 0 }] },
  ];

  it('matches the file path with and without ".md", drops empty spans', () => {
    expect(factSpansFor(facts, '0-inputs/a.md', null).map((s) => s.id)).toEqual(['event-1']);
    expect(factSpansFor(facts, '0-inputs/b.md', null).map((s) => [s.id, s.offset])).toEqual([['fact-1', 0]]);
  });

  it('gives the sole input file every span of the run', () => {
    expect(factSpansFor(facts, '0-inputs/z.md', '0-inputs/z.md').map((s) => s.id)).toEqual(['event-1', 'fact-1']);
  });
});

describe('cited chunk', () => {
  const text = 'para one\n\npara two';
  it.each<[unknown, unknown, [number, number] | null]>([
    [0, undefined, [0, 8]],
    [10, undefined, [10, 8]],
    [2, 3, [2, 3]],
    [2, 100, [2, 16]],
    [text.length, undefined, null],
    [-1, undefined, null],
    [1.5, undefined, null],
    [8, undefined, [8, 1]],
  ])('offset %s length %s', (off, len, want) => {
    const c = chunkSpan(text, off, len);
    expect(c ? [c.offset, c.length] : null).toEqual(want);
  });

  it('ends after 1200 characters without a blank line', () => {
    expect(chunkSpan('x'.repeat(5000), 10, undefined)!.length).toBe(1200);
  });
});

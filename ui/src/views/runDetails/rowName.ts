// The name a screen reader reads for a row of the call table: the row's visible words, cell by
// cell, without its glyphs and without the cells that show nothing ("—").

const EMPTY = new Set(['', '—', '–', '-']);

/** The words of a row's cells, joined as a reader says them. */
export function rowName(cells: readonly (string | null | undefined)[]): string {
  return cells
    .map((c) => (c ?? '').trim())
    .filter((c) => !EMPTY.has(c))
    .join(', ');
}

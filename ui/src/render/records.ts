// Loose readers for the engine's records. The records arrive as plain JSON; these helpers give
// each key the default the notes and views use, so that a malformed record renders as empty
// rather than failing the whole run.

export type Rec = Record<string, unknown>;

export function isRec(v: unknown): v is Rec {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function asRec(v: unknown): Rec {
  return isRec(v) ? v : {};
}

export function asList(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

export function asRecList(v: unknown): Rec[] {
  return asList(v).filter(isRec);
}

/** A text, or "" when absent, null or not a text. */
export function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function isNum(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

export function num(v: unknown, dflt: number): number {
  return isNum(v) ? v : dflt;
}

/** A fact's type: `type`, else `item_type`, else "fact". */
export function factType(f: Rec): string {
  return str(f['type']) || str(f['item_type']) || 'fact';
}

/** A fact's extraction confidence; 1 when it is not a number. */
export function confidenceOf(r: Rec): number {
  return num(r['confidence'], 1);
}

/** A list of string entries, anything else left out. */
export function strList(v: unknown): string[] {
  return asList(v).filter((x): x is string => typeof x === 'string');
}

/** A topic -> list map (facts or patterns by topic), entries that are not lists left out. */
export function listsByTopic(v: unknown): Map<string, Rec[]> {
  const out = new Map<string, Rec[]>();
  for (const [k, list] of Object.entries(asRec(v))) {
    if (Array.isArray(list)) out.set(k, list.map(asRec));
  }
  return out;
}

/** A reference pair [a, b], given as a list or as an object with the keys "0" and "1". */
export function pairOf(v: unknown): [unknown, unknown] | null {
  if (Array.isArray(v)) return v.length >= 2 ? [v[0], v[1]] : null;
  if (isRec(v) && '0' in v && '1' in v) return [v['0'], v['1']];
  return null;
}

/** An index read from a reference: an integer, else null. */
export function indexOf(v: unknown): number | null {
  return typeof v === 'number' && Number.isInteger(v) ? v : null;
}

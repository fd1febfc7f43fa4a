// Structural equality of JSON values, so that an unchanged run from a fresh list_runs answer
// keeps its old object and its row is not drawn again.

export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((v, i) => sameJson(v, bb[i]));
  }
  const ka = Object.keys(a);
  const ob = b as Record<string, unknown>;
  if (ka.length !== Object.keys(ob).length) return false;
  const oa = a as Record<string, unknown>;
  return ka.every((k) => Object.hasOwn(ob, k) && sameJson(oa[k], ob[k]));
}

/**
 * The new list with every run that did not change replaced by its old object; the old list
 * itself when nothing changed at all.
 */
export function keepUnchanged<T extends { run_id: string }>(prev: readonly T[], next: T[]): T[] {
  const byId = new Map(prev.map((r) => [r.run_id, r]));
  let same = prev.length === next.length;
  const out = next.map((r, i) => {
    const old = byId.get(r?.run_id);
    const keep = old !== undefined && sameJson(old, r) ? old : r;
    if (keep !== prev[i]) same = false;
    return keep;
  });
  return same ? (prev as T[]) : out;
}

// Anchors of result items: the element ids of the result views and the document pane, which the
// chat panel's references also point at. Index for index with the topic's list.

function recordField(record: unknown, key: string): unknown {
  return record && typeof record === 'object' ? (record as Record<string, unknown>)[key] : undefined;
}

function countedAnchors(records: readonly unknown[], keyOf: (r: unknown) => string): string[] {
  const seen = new Map<string, number>();
  return records.map((r) => {
    const key = keyOf(r);
    const n = (seen.get(key) ?? 0) + 1;
    seen.set(key, n);
    return `${key}-${n}`;
  });
}

/** "<type>-<n>": n counts from 1 per fact type within the topic's list. */
export function factAnchors(facts: readonly unknown[]): string[] {
  return countedAnchors(facts, (f) => String(recordField(f, 'type') ?? ''));
}

/** "<kind>-<n>": the kind lower-cased, white space runs as one hyphen; n counts per kind. */
export function patternAnchors(patterns: readonly unknown[]): string[] {
  return countedAnchors(patterns, (p) =>
    String(recordField(p, 'kind') ?? '')
      .toLowerCase()
      .replace(/\s+/g, '-'),
  );
}

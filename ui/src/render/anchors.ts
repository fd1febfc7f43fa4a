// Anchors of result items. They are the block ids of the vault notes and the element ids of the
// result views and the document pane, so the two sides always agree.

import { factType, str, type Rec } from './records';

function counted(keys: string[]): string[] {
  const seen = new Map<string, number>();
  return keys.map((k) => {
    const n = (seen.get(k) ?? 0) + 1;
    seen.set(k, n);
    return `${k}-${n}`;
  });
}

/** "<type>-<n>" for each fact of one topic's list, n counting per type. */
export function factAnchors(facts: readonly Rec[]): string[] {
  return counted(facts.map(factType));
}

/** A pattern's kind as it appears in anchors: lower-cased, runs of white space made "-". */
export function patternKindKey(p: Rec): string {
  return (str(p['kind']) || 'pattern').toLowerCase().replace(/\s+/g, '-');
}

/** "<kind>-<n>" for each pattern of one topic's list, n counting per kind. */
export function patternAnchors(patterns: readonly Rec[]): string[] {
  return counted(patterns.map(patternKindKey));
}

/** "cross-domain-<i+1>" or "critical-<i+1>". */
export function insightAnchor(kind: string, index: number): string {
  return `${kind.replace(/_/g, '-')}-${index + 1}`;
}

export function actionAnchor(index: number): string {
  return `action-${index + 1}`;
}

export const ENTITY_ANCHOR = 'entity';

export function spanAnchor(offset: number): string {
  return `offset-${offset}`;
}

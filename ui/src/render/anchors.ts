// Anchors of result items. They are the block ids of the vault notes and the element ids of the
// result views and the document pane, so the two sides always agree.

import { factType, isRec, str, type Rec } from './records';

function counted(keys: string[]): string[] {
  const seen = new Map<string, number>();
  return keys.map((k) => {
    const n = (seen.get(k) ?? 0) + 1;
    seen.set(k, n);
    return `${k}-${n}`;
  });
}

/** "<type>-<n>" for each fact of one topic's list, n counting per type. */
// A fact falls back to its "item_type", then to "fact"; a pattern without a kind is a "pattern".
export function factAnchors(facts: readonly unknown[]): string[] {
  return counted(facts.map((f) => factType(isRec(f) ? f : {})));
}

function kindKey(kind: string): string {
  return kind.toLowerCase().replace(/\s+/g, '-');
}

/** A pattern's kind as it appears in anchors: lower-cased, runs of white space made "-". */
export function patternKindKey(p: Rec): string {
  return kindKey(str(p['kind']) || 'pattern');
}

/** "<kind>-<n>" for each pattern of one topic's list, n counting per kind. */
export function patternAnchors(patterns: readonly unknown[]): string[] {
  return counted(patterns.map((p) => patternKindKey(isRec(p) ? p : {})));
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

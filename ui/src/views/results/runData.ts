// The indexes a result view builds once per arrival of its records: anchors per topic, the
// reverse citation indexes and the entity lookup. Rows then look things up instead of scanning.

import { useMemo, useState } from 'preact/hooks';
import { factAnchors, patternAnchors } from '../../render/anchors';
import { citationIndexes, type CitationIndexes } from '../../render/citations';
import { asRec, asRecList, isRec, listsByTopic, str, type Rec } from '../../render/records';
import type { ProvenanceData } from './provenance';

export interface RunIndexes extends ProvenanceData, CitationIndexes {
  actions: Rec[];
}

export function buildRunIndexes(facts: unknown, patterns: unknown, insights: unknown, actions: unknown): RunIndexes {
  const factsByTopic = listsByTopic(facts);
  const patternsByTopic = listsByTopic(patterns);
  const ins = asRec(insights);
  const ins2 = { cross_domain: asRecList(ins['cross_domain']), critical: asRecList(ins['critical']) };
  const actionList = asRecList(asRec(actions)['actions']);
  const factAnchorsByTopic = new Map<string, string[]>();
  for (const [t, list] of factsByTopic) factAnchorsByTopic.set(t, factAnchors(list));
  const patternAnchorsByTopic = new Map<string, string[]>();
  for (const [t, list] of patternsByTopic) patternAnchorsByTopic.set(t, patternAnchors(list));
  return {
    factsByTopic,
    patternsByTopic,
    factAnchorsByTopic,
    patternAnchorsByTopic,
    insights: ins2,
    actions: actionList,
    ...citationIndexes(patternsByTopic, ins2, actionList),
  };
}

export function useRunIndexes(facts: unknown, patterns: unknown, insights: unknown, actions: unknown): RunIndexes {
  return useMemo(() => buildRunIndexes(facts, patterns, insights, actions), [facts, patterns, insights, actions]);
}

function normName(s: string): string {
  return s.toLowerCase().trim().replace(/\s+/g, ' ');
}

/** Entities filed by "<name>|<type>" and "<name>|" for the canonical name and every alias. */
export function entityLookup(entitiesRecord: unknown): Map<string, Rec> {
  const out = new Map<string, Rec>();
  const rec = isRec(entitiesRecord) ? entitiesRecord : {};
  for (const e of asRecList(rec['entities'])) {
    const type = str(e['entity_type']).toLowerCase();
    const names = [str(e['canonical_name'])];
    for (const a of Array.isArray(e['aliases']) ? e['aliases'] : []) if (typeof a === 'string') names.push(a);
    for (const n of names) {
      const k = normName(n);
      out.set(`${k}|${type}`, e);
      out.set(`${k}|`, e);
    }
  }
  return out;
}

/** The entity a fact's mention names, or none. */
export function resolveMention(lookup: Map<string, Rec>, name: string, type: string): Rec | undefined {
  const k = normName(name);
  return lookup.get(`${k}|${type.toLowerCase()}`) ?? lookup.get(`${k}|`);
}

/** Which provenance blocks are collapsed, keyed by the record's place on the page. */
export function useCollapsed() {
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  return {
    isCollapsed: (k: string) => collapsed.has(k),
    toggle: (k: string) =>
      setCollapsed((s) => {
        const n = new Set(s);
        if (n.has(k)) n.delete(k);
        else n.add(k);
        return n;
      }),
    collapseAll: (keys: string[]) => setCollapsed(new Set(keys)),
    expandAll: () => setCollapsed(new Set()),
  };
}

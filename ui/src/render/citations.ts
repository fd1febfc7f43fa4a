// Reverse citation indexes of a run's records: which patterns cite a fact, which insights cite
// a pattern, which actions cite an insight. Built once per arrival of the records; the vault
// notes and the result views look them up by key.

import { asList, indexOf, isNum, pairOf, type Rec } from './records';

/** A pattern citing a fact: (topic, pattern index, weight). */
export interface FactCitation {
  topic: string;
  patternIndex: number;
  weight: number;
}

/** An insight citing a pattern: (kind, topic, insight index, weight). */
export interface PatternCitation {
  kind: 'cross_domain' | 'critical';
  topic: string;
  insightIndex: number;
  weight: number;
}

/** An action citing an insight: (action index, weight). */
export interface InsightBackEdge {
  actionIndex: number;
  weight: number;
}

export interface CitationIndexes {
  /** key citeKey(topic, fact index) */
  factsCitedBy: Map<string, FactCitation[]>;
  /** key citeKey(topic, pattern index) */
  patternsCitedBy: Map<string, PatternCitation[]>;
  /** key citeKey(kind, insight index) */
  insightsBackEdges: Map<string, InsightBackEdge[]>;
}

export const INSIGHT_KINDS = ['cross_domain', 'critical'] as const;

export function citeKey(a: string, index: number): string {
  return `${a}\u0000${index}`;
}

export function weightOf(v: unknown): number {
  return isNum(v) ? v : 0;
}

function add<V>(m: Map<string, V[]>, k: string, v: V): void {
  const list = m.get(k);
  if (list) list.push(v);
  else m.set(k, [v]);
}

export function citationIndexes(
  patternsByTopic: Map<string, Rec[]>,
  insights: { cross_domain: Rec[]; critical: Rec[] },
  actions: Rec[],
): CitationIndexes {
  const factsCitedBy = new Map<string, FactCitation[]>();
  const patternsCitedBy = new Map<string, PatternCitation[]>();
  const insightsBackEdges = new Map<string, InsightBackEdge[]>();
  for (const [topic, pats] of patternsByTopic) {
    pats.forEach((p, pi) => {
      for (const ref of asList(p['source_facts'])) {
        const pair = pairOf(ref);
        const fi = pair ? indexOf(pair[0]) : null;
        if (pair && fi !== null) add(factsCitedBy, citeKey(topic, fi), { topic, patternIndex: pi, weight: weightOf(pair[1]) });
      }
    });
  }
  for (const kind of INSIGHT_KINDS) {
    insights[kind].forEach((ins, ii) => {
      for (const ref of asList(ins['source_patterns'])) {
        const t = asList(ref);
        const pi = indexOf(t[1]);
        if (typeof t[0] === 'string' && pi !== null) {
          add(patternsCitedBy, citeKey(t[0], pi), { kind, topic: t[0], insightIndex: ii, weight: weightOf(t[2]) });
        }
      }
    });
  }
  actions.forEach((a, ai) => {
    for (const ref of asList(a['source_insights'])) {
      const t = asList(ref);
      const ii = indexOf(t[1]);
      if (typeof t[0] === 'string' && ii !== null) add(insightsBackEdges, citeKey(t[0], ii), { actionIndex: ai, weight: weightOf(t[2]) });
    }
  });
  // Sorts are stable: equal entries keep their order of discovery.
  for (const list of factsCitedBy.values()) {
    list.sort((a, b) => b.weight - a.weight || a.topic.localeCompare(b.topic) || a.patternIndex - b.patternIndex);
  }
  for (const list of patternsCitedBy.values()) {
    list.sort((a, b) => b.weight - a.weight || a.kind.localeCompare(b.kind) || a.insightIndex - b.insightIndex);
  }
  for (const list of insightsBackEdges.values()) list.sort((a, b) => b.weight - a.weight || a.actionIndex - b.actionIndex);
  return { factsCitedBy, patternsCitedBy, insightsBackEdges };
}

// Provenance trees of patterns, insights and actions: the records each rests on, down to the
// evidence spans of the input documents, with the product of the weights along every path and
// the share of evidence weight per source file.

import { insightAnchor, patternKindKey } from '../../render/anchors';
import { weightOf } from '../../render/citations';
import { asList, asRecList, confidenceOf, indexOf, pairOf, str, type Rec } from '../../render/records';
import { dateLabel, pct, uiTitle } from './format';

export interface RowTarget {
  relPath: string;
  anchor: string;
}

export interface EvidenceLeaf {
  quote: string;
  filePath: string;
  offset: number | null;
  weight: number;
}

export interface ProvRow {
  key: string;
  kind: 'insight' | 'pattern' | 'fact';
  depth: number;
  percent: number;
  tooltip: string;
  summary: string;
  tag: string;
  date: string;
  target: RowTarget;
  leaves: EvidenceLeaf[];
}

export interface FileShare {
  filePath: string;
  percent: number;
  share: number;
}

/** The anchors and records a tree walks through. */
export interface ProvenanceData {
  factsByTopic: Map<string, Rec[]>;
  patternsByTopic: Map<string, Rec[]>;
  factAnchorsByTopic: Map<string, string[]>;
  patternAnchorsByTopic: Map<string, string[]>;
  insights: { cross_domain: Rec[]; critical: Rec[] };
}

export function patternTag(topic: string, p: Rec): string {
  return `${uiTitle(topic)} ${uiTitle(patternKindKey(p))}`;
}

export function patternName(p: Rec): string {
  return str(p['name']) || str(p['description']) || '(unnamed pattern)';
}

export function insightTag(kind: string): string {
  return `${uiTitle(kind.replace(/_/g, '-'))} Insight`;
}

export function insightName(i: Rec): string {
  return str(i['name']) || str(i['description']) || '(unnamed insight)';
}

function sortedBy<T>(list: T[], key: (t: T) => number): T[] {
  return [...list].sort((a, b) => key(b) - key(a));
}

function factRow(data: ProvenanceData, topic: string, idx: number, path: number, depth: number, key: string): ProvRow | null {
  const fact = data.factsByTopic.get(topic)?.[idx];
  const anchor = data.factAnchorsByTopic.get(topic)?.[idx];
  if (!fact || anchor === undefined) return null;
  const conf = confidenceOf(fact);
  const shown = pct(conf * path);
  const e = pct(conf);
  const m = pct(path);
  const leaves: EvidenceLeaf[] = [];
  for (const s of asRecList(fact['evidence'])) {
    const fp = str(s['file_path']);
    if (!fp) continue;
    const off = s['file_offset'];
    leaves.push({
      quote: str(s['text']).trim().replace(/\n/g, ' '),
      filePath: fp,
      offset: typeof off === 'number' ? off : null,
      weight: conf * path,
    });
  }
  return {
    key,
    kind: 'fact',
    depth,
    percent: shown,
    tooltip: e < 100 ? `${shown}% confidence (${e}% extraction × ${m}% match)` : `${shown}% match`,
    summary: str(fact['summary']),
    tag: '',
    date: dateLabel(fact),
    target: { relPath: `1-facts/${topic}.md`, anchor },
    leaves,
  };
}

/** The facts under a pattern, by weight x confidence, each with its evidence leaves. */
export function factRowsOfPattern(data: ProvenanceData, topic: string, pattern: Rec, path: number, depth: number, key: string): ProvRow[] {
  const facts = data.factsByTopic.get(topic) ?? [];
  const refs = asList(pattern['source_facts'])
    .map(pairOf)
    .filter((p): p is [unknown, unknown] => p !== null)
    .map(([i, w]) => ({ idx: indexOf(i) ?? -1, w: weightOf(w) }))
    .filter((r) => r.idx >= 0 && r.idx < facts.length);
  const ordered = sortedBy(refs, (r) => r.w * confidenceOf(facts[r.idx]!));
  const rows: ProvRow[] = [];
  for (const r of ordered) {
    const row = factRow(data, topic, r.idx, path * r.w, depth, `${key}/f${r.idx}`);
    if (row) rows.push(row);
  }
  return rows;
}

/** The patterns under an insight, by weight, each followed by its facts. */
export function patternRowsOfInsight(data: ProvenanceData, insight: Rec, path: number, depth: number, key: string): ProvRow[] {
  const refs = asList(insight['source_patterns'])
    .map(asList)
    .map((t) => ({ topic: str(t[0]), idx: indexOf(t[1]) ?? -1, w: weightOf(t[2]) }));
  const rows: ProvRow[] = [];
  for (const r of sortedBy(refs, (x) => x.w)) {
    const p = data.patternsByTopic.get(r.topic)?.[r.idx];
    const anchor = data.patternAnchorsByTopic.get(r.topic)?.[r.idx];
    if (!p || r.idx < 0 || anchor === undefined) continue;
    const here = path * r.w;
    const k = `${key}/p${r.topic}:${r.idx}`;
    rows.push({
      key: k,
      kind: 'pattern',
      depth,
      percent: pct(here),
      tooltip: `${pct(here)}% match`,
      summary: patternName(p),
      tag: patternTag(r.topic, p),
      date: '',
      target: { relPath: `3-patterns/${r.topic}.md`, anchor },
      leaves: [],
    });
    rows.push(...factRowsOfPattern(data, r.topic, p, here, depth + 1, k));
  }
  return rows;
}

/** The insights under an action, by weight, each followed by its patterns and their facts. */
export function insightRowsOfAction(data: ProvenanceData, action: Rec, key: string): ProvRow[] {
  const refs = asList(action['source_insights'])
    .map(asList)
    .map((t) => ({ kind: str(t[0]), idx: indexOf(t[1]) ?? -1, w: weightOf(t[2]) }));
  const rows: ProvRow[] = [];
  for (const r of sortedBy(refs, (x) => x.w)) {
    if (r.kind !== 'cross_domain' && r.kind !== 'critical') continue;
    const ins = data.insights[r.kind][r.idx];
    if (!ins || r.idx < 0) continue;
    const k = `${key}/i${r.kind}:${r.idx}`;
    rows.push({
      key: k,
      kind: 'insight',
      depth: 0,
      percent: pct(r.w),
      tooltip: `${pct(r.w)}% match`,
      summary: insightName(ins),
      tag: insightTag(r.kind),
      date: '',
      target: { relPath: '4-insights.md', anchor: insightAnchor(r.kind, r.idx) },
      leaves: [],
    });
    rows.push(...patternRowsOfInsight(data, ins, r.w, 1, k));
  }
  return rows;
}

/** Evidence weight per source file, largest share first; leaves of weight 0 or less left out. */
export function fileShares(rows: ProvRow[]): FileShare[] {
  const sums = new Map<string, number>();
  for (const r of rows) {
    for (const l of r.leaves) {
      if (l.weight > 0) sums.set(l.filePath, (sums.get(l.filePath) ?? 0) + l.weight);
    }
  }
  let total = 0;
  for (const v of sums.values()) total += v;
  if (total <= 0) return [];
  return [...sums]
    .map(([filePath, v]) => ({ filePath, share: v / total, percent: pct(v / total) }))
    .sort((a, b) => b.share - a.share);
}

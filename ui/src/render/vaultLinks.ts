// What every vault note draws on: the run's records indexed, the links between notes, the provenance walks.

import { citationIndexes, weightOf, type FactCitation, type InsightBackEdge, type PatternCitation } from './citations';
import { factAnchors, patternAnchors, spanAnchor } from './anchors';
import { formatFixed2, formatPercent } from './numbers';
import { levelIndex, privacyLevels, type PrivacyLevel } from './privacy';
import { asList, asRec, asRecList, indexOf, isRec, listsByTopic, pairOf, str, type Rec } from './records';
import { cleanExcerpt, countedNoun, escapeQuotes, escapeTags, provenanceLabel } from './text';

export interface VaultOptions {
  factsByTopic?: unknown;
  entitiesPayload?: unknown;
  patternsByTopic?: unknown;
  insightsPayload?: unknown;
  actionsList?: unknown;
  stats?: Record<string, unknown>;
  runName?: string;
  inputs?: unknown;
  privacyLevel?: unknown;
}

type Layer = '1-facts' | '2-entities' | '3-patterns';

// Array sorts are stable: entries that compare equal keep their order.
export function byWeightDesc<T>(list: T[], weight: (t: T) => number): T[] {
  return [...list].sort((a, b) => weight(b) - weight(a));
}

function indent(depth: number): string {
  return '  '.repeat(depth);
}

export function pushTo<K, V>(m: Map<K, V[]>, k: K, v: V): void {
  const list = m.get(k);
  if (list) list.push(v);
  else m.set(k, [v]);
}

/**
 * The notes cross-link with wiki links and block ids so that every derived statement can be
 * followed down to the source text it rests on; below the privacy level a walk stops with a line
 * saying how much it leaves out.
 */
export class VaultLinks {
  readonly privacyLevel: PrivacyLevel;
  readonly factsByTopic: Map<string, Rec[]>;
  readonly patternsByTopic: Map<string, Rec[]>;
  readonly entitiesPayload: Rec | null;
  readonly insights: { cross_domain: Rec[]; critical: Rec[] };
  readonly actionsList: Rec[];
  readonly stats: Record<string, unknown>;
  readonly runName: string;
  readonly inputs: Map<string, string>;
  readonly factAnchorsByTopic = new Map<string, string[]>();
  readonly patternAnchorsByTopic = new Map<string, string[]>();
  readonly factsCitedBy: Map<string, FactCitation[]>;
  readonly patternsCitedBy: Map<string, PatternCitation[]>;
  readonly insightsBackEdges: Map<string, InsightBackEdge[]>;
  private readonly levelIdx: number;

  constructor(opts: VaultOptions = {}) {
    this.levelIdx = levelIndex(opts.privacyLevel);
    this.privacyLevel = privacyLevels[this.levelIdx]!;
    this.factsByTopic = listsByTopic(opts.factsByTopic);
    this.patternsByTopic = listsByTopic(opts.patternsByTopic);
    this.entitiesPayload = isRec(opts.entitiesPayload) ? opts.entitiesPayload : null;
    const ins = asRec(opts.insightsPayload);
    this.insights = { cross_domain: asRecList(ins['cross_domain']), critical: asRecList(ins['critical']) };
    this.actionsList = asList(opts.actionsList).map(asRec);
    this.stats = opts.stats ?? {};
    this.runName = opts.runName ?? '';
    this.inputs = new Map();
    for (const [k, v] of Object.entries(asRec(opts.inputs))) {
      if (typeof v === 'string') this.inputs.set(k, v);
    }
    for (const [t, facts] of this.factsByTopic) this.factAnchorsByTopic.set(t, factAnchors(facts));
    for (const [t, pats] of this.patternsByTopic) this.patternAnchorsByTopic.set(t, patternAnchors(pats));
    const idx = citationIndexes(this.patternsByTopic, this.insights, this.actionsList);
    this.factsCitedBy = idx.factsCitedBy;
    this.patternsCitedBy = idx.patternsCitedBy;
    this.insightsBackEdges = idx.insightsBackEdges;
  }

  /** Whether the chosen level includes the given one. */
  inc(level: PrivacyLevel): boolean {
    return privacyLevels.indexOf(level) <= this.levelIdx;
  }

  // -------------------------------------------------------------------------------------------
  // Links and anchors

  /**
   * Every link target starts with "<run id>/" so that an export can rename the copied folder by
   * rewriting "[[<run id>".
   */
  prefix(): string {
    return this.runName ? `${this.runName}/` : '';
  }

  private target(path: string, anchor?: string): string {
    return `${this.prefix()}${path}${anchor ? `#^${anchor}` : ''}`;
  }

  topicTarget(layer: Layer, topic: string, anchor?: string): string {
    return this.target(`${layer}/${topic}`, anchor);
  }

  inputTarget(fileId: string, anchor?: string): string {
    return this.target(`0-inputs/${fileId}`, anchor);
  }

  entityTarget(canonicalId: string, anchor?: string): string {
    return this.target(`2-entities/${canonicalId}`, anchor);
  }

  insightsTarget(anchor?: string): string {
    return this.target('4-insights', anchor);
  }

  actionsTarget(anchor?: string): string {
    return this.target('5-actions', anchor);
  }

  wikiLink(target: string, label: string): string {
    return `[[${target}|${label}]]`;
  }

  factAnchor(topic: string, index: number): string {
    const list = this.factAnchorsByTopic.get(topic);
    return list && index >= 0 && index < list.length ? list[index]! : `fact-${index + 1}`;
  }

  patternAnchor(topic: string, index: number): string {
    const list = this.patternAnchorsByTopic.get(topic);
    return list && index >= 0 && index < list.length ? list[index]! : `pattern-${index + 1}`;
  }

  protected spanLink(span: Rec): string {
    const path = str(span['file_path']);
    const off = span['file_offset'];
    const len = span['file_length'];
    if (off !== undefined && off !== null && len !== undefined && len !== null) {
      return this.wikiLink(this.inputTarget(path, spanAnchor(off as number)), `${path} @ ${off}:${len}`);
    }
    return this.wikiLink(this.inputTarget(path), path);
  }

  // -------------------------------------------------------------------------------------------
  // Provenance lines

  provenanceLine(depth: number, link: string, value: number, excerpt: unknown, approximate: boolean): string {
    let line = `${indent(depth)}- **${formatPercent(value)}% match**  ${approximate ? '≈ ' : ''}${link}`;
    if (typeof excerpt === 'string' && excerpt !== '') {
      line += `: *"${escapeQuotes(escapeTags(cleanExcerpt(excerpt)))}"*`;
    }
    return line;
  }

  _boundaryLine(depth: number, count: number, noun: string): string {
    return `${indent(depth)}- *↳ ${countedNoun(count, noun)} below the privacy cut (not exported)*`;
  }

  *_walkRawForFact(fact: Rec, value: number, depth: number): Generator<string> {
    const spans = asRecList(fact['evidence']).filter((s) => str(s['file_path']) !== '');
    if (!this.inc('raw')) {
      if (spans.length > 0) yield this._boundaryLine(depth, spans.length, 'source excerpt');
      return;
    }
    for (const s of spans) {
      yield this.provenanceLine(depth, this.spanLink(s), value, s['text'], !!s['approximate']);
    }
  }

  *_walkFactsForPattern(topic: string, pattern: Rec, value: number, depth: number): Generator<string> {
    const refs = asList(pattern['source_facts']);
    if (!this.inc('facts')) {
      if (refs.length > 0) yield this._boundaryLine(depth, refs.length, 'fact');
      return;
    }
    const facts = this.factsByTopic.get(topic) ?? [];
    const pairs = refs.map((r) => pairOf(r) ?? [null, 0]);
    for (const [rawIdx, rawW] of byWeightDesc(pairs, (p) => weightOf(p[1]))) {
      const idx = indexOf(rawIdx) ?? -1;
      const w = weightOf(rawW);
      if (idx < 0 || idx >= facts.length) {
        yield `${indent(depth)}- **[Fact]** \`${this.prefix()}1-facts/${topic}#^fact-${idx + 1}\` · edge ${formatFixed2(w)} · *broken*`;
        continue;
      }
      const fact = facts[idx]!;
      const a = this.factAnchor(topic, idx);
      const link = this.wikiLink(this.topicTarget('1-facts', topic, a), provenanceLabel(topic, a));
      yield this.provenanceLine(depth, link, value * w, fact['summary'], false);
      yield* this._walkRawForFact(fact, value * w, depth + 1);
    }
  }

  *_walkPatternsForInsight(insight: Rec, value: number, depth: number): Generator<string> {
    const refs = asList(insight['source_patterns']);
    if (!this.inc('patterns')) {
      if (refs.length > 0) yield this._boundaryLine(depth, refs.length, 'pattern');
      return;
    }
    for (const ref of byWeightDesc(refs.map(asList), (t) => weightOf(t[2]))) {
      const topic = str(ref[0]);
      const idx = indexOf(ref[1]) ?? -1;
      const w = weightOf(ref[2]);
      const pats = this.patternsByTopic.get(topic);
      if (!pats || pats.length === 0 || idx < 0 || idx >= pats.length) {
        yield `${indent(depth)}- **[Pattern]** \`${this.prefix()}3-patterns/${topic}#^pattern-${idx + 1}\` · edge ${formatFixed2(w)} · *broken*`;
        continue;
      }
      const p = pats[idx]!;
      const a = this.patternAnchor(topic, idx);
      const link = this.wikiLink(this.topicTarget('3-patterns', topic, a), provenanceLabel(topic, a));
      yield this.provenanceLine(depth, link, value * w, str(p['description']) || p['name'], false);
      yield* this._walkFactsForPattern(topic, p, value * w, depth + 1);
    }
  }
}

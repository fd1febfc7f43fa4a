// The vault renderer: turns a run's stage outputs into the Markdown notes of its vault folder at
// one privacy level. The notes cross-link with wiki links and block ids so that every derived
// statement can be followed down to the source text it rests on. Every link target starts with
// "<run id>/" so that an export can rename the copied folder by rewriting "[[<run id>".

import {
  citationIndexes,
  citeKey,
  weightOf,
  type FactCitation,
  type InsightBackEdge,
  type PatternCitation,
} from './citations';
import { actionAnchor, factAnchors, insightAnchor, patternAnchors, spanAnchor } from './anchors';
import { formatFixed2, formatPercent } from './numbers';
import { levelIndex, privacyLevels, type PrivacyLevel } from './privacy';
import {
  asList,
  asRec,
  asRecList,
  confidenceOf,
  factType,
  indexOf,
  isNum,
  isRec,
  listsByTopic,
  pairOf,
  str,
  strList,
  type Rec,
} from './records';
import {
  cleanExcerpt,
  countedNoun,
  escapeQuotes,
  escapeTags,
  provenanceLabel,
  titleWords,
} from './text';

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
function byWeightDesc<T>(list: T[], weight: (t: T) => number): T[] {
  return [...list].sort((a, b) => weight(b) - weight(a));
}

function indent(depth: number): string {
  return '  '.repeat(depth);
}

/** The action's score, or the weighted sum of its sub-scores when it has none. */
export function actionScore(action: unknown): number {
  const a = asRec(action);
  if (isNum(a['score'])) return a['score'];
  const n = (k: string) => (isNum(a[k]) ? (a[k] as number) : 0);
  return (
    0.25 * n('regret_reduction') +
    0.2 * n('leverage') +
    0.15 * n('consequence') +
    0.15 * n('generativity') +
    0.1 * n('decisiveness') +
    0.075 * n('time_to_feedback') +
    0.075 * n('constraint_fit')
  );
}

const CLOSING_PUNCT = new Set(['.', '!', '?', ',', ';', ':', '"', "'", ')', ']', '}']);

export class VaultRenderer {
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

  private spanLink(span: Rec): string {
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

  // -------------------------------------------------------------------------------------------
  // Facts

  _appendFactSection(lines: string[], topic: string, fact: Rec, index: number, citedBy: FactCitation[]): void {
    const a = this.factAnchor(topic, index);
    lines.push(`## [${a}] ${str(fact['summary'])}`);
    lines.push(
      `*${str(fact['occurred_at']) || 'undated'} · ${factType(fact)} · confidence ${formatFixed2(confidenceOf(fact))}* ^${a}`,
    );
    lines.push('');
    const mentions = asRecList(fact['entities']);
    if (mentions.length > 0) {
      const parts = mentions.map((m) => {
        const ent = asRec(m['entity']);
        const name = str(ent['name']) || str(m['name']);
        const type = str(ent['entity_type']) || str(m['type']);
        return `${name} (${type}/${str(m['role'])})`;
      });
      lines.push(`**Entities:** ${parts.join(', ')}`);
    }
    const topics = strList(fact['topics']);
    if (topics.length > 0) lines.push(`**Topics:** ${topics.map((t) => `\`${t}\``).join(', ')}`);
    const tags = strList(fact['tags']);
    if (tags.length > 0) lines.push(`**Tags:** ${tags.join(', ')}`);
    lines.push('', '**Source:**');
    const spans = asRecList(fact['evidence']);
    if (this.inc('raw')) {
      for (const s of spans) {
        const approx = s['approximate'] ? '≈ ' : '';
        const text = escapeTags(cleanExcerpt(s['text']));
        if (str(s['file_path']) !== '') {
          lines.push(`- ${approx}${this.spanLink(s)}`, `  > ${text}`);
        } else {
          lines.push(`- ${approx}> ${text}`);
        }
      }
    } else {
      lines.push(this._boundaryLine(0, spans.length, 'source excerpt'));
    }
    if (citedBy.length > 0) {
      lines.push('', '**Cited by (patterns):**');
      for (const c of citedBy) {
        const pa = this.patternAnchor(c.topic, c.patternIndex);
        const link = this.wikiLink(this.topicTarget('3-patterns', c.topic, pa), `patterns/${c.topic}/${pa}`);
        lines.push(`- ${link} · confidence ${formatFixed2(c.weight)}`);
      }
    }
    lines.push('');
  }

  renderFactsTopic(topic: string, facts: Rec[], citedBy: Map<number, FactCitation[]>): string {
    const lines = ['---', `topic: ${topic}`, 'layer: facts', `count: ${facts.length}`, '---', ''];
    lines.push(`# ${titleWords(topic)} — facts`, '');
    facts.forEach((f, i) => {
      this._appendFactSection(lines, topic, f, i, citedBy.get(i) ?? []);
      lines.push('');
    });
    return lines.join('\n');
  }

  // -------------------------------------------------------------------------------------------
  // Patterns

  _appendPatternSection(lines: string[], topic: string, p: Rec, index: number, citedBy: PatternCitation[]): void {
    const a = this.patternAnchor(topic, index);
    const count = p['count'];
    lines.push(`## [${a}] ${str(p['name'])}`);
    lines.push(
      `*${str(p['kind']) || 'pattern'} · count ${count === undefined || count === null ? '' : String(count)} · domain ${str(p['domain']) || topic}* ^${a}`,
      '',
    );
    lines.push(str(p['description']));
    if (asList(p['source_facts']).length > 0) {
      lines.push('', '**Provenance:**');
      lines.push(...this._walkFactsForPattern(topic, p, 1, 0));
    }
    if (citedBy.length > 0) {
      lines.push('', '**Cited by (insights):**');
      for (const c of citedBy) {
        const ia = insightAnchor(c.kind, c.insightIndex);
        lines.push(`- ${this.wikiLink(this.insightsTarget(ia), `insights/${ia}`)} · confidence ${formatFixed2(c.weight)}`);
      }
    }
    this.appendHallucinated(lines, p);
    lines.push('');
  }

  private appendHallucinated(lines: string[], rec: Rec): void {
    const n = rec['hallucinated_ref_count'];
    if (n !== undefined && n !== null && n !== 0) lines.push('', `*⚠ ${String(n)} hallucinated refs*`);
  }

  renderPatternsTopic(topic: string, patterns: Rec[], _facts: Rec[], citedBy: Map<number, PatternCitation[]>): string {
    const lines = ['---', `topic: ${topic}`, 'layer: patterns', `count: ${patterns.length}`, '---', ''];
    lines.push(`# ${titleWords(topic)} — patterns`, '');
    patterns.forEach((p, i) => {
      this._appendPatternSection(lines, topic, p, i, citedBy.get(i) ?? []);
      lines.push('');
    });
    return lines.join('\n');
  }

  // -------------------------------------------------------------------------------------------
  // Insights

  _appendInsightSection(lines: string[], kind: 'cross_domain' | 'critical', ins: Rec, index: number, number: number): void {
    const a = insightAnchor(kind, index);
    const domains = strList(ins['domains']);
    lines.push(`### [${number}] ${str(ins['name'])}`);
    lines.push(`*${kind.replace(/_/g, '-')} · domains: ${domains.length ? domains.join(', ') : '—'}* ^${a}`, '');
    lines.push(
      str(ins['description']),
      '',
      `**Mechanism:** ${str(ins['mechanism'])}`,
      '',
      `**Implication:** ${str(ins['implication'])}`,
    );
    const proposed = strList(ins['proposed_actions']);
    if (proposed.length > 0) {
      lines.push('', '**Proposed actions:**', ...proposed.map((t) => `- ${t}`));
    }
    if (asList(ins['source_patterns']).length > 0) {
      lines.push('', '**Provenance:**', ...this._walkPatternsForInsight(ins, 1, 0));
    }
    const back = this.insightsBackEdges.get(citeKey(kind, index)) ?? [];
    if (back.length > 0) {
      lines.push('', '**Leads to actions:**');
      for (const e of back) {
        const aa = actionAnchor(e.actionIndex);
        lines.push(`- ${this.wikiLink(this.actionsTarget(aa), `actions/${aa}`)} · confidence ${formatFixed2(e.weight)}`);
      }
    }
    this.appendHallucinated(lines, ins);
    lines.push('');
  }

  renderInsightsFile(): string {
    const d = this.insights.cross_domain.length;
    const c = this.insights.critical.length;
    let t = 0;
    for (const pats of this.patternsByTopic.values()) if (pats.length > 0) t++;
    const lines = ['---', 'layer: insights', `cross_domain: ${d}`, `critical: ${c}`, '---', '', '# Insights', ''];
    lines.push(
      `> Higher-level patterns synthesized across ${t} ${t === 1 ? 'topic' : 'topics'}. **${d}** cross-domain, **${c}** critical.`,
      '',
    );
    if (d + c > 0) {
      const items: string[] = [];
      if (d > 0) items.push('[Cross-domain](#cross-domain)');
      if (c > 0) items.push('[Critical](#critical)');
      items.push(this.wikiLink(this.actionsTarget(), '→ Actions'));
      lines.push(`Jump to: ${items.join(' · ')}`, '');
    }
    if (d > 0) {
      lines.push('## Cross-domain', '');
      this.insights.cross_domain.forEach((ins, i) => {
        this._appendInsightSection(lines, 'cross_domain', ins, i, i + 1);
        lines.push('');
      });
    }
    if (c > 0) {
      lines.push('## Critical', '');
      this.insights.critical.forEach((ins, i) => {
        this._appendInsightSection(lines, 'critical', ins, i, d + i + 1);
        lines.push('');
      });
    }
    if (d === 0 && c === 0) lines.push('*(no insights detected)*', '');
    return lines.join('\n');
  }

  // -------------------------------------------------------------------------------------------
  // Actions

  _linkifyInsightRefs(text: string): string {
    const d = this.insights.cross_domain.length;
    const total = d + this.insights.critical.length;
    if (total === 0) return text;
    return text.replace(/\[(\d+)\]/g, (m, digits: string, offset: number, whole: string) => {
      if (offset > 0 && /[A-Za-z0-9]/.test(whole[offset - 1]!)) return m;
      const n = Number.parseInt(digits, 10);
      if (!(n >= 1 && n <= total)) return m;
      const anchor = n <= d ? insightAnchor('cross_domain', n - 1) : insightAnchor('critical', n - d - 1);
      return this.wikiLink(this.insightsTarget(anchor), String(n));
    });
  }

  _appendActionSection(lines: string[], action: Rec, index: number): void {
    const a = actionAnchor(index);
    lines.push(`## [${a}] ${str(action['recommendation'])}`);
    lines.push(
      `*${str(action['horizon'])} horizon · score ${formatFixed2(actionScore(action))} · confidence ${formatFixed2(confidenceOf(action))} · review ${str(action['review_date'])}* ^${a}`,
      '',
    );
    const texts: [string, string][] = [
      ['Objective:', 'objective'],
      ['Why:', 'why'],
      ['Immediate action (7d):', 'immediate_action'],
      ['Habit:', 'habit'],
      ['Success metric:', 'success_metric'],
    ];
    for (const [label, key] of texts) {
      lines.push(`**${label}** ${this._linkifyInsightRefs(str(action[key]))}`, '');
    }
    const kind = str(action['kind']);
    const f = (k: string) => formatFixed2(action[k]);
    lines.push(
      `**Scores:** ${kind ? `${kind} · ` : ''}regret ${f('regret_reduction')} · leverage ${f('leverage')} · consequence ${f('consequence')} · generativity ${f('generativity')} · decisiveness ${f('decisiveness')} · feedback-speed ${f('time_to_feedback')} · constraint-fit ${f('constraint_fit')}`,
    );
    const refs = asList(action['source_insights']).map(asList);
    if (refs.length > 0) {
      lines.push('', '**Provenance:**');
      for (const ref of byWeightDesc(refs, (t) => weightOf(t[2]))) {
        const k = str(ref[0]);
        const idx = indexOf(ref[1]) ?? -1;
        const w = weightOf(ref[2]);
        const list = k === 'cross_domain' ? this.insights.cross_domain : this.insights.critical;
        const ia = insightAnchor(k, idx);
        if (idx < 0 || idx >= list.length) {
          lines.push(`- **[Insight]** \`${this.prefix()}4-insights#^${ia}\` · edge ${formatFixed2(w)} · *broken*`);
          continue;
        }
        const ins = list[idx]!;
        const link = this.wikiLink(this.insightsTarget(ia), provenanceLabel(null, ia, 'insight'));
        lines.push(this.provenanceLine(0, link, w, str(ins['description']) || ins['name'], false));
        lines.push(...this._walkPatternsForInsight(ins, w, 1));
      }
    }
    this.appendHallucinated(lines, action);
    lines.push('');
  }

  renderActionsFile(): string {
    const lines = ['---', 'layer: actions', `count: ${this.actionsList.length}`, '---', '', '# Actions', ''];
    lines.push(
      'Prioritized from the proposed actions across all insights.',
      '`review_date` is the next **check-in**, not a completion deadline.',
      '',
    );
    if (this.actionsList.length === 0) {
      lines.push('*(no actions generated)*', '');
    } else {
      this.actionsList.forEach((a, i) => {
        this._appendActionSection(lines, a, i);
        lines.push('');
      });
    }
    return lines.join('\n');
  }

  // -------------------------------------------------------------------------------------------
  // Entities

  renderEntityFile(entity: Rec, isSubject: boolean, relations: Rec[], names: Map<string, string>): string {
    const id = str(entity['canonical_id']);
    const role = str(entity['role']) || (isSubject ? 'subject' : '');
    const lines = ['---', 'layer: entity', `canonical_id: ${id}`, `entity_type: ${str(entity['entity_type'])}`];
    if (role) lines.push(`role: ${role}`);
    lines.push('---', '', `# ${str(entity['canonical_name'])}`, '');
    lines.push(`*${str(entity['description']).trim() || '(no description)'}* ^entity`, '');
    const aliases = strList(entity['aliases']);
    if (aliases.length > 0) lines.push('## Aliases', ...aliases.map((a) => `- ${a}`), '');
    if (relations.length > 0) {
      const conf = (r: Rec) => (isNum(r['confidence']) ? (r['confidence'] as number) : 1);
      const sorted = relations
        .map((r, i) => ({ r, i }))
        .sort(
          (x, y) =>
            conf(y.r) - conf(x.r) ||
            str(x.r['relation']).localeCompare(str(y.r['relation'])) ||
            relFrom(x.r).localeCompare(relFrom(y.r)) ||
            relTo(x.r).localeCompare(relTo(y.r)) ||
            x.i - y.i,
        )
        .map((x) => x.r);
      lines.push('## Relations');
      for (const r of sorted) {
        const from = relFrom(r);
        const to = relTo(r);
        const fromLink = this.wikiLink(this.entityTarget(from, 'entity'), names.get(from) ?? from);
        const toLink = this.wikiLink(this.entityTarget(to, 'entity'), names.get(to) ?? to);
        lines.push(`- ${fromLink} is ${str(r['relation'])} of ${toLink} (confidence ${formatFixed2(conf(r))})`);
      }
      lines.push('');
    }
    const refs = asList(entity['evidence_fact_refs']);
    if (refs.length > 0) {
      lines.push('## Cited in facts');
      if (!this.inc('facts')) {
        lines.push(this._boundaryLine(0, refs.length, 'fact'));
      } else {
        for (const ref of refs.slice(0, 30)) {
          const pair = pairOf(ref);
          const topic = pair ? str(pair[0]) : '';
          const idx = (pair && indexOf(pair[1])) ?? 0;
          const a = this.factAnchor(topic, idx);
          lines.push(`- ${this.wikiLink(this.topicTarget('1-facts', topic, a), `${topic}/${a}`)}`);
        }
        if (refs.length > 30) lines.push(`- *(+${refs.length - 30} more)*`);
      }
      lines.push('');
    }
    return lines.join('\n');
  }

  // -------------------------------------------------------------------------------------------
  // Index and inputs

  renderIndexFile(): string {
    const lines = ['# Run summary', ''];
    for (const [k, v] of Object.entries(this.stats)) lines.push(`- **${k}**: ${String(v)}`);
    lines.push('', '## Top-level artifacts', '');
    lines.push(`- ${this.wikiLink(this.actionsTarget(), 'Actions')}`, `- ${this.wikiLink(this.insightsTarget(), 'Insights')}`);
    if (this.inc('patterns')) lines.push('- 3-patterns/ — one file per topic');
    if (this.inc('entities')) lines.push('- 2-entities/ — one file per canonical entity');
    if (this.inc('facts')) lines.push('- 1-facts/ — one file per topic');
    if (this.inc('raw')) lines.push('- 0-inputs/ — preprocessed source files');
    return lines.join('\n') + '\n';
  }

  renderInputsFiles(): Record<string, string> {
    const out: Record<string, string> = {};
    const ids = [...this.inputs.keys()].sort(codeUnitOrder);
    for (const id of ids) {
      const { text, cited } = this.annotateInput(id, this.inputs.get(id)!);
      const head = ['---', 'layer: input', `file_id: ${id}`, `cited_facts: ${cited}`, '---', '', `# ${id}`];
      out[`0-inputs/${id}.md`] = head.join('\n') + '\n' + text;
    }
    return out;
  }

  /** The document's text with citation links after each cited passage and block ids per line. */
  private annotateInput(fileId: string, T: string): { text: string; cited: number } {
    interface Span {
      topic: string;
      index: number;
      offset: number;
      end: number;
    }
    const spans: Span[] = [];
    for (const [topic, facts] of this.factsByTopic) {
      facts.forEach((f, index) => {
        for (const s of asRecList(f['evidence'])) {
          if (s['file_path'] !== fileId) continue;
          const off = s['file_offset'];
          const len = s['file_length'];
          if (!isNum(off) || !isNum(len)) continue;
          spans.push({ topic, index, offset: off, end: off + len });
        }
      });
    }
    const ordered = spans.map((s, i) => ({ s, i })).sort((a, b) => a.s.end - b.s.end || a.i - b.i);
    const citesAt = new Map<number, Span[]>();
    const offsetsAt = new Map<number, number[]>();
    for (const { s } of ordered) {
      let cp = s.end;
      while (cp >= 0 && cp < T.length && CLOSING_PUNCT.has(T[cp]!)) cp++;
      const nl = s.end >= 0 && s.end <= T.length ? T.indexOf('\n', s.end) : -1;
      const lineEnd = nl < 0 ? T.length : nl;
      push(citesAt, cp, s);
      push(offsetsAt, lineEnd, s.offset);
    }
    const blockIds = new Map<number, string>();
    const taken = new Set<number>();
    for (const e of [...offsetsAt.keys()].sort((a, b) => b - a)) {
      const free = offsetsAt.get(e)!.find((o) => !taken.has(o));
      if (free === undefined) continue;
      taken.add(free);
      blockIds.set(e, ` ^${spanAnchor(free)}`);
    }
    const breaks = new Set<number>();
    for (const e of offsetsAt.keys()) {
      const s = e > 0 ? T.lastIndexOf('\n', e - 1) + 1 : 0;
      if (s >= 2 && T[s - 2] !== '\n') breaks.add(s);
      if (e + 1 < T.length && T[e + 1] !== '\n') breaks.add(e + 1);
    }
    const positions = new Set<number>([...citesAt.keys(), ...blockIds.keys(), ...breaks]);
    const inserts = [...positions].sort((a, b) => b - a).map((pos) => {
      let ins = '';
      const cites = citesAt.get(pos);
      if (cites) {
        ins +=
          ' ' +
          cites
            .map((c) => {
              const a = this.factAnchor(c.topic, c.index);
              return this.wikiLink(this.topicTarget('1-facts', c.topic, a), `[${c.topic}/${a}]`);
            })
            .join('');
      }
      if (breaks.has(pos)) ins += '\n';
      ins += blockIds.get(pos) ?? '';
      return { pos, ins };
    });
    // Apply from the highest position down. Positions past the end of the text land at the end
    // of what has been built there so far, as successive insertions would put them.
    let tail = '';
    const pieces: string[] = [];
    let cursor = T.length;
    for (const { pos, ins } of inserts) {
      if (pos > T.length) {
        const at = Math.min(pos - T.length, tail.length);
        tail = tail.slice(0, at) + ins + tail.slice(at);
        continue;
      }
      const p = Math.max(0, pos);
      pieces.push(T.slice(p, cursor));
      pieces.push(ins);
      cursor = p;
    }
    pieces.push(T.slice(0, cursor));
    const annotated = pieces.reverse().join('') + tail;
    return { text: escapeTags(annotated), cited: spans.length };
  }
}

function relFrom(r: Rec): string {
  return str(r['from_id']) || str(r['from']);
}

function relTo(r: Rec): string {
  return str(r['to_id']) || str(r['to']);
}

function push<K, V>(m: Map<K, V[]>, k: K, v: V): void {
  const list = m.get(k);
  if (list) list.push(v);
  else m.set(k, [v]);
}

function codeUnitOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Renders the whole file set of one run's vault folder: relative path -> text. */
export function buildVaultFiles(opts: VaultOptions = {}): Record<string, string> {
  const r = new VaultRenderer(opts);
  const files: Record<string, string> = {};
  if (r.inc('facts')) {
    for (const topic of [...r.factsByTopic.keys()].sort(codeUnitOrder)) {
      const facts = r.factsByTopic.get(topic)!;
      const cited = new Map<number, FactCitation[]>();
      facts.forEach((_, i) => {
        const list = r.factsCitedBy.get(citeKey(topic, i));
        if (list) cited.set(i, list);
      });
      files[`1-facts/${topic}.md`] = r.renderFactsTopic(topic, facts, cited);
    }
  }
  if (r.inc('raw')) Object.assign(files, r.renderInputsFiles());
  const ent = r.entitiesPayload;
  const entities = ent ? asRecList(ent['entities']) : [];
  if (r.inc('entities') && entities.length > 0) {
    const touching = new Map<string, Rec[]>();
    for (const rel of asRecList(ent!['relations'])) {
      const from = relFrom(rel);
      const to = relTo(rel);
      push(touching, from, rel);
      if (to !== from) push(touching, to, rel);
    }
    const names = new Map<string, string>();
    for (const e of entities) names.set(str(e['canonical_id']), str(e['canonical_name']));
    const subject = str(asRec(ent!['subject'])['canonical_id']);
    for (const e of entities) {
      const id = str(e['canonical_id']);
      files[`2-entities/${id}.md`] = r.renderEntityFile(e, subject !== '' && id === subject, touching.get(id) ?? [], names);
    }
  }
  if (r.inc('patterns')) {
    for (const topic of [...r.patternsByTopic.keys()].sort(codeUnitOrder)) {
      const pats = r.patternsByTopic.get(topic)!;
      if (pats.length === 0) continue;
      const cited = new Map<number, PatternCitation[]>();
      pats.forEach((_, i) => {
        const list = r.patternsCitedBy.get(citeKey(topic, i));
        if (list) cited.set(i, list);
      });
      files[`3-patterns/${topic}.md`] = r.renderPatternsTopic(topic, pats, r.factsByTopic.get(topic) ?? [], cited);
    }
  }
  files['4-insights.md'] = r.renderInsightsFile();
  files['5-actions.md'] = r.renderActionsFile();
  files['index.md'] = r.renderIndexFile();
  return files;
}

export type Invoke = (cmd: string, args?: object) => Promise<unknown>;

function countAll(byTopic: unknown): number {
  let n = 0;
  for (const v of Object.values(asRec(byTopic))) if (Array.isArray(v)) n += v.length;
  return n;
}

/**
 * The six stage reads of one run. A read that failed fails them all with its error: what the
 * others gave is less than the run holds, and notes written from it would replace whole ones.
 */
export async function readRunRecords(runId: string, invoke: Invoke) {
  const read = (cmd: string) => invoke(cmd, { runId });
  const [facts, entities, patterns, insights, actions, inputs] = await Promise.all([
    read('read_run_facts_all'),
    read('read_run_entities'),
    read('read_run_patterns_all'),
    read('read_run_insights'),
    read('read_run_actions'),
    read('read_run_preprocessed_inputs'),
  ]);
  return { facts, entities, patterns, insights, actions, inputs };
}

/**
 * Re-renders a run's vault at a privacy level and writes it under the vault root. A read that
 * failed rejects before anything is written: the notes written before stay as they were.
 */
export async function regenVault(args: { runId?: string; invoke?: Invoke; privacyLevel?: unknown }): Promise<void> {
  const { runId, invoke } = args;
  if (!runId) throw new Error('regenVault: runId required');
  if (!invoke) throw new Error('regenVault: invoke required');
  const rec = await readRunRecords(runId, invoke);
  const actionsField = asRec(rec.actions)['actions'];
  const actionsList = Array.isArray(actionsField) ? actionsField : [];
  const ent = asRec(rec.entities);
  const ins = asRec(rec.insights);
  const stats = {
    facts: countAll(rec.facts),
    entities: asList(ent['entities']).length,
    relations: asList(ent['relations']).length,
    patterns: countAll(rec.patterns),
    insights: asList(ins['cross_domain']).length + asList(ins['critical']).length,
    actions: actionsList.length,
  };
  const files = buildVaultFiles({
    factsByTopic: rec.facts,
    entitiesPayload: rec.entities,
    patternsByTopic: rec.patterns,
    insightsPayload: rec.insights,
    actionsList,
    stats,
    runName: runId,
    inputs: rec.inputs,
    privacyLevel: args.privacyLevel,
  });
  await invoke('write_run_vault', { runId, files });
}

// The vault renderer: a run's records as the Markdown notes of its vault folder at one privacy level.

import { citeKey, weightOf, type FactCitation, type PatternCitation } from './citations';
import { actionAnchor, insightAnchor } from './anchors';
import { formatFixed2 } from './numbers';
import {
  asList,
  asRec,
  asRecList,
  confidenceOf,
  factType,
  indexOf,
  isNum,
  pairOf,
  str,
  strList,
  type Rec,
} from './records';
import { cleanExcerpt, escapeTags, provenanceLabel, titleWords, wellFormed } from './text';
import { annotateInput, citedSpans } from './inputNotes';
import { byWeightDesc, pushTo, VaultLinks, type VaultOptions } from './vaultLinks';

export type { VaultOptions } from './vaultLinks';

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

export class VaultRenderer extends VaultLinks {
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
      const spans = citedSpans(this.factsByTopic, id);
      const text = annotateInput(this.inputs.get(id)!, spans, (c) => {
        const a = this.factAnchor(c.topic, c.index);
        return this.wikiLink(this.topicTarget('1-facts', c.topic, a), `[${c.topic}/${a}]`);
      });
      const head = ['---', 'layer: input', `file_id: ${id}`, `cited_facts: ${spans.length}`, '---', '', `# ${id}`];
      out[`0-inputs/${id}.md`] = head.join('\n') + '\n' + text;
    }
    return out;
  }
}

function relFrom(r: Rec): string {
  return str(r['from_id']) || str(r['from']);
}

function relTo(r: Rec): string {
  return str(r['to_id']) || str(r['to']);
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
      pushTo(touching, from, rel);
      if (to !== from) pushTo(touching, to, rel);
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
  for (const [rel, text] of Object.entries(files)) files[rel] = wellFormed(text);
  return files;
}

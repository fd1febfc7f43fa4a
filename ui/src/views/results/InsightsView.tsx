// The run's insights, cross-domain then critical, each with the patterns and facts it rests on
// and the actions that cite it.

import { useMemo } from 'preact/hooks';
import { actionAnchor, insightAnchor } from '../../render/anchors';
import { citeKey, INSIGHT_KINDS } from '../../render/citations';
import { isRec, str, strList, type Rec } from '../../render/records';
import type { Navigate } from '../documentPane/navigation';
import { pct, uiTitle } from './format';
import { Bold, CollapseToolbar, MetaLine, ProvenanceBlock, RootSummary, Row, SectionHeading, Warn, type ViewContext, Unreadable } from './parts';
import { patternRowsOfInsight } from './provenance';
import { useCollapsed, useRunIndexes } from './runData';
import { useReads } from './useReads';

export interface InsightsViewProps {
  runId: string;
  refreshTick: number;
  onNavigate: Navigate;
}

export function InsightsView({ runId, refreshTick, onNavigate }: InsightsViewProps) {
  const data = useReads(
    {
      insights: { cmd: 'read_run_insights', args: { runId }, shape: 'record' },
      patterns: { cmd: 'read_run_patterns_all', args: { runId }, shape: 'map' },
      facts: { cmd: 'read_run_facts_all', args: { runId }, shape: 'map' },
      actions: { cmd: 'read_run_actions', args: { runId }, shape: 'record' },
    },
    [runId, refreshTick],
  );
  const idx = useRunIndexes(data.facts, data.patterns, data.insights, data.actions);
  const collapse = useCollapsed();
  const ctx: ViewContext = { runId, selfPath: '4-insights.md', onNavigate };
  const items = useMemo(
    () =>
      INSIGHT_KINDS.flatMap((kind) =>
        idx.insights[kind].map((ins, i) => ({ kind, i, ins, key: `${kind}${i}`, rows: patternRowsOfInsight(idx, ins, 1, 0, `${kind}${i}`) })),
      ),
    [idx],
  );
  if (!isRec(data.insights)) {
    return (
      <div class="md-doc">
        <h1 class="md-h1">Insights</h1>
        <Unreadable error={data.unreadable} />
        <p class="muted">(Insights stage hasn't run yet.)</p>
      </div>
    );
  }
  const d = idx.insights.cross_domain.length;
  const c = idx.insights.critical.length;
  const section = (it: (typeof items)[number], num: number) => (
    <InsightSection key={it.key} ctx={ctx} kind={it.kind} index={it.i} ins={it.ins} num={num} rows={it.rows}
      collapsed={collapse.isCollapsed(it.key)} onToggle={() => collapse.toggle(it.key)}
      cited={idx.insightsBackEdges.get(citeKey(it.kind, it.i)) ?? []} actions={idx.actions} />
  );
  return (
    <div class="md-doc">
      {d + c >= 2 ? <CollapseToolbar onCollapseAll={() => collapse.collapseAll(items.map((x) => x.key))} onExpandAll={collapse.expandAll} /> : null}
      <h1 class="md-h1">{`Insights (${d + c})`}</h1>
      <Unreadable error={data.unreadable} />
      <p>
        <em>
          {'Higher-level patterns synthesized across topics. '}
          <strong>{String(d)}</strong>
          {' cross-domain, '}
          <strong>{String(c)}</strong>
          {' critical.'}
        </em>
      </p>
      {d > 0 ? <h2 id="cross-domain">Cross-domain</h2> : null}
      {items.filter((x) => x.kind === 'cross_domain').map((it) => section(it, it.i + 1))}
      {c > 0 ? <h2 id="critical">Critical</h2> : null}
      {items.filter((x) => x.kind === 'critical').map((it) => section(it, d + it.i + 1))}
      {d === 0 && c === 0 ? <p class="muted">(no insights detected)</p> : null}
    </div>
  );
}

interface InsightSectionProps {
  ctx: ViewContext;
  kind: 'cross_domain' | 'critical';
  index: number;
  ins: Rec;
  num: number;
  rows: ReturnType<typeof patternRowsOfInsight>;
  collapsed: boolean;
  onToggle: () => void;
  cited: { actionIndex: number; weight: number }[];
  actions: Rec[];
}

function InsightSection(p: InsightSectionProps) {
  const a = insightAnchor(p.kind, p.index);
  const domains = strList(p.ins['domains']);
  const proposed = strList(p.ins['proposed_actions']);
  const text = (k: string) => str(p.ins[k]);
  return (
    <section id={a}>
      <SectionHeading level={3} id={a} num={p.num}>
        {text('name')}
      </SectionHeading>
      <MetaLine>{`${p.kind.replace(/_/g, '-')} · domains: ${domains.length ? domains.join(', ') : '—'}`}</MetaLine>
      {text('description') ? <p>{text('description')}</p> : null}
      {text('mechanism') ? (
        <p>
          <Bold>Mechanism:</Bold> {text('mechanism')}
        </p>
      ) : null}
      {text('implication') ? (
        <p>
          <Bold>Implication:</Bold> {text('implication')}
        </p>
      ) : null}
      {proposed.length > 0 ? (
        <>
          <p>
            <Bold>Proposed actions:</Bold>
          </p>
          <ul>
            {proposed.map((t, i) => (
              <li key={i}>{t}</li>
            ))}
          </ul>
        </>
      ) : null}
      <ProvenanceBlock ctx={p.ctx} rows={p.rows} collapsed={p.collapsed} onToggle={p.onToggle} />
      {p.cited.length > 0 ? (
        <div class="md-cited-by">
          <p>
            <Bold>Cited by:</Bold>
          </p>
          {p.cited.map((e) => {
            const act = p.actions[e.actionIndex];
            if (!act) return null;
            const percent = pct(e.weight);
            const kind = str(act['kind']);
            return (
              <Row key={e.actionIndex} ctx={p.ctx} root percent={percent} tooltip={`${percent}% match`}
                to={{ relPath: '5-actions.md', anchor: actionAnchor(e.actionIndex) }}>
                <RootSummary summary={str(act['recommendation']) || '(unnamed action)'} tag={`${kind ? uiTitle(kind) : 'Action'} Action`} />
              </Row>
            );
          })}
        </div>
      ) : null}
      <Warn rec={p.ins} />
    </section>
  );
}

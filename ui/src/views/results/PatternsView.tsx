// The patterns of one topic, each with the facts it rests on and the insights that cite it.

import { useMemo } from 'preact/hooks';
import { citeKey } from '../../render/citations';
import { insightAnchor } from '../../render/anchors';
import { asRec, str } from '../../render/records';
import type { Navigate } from '../documentPane/navigation';
import { pct, uiTitle } from './format';
import { Bold, CollapseToolbar, MetaLine, ProvenanceBlock, RootSummary, Row, SectionHeading, Warn, type ViewContext, Unreadable } from './parts';
import { factRowsOfPattern, insightName, insightTag } from './provenance';
import { useCollapsed, useRunIndexes } from './runData';
import { useReads } from './useReads';

export interface PatternsViewProps {
  runId: string;
  topic: string;
  refreshTick: number;
  onNavigate: Navigate;
}

export function PatternsView({ runId, topic, refreshTick, onNavigate }: PatternsViewProps) {
  const data = useReads(
    {
      patterns: { cmd: 'read_run_patterns_for_topic', args: { runId, topic }, shape: 'list' },
      facts: { cmd: 'read_run_facts_for_topic', args: { runId, topic }, shape: 'list' },
      insights: { cmd: 'read_run_insights', args: { runId }, shape: 'record' },
    },
    [runId, topic, refreshTick],
  );
  const patterns = useMemo(() => (data.patterns as unknown[]).map(asRec), [data.patterns]);
  const facts = useMemo(() => ({ [topic]: data.facts }), [topic, data.facts]);
  const pats = useMemo(() => ({ [topic]: data.patterns }), [topic, data.patterns]);
  const idx = useRunIndexes(facts, pats, data.insights, null);
  const collapse = useCollapsed();
  const ctx: ViewContext = { runId, selfPath: `3-patterns/${topic}.md`, onNavigate };
  const anchors = idx.patternAnchorsByTopic.get(topic) ?? [];
  const trees = useMemo(() => patterns.map((p, i) => factRowsOfPattern(idx, topic, p, 1, 0, `p${i}`)), [idx, topic, patterns]);
  const keys = patterns.map((_, i) => `p${i}`);

  return (
    <div class="md-doc">
      {patterns.length >= 2 ? <CollapseToolbar onCollapseAll={() => collapse.collapseAll(keys)} onExpandAll={collapse.expandAll} /> : null}
      <h1 class="md-h1">{`${uiTitle(topic)} — patterns (${patterns.length})`}</h1>
      <Unreadable error={data.unreadable} />
      {patterns.length === 0 ? <p class="muted">(No patterns yet — patterns stage in progress or topic produced none.)</p> : null}
      {patterns.map((p, i) => {
        const a = anchors[i] ?? '';
        const cited = idx.patternsCitedBy.get(citeKey(topic, i)) ?? [];
        return (
          <section key={`p${i}`} id={a}>
            <SectionHeading level={2} id={a} num={i + 1}>
              {str(p['name'])}
            </SectionHeading>
            <MetaLine>{`${str(p['kind']) || 'pattern'} · count ${p['count'] ?? 1} · domain ${topic}`}</MetaLine>
            {str(p['description']) ? <p>{str(p['description'])}</p> : null}
            <ProvenanceBlock ctx={ctx} rows={trees[i] ?? []} collapsed={collapse.isCollapsed(`p${i}`)} onToggle={() => collapse.toggle(`p${i}`)} />
            {cited.length > 0 ? (
              <div class="md-cited-by">
                <p>
                  <Bold>Cited by:</Bold>
                </p>
                {cited.map((c) => {
                  const ins = idx.insights[c.kind][c.insightIndex];
                  if (!ins) return null;
                  const percent = pct(c.weight);
                  return (
                    <Row key={`${c.kind}:${c.insightIndex}`} ctx={ctx} root percent={percent} tooltip={`${percent}% match`}
                      to={{ relPath: '4-insights.md', anchor: insightAnchor(c.kind, c.insightIndex) }}>
                      <RootSummary summary={insightName(ins)} tag={insightTag(c.kind)} />
                    </Row>
                  );
                })}
              </div>
            ) : null}
            <Warn rec={p} />
          </section>
        );
      })}
    </div>
  );
}

// The run's actions, each with its scores, linked insight references and the insights,
// patterns and facts it rests on.

import type { ComponentChildren } from 'preact';
import { actionAnchor, insightAnchor } from '../../render/anchors';
import { formatFixed2 } from '../../render/numbers';
import { isNum, str, type Rec } from '../../render/records';
import type { Navigate } from '../documentPane/navigation';
import { Bold, CollapseToolbar, MetaLine, ProvenanceBlock, SectionHeading, Warn, WikiLink, type ViewContext, Unreadable } from './parts';
import { insightRowsOfAction } from './provenance';
import { useCollapsed, useRunIndexes } from './runData';
import { useReads } from './useReads';
import { useMemo } from 'preact/hooks';

export interface ActionsViewProps {
  runId: string;
  refreshTick: number;
  onNavigate: Navigate;
}

const TEXTS: [string, string][] = [
  ['Objective:', 'objective'],
  ['Why:', 'why'],
  ['Immediate action (7d):', 'immediate_action'],
  ['Habit:', 'habit'],
  ['Success metric:', 'success_metric'],
];

/** Splits a text at its insight references "[N]" (1 <= N <= d + c, not after a letter or digit). */
export function insightRefPieces(text: string, d: number, c: number): (string | { n: number; anchor: string; label: string })[] {
  const out: (string | { n: number; anchor: string; label: string })[] = [];
  if (d + c === 0) return [text];
  let last = 0;
  for (const m of text.matchAll(/\[(\d+)\]/g)) {
    const at = m.index;
    if (at > 0 && /[A-Za-z0-9]/.test(text[at - 1]!)) continue;
    const n = Number.parseInt(m[1]!, 10);
    if (!(n >= 1 && n <= d + c)) continue;
    if (at > last) out.push(text.slice(last, at));
    out.push({ n, label: m[0], anchor: n <= d ? insightAnchor('cross_domain', n - 1) : insightAnchor('critical', n - d - 1) });
    last = at + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

export function ActionsView({ runId, refreshTick, onNavigate }: ActionsViewProps) {
  const data = useReads(
    {
      actions: { cmd: 'read_run_actions', args: { runId }, shape: 'record' },
      insights: { cmd: 'read_run_insights', args: { runId }, shape: 'record' },
      patterns: { cmd: 'read_run_patterns_all', args: { runId }, shape: 'map' },
      facts: { cmd: 'read_run_facts_all', args: { runId }, shape: 'map' },
    },
    [runId, refreshTick],
  );
  const idx = useRunIndexes(data.facts, data.patterns, data.insights, data.actions);
  const collapse = useCollapsed();
  const ctx: ViewContext = { runId, selfPath: '5-actions.md', onNavigate };
  const trees = useMemo(() => idx.actions.map((a, i) => insightRowsOfAction(idx, a, `a${i}`)), [idx]);
  const d = idx.insights.cross_domain.length;
  const c = idx.insights.critical.length;
  const linked = (text: string): ComponentChildren =>
    insightRefPieces(text, d, c).map((p, i) =>
      typeof p === 'string' ? (
        p
      ) : (
        <WikiLink key={i} ctx={ctx} to={{ relPath: '4-insights.md', anchor: p.anchor }} extraClass="md-insight-ref">
          {p.label}
        </WikiLink>
      ),
    );
  const actions = idx.actions;
  return (
    <div class="md-doc">
      {actions.length >= 2 ? <CollapseToolbar onCollapseAll={() => collapse.collapseAll(actions.map((_, i) => `a${i}`))} onExpandAll={collapse.expandAll} /> : null}
      <h1 class="md-h1">{`Actions (${actions.length})`}</h1>
      <Unreadable error={data.unreadable} />
      <p>
        <em>
          {'Prioritized from the proposed actions across all insights. '}
          <code>review_date</code>
          {' is the next check-in, not a completion deadline.'}
        </em>
      </p>
      {actions.length === 0 ? <p class="muted">(no actions generated)</p> : null}
      {actions.map((a, i) => (
        <ActionSection key={`a${i}`} ctx={ctx} action={a} index={i} rows={trees[i] ?? []} linked={linked}
          collapsed={collapse.isCollapsed(`a${i}`)} onToggle={() => collapse.toggle(`a${i}`)} />
      ))}
    </div>
  );
}

interface ActionSectionProps {
  ctx: ViewContext;
  action: Rec;
  index: number;
  rows: ReturnType<typeof insightRowsOfAction>;
  linked: (text: string) => ComponentChildren;
  collapsed: boolean;
  onToggle: () => void;
}

function ActionSection({ ctx, action, index, rows, linked, collapsed, onToggle }: ActionSectionProps) {
  const a = actionAnchor(index);
  const f2 = (k: string, dflt: number) => formatFixed2(isNum(action[k]) ? action[k] : dflt);
  const review = str(action['review_date']);
  const kind = str(action['kind']);
  return (
    <section id={a}>
      <SectionHeading level={2} id={a} num={index + 1}>
        {str(action['recommendation'])}
      </SectionHeading>
      <MetaLine>
        {`${str(action['horizon']) || '—'} horizon · score ${f2('score', 0)} · confidence ${f2('confidence', 1)}${review ? ` · review ${review}` : ''}`}
      </MetaLine>
      {TEXTS.map(([label, key]) =>
        str(action[key]) ? (
          <p key={key}>
            <Bold>{label}</Bold> {linked(str(action[key]))}
          </p>
        ) : null,
      )}
      <p>
        <Bold>Scores:</Bold>
        {` ${kind ? `${kind} · ` : ''}regret ${f2('regret_reduction', 0)} · leverage ${f2('leverage', 0)} · consequence ${f2('consequence', 0)} · generativity ${f2('generativity', 0)} · decisiveness ${f2('decisiveness', 0)} · feedback-speed ${f2('time_to_feedback', 0)} · constraint-fit ${f2('constraint_fit', 0)}`}
      </p>
      <ProvenanceBlock ctx={ctx} rows={rows} collapsed={collapsed} onToggle={onToggle} />
      <Warn rec={action} />
    </section>
  );
}

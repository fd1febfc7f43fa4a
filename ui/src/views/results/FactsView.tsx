// The facts of one topic, newest first, with their entities, sources and the patterns that
// cite them.

import { memo } from 'preact/compat';
import { useMemo } from 'preact/hooks';
import { formatFixed2 } from '../../render/numbers';
import { citeKey } from '../../render/citations';
import { asRec, asRecList, confidenceOf, factType, str, strList, type Rec } from '../../render/records';
import type { Navigate } from '../documentPane/navigation';
import { dateLabel, newestFirst, pct, uiTitle } from './format';
import { Bold, MetaLine, RootSummary, Row, SectionHeading, WikiLink, type ViewContext, Unreadable } from './parts';
import { patternName, patternTag } from './provenance';
import { entityLookup, resolveMention, useRunIndexes } from './runData';
import { sliceStarts, useProgressive } from './useProgressive';
import { useReads } from './useReads';

export interface FactsViewProps {
  runId: string;
  topic: string;
  refreshTick: number;
  onNavigate: Navigate;
  /** The anchor being followed, rendered at once however far down the topic it is. */
  anchor?: string | undefined;
}

export function FactsView({ runId, topic, refreshTick, onNavigate, anchor }: FactsViewProps) {
  const data = useReads(
    {
      facts: { cmd: 'read_run_facts_for_topic', args: { runId, topic }, shape: 'list' },
      patterns: { cmd: 'read_run_patterns_all', args: { runId }, shape: 'map' },
      entities: { cmd: 'read_run_entities', args: { runId }, shape: 'record' },
    },
    [runId, topic, refreshTick],
  );
  const facts = useMemo(() => (data.facts as unknown[]).map(asRec), [data.facts]);
  const topicMap = useMemo(() => ({ [topic]: data.facts }), [topic, data.facts]);
  const idx = useRunIndexes(topicMap, data.patterns, null, null);
  const lookup = useMemo(() => entityLookup(data.entities), [data.entities]);
  const ctx: ViewContext = useMemo(() => ({ runId, selfPath: `1-facts/${topic}.md`, onNavigate }), [runId, topic, onNavigate]);
  const anchors = idx.factAnchorsByTopic.get(topic) ?? NO_ANCHORS;
  const order = useMemo(() => newestFirst(facts.map((f, i) => ({ f, i })), (x) => x.f['occurred_at']), [facts]);
  const target = useMemo(() => (anchor ? order.findIndex((x) => anchors[x.i] === anchor) + 1 : 0), [order, anchors, anchor]);
  const shown = useProgressive(order.length, `${runId}\u0000${topic}`, SLICE, SLICE, target);

  return (
    <div class="md-doc">
      <h1 class="md-h1">{`${uiTitle(topic)} (${facts.length})`}</h1>
      <Unreadable error={data.unreadable} />
      {facts.length === 0 ? <p class="muted">(No facts yet — extraction in progress or topic empty.)</p> : null}
      {sliceStarts(shown, SLICE).map((from) => (
        <FactSlice key={from} from={from} to={Math.min(shown, from + SLICE)} order={order} ctx={ctx} topic={topic}
          anchors={anchors} idx={idx} lookup={lookup} />
      ))}
    </div>
  );
}

const SLICE = 60;
const NO_ANCHORS: string[] = [];

interface FactSliceProps {
  from: number;
  to: number;
  order: { f: Rec; i: number }[];
  ctx: ViewContext;
  topic: string;
  anchors: string[];
  idx: ReturnType<typeof useRunIndexes>;
  lookup: Map<string, Rec>;
}

/** One slice of the sections; a slice already shown is not rendered again as more arrive. */
const FactSlice = memo(function FactSlice({ from, to, order, ctx, topic, anchors, idx, lookup }: FactSliceProps) {
  return (
    <>
      {order.slice(from, to).map(({ f, i }, n) => (
        <FactSection key={anchors[i]} ctx={ctx} topic={topic} fact={f} anchor={anchors[i] ?? ''} num={from + n + 1}
          citedBy={idx.factsCitedBy.get(citeKey(topic, i)) ?? []} idx={idx} lookup={lookup} />
      ))}
    </>
  );
});

interface FactSectionProps {
  ctx: ViewContext;
  topic: string;
  fact: Rec;
  anchor: string;
  num: number;
  citedBy: { topic: string; patternIndex: number; weight: number }[];
  idx: ReturnType<typeof useRunIndexes>;
  lookup: Map<string, Rec>;
}

function FactSection({ ctx, topic, fact, anchor, num, citedBy, idx, lookup }: FactSectionProps) {
  const date = dateLabel(fact);
  const others = strList(fact['topics'])
    .filter((t) => t !== '' && t !== topic)
    .sort()
    .map(uiTitle);
  const occurredText = str(fact['occurred_at_text']).trim();
  const undated = date === '' ? `undated${occurredText ? ` ("${occurredText}")` : ''} · ` : '';
  const mentions = asRecList(fact['entities']);
  const spans = asRecList(fact['evidence']);
  return (
    <section id={anchor}>
      <SectionHeading level={2} id={anchor} num={num}>
        {date ? `${date} · ` : ''}
        {str(fact['summary'])}
        {others.length ? ` [${others.join(', ')}]` : ''}
      </SectionHeading>
      <MetaLine>{`${undated}${factType(fact)} · confidence ${formatFixed2(confidenceOf(fact))}`}</MetaLine>
      {mentions.length > 0 ? (
        <p>
          <Bold>Entities:</Bold>{' '}
          {mentions.map((m, i) => {
            const nested = asRec(m['entity']);
            const name = str(m['name']) || str(m['canonical_name']) || str(nested['name']) || '(unknown)';
            const e = resolveMention(lookup, name, str(m['entity_type']) || str(m['type']) || str(nested['entity_type']));
            const role = str(m['role']);
            return (
              <span key={i}>
                {i > 0 ? ', ' : ''}
                {e ? (
                  <WikiLink ctx={ctx} to={{ relPath: `2-entities/${str(e['canonical_id'])}.md`, anchor: '' }}>
                    {uiTitle(str(e['canonical_name']))}
                  </WikiLink>
                ) : (
                  name
                )}
                {role && role !== 'mentioned' ? ` (${role})` : ''}
              </span>
            );
          })}
        </p>
      ) : null}
      {spans.map((s, i) => {
        const fp = str(s['file_path']);
        const quote = str(s['text']).trim();
        const off = s['file_offset'];
        return (
          <div key={i} class="md-source">
            <p>
              <Bold>Source:</Bold>
              {fp ? ` ${fp}` : ''}
            </p>
            {quote ? (
              <blockquote>
                {fp ? (
                  <WikiLink ctx={ctx} to={{ relPath: `0-inputs/${fp}`, anchor: typeof off === 'number' ? `offset-${off}` : '' }} title={`Open ${fp}`}>
                    {quote}
                  </WikiLink>
                ) : (
                  quote
                )}
              </blockquote>
            ) : null}
          </div>
        );
      })}
      {citedBy.length > 0 ? (
        <div class="md-cited-by">
          <p>
            <Bold>Cited by:</Bold>
          </p>
          {citedBy.map((c) => {
            const p = idx.patternsByTopic.get(c.topic)?.[c.patternIndex];
            const a = idx.patternAnchorsByTopic.get(c.topic)?.[c.patternIndex];
            if (!p || a === undefined) return null;
            const percent = pct(c.weight);
            return (
              <Row key={`${c.topic}:${c.patternIndex}`} ctx={ctx} root percent={percent} tooltip={`${percent}% match`}
                to={{ relPath: `3-patterns/${c.topic}.md`, anchor: a }}>
                <RootSummary summary={patternName(p)} tag={patternTag(c.topic, p)} />
              </Row>
            );
          })}
        </div>
      ) : null}
    </section>
  );
}

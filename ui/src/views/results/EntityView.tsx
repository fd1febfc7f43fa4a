// One entity: its description, aliases and relations, the facts that cite it, and, while the
// entities stage is still consolidating, the live mentions from extraction.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { formatFixed2 } from '../../render/numbers';
import { asList, asRec, asRecList, confidenceOf, factType, indexOf, isNum, isRec, pairOf, str, strList, type Rec } from '../../render/records';
import type { Navigate } from '../documentPane/navigation';
import { dateLabel, newestFirst, pct, uiTitle } from './format';
import { MidSummary, Row, WikiLink, type ViewContext, Unreadable } from './parts';
import { buildRunIndexes, type RunIndexes } from './runData';
import { useReads } from './useReads';

export interface EntityViewProps {
  runId: string;
  entityId: string;
  refreshTick: number;
  onNavigate: Navigate;
}

const CAP = 30;

/** A relation's ends: `from_id` (else `from`) and `to_id` (else `to`). */
export function relationEnds(r: Rec): [string, string] {
  return [str(r['from_id']) || str(r['from']), str(r['to_id']) || str(r['to'])];
}

interface FactRef {
  topic: string;
  index: number;
  fact: Rec;
  anchor: string;
}

function factRefs(idx: RunIndexes, refs: unknown): FactRef[] {
  const out: FactRef[] = [];
  for (const r of asList(refs)) {
    const pair = pairOf(r);
    if (!pair) continue;
    const topic = str(pair[0]);
    const index = indexOf(pair[1]);
    const fact = index === null ? undefined : idx.factsByTopic.get(topic)?.[index];
    const anchor = index === null ? undefined : idx.factAnchorsByTopic.get(topic)?.[index];
    if (fact && anchor !== undefined && index !== null) out.push({ topic, index, fact, anchor });
  }
  return newestFirst(out, (r) => r.fact['occurred_at']);
}

function FactRefRow({ ctx, r }: { ctx: ViewContext; r: FactRef }) {
  const percent = pct(confidenceOf(r.fact));
  const topics = strList(r.fact['topics']).slice().sort();
  const shownTopics = (topics.length ? topics : [r.topic]).map(uiTitle);
  const type = uiTitle(factType(r.fact));
  const tag = shownTopics.length > 1 ? `[${shownTopics.join(', ')} · ${type}]` : `[${shownTopics[0]} ${type}]`;
  return (
    <Row ctx={ctx} root={false} percent={percent} tooltip={`${percent}% extraction confidence`} to={{ relPath: `1-facts/${r.topic}.md`, anchor: r.anchor }}>
      <MidSummary date={dateLabel(r.fact)} summary={`${str(r.fact['summary']) || '(no summary)'} ${tag}`} />
    </Row>
  );
}

/** The anchor of the fact a live mention came from, by its first span and its summary. */
function mentionAnchors(idx: RunIndexes): Map<string, string> {
  const out = new Map<string, string>();
  for (const [topic, facts] of idx.factsByTopic) {
    const anchors = idx.factAnchorsByTopic.get(topic) ?? [];
    facts.forEach((f, i) => {
      const span = asRecList(f['evidence'])[0];
      if (!span) return;
      out.set(`${topic}\u0000${str(span['file_path'])}\u0000${String(span['file_offset'])}\u0000${str(f['summary'])}`, anchors[i]!);
    });
  }
  return out;
}

export function EntityView({ runId, entityId, refreshTick, onNavigate }: EntityViewProps) {
  const data = useReads(
    {
      entity: { cmd: 'read_run_entity', args: { runId, entityId }, shape: 'record' },
      entities: { cmd: 'read_run_entities', args: { runId }, shape: 'record' },
      facts: { cmd: 'read_run_facts_all', args: { runId }, shape: 'map' },
    },
    [runId, entityId, refreshTick],
  );
  const [showAll, setShowAll] = useState(false);
  const [openRelations, setOpenRelations] = useState<ReadonlySet<number>>(new Set());
  useEffect(() => {
    setShowAll(false);
    setOpenRelations(new Set());
  }, [runId, entityId]);
  const idx = useMemo(() => buildRunIndexes(data.facts, null, null, null), [data.facts]);
  const byMention = useMemo(() => mentionAnchors(idx), [idx]);
  const ctx: ViewContext = { runId, selfPath: `2-entities/${entityId}.md`, onNavigate };
  const entity = isRec(data.entity) ? data.entity : null;
  const entitiesRec = useMemo(() => asRec(data.entities), [data.entities]);
  const names = useMemo(() => {
    const m = new Map<string, string>();
    for (const e of asRecList(entitiesRec['entities'])) m.set(str(e['canonical_id']), str(e['canonical_name']));
    return m;
  }, [entitiesRec]);

  if (!entity) {
    return (
      <div class="md-doc">
        <h1 class="md-h1">{uiTitle(entityId)}</h1>
        <Unreadable error={data.unreadable} />
        <p class="muted">(Entity not yet resolved — entities stage in progress.)</p>
      </div>
    );
  }
  const id = str(entity['canonical_id']);
  const provisional = entity['_state'] === 'consolidating';
  const type = str(entity['entity_type']) || 'entity';
  const mentionCount = isNum(entity['mention_count']) ? entity['mention_count'] : 0;
  const role = str(entity['role']);
  const meta = provisional
    ? `${type} · consolidating · ${mentionCount} mentions`
    : `${type}${role ? ` · ${role}` : ''} · ${mentionCount} mentions`;
  const aliases = strList(entity['aliases']);
  const conf = (r: Rec) => (isNum(r['confidence']) ? (r['confidence'] as number) : 1);
  const relations = asRecList(entitiesRec['relations'])
    .filter((r) => id !== '' && relationEnds(r).includes(id))
    .sort((a, b) => conf(b) - conf(a));
  const cited = factRefs(idx, entity['evidence_fact_refs']);
  const mentions = provisional ? newestFirst(asRecList(entity['mentions']), (m) => m['occurred_at']) : [];
  const entityLink = (eid: string) => (
    <WikiLink ctx={ctx} to={{ relPath: `2-entities/${eid}.md`, anchor: '' }}>
      {uiTitle(names.get(eid) ?? eid)}
    </WikiLink>
  );
  const more = (list: unknown[]) =>
    !showAll && list.length > CAP ? (
      <button type="button" class="btn-secondary nav-btn" onClick={() => setShowAll(true)}>{`+${list.length - CAP} more`}</button>
    ) : null;
  const capped = <T,>(list: T[]) => (showAll ? list : list.slice(0, CAP));

  return (
    <div class="md-doc">
      <h1 class="md-h1">{uiTitle(str(entity['canonical_name']))}</h1>
      <Unreadable error={data.unreadable} />
      <p class="md-meta-line">{meta}</p>
      {provisional ? (
        <p class="muted">
          (Entity is still being consolidated. Live mentions from extraction shown below — final canonical record with description, aliases, and relations will appear when entities stage finishes.)
        </p>
      ) : null}
      {str(entity['description']).trim() ? <p>{str(entity['description']).trim()}</p> : null}
      {aliases.length > 0 ? (
        <>
          <h2>Aliases</h2>
          <ul>
            {aliases.map((a, i) => (
              <li key={i}>{a}</li>
            ))}
          </ul>
        </>
      ) : null}
      {relations.length > 0 ? (
        <>
          <h2>Relations</h2>
          <ul class="md-relations">
            {relations.map((r, i) => {
              const [from, to] = relationEnds(r);
              const refs = factRefs(idx, r['evidence_fact_refs']);
              const n = asList(r['evidence_fact_refs']).length;
              const open = openRelations.has(i);
              const toggle = () =>
                setOpenRelations((s) => {
                  const next = new Set(s);
                  if (next.has(i)) next.delete(i);
                  else next.add(i);
                  return next;
                });
              return (
                <li key={i}>
                  {entityLink(from)} is <em>{str(r['relation'])}</em> of {entityLink(to)}
                  {` (confidence ${formatFixed2(conf(r))})`}
                  {n > 0 ? (
                    <>
                      {' '}
                      <button type="button" class="btn-secondary nav-btn" onClick={toggle}>
                        {`${open ? 'hide' : 'see'} ${n} ${n === 1 ? 'source' : 'sources'}`}
                      </button>
                      {open ? refs.map((fr) => <FactRefRow key={`${fr.topic}:${fr.index}`} ctx={ctx} r={fr} />) : null}
                    </>
                  ) : null}
                </li>
              );
            })}
          </ul>
        </>
      ) : null}
      {asList(entity['evidence_fact_refs']).length > 0 ? (
        <>
          <h2>{`Cited in facts (${cited.length})`}</h2>
          {capped(cited).map((fr) => (
            <FactRefRow key={`${fr.topic}:${fr.index}`} ctx={ctx} r={fr} />
          ))}
          {more(cited)}
        </>
      ) : null}
      {mentions.length > 0 ? (
        <>
          <h2>{`Live mentions (${mentions.length})`}</h2>
          {capped(mentions).map((m, i) => {
            const topic = str(m['topic']) || strList(m['topics'])[0] || '';
            const p = isNum(m['confidence']) ? pct(m['confidence']) : null;
            const mrole = str(m['role']);
            const span = asRecList(m['evidence'])[0];
            const anchor = span
              ? byMention.get(`${topic}\u0000${str(span['file_path'])}\u0000${String(span['file_offset'])}\u0000${str(m['fact_summary'])}`)
              : undefined;
            const summary = `${str(m['fact_summary']) || '(no summary)'}${topic ? ` [${uiTitle(topic)}]` : ''}${mrole ? ` (${mrole})` : ''}`;
            return (
              <Row key={i} ctx={ctx} root={false} percent={p} tooltip={p === null ? 'live mention' : `${p}% extraction confidence`}
                to={topic ? { relPath: `1-facts/${topic}.md`, anchor: anchor ?? '' } : undefined}>
                <MidSummary date={dateLabel(m)} summary={summary} />
              </Row>
            );
          })}
          {more(mentions)}
        </>
      ) : null}
    </div>
  );
}

// The reads of one run's records through the backend's commands, and what those records count.

import { asList, asRec } from './records';

export type Invoke = (cmd: string, args?: object) => Promise<unknown>;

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

export type RunRecords = Awaited<ReturnType<typeof readRunRecords>>;

/** The actions of a run's actions record; none when it holds no list. */
export function actionsOf(rec: RunRecords): unknown[] {
  const actions = asRec(rec.actions)['actions'];
  return Array.isArray(actions) ? actions : [];
}

function countAll(byTopic: unknown): number {
  let n = 0;
  for (const v of Object.values(asRec(byTopic))) if (Array.isArray(v)) n += v.length;
  return n;
}

/** How many items of each kind a run's records hold. */
export function recordCounts(rec: RunRecords) {
  const ent = asRec(rec.entities);
  const ins = asRec(rec.insights);
  return {
    facts: countAll(rec.facts),
    entities: asList(ent['entities']).length,
    relations: asList(ent['relations']).length,
    patterns: countAll(rec.patterns),
    insights: asList(ins['cross_domain']).length + asList(ins['critical']).length,
    actions: actionsOf(rec).length,
    rawDocs: Object.keys(asRec(rec.inputs)).length,
  };
}

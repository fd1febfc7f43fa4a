// Regenerating a run's vault folder: its records read, rendered at a privacy level and written.

import { actionsOf, readRunRecords, recordCounts, type Invoke } from './runRecords';
import { buildVaultFiles } from './vault';

/**
 * Re-renders a run's vault at a privacy level and writes it under the vault root. A read that
 * failed rejects before anything is written: the notes written before stay as they were.
 */
export async function regenVault(args: { runId?: string; invoke?: Invoke; privacyLevel?: unknown }): Promise<void> {
  const { runId, invoke } = args;
  if (!runId) throw new Error('regenVault: runId required');
  if (!invoke) throw new Error('regenVault: invoke required');
  const rec = await readRunRecords(runId, invoke);
  const actionsList = actionsOf(rec);
  const n = recordCounts(rec);
  // The run summary lists these, in this order.
  const stats = {
    facts: n.facts,
    entities: n.entities,
    relations: n.relations,
    patterns: n.patterns,
    insights: n.insights,
    actions: n.actions,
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

// Display texts of pipeline stages and run statuses.

const STAGE_LABELS: Readonly<Record<string, string>> = {
  init: 'Initializing pipeline',
  preflight: 'Verifying inference environment',
  ingest: 'Ingesting inputs',
  split: 'Extracting facts',
  metadata: 'Extracting metadata',
  vision: 'Transcribing images',
  extract: 'Extracting facts',
  vault_export: 'Writing vault',
  entities: 'Resolving entities',
  entities_dedupe: 'Deduplicating entities',
  patterns: 'Detecting patterns',
  insights: 'Synthesizing insights',
  actions: 'Prioritizing actions',
  embeddings: 'Generating embeddings',
  done: 'Done',
};

/** A stage missing from the table is shown by its own name. */
export function stageLabel(stage: string): string {
  return Object.hasOwn(STAGE_LABELS, stage) ? STAGE_LABELS[stage]! : stage;
}

export type RunStatus = 'running' | 'paused' | 'cancelled' | 'failed' | 'completed';

const STATUS_LABELS: Readonly<Record<RunStatus, string>> = {
  running: 'Running',
  paused: 'Paused',
  cancelled: 'Cancelled',
  failed: 'Failed',
  completed: 'Completed',
};

/** An unknown status reads as itself; an absent one as an empty text. */
export function statusLabel(status: string | undefined | null): string {
  if (status === undefined || status === null) return '';
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status as RunStatus] : status;
}

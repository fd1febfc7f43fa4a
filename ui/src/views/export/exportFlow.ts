// The export: counts what each tier would hold, then for each run in turn asks where its copy
// goes, confirms before replacing an existing copy, re-renders the run's vault at the chosen
// tier and copies it. Failures are collected per run and reported together.

import { errorText } from '../../model/errorWords';
import { asList, asRec } from '../../render/records';
import { regenVault } from '../../render/regenVault';
import { readRunRecords, recordCounts, type Invoke } from '../../render/runRecords';

export interface ExportDeps {
  invoke: Invoke;
  /** The native yes/no question; true means Replace. Enter and Escape answer Skip. */
  confirm: (
    message: string,
    options: { title: string; kind: 'warning'; okLabel: string; cancelLabel: string; destructive: true },
  ) => Promise<boolean>;
  log?: (label: string, e: unknown) => void;
  /** Links of a run's vault folder that were not exported because they lead out of it. */
  onSkippedLinks?: (label: string, links: string[]) => void;
  /** A run whose existing copy the user kept (Skip): nothing was written for it. */
  onSkipped?: (target: string) => void;
}

/** The links an export answer names as left out. */
export function skippedLinks(answer: unknown): string[] {
  return asList(asRec(answer)['skipped_links']).map(String);
}

/** What the runs skipped (their copies kept) leave written: one line, said after an export. */
export function skippedRunsText(targets: string[], exported: number): string {
  const kept = targets.map((t) => `"${t}"`).join(', ');
  const one = targets.length === 1;
  if (exported === 0) return `Nothing was written: the existing ${one ? 'export was' : 'exports were'} kept, ${kept}.`;
  return `Skipped, left as ${one ? 'it was' : 'they were'}: ${kept}.`;
}

/** The note listing the links left out, one line per run; none when nothing was left out. */
export function skippedLinksNote(lines: string[]): string | null {
  if (lines.length === 0) return null;
  return `These links were not exported because they lead outside the run's vault folder:\n\n${lines.join('\n')}`;
}

export interface ExportCounts {
  actions: number;
  insights: number;
  patterns: number;
  entities: number;
  facts: number;
  rawDocs: number;
}

export const EMPTY_COUNTS: ExportCounts = { actions: 0, insights: 0, patterns: 0, entities: 0, facts: 0, rawDocs: 0 };

/** "<run id up to its last hyphen>-<alias>" for a run with an alias, else the run id. */
export function exportLabel(runId: string, alias: string | undefined | null): string {
  if (!alias) return runId;
  const cut = runId.lastIndexOf('-');
  const stem = cut > 0 ? runId.slice(0, cut) : runId;
  return `${stem}-${alias}`;
}

/** The six counts of one run's records; a read that failed rejects with its error. */
export async function countRun(runId: string, invoke: Invoke): Promise<ExportCounts> {
  const { facts, entities, patterns, insights, actions, rawDocs } = recordCounts(await readRunRecords(runId, invoke));
  return { facts, entities, patterns, insights, actions, rawDocs };
}

export async function countRuns(ids: string[], invoke: Invoke): Promise<ExportCounts> {
  const all = await Promise.all(ids.map((id) => countRun(id, invoke)));
  const total = { ...EMPTY_COUNTS };
  for (const c of all) for (const k of Object.keys(total) as (keyof ExportCounts)[]) total[k] += c[k];
  return total;
}

/**
 * The question before an existing copy is replaced, saying what Replace does: the run's notes are
 * written there again, so changes made to them are lost; the files the user added at the top of
 * the folder go too, except hidden ones (an export into the run's own vault folder keeps them all).
 */
export function replaceQuestion(target: string): string {
  return `"${target}" already exists. Replacing it writes this run's notes there again: changes you made to them are lost, and files you added to the folder may be removed (hidden ones, such as .obsidian, stay).`;
}

export interface ExportJob {
  ids: string[];
  dest: string;
  level: string;
  aliases: Record<string, string | undefined>;
}

/** Exports the runs one after another. Returns the error lines ("<label>: <error>"). */
export async function exportRuns(job: ExportJob, deps: ExportDeps): Promise<string[]> {
  const errors: string[] = [];
  for (const runId of job.ids) {
    const label = exportLabel(runId, job.aliases[runId]);
    let overwrite = false;
    try {
      const answer = asList(await deps.invoke('export_target_path', { runId, dest: job.dest, label }));
      const [target, exists] = answer;
      if (exists === true) {
        const replace = await deps.confirm(replaceQuestion(String(target)), {
          title: 'Replace existing export?',
          kind: 'warning',
          okLabel: 'Replace',
          cancelLabel: 'Skip',
          destructive: true,
        });
        if (!replace) {
          deps.onSkipped?.(String(target));
          continue;
        }
        overwrite = true;
      }
    } catch (e) {
      errors.push(`${label}: ${errorText(e)}`);
      continue;
    }
    try {
      // Rejects before anything is written when a read of the run failed: the earlier copy of its
      // notes, and of its export, stays, and the run's error line says why.
      await regenVault({ runId, invoke: deps.invoke, privacyLevel: job.level });
      const skipped = skippedLinks(await deps.invoke('export_run', { runId, dest: job.dest, label, overwrite }));
      if (skipped.length > 0) deps.onSkippedLinks?.(label, skipped);
    } catch (e) {
      errors.push(`${label}: ${errorText(e)}`);
    }
  }
  return errors;
}

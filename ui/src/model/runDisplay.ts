// What a run row shows: its numbers and texts, computed from the listed run object.

import { readableError } from './errorWords';
import { displayName, plural } from './format';

/** A run as `list_runs` lists it; every field may be missing. */
export interface Run {
  run_id: string;
  short_id?: string;
  created_at?: string;
  status?: string;
  mode?: string;
  provider?: string;
  model?: string;
  inputs?: string[];
  input_count?: number;
  progress?: RunProgress;
  duration_ms?: number;
  error?: string | null;
  warnings?: Record<string, number>;
  run_config?: { stage_reasoning?: Record<string, boolean>; [k: string]: unknown };
  /** Set when the run's own files could not be read: why, naming the file. Nothing else is known. */
  unreadable?: string;
  [k: string]: unknown;
}

/** Why the run's files could not be read, or null for a run that was read. */
export function unreadableReason(run: Run): string | null {
  return typeof run.unreadable === 'string' ? readableError(run.unreadable) : null;
}

export interface RunProgress {
  stage?: string;
  total?: number;
  completed?: number;
  retries?: number;
  eta_seconds?: number;
  in_flight_calls?: number;
  [k: string]: unknown;
}

export const WARNING_COUNTERS = [
  'cap_hits',
  'empty_responses',
  'interrupted',
  'input_overflows',
  'timeouts',
  'parse_errors',
  'sampled',
  'failed',
] as const;

export const REASONING_STAGES = [
  'vision',
  'extract',
  'entities',
  'entities_dedupe',
  'patterns',
  'insights',
  'actions',
] as const;

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export function progressNumbers(run: Run): { total: number; completed: number; retries: number; done: number } {
  const p = run.progress ?? {};
  const total = num(p.total);
  const completed = num(p.completed);
  const retries = num(p.retries);
  return { total, completed, retries, done: total > 0 ? Math.min(completed, total) : completed };
}

/** Percentage of the bar; a run that is not completed never shows 100 unless its stage is done. */
export function runPercent(run: Run): number {
  const { total, done } = progressNumbers(run);
  if (run.status === 'completed' || run.progress?.stage === 'done') return 100;
  if (total <= 0) return 0;
  if (done >= total) return 99;
  return Math.min(99, Math.round((done / total) * 100));
}

export function elapsedMs(run: Run, nowMs: number): number | null {
  if (typeof run.duration_ms === 'number' && Number.isFinite(run.duration_ms)) return run.duration_ms;
  if (run.status !== 'running') return null;
  const created = run.created_at ? Date.parse(run.created_at) : NaN;
  if (Number.isNaN(created)) return null;
  return Math.max(0, nowMs - created);
}

export function elapsedText(ms: number | null): string | null {
  if (ms === null || !Number.isFinite(ms)) return null;
  const S = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(S / 3600);
  const m = Math.floor((S % 3600) / 60);
  const s = S % 60;
  if (S < 60) return `${S}s`;
  if (S < 3600) return s === 0 ? `${m}m` : `${m}m ${s}s`;
  return `${h}h ${m}m ${s}s`;
}

export function etaText(x: unknown): string | null {
  if (typeof x !== 'number' || !Number.isFinite(x) || x < 0) return null;
  if (x < 5) return '<5s remaining';
  const step = x < 60 ? 5 : x < 3600 ? 10 : 60;
  const o = Math.floor(x / step + 0.5) * step;
  const h = Math.floor(o / 3600);
  const m = Math.floor((o % 3600) / 60);
  const s = o % 60;
  if (o < 60) return `~${o}s remaining`;
  if (o < 3600) return s === 0 ? `~${m}m remaining` : `~${m}m ${s}s remaining`;
  return m === 0 ? `~${h}h remaining` : `~${h}h ${m}m remaining`;
}

export function inputsLabel(inputs: readonly string[] | undefined): string {
  if (!inputs || inputs.length === 0) return 'No inputs';
  const more = inputs.length - 1;
  return more > 0 ? `${displayName(inputs[0]!)} +${more} more` : displayName(inputs[0]!);
}

export function isActiveStatus(status: string | undefined): boolean {
  return status === 'running' || status === 'paused';
}

/** "3 files — 2 calls in progress", "1 file — 5 calls (+2 retries)". */
export function countText(run: Run): string {
  let text = plural(num(run.input_count), 'file');
  if (isActiveStatus(run.status)) {
    text += ` — ${plural(num(run.progress?.in_flight_calls), 'call')} in progress`;
  } else {
    const { completed, retries } = progressNumbers(run);
    if (completed > 0) {
      text += ` — ${plural(completed, 'call')}`;
      if (retries > 0) text += ` (+${retries} retries)`;
    }
  }
  return text;
}

export function warningSum(run: Run): number {
  const w = run.warnings ?? {};
  return WARNING_COUNTERS.reduce((sum, k) => sum + Math.max(0, num(w[k])), 0);
}

export function reasoningStagesOn(run: Run): string[] {
  const r = run.run_config?.stage_reasoning ?? {};
  return REASONING_STAGES.filter((s) => r[s] === true);
}

/** Replaces each run of characters other than ASCII letters, digits and "_" by one "_". */
export function traceSafe(text: string): string {
  return text.replace(/[^A-Za-z0-9_]+/g, '_');
}

/**
 * The reason a run's row shows and a reader says: the first line of its error, with the engine's
 * exit ("subprocess exit Some(3): …", as the run's status file keeps it) and the rest told in words.
 */
export function errorReason(error: string | null | undefined): string {
  const first = (error ?? '').split('\n')[0]!.trim();
  const m = /^subprocess exit (?:Some\((-?\d+)\)|None):\s*(.*)$/.exec(first);
  if (!m) return readableError(first);
  const how = m[1] !== undefined ? `The engine stopped with exit code ${m[1]}` : 'The engine was stopped by a signal';
  return m[2] ? `${how}: ${readableError(m[2])}` : `${how}.`;
}

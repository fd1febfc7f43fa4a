// The run details' reading of a run's LLM call statistics: number and duration formats, outcome
// labels and buckets, the call table's replies and rows, the call detail grid and the captured
// prompt logs. Pure functions.

import { pipelineStages } from '../../model/providers';

export interface CallError {
  class?: string | null;
  message?: string | null;
  traceback?: string | null;
}

/** One LLM call as `read_run_llm_stats` lists it; any field may be missing. */
export interface LlmCall {
  call_id?: string;
  outcome?: string;
  retry_of_call_id?: string | null;
  stage?: string | null;
  category?: string | null;
  model?: string | null;
  mode?: string | null;
  provider?: string | null;
  success?: boolean | null;
  started_at_iso?: string | null;
  retry_delay_ms?: number | null;
  attempt?: number | null;
  template_hash?: string | null;
  request_extras?: { reasoning?: unknown; temperature?: unknown } | null;
  budget?: { stage_cap?: unknown; max_output?: unknown; scaffolding?: unknown } | null;
  max_tokens_reserved?: number | null;
  prompt_tokens?: number | null;
  content_tokens?: number | null;
  reasoning_tokens?: number | null;
  reasoning_tokens_source?: string | null;
  finish_reason?: string | null;
  ttft_ms?: number | null;
  ttfr_ms?: number | null;
  last_token_ms?: number | null;
  duration_ms?: number | null;
  cached?: boolean | null;
  cache_key?: string | null;
  cached_now?: boolean | null;
  error?: CallError | null;
  llm_status?: string | null;
  full_prompt?: unknown;
  full_response?: unknown;
  [k: string]: unknown;
}

export interface StageStats {
  calls_total?: number;
  calls_cached?: number;
  outcomes?: Record<string, number>;
  duration_ms?: { median?: number | null } | null;
  ttft_ms?: { median?: number | null } | null;
  [k: string]: unknown;
}

export interface LlmStats {
  calls?: LlmCall[];
  per_stage?: Record<string, StageStats>;
  [k: string]: unknown;
}

// ---------------------------------------------------------------------------------------------
// Formats

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

let countFormat: Intl.NumberFormat | null = null;

/** A count with the locale's digit grouping; "—" when missing. */
export function formatCount(v: unknown): string {
  if (!isNum(v)) return '—';
  countFormat ??= new Intl.NumberFormat();
  return countFormat.format(v);
}

/** "523ms", "1s", "1m5s", "60m"; "—" when missing. */
export function formatDuration(ms: unknown): string {
  if (!isNum(ms)) return '—';
  if (ms < 1000) return `${ms}ms`;
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r === 0 ? `${m}m` : `${m}m${r}s`;
}

// ---------------------------------------------------------------------------------------------
// Outcomes

const OUTCOME_LABELS: Readonly<Record<string, string>> = {
  success: 'ok',
  success_empty: 'empty (success)',
  success_sampled: 'sampled (success)',
  success_reasoning_off: 'reasoning_off (success)',
  pending: 'pending',
  aborted: 'aborted',
  skipped: 'skipped',
};

export function outcomeLabel(outcome: string | null | undefined): string {
  const o = outcome ?? '';
  return Object.hasOwn(OUTCOME_LABELS, o) ? OUTCOME_LABELS[o]! : o;
}

const QUIET = new Set(['success', 'pending', 'success_empty', 'success_reasoning_off', 'skipped']);

/** Whether a leaf with this outcome goes without the warning mark. */
export function isQuiet(outcome: string | null | undefined): boolean {
  return QUIET.has(outcome ?? '');
}

/** "cap_hit (sizing)" → "cap_hit_sizing": a word for a class name. */
export function outcomeSlug(outcome: string | null | undefined): string {
  return (outcome ?? '')
    .replace(/[\s()/]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .toLowerCase();
}

export interface OutcomeBucket {
  key: string;
  label: string;
  outcomes: readonly string[] | null;
}

export const OUTCOME_BUCKETS: readonly OutcomeBucket[] = [
  { key: 'success', label: 'ok', outcomes: null },
  { key: 'pending', label: 'pending', outcomes: null },
  { key: 'success_empty', label: 'empty (success)', outcomes: null },
  { key: 'success_sampled', label: 'sampled (success)', outcomes: null },
  { key: 'success_reasoning_off', label: 'reasoning_off (success)', outcomes: null },
  {
    key: 'all_load',
    label: 'Load Failures',
    outcomes: ['timeout (load)', 'interrupted (load)', 'empty_response (load)', 'failed (load)'],
  },
  {
    key: 'all_sizing',
    label: 'Sizing Failures',
    outcomes: ['cap_hit (sizing)', 'timeout (sizing)', 'interrupted (sizing)', 'parse_error (sizing)', 'failed (sizing)'],
  },
  { key: 'all_other', label: 'Other Failures', outcomes: ['failed (other)'] },
];

export function bucketTooltip(b: OutcomeBucket): string {
  return b.outcomes ? b.outcomes.join(' + ') : b.key;
}

export function bucketCount(b: OutcomeBucket, outcomes: Record<string, number> | null | undefined): number {
  const count = (o: string) => {
    const v = outcomes?.[o];
    return isNum(v) ? v : 0;
  };
  return b.outcomes ? b.outcomes.reduce((sum, o) => sum + count(o), 0) : count(b.key);
}

// ---------------------------------------------------------------------------------------------
// Per-stage table and cache summary

export const STAGE_ORDER: readonly string[] = pipelineStages.map((s) => s.id);

/** The per-stage entries in stage order; unknown stages after, in the order listed. */
export function sortedStages(perStage: Record<string, StageStats> | null | undefined): [string, StageStats][] {
  if (!perStage || typeof perStage !== 'object') return [];
  const entries = Object.entries(perStage);
  const rank = (name: string) => {
    const i = STAGE_ORDER.indexOf(name);
    return i < 0 ? STAGE_ORDER.length : i;
  };
  // Array.prototype.sort is stable, so unknown stages keep their listed order.
  return entries.sort((a, b) => rank(a[0]) - rank(b[0]));
}

export type CacheSummary = { bypassed: true } | { bypassed: false; cached: number; total: number; pct: number | null };

export function cacheSummary(
  runConfig: Record<string, unknown> | null | undefined,
  perStage: Record<string, StageStats> | null | undefined,
): CacheSummary {
  if (runConfig && runConfig['llm_cache_enabled'] === false) return { bypassed: true };
  let total = 0;
  let cached = 0;
  for (const s of Object.values(perStage ?? {})) {
    if (isNum(s?.calls_total)) total += s.calls_total;
    if (isNum(s?.calls_cached)) cached += s.calls_cached;
  }
  // Halves round up: Math.round does exactly that for the positive values here.
  const pct = total > 0 ? Math.round((cached / total) * 100) : null;
  return { bypassed: false, cached, total, pct };
}

export function perCallHeading(calls: number, chains: number): string {
  const head = `Per-call (${formatCount(calls)} ${calls === 1 ? 'call' : 'calls'}`;
  if (calls === chains) return `${head})`;
  return `${head}, ${formatCount(chains)} ${chains === 1 ? 'chain' : 'chains'})`;
}

// ---------------------------------------------------------------------------------------------
// Aborted-duration memory

/** First duration seen per (run id, call id) of an aborted call; lives as long as the page. */
const abortedDurations = new Map<string, number>();

/** Test seam: forgets every remembered duration. */
export function forgetAbortedDurations(): void {
  abortedDurations.clear();
}

/**
 * Shows every aborted call with the first duration the page saw for it; the backend reports a
 * fresh running time on each read. Copies the list only when some call changed.
 */
export function freezeAbortedDurations(runId: string, calls: LlmCall[]): LlmCall[] {
  let out: LlmCall[] | null = null;
  for (let i = 0; i < calls.length; i++) {
    const c = calls[i];
    if (!c || c.outcome !== 'aborted' || typeof c.call_id !== 'string') continue;
    const key = `${runId}\u0000${c.call_id}`;
    const seen = abortedDurations.get(key);
    if (seen !== undefined) {
      if (seen !== c.duration_ms) {
        out ??= calls.slice();
        out[i] = { ...c, duration_ms: seen };
      }
    } else if (isNum(c.duration_ms)) {
      abortedDurations.set(key, c.duration_ms);
    }
  }
  return out ?? calls;
}

// ---------------------------------------------------------------------------------------------
// The call table as `read_run_call_table` serves it: retry chains in display order, a range at a
// time, with the embeddings group and the per-stage summary worked out by the backend.

export const EMBEDDINGS_KEY = '__embeddings_parent__';
/** The stage of the calls folded into the embeddings group. */
export const EMBEDDINGS_STAGE = 'embeddings';

/** The embeddings leaves folded into the group row. */
export interface EmbeddingsGroup {
  count: number;
  passed: number;
  failed: number;
  prompt_tokens: number;
  model: string | null;
  mode: string | null;
}

/** A call that carries a captured prompt or response; its body is read with its detail. */
export interface FullIoEntry {
  call_id?: string | null;
  stage?: string | null;
  category?: string | null;
}

export interface CallTableSummary {
  calls: number;
  chains: number;
  per_stage: Record<string, StageStats> | null;
  embeddings: EmbeddingsGroup | null;
  full_io: FullIoEntry[];
}

/** One row of a collapsed table: the embeddings group, or a chain, leaf first and root last. */
export type Slot = { group: true } | { chain: LlmCall[] };

export interface CallTableReply {
  marker: string;
  /** Changes when the slots are arranged anew rather than added at the end; the marker when absent. */
  layout?: string;
  /** Rows of the collapsed table. */
  slots: number;
  start: number;
  /** Null for a row that did not change since the caller's marker (in a delta reply). */
  rows: (Slot | null)[];
  /** The reply holds only what changed since the caller's marker, under the same layout. */
  delta?: boolean;
  /** In a delta reply: the slots outside the range that changed since the caller's marker. */
  stale?: number[];
  /** Left out while the caller's marker still holds. */
  summary?: CallTableSummary;
}

// ---------------------------------------------------------------------------------------------
// Rows of the per-call table

export type TableRow =
  | { kind: 'group'; key: string; slot: number }
  /** A slot not read yet: drawn empty at a call row's height until its range arrives. */
  | { kind: 'placeholder'; key: string; slot: number }
  | {
      kind: 'call';
      key: string;
      slot: number;
      call: LlmCall;
      leafId: string;
      /** Try number within its chain. */
      tryNo: number;
      chainLength: number;
      /** First row of its chain (the leaf). */
      first: boolean;
      open: boolean;
    }
  | { kind: 'detail'; key: string; slot: number; call: LlmCall; tryNo: number; chainLength: number };

export interface RowState {
  expanded: ReadonlySet<string>;
  openDetails: ReadonlySet<string>;
}

// ---------------------------------------------------------------------------------------------
// Call detail panel

function detailValue(v: unknown): string | null {
  if (v === null || v === undefined || v === '') return null;
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return JSON.stringify(v);
}

/** The 19 label/value pairs of a call's detail grid; null values show "—". */
export function detailPairs(call: LlmCall, tryNo: number, chainLength: number): [string, string | null][] {
  const extras = call.request_extras ?? {};
  const budget = call.budget ?? {};
  const delay = detailValue(call.retry_delay_ms);
  const reasoning = typeof extras.reasoning === 'boolean' ? String(extras.reasoning) : null;
  return [
    ['started_at', detailValue(call.started_at_iso)],
    ['provider', detailValue(call.provider)],
    ['retry_delay', delay === null ? null : `${delay}ms`],
    ['temperature', detailValue(extras.temperature)],
    ['reasoning', reasoning],
    ['max_tokens_reserved', detailValue(call.max_tokens_reserved)],
    ['stage_cap', detailValue(budget.stage_cap)],
    ['max_output', detailValue(budget.max_output)],
    ['scaffolding', detailValue(budget.scaffolding)],
    ['ttft_ms', detailValue(call.ttft_ms)],
    ['ttfr_ms', detailValue(call.ttfr_ms)],
    ['last_token_ms', detailValue(call.last_token_ms)],
    ['finish_reason', detailValue(call.finish_reason)],
    ['reasoning_tokens', detailValue(call.reasoning_tokens)],
    ['reasoning_tokens_source', detailValue(call.reasoning_tokens_source)],
    ['content_tokens', detailValue(call.content_tokens)],
    ['attempt', chainLength > 1 ? `${tryNo} of ${chainLength}` : detailValue(call.attempt)],
    ['retry_of_call_id', detailValue(call.retry_of_call_id)],
    ['template_hash', detailValue(call.template_hash)],
  ];
}

// ---------------------------------------------------------------------------------------------
// Captured prompts and responses

export interface PromptMessage {
  role?: unknown;
  content?: unknown;
}

export function prettyJson(v: unknown): string {
  try {
    return JSON.stringify(v, null, 2) ?? String(v);
  } catch {
    return String(v);
  }
}

/**
 * Whether an image address of a captured prompt may be shown as an image: only an inline
 * `data:image/…` address. Anything else would make the page fetch an address taken from run data.
 */
export function isInlineImage(url: unknown): url is string {
  return typeof url === 'string' && /^data:image\/[a-z0-9.+-]+[;,]/i.test(url.trim());
}

/** The address of an "image_url" part ("" when it has none). */
export function imagePartUrl(part: Record<string, unknown>): string {
  const iu = part['image_url'];
  if (typeof iu === 'string') return iu;
  if (iu && typeof iu === 'object') {
    const url = (iu as Record<string, unknown>)['url'];
    if (typeof url === 'string') return url;
  }
  return '';
}

function contentCopyText(content: unknown): string | null {
  if (content === undefined || content === null) return null;
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .map((part) => {
        const p = part && typeof part === 'object' ? (part as Record<string, unknown>) : null;
        if (p && p['type'] === 'text') return typeof p['text'] === 'string' ? p['text'] : '';
        if (p && p['type'] === 'image_url') return `[image: ${imagePartUrl(p)}]`;
        return prettyJson(part);
      })
      .join('\n\n');
  }
  return prettyJson(content);
}

/** The text "Copy prompt + response" puts on the clipboard. */
export function fullIoCopyText(call: LlmCall): string {
  const pieces: string[] = [];
  if (Array.isArray(call.full_prompt)) {
    pieces.push('=== PROMPT ===');
    for (const m of call.full_prompt as PromptMessage[]) {
      const role = m && typeof m === 'object' && typeof m.role === 'string' ? m.role.toUpperCase() : '?';
      pieces.push(`--- ${role} ---`);
      const text = contentCopyText(m && typeof m === 'object' ? m.content : undefined);
      if (text !== null) pieces.push(text);
    }
  }
  if (typeof call.full_response === 'string') {
    pieces.push('=== RESPONSE ===');
    pieces.push(call.full_response);
  }
  return pieces.join('\n\n');
}

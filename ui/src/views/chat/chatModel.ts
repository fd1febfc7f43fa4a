// The chat panel's data: turns, the history sent with each question, how a stored conversation
// is loaded back, which events belong to the turn being answered, and the display texts.

import type { ChatResource } from './citations';

export type TurnStatus = 'streaming' | 'done' | 'error';

export interface Turn {
  id: number;
  q: string;
  a: string;
  ts: number;
  status: TurnStatus;
  retrieving: boolean;
  retrievingQuery: string;
  lookupLog: string[];
  durationMs: number | null;
  lookupLogExpanded: boolean;
  resources: ChatResource[] | null;
  thinking: boolean;
  runId?: string | null;
  refused?: boolean;
  error?: string;
}

export interface ConvMeta {
  id: string;
  created: string;
  label: string;
  display_label: string;
  name: string;
  last_ts?: number | null;
  short_id: string;
  alias: string;
}

export interface ChatbotRunOption {
  run_id: string;
  label: string;
  store_path: string;
  bound: boolean;
  created_at: string;
  short_id: string;
}

export interface HistoryMessage {
  role: 'user' | 'assistant';
  content: string;
  cited_refs?: { kind: string; record_id: string }[];
}

export function newTurn(id: number, q: string, now: number): Turn {
  return {
    id,
    q,
    a: '',
    ts: now,
    status: 'streaming',
    retrieving: false,
    retrievingQuery: '',
    lookupLog: [],
    durationMs: null,
    lookupLogExpanded: false,
    resources: null,
    thinking: false,
  };
}

export function historyOf(turns: readonly Turn[]): HistoryMessage[] {
  const out: HistoryMessage[] = [];
  for (const t of turns) {
    out.push({ role: 'user', content: t.q });
    if (t.a && !t.refused) {
      const msg: HistoryMessage = { role: 'assistant', content: t.a };
      if (Array.isArray(t.resources) && t.resources.length > 0)
        msg.cited_refs = t.resources.map((r) => ({ kind: r.kind, record_id: r.record_id }));
      out.push(msg);
    }
  }
  return out;
}

export interface LoadedConversation {
  open: boolean;
  turns: Turn[];
  /** The last turn, to be asked again, when it was cut off while streaming. */
  resumed: Turn | null;
}

/** Reads a stored conversation; with resume, a last turn still streaming is set up to be asked again. */
export function loadConversation(value: unknown, resume: boolean): LoadedConversation {
  let open = false;
  let raw: unknown[] = [];
  if (Array.isArray(value)) raw = value;
  else if (value && typeof value === 'object') {
    const obj = value as Record<string, unknown>;
    open = obj.open === true;
    if (Array.isArray(obj.turns)) raw = obj.turns;
  }
  const turns = raw.filter((t): t is Turn => !!t && typeof t === 'object') as Turn[];
  let resumed: Turn | null = null;
  const cleaned = turns.map((t, i) => {
    if (t.status !== 'streaming') return t;
    if (resume && i === turns.length - 1) {
      resumed = { ...t, a: '', retrievingQuery: '', resources: null, retrieving: false, thinking: false };
      return resumed;
    }
    return { ...t, status: 'done' as const, retrieving: false, thinking: false };
  });
  return { open, turns: cleaned, resumed };
}

export function highestTurnId(turns: readonly Turn[]): number {
  let max = 0;
  for (const t of turns) if (typeof t.id === 'number' && Number.isFinite(t.id) && t.id > max) max = t.id;
  return max;
}

/** The run of the conversation's latest answered turn, scanning from the end. */
export function latestRunId(turns: readonly Turn[]): string | undefined {
  for (let i = turns.length - 1; i >= 0; i--) {
    const r = turns[i].runId;
    if (typeof r === 'string' && r !== '') return r;
  }
  return undefined;
}

export interface TurnBookkeeping {
  localCounter: number;
  listening: number;
  awaited: number | null;
}

export type ChatPayload = Record<string, unknown>;

/** Whether an event payload belongs to the turn being answered. */
export function accepts(book: TurnBookkeeping, payload: ChatPayload): boolean {
  if (book.listening !== book.localCounter) return false;
  const tid = payload.turn_id;
  return typeof tid !== 'number' || book.awaited === null || tid === book.awaited;
}

export interface EventEffect {
  turns: Turn[];
  /** Set when the event names the run the sidecar is bound to (null: none). */
  bound?: string | null;
  /** The listening turn's resources need resolving. */
  resolve?: boolean;
}

/**
 * Applies an accepted event to the last turn. Answer events change only a turn that is still
 * streaming: a sidecar that dies after an answer has finished must not turn it into an error.
 */
export function applyEvent(turns: readonly Turn[], payload: ChatPayload, boundRun: string | null, now: number): EventEffect {
  const kind = payload.event;
  if (kind === 'chatbot_bound') {
    return { turns: turns as Turn[], bound: typeof payload.run === 'string' ? payload.run : null };
  }
  const last = turns[turns.length - 1];
  if (!last || last.status !== 'streaming') return { turns: turns as Turn[] };
  const str = (k: string) => (typeof payload[k] === 'string' ? (payload[k] as string) : '');
  let next: Turn | null = null;
  let resolve = false;
  switch (kind) {
    case 'chatbot_thinking':
      next = { ...last, thinking: true };
      break;
    case 'chatbot_chunk':
      next = { ...last, a: last.a + str('delta'), thinking: false };
      break;
    case 'chatbot_replace':
      next = { ...last, a: str('text'), thinking: false };
      break;
    case 'chatbot_retrieving':
      next = {
        ...last,
        retrieving: true,
        retrievingQuery: str('query'),
        lookupLog: [...(last.lookupLog ?? []), str('query')],
        thinking: false,
      };
      break;
    case 'chatbot_done':
      next = {
        ...last,
        resources: Array.isArray(payload.resources) ? (payload.resources as ChatResource[]) : null,
        runId: typeof payload.run === 'string' ? payload.run : (boundRun ?? null),
        refused: payload.refused === true,
        retrieving: false,
        thinking: false,
        status: 'done',
        durationMs: typeof last.ts === 'number' ? Math.max(0, now - last.ts) : 0,
      };
      resolve = true;
      break;
    case 'chatbot_stopped':
      next = { ...last, status: 'done', retrieving: false, thinking: false };
      break;
    case 'chatbot_error':
      next = { ...last, status: 'error', error: str('message') || 'Something went wrong.', thinking: false };
      break;
    default:
      return { turns: turns as Turn[] };
  }
  return { turns: [...turns.slice(0, -1), next], resolve };
}

// ---------------------------------------------------------------------------------------------
// Display texts

export function durationText(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !(ms > 0)) return '<1s';
  const s = Math.max(1, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r === 0 ? `${m}m` : `${m}m ${r}s`;
}

/** "YYYY-MM-DDTHH-MM-SSZ" read as the UTC time it names; null when it is not one. */
export function stampToMs(stamp: string): number | null {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2})-(\d{2})-(\d{2})Z$/.exec(stamp);
  if (!m) return null;
  const ms = Date.parse(`${m[1]}T${m[2]}:${m[3]}:${m[4]}Z`);
  return Number.isNaN(ms) ? null : ms;
}

export function conversationTitle(c: ConvMeta): string {
  return c.alias || c.display_label || c.name;
}

/**
 * A source run as a person would write it: the row's label unless it is only the run's folder
 * name (a raw id) or a mode repeated in brackets ("Local (local)" reads "Local"), then the run's
 * alias, or "#" and its short id.
 */
export function chatRunTitle(row: Pick<ChatbotRunOption, 'run_id' | 'label' | 'short_id'>, named: string): string {
  let label = row.label.trim();
  const bracketed = /^(.+?)\s*\((.+)\)$/.exec(label);
  if (bracketed && bracketed[1]!.toLowerCase() === bracketed[2]!.trim().toLowerCase()) label = bracketed[1]!;
  if (label === row.run_id || (row.short_id && label.endsWith(row.short_id) && /^\d{4}-\d\d-\d\d/.test(label))) label = '';
  const name = named && named === row.short_id ? `#${named}` : named;
  if (label && name) return `${label} · ${name}`;
  if (label) return label;
  return name ? `Run ${name}` : 'Run';
}

// A stand-in for the backend's call table in page tests: answers `read_run_call_table` and
// `read_run_call_detail` from a whole statistics object, the way the backend arranges it (retry
// chains in display order, the embeddings group, ranges of slots, a marker per object).
//
//   const calls = callTableHandlers(() => stats);
//   installFakeBackend({ ...calls });

import { type CommandHandler } from '../ipc';
import { type CallTableReply, type CallTableSummary, type FullIoEntry, type LlmCall, type LlmStats, type Slot } from '../views/runDetails/callStats';

interface Arranged {
  stats: LlmStats;
  marker: string;
  byId: Map<string, LlmCall>;
  chains: LlmCall[][];
  summary: CallTableSummary;
  closed: Slot[];
  open: Slot[];
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

function arrange(stats: LlmStats, marker: string): Arranged {
  const calls = Array.isArray(stats.calls) ? stats.calls.filter((c): c is LlmCall => !!c && typeof c === 'object') : [];
  const byId = new Map<string, LlmCall>();
  const retried = new Set<string>();
  for (const c of calls) {
    if (typeof c.call_id === 'string') byId.set(c.call_id, c);
    if (nonEmpty(c.retry_of_call_id)) retried.add(c.retry_of_call_id);
  }
  const built: { chain: LlmCall[]; pos: number; id: string }[] = [];
  const firstLeafOfRoot = new Map<LlmCall, number>();
  calls.forEach((c, pos) => {
    if (typeof c.call_id === 'string' && retried.has(c.call_id)) return;
    const chain: LlmCall[] = [c];
    let at = c;
    while (nonEmpty(at.retry_of_call_id)) {
      const next = byId.get(at.retry_of_call_id);
      if (!next || chain.includes(next)) break;
      chain.push(next);
      at = next;
    }
    const root = chain[chain.length - 1]!;
    if (!firstLeafOfRoot.has(root)) firstLeafOfRoot.set(root, pos);
    built.push({ chain, pos: firstLeafOfRoot.get(root)!, id: c.call_id ?? '' });
  });
  built.sort((a, b) => a.pos - b.pos || (a.id === b.id ? 0 : a.id.localeCompare(b.id)));
  const chains = built.map((b) => b.chain);
  const closed: Slot[] = [];
  // The open table: the group's chains follow its row together, in their order.
  const open: Slot[] = [];
  let groupEnd = 0;
  let group: CallTableSummary['embeddings'] = null;
  for (const chain of chains) {
    const leaf = chain[0]!;
    const embeddings = leaf.stage === 'embeddings';
    if (embeddings && !group) {
      group = { count: 0, passed: 0, failed: 0, prompt_tokens: 0, model: leaf.model ?? null, mode: leaf.mode ?? null };
      closed.push({ group: true });
      open.push({ group: true });
      groupEnd = open.length;
    }
    if (embeddings) open.splice(groupEnd++, 0, { chain });
    else open.push({ chain });
    if (!embeddings) {
      closed.push({ chain });
      continue;
    }
    group!.count += 1;
    if (leaf.success === true) group!.passed += 1;
    else if (leaf.success === false) group!.failed += 1;
    if (typeof leaf.prompt_tokens === 'number') group!.prompt_tokens += leaf.prompt_tokens;
  }
  const full_io = calls
    .filter((c) => Array.isArray(c.full_prompt) || typeof c.full_response === 'string')
    .map((c) => {
      const entry: FullIoEntry = {};
      if (c.call_id !== undefined) entry.call_id = c.call_id;
      if (c.stage !== undefined) entry.stage = c.stage;
      if (c.category !== undefined) entry.category = c.category;
      return entry;
    });
  const summary = { calls: calls.length, chains: chains.length, per_stage: stats.per_stage ?? null, embeddings: group, full_io };
  return { stats, marker, byId, chains, summary, closed, open };
}

/** Handlers over the statistics `current` returns; a new object is a new marker. */
export function callTableHandlers(current: () => LlmStats | null): Record<string, CommandHandler> {
  let last: Arranged | null = null;
  let generation = 0;
  const table = (): Arranged | null => {
    const stats = current();
    if (!stats) return null;
    if (last?.stats !== stats) last = arrange(stats, `m${++generation}`);
    return last;
  };
  return {
    read_run_call_table: (a): CallTableReply | null => {
      const t = table();
      if (!t) return null;
      const slots = a['embeddingsOpen'] === true ? t.open : t.closed;
      const start = Math.min(Math.max(0, Number(a['start'] ?? 0)), slots.length);
      const count = Math.min(Math.max(0, Number(a['count'] ?? 0)), 500);
      const rows = structuredClone(slots.slice(start, start + count));
      const reply: CallTableReply = { marker: t.marker, slots: slots.length, start, rows };
      if (a['since'] !== t.marker) reply.summary = t.summary;
      return reply;
    },
    read_run_call_detail: (a) => {
      const call = table()?.byId.get(String(a['callId']));
      return call ? structuredClone(call) : null;
    },
  };
}

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeBackend, uninstallFakeBackend, type FakeBackend } from '../../testing/fakeBackend';
import { callTableHandlers } from '../../testing/callTableModel';
import { forgetAbortedDurations, type LlmCall, type LlmStats } from './callStats';
import { PAGE_SLOTS, READ_PERIOD_MS, StatsFeed } from './statsFeed';

let fake: FakeBackend;
let stats: LlmStats | null;
let log: ReturnType<typeof vi.fn>;
let table: ReturnType<typeof callTableHandlers>;

function pending(id: string, fields: Partial<LlmCall> = {}): LlmCall {
  return { call_id: id, stage: 'extract', outcome: 'pending', success: null, ...fields };
}

function open(status: string, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  table = callTableHandlers(() => stats);
  fake = installFakeBackend({ ...table, ...handlers });
  log = vi.fn();
  const feed = new StatsFeed('run-1', { log, now: () => Date.now() });
  feed.start(status);
  return feed;
}

const reads = () => fake.callsOf('read_run_call_table').length;
/** The first slot's leaf id. */
const firstId = (feed: StatsFeed) => {
  const slot = feed.state.slots[0];
  return slot && 'chain' in slot ? slot.chain[0]?.call_id : undefined;
};

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  forgetAbortedDurations();
  stats = { calls: [pending('a')], per_stage: {} };
});
afterEach(() => {
  uninstallFakeBackend();
  vi.useRealTimers();
});

describe('reading', () => {
  it('reads once on open, shows the reply, and does not poll a finished run', async () => {
    const feed = open('completed');
    expect(feed.state.loading).toBe(true);
    await flush();
    expect(feed.state).toMatchObject({ loading: false, loadError: null });
    expect(feed.state.summary).toMatchObject({ calls: 1, chains: 1 });
    expect(firstId(feed)).toBe('a');
    await advance(10_000);
    expect(reads()).toBe(1);
  });

  it('never re-reads a running run more often than the period, however many progress events arrive', async () => {
    const feed = open('running');
    await flush();
    const starts: number[] = [];
    fake.handlers.set('read_run_call_table', (a) => {
      starts.push(Date.now());
      return table['read_run_call_table']!(a);
    });
    const t0 = Date.now();
    for (let t = 0; t < 10_000; t += 50) {
      fake.emit('pipeline-progress', '{}');
      await advance(50);
    }
    expect(starts.length).toBeGreaterThanOrEqual(9);
    expect(starts.length).toBeLessThanOrEqual(10);
    for (let i = 1; i < starts.length; i++) expect(starts[i]! - starts[i - 1]!).toBeGreaterThanOrEqual(READ_PERIOD_MS);
    expect(starts[0]! - t0).toBeLessThanOrEqual(READ_PERIOD_MS);
    feed.stop();
  });

  it('does not start a read while a slow one is outstanding, and leaves a pause after it', async () => {
    const feed = open('running');
    await flush();
    const release = fake.gate('read_run_call_table');
    await advance(READ_PERIOD_MS);
    expect(reads()).toBe(2);
    await advance(5000);
    expect(reads()).toBe(2);
    release();
    await flush();
    await advance(400);
    expect(reads()).toBe(2);
    await advance(200);
    expect(reads()).toBe(3);
    feed.stop();
  });

  it('polls a paused run like a running one', async () => {
    const feed = open('paused');
    await flush();
    await advance(3 * READ_PERIOD_MS);
    expect(reads()).toBe(4);
    feed.stop();
  });

  it('reads once more when the run stops, then stops polling; a closed view reads nothing', async () => {
    const feed = open('running');
    await flush();
    await advance(3 * READ_PERIOD_MS);
    const before = reads();
    feed.setStatus('completed');
    await flush();
    expect(reads()).toBe(before + 1);
    fake.emit('pipeline-progress', '{}');
    await advance(10_000);
    expect(reads()).toBe(before + 1);
    feed.stop();
    fake.emit('llm-cache-changed', null);
    await advance(10_000);
    expect(reads()).toBe(before + 1);
    expect(fake.listenerCount('llm-cache-changed') + fake.listenerCount('pipeline-progress')).toBe(0);
  });

  it('reads loudly on every cache change', async () => {
    const feed = open('completed');
    await flush();
    fake.emit('llm-cache-changed', null);
    expect(feed.state.loading).toBe(true);
    await flush();
    expect([reads(), feed.state.loading]).toEqual([2, false]);
  });

  it('keeps the last statistics on a failed read and clears the error with the next read', async () => {
    const feed = open('completed');
    await flush();
    const shown = feed.state.summary;
    fake.handlers.set('read_run_call_table', () => {
      throw new Error('disk on fire');
    });
    fake.emit('llm-cache-changed', null);
    await flush();
    expect([feed.state.summary, feed.state.loadError, feed.state.loading]).toEqual([shown, 'disk on fire', false]);
    expect(firstId(feed)).toBe('a');
    fake.handlers.set('read_run_call_table', () => null);
    fake.emit('llm-cache-changed', null);
    expect(feed.state.loadError).toBeNull();
    await flush();
    expect([feed.state.summary, feed.state.slots]).toEqual([null, []]);
  });

  it('drops a reply older than one already shown, and any reply after closing', async () => {
    const feed = open('completed');
    await flush();
    const releaseOld = fake.gate('read_run_call_table');
    fake.emit('llm-cache-changed', null);
    const fresh = callTableHandlers(() => ({ calls: [pending('new')] }));
    fake.handlers.set('read_run_call_table', fresh['read_run_call_table']!);
    fake.emit('llm-cache-changed', null);
    await flush();
    expect(firstId(feed)).toBe('new');
    releaseOld();
    await flush();
    expect(firstId(feed)).toBe('new');

    const releaseLate = fake.gate('read_run_call_table');
    fake.emit('llm-cache-changed', null);
    feed.stop();
    releaseLate();
    await flush();
    expect(firstId(feed)).toBe('new');
  });
});

describe('ranges and markers', () => {
  const many = (n: number, extra: Partial<LlmCall> = {}) => ({
    per_stage: {},
    calls: Array.from({ length: n }, (_, i) => pending(`c${String(i).padStart(4, '0')}`, extra)),
  });
  const loaded = (feed: StatsFeed) => feed.state.slots.map((s, i) => (s ? i : -1)).filter((i) => i >= 0);
  const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);

  it('re-reads a live run with its marker: the rows in view, no summary while the statistics stand', async () => {
    stats = many(3);
    const feed = open('running');
    await flush();
    const summary = feed.state.summary;
    const marker = feed.state.marker;
    await advance(READ_PERIOD_MS);
    const second = fake.callsOf('read_run_call_table')[1]!.args;
    expect(second).toMatchObject({ since: marker, start: 0, embeddingsOpen: false });
    expect(feed.state.summary).toBe(summary);
    expect(loaded(feed)).toEqual([0, 1, 2]);

    // New statistics: a new summary, and the slots outside the reply's range are read again.
    stats = many(4);
    await advance(READ_PERIOD_MS);
    expect(feed.state.marker).not.toBe(marker);
    expect(feed.state.summary).toMatchObject({ calls: 4 });
    expect(loaded(feed)).toEqual([0, 1, 2, 3]);
    feed.stop();
  });

  it('reads the pages that scroll into view once each', async () => {
    stats = many(250);
    const feed = open('completed');
    await flush();
    expect(feed.state.slots).toHaveLength(250);
    expect(loaded(feed)).toEqual(range(0, PAGE_SLOTS));
    feed.setView(180, 220);
    await flush();
    expect(loaded(feed)).toEqual(range(0, 250));
    const starts = fake.callsOf('read_run_call_table').map((c) => c.args['start']);
    expect(starts).toEqual([0, 100, 200]);
    feed.setView(150, 240);
    await flush();
    expect(reads()).toBe(3);
  });

  it('fills a page into the slots in place, and a re-read that changes nothing changes no slot', async () => {
    stats = many(250);
    const feed = open('running');
    await flush();
    const slots = feed.state.slots;
    const first = slots[0];
    const version = feed.state.slotsVersion;
    feed.setView(180, 220);
    await flush();
    expect(feed.state.slots).toBe(slots);
    expect(feed.state.slots[0]).toBe(first);
    expect(loaded(feed)).toEqual(range(0, 250));
    expect(feed.state.slotsVersion).toBeGreaterThan(version);

    const filled = feed.state.slotsVersion;
    const page = feed.state.slots.slice(180, 220);
    await advance(READ_PERIOD_MS);
    expect(fake.callsOf('read_run_call_table').at(-1)!.args).toMatchObject({ start: 180 });
    expect(feed.state.slotsVersion).toBe(filled);
    expect(feed.state.slots.slice(180, 220)).toEqual(page);
    feed.state.slots.slice(180, 220).forEach((s, i) => expect(s).toBe(page[i]));
    feed.stop();
  });

  it('drops a page read under an older marker and reads the view again', async () => {
    stats = many(250);
    const feed = open('completed');
    await flush();
    const release = fake.gate('read_run_call_table');
    feed.setView(120, 140);
    stats = many(260);
    release();
    await flush(20);
    expect(feed.state.summary).toMatchObject({ calls: 260 });
    expect(feed.state.slots).toHaveLength(260);
    // The view's range under the new marker, and the rest of its page.
    expect(loaded(feed)).toEqual(range(100, 220));
    expect(fake.callsOf('read_run_call_table').at(-1)!.args['since']).toBe(feed.state.marker);
  });

  it('keeps the slots read before when a re-read brings only what changed, and reads again what it names stale', async () => {
    const chain = (id: string, extra: Partial<LlmCall> = {}) => ({ chain: [pending(id, extra)] });
    const rowsOf = (from: number, to: number, tag = '') => range(from, to).map((i) => chain(`c${i}${tag}`));
    let version = 1;
    let slotsNow = 250;
    const replies: Record<string, unknown>[] = [];
    const feed = open('running', {
      read_run_call_table: (a) => {
        const start = Number(a['start']);
        const count = Math.min(Number(a['count']), slotsNow - start);
        const since = a['since'];
        const marker = `t1.${version}`;
        let reply: Record<string, unknown>;
        if (since && since !== marker && a['whole'] !== true) {
          // Call 181 changed, slot 5 changed elsewhere, and the table grew by one slot.
          const rows = range(start, start + count).map((i) => (i === 181 ? chain('c181', { outcome: 'success' }) : null));
          reply = { marker, layout: 't1.0', slots: slotsNow, start, rows, delta: true, stale: [5], summary: { calls: slotsNow, chains: slotsNow, per_stage: {}, embeddings: null, full_io: [] } };
        } else {
          reply = { marker, layout: 't1.0', slots: slotsNow, start, rows: rowsOf(start, start + count) };
          if (since !== marker) reply['summary'] = { calls: slotsNow, chains: slotsNow, per_stage: {}, embeddings: null, full_io: [] };
        }
        replies.push(reply);
        return structuredClone(reply);
      },
    });
    await flush();
    feed.setView(180, 220);
    await flush();
    expect(loaded(feed)).toEqual(range(0, 250));
    const first = feed.state.slots[0];
    const store = feed.state.store;

    version = 2;
    slotsNow = 251;
    await advance(READ_PERIOD_MS);
    expect(feed.state.store).toBe(store);
    expect(feed.state.slots).toHaveLength(251);
    expect(feed.state.slots[0]).toBe(first);
    expect(feed.state.slots[5]).toBeUndefined();
    expect(feed.state.summary).toMatchObject({ calls: 251 });
    expect(feed.state.marker).toBe('t1.2');
    const changed = feed.state.slots[181];
    expect(changed && 'chain' in changed ? changed.chain[0]?.outcome : null).toBe('success');
    // The forgotten slot is read again, whole, when it comes into view.
    feed.setView(0, 40);
    await flush();
    expect(feed.state.slots[5]).toBeDefined();
    expect(fake.callsOf('read_run_call_table').at(-1)!.args).toMatchObject({ start: 0, whole: true });
    feed.stop();
  });

  it('reads the slots again when the embeddings group opens', async () => {
    stats = {
      per_stage: {},
      calls: [pending('x'), pending('e1', { stage: 'embeddings' }), pending('e2', { stage: 'embeddings' })],
    };
    const feed = open('completed');
    await flush();
    expect(feed.state.slots.map((s) => (s && 'group' in s ? 'group' : s?.chain[0]?.call_id))).toEqual(['x', 'group']);
    feed.setEmbeddingsOpen(true);
    await flush();
    expect(fake.callsOf('read_run_call_table').at(-1)!.args['embeddingsOpen']).toBe(true);
    expect(feed.state.slots.map((s) => (s && 'group' in s ? 'group' : s?.chain[0]?.call_id))).toEqual(['x', 'group', 'e1', 'e2']);
  });
});

describe('optimistic actions', () => {
  it('shows a skip at once and keeps it while reads still say pending', async () => {
    const feed = open('running', { skip_call: () => null });
    await flush();
    feed.skip('a');
    expect(feed.state.pendingSkips.has('a')).toBe(true);
    await flush();
    expect(fake.callsOf('skip_call')[0]!.args).toEqual({ runId: 'run-1', callId: 'a' });
    await advance(READ_PERIOD_MS);
    expect(feed.state.pendingSkips.has('a')).toBe(true);
    stats = { calls: [pending('a', { outcome: 'skipped', success: false })] };
    await advance(READ_PERIOD_MS);
    expect(feed.state.pendingSkips.size).toBe(0);
    feed.stop();
  });

  it('undoes a refused skip and logs it', async () => {
    const feed = open('running', {
      skip_call: () => {
        throw new Error('no such call');
      },
    });
    await flush();
    feed.skip('a');
    expect(feed.state.pendingSkips.has('a')).toBe(true);
    await flush();
    expect(feed.state.pendingSkips.has('a')).toBe(false);
    expect(log).toHaveBeenCalledWith('skip_call failed:', expect.any(Error));
    feed.stop();
  });

  it('removes a cached answer at once, and puts it back when the removal fails', async () => {
    const call: LlmCall = { call_id: 'h', stage: undefined, cache_key: 'k1', cached: true, cached_now: true, outcome: 'success' };
    stats = { calls: [call] };
    let fail = false;
    const feed = open('completed', {
      bust_llm_cache_entry: () => {
        if (fail) throw new Error('read-only cache');
        return true;
      },
    });
    await flush();
    feed.bust(call);
    expect(feed.state.inCacheOverrides.get('h')).toBe(false);
    await flush();
    expect(fake.callsOf('bust_llm_cache_entry')[0]!.args).toEqual({ stage: '_unknown', cacheKey: 'k1' });
    expect(feed.state.inCacheOverrides.get('h')).toBe(false);
    // The event's re-read brings the backend's own word and drops the override.
    fake.emit('llm-cache-changed', null);
    await flush();
    expect(feed.state.inCacheOverrides.size).toBe(0);

    fail = true;
    feed.bust(call);
    expect(feed.state.inCacheOverrides.get('h')).toBe(false);
    await flush();
    expect(feed.state.inCacheOverrides.get('h')).toBe(true);
    expect(log).toHaveBeenCalledWith('bust_llm_cache_entry failed:', expect.any(Error));
  });
});

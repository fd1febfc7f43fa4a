import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeBackend, uninstallFakeBackend, type FakeBackend } from '../../testing/fakeBackend';
import { forgetAbortedDurations, type LlmCall, type LlmStats } from './callStats';
import { READ_PERIOD_MS, StatsFeed } from './statsFeed';

let fake: FakeBackend;
let stats: LlmStats | null;
let log: ReturnType<typeof vi.fn>;

function pending(id: string, fields: Partial<LlmCall> = {}): LlmCall {
  return { call_id: id, stage: 'extract', outcome: 'pending', success: null, ...fields };
}

function open(status: string, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  fake = installFakeBackend({ read_run_llm_stats: () => stats, ...handlers });
  log = vi.fn();
  const feed = new StatsFeed('run-1', { log, now: () => Date.now() });
  feed.start(status);
  return feed;
}

const reads = () => fake.callsOf('read_run_llm_stats').length;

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
    expect(feed.state.index.chains).toHaveLength(1);
    await advance(10_000);
    expect(reads()).toBe(1);
  });

  it('never re-reads a running run more often than the period, however many progress events arrive', async () => {
    const feed = open('running');
    await flush();
    const starts: number[] = [];
    fake.handlers.set('read_run_llm_stats', () => {
      starts.push(Date.now());
      return stats;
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
    const release = fake.gate('read_run_llm_stats');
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
    const shown = feed.state.stats;
    fake.handlers.set('read_run_llm_stats', () => {
      throw new Error('disk on fire');
    });
    fake.emit('llm-cache-changed', null);
    await flush();
    expect([feed.state.stats, feed.state.loadError, feed.state.loading]).toEqual([shown, 'disk on fire', false]);
    fake.handlers.set('read_run_llm_stats', () => null);
    fake.emit('llm-cache-changed', null);
    expect(feed.state.loadError).toBeNull();
    await flush();
    expect(feed.state.stats).toBeNull();
  });

  it('drops a reply older than one already shown, and any reply after closing', async () => {
    const feed = open('completed');
    await flush();
    const releaseOld = fake.gate('read_run_llm_stats');
    fake.emit('llm-cache-changed', null);
    fake.handlers.set('read_run_llm_stats', () => ({ calls: [pending('new')] }));
    fake.emit('llm-cache-changed', null);
    await flush();
    expect(feed.state.stats?.calls?.[0]?.call_id).toBe('new');
    stats = { calls: [pending('old')] };
    releaseOld();
    await flush();
    expect(feed.state.stats?.calls?.[0]?.call_id).toBe('new');

    const releaseLate = fake.gate('read_run_llm_stats');
    fake.emit('llm-cache-changed', null);
    feed.stop();
    releaseLate();
    await flush();
    expect(feed.state.stats?.calls?.[0]?.call_id).toBe('new');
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

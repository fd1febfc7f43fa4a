// The state of an open run details view and the reads that keep it current: the first read, a
// read on every cache change, the live re-reads while the run is running or paused, the
// optimistic skips and cache removals and their undo. No DOM; the view subscribes to changes.
//
// A 20,000-call run answers with many megabytes, so live re-reads are paced: the next silent read
// starts no sooner than READ_PERIOD_MS after the previous one started and never while one is
// still outstanding. Engine progress only asks for a read (at the earliest PROGRESS_DELAY_MS
// later); it never adds reads beyond that pace.

import { invoke, listen, type Unlisten } from '../../ipc';
import { buildChains, freezeAbortedDurations, type ChainIndex, type LlmCall, type LlmStats } from './callStats';

export const READ_PERIOD_MS = 1000;
export const PROGRESS_DELAY_MS = 500;

export interface FeedState {
  stats: LlmStats | null;
  /** Chains of `stats`, built once per statistics object. */
  index: ChainIndex;
  loadError: string | null;
  loading: boolean;
  /** Call id → the page's belief whether its answer is still cached (set by a removal). */
  inCacheOverrides: ReadonlyMap<string, boolean>;
  /** Calls skipped here that the statistics still report as pending. */
  pendingSkips: ReadonlySet<string>;
}

export interface FeedDeps {
  log: (...args: unknown[]) => void;
  now: () => number;
}

const defaultDeps: FeedDeps = {
  log: (...args) => console.error(...args),
  now: () => Date.now(),
};

export function isLiveStatus(status: string | null | undefined): boolean {
  return status === 'running' || status === 'paused';
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function cacheStage(call: LlmCall): string {
  return typeof call.stage === 'string' && call.stage !== '' ? call.stage : '_unknown';
}

export class StatsFeed {
  private value: FeedState = {
    stats: null,
    index: buildChains(null),
    loadError: null,
    loading: true,
    inCacheOverrides: new Map(),
    pendingSkips: new Set(),
  };
  private readonly listeners = new Set<() => void>();
  private readonly deps: FeedDeps;
  private open = false;
  private live = false;
  private unlisten: Unlisten[] = [];
  /** Read sequence: a reply older than one already applied is dropped. */
  private seq = 0;
  private applied = 0;
  private outstanding = 0;
  private loudOutstanding = 0;
  private lastStart = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private timerAt = 0;

  constructor(
    readonly runId: string,
    deps: Partial<FeedDeps> = {},
  ) {
    this.deps = { ...defaultDeps, ...deps };
  }

  get state(): FeedState {
    return this.value;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(p: Partial<FeedState>): void {
    this.value = { ...this.value, ...p };
    for (const fn of [...this.listeners]) fn();
  }

  /** Opens the view: the first read, and the cache event. */
  start(status: string | null | undefined): void {
    if (this.open) return;
    this.open = true;
    this.unlisten.push(listen('llm-cache-changed', () => this.read(false)));
    this.unlisten.push(listen('pipeline-progress', () => this.onProgress()));
    this.live = isLiveStatus(status);
    this.read(false);
    if (this.live) this.want(READ_PERIOD_MS);
  }

  /** Closes the view: no more reads, and replies still on their way are ignored. */
  stop(): void {
    this.open = false;
    this.live = false;
    for (const u of this.unlisten) u();
    this.unlisten = [];
    this.cancelTimer();
  }

  /** Follows the run row's status; a run that stops being live gets one last silent read. */
  setStatus(status: string | null | undefined): void {
    if (!this.open) return;
    const live = isLiveStatus(status);
    if (live === this.live) return;
    this.live = live;
    if (live) {
      this.want(READ_PERIOD_MS);
    } else {
      this.cancelTimer();
      this.read(true);
    }
  }

  private onProgress(): void {
    if (this.open && this.live) this.want(PROGRESS_DELAY_MS);
  }

  /** Asks for a silent read `delayMs` from now, or later when the pace requires it. */
  private want(delayMs: number): void {
    const at = Math.max(this.deps.now() + delayMs, this.lastStart + READ_PERIOD_MS);
    // An outstanding read asks for the next one itself when it settles.
    if (this.outstanding > 0) return;
    if (this.timer !== null && this.timerAt <= at) return;
    this.cancelTimer();
    this.timerAt = at;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.open && this.live) this.read(true);
    }, at - this.deps.now());
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** One read of the statistics; a loud one shows "Loading…" while it runs. */
  read(silent: boolean): void {
    if (!this.open) return;
    const id = ++this.seq;
    this.outstanding += 1;
    if (!silent) this.loudOutstanding += 1;
    this.lastStart = this.deps.now();
    if (silent) this.set({ loadError: null });
    else this.set({ loadError: null, loading: true });
    invoke<LlmStats | null>('read_run_llm_stats', { runId: this.runId }).then(
      (reply) => this.settle(id, silent, () => this.apply(reply)),
      (e: unknown) => this.settle(id, silent, () => this.set({ loadError: errorText(e) })),
    );
  }

  private settle(id: number, silent: boolean, land: () => void): void {
    this.outstanding -= 1;
    if (!silent) this.loudOutstanding -= 1;
    if (!this.open) return;
    if (id > this.applied) {
      this.applied = id;
      land();
    }
    if (this.loudOutstanding === 0 && this.value.loading) this.set({ loading: false });
    if (this.live && this.outstanding === 0) {
      // The live pace goes on: the next read one period after this one started, and never
      // sooner than PROGRESS_DELAY_MS after a slow reply, so the page gets to breathe.
      this.want(PROGRESS_DELAY_MS);
    }
  }

  private apply(reply: LlmStats | null): void {
    const stats = reply && typeof reply === 'object' ? freezeAbortedDurations(this.runId, reply) : null;
    const pending = new Set<string>();
    if (this.value.pendingSkips.size > 0 && stats && Array.isArray(stats.calls)) {
      for (const c of stats.calls) {
        if (c && typeof c.call_id === 'string' && c.outcome === 'pending' && this.value.pendingSkips.has(c.call_id)) {
          pending.add(c.call_id);
        }
      }
    }
    const index = stats === this.value.stats ? this.value.index : buildChains(stats);
    this.set({ stats, index, inCacheOverrides: new Map(), pendingSkips: pending });
  }

  /** Skips a pending call at once; a refused skip brings the call back. */
  skip(callId: string): void {
    if (!this.open || this.value.pendingSkips.has(callId)) return;
    this.set({ pendingSkips: new Set(this.value.pendingSkips).add(callId) });
    invoke('skip_call', { runId: this.runId, callId }).catch((e: unknown) => {
      this.deps.log('skip_call failed:', e);
      if (!this.open) return;
      const next = new Set(this.value.pendingSkips);
      next.delete(callId);
      this.set({ pendingSkips: next });
    });
  }

  /** Removes a call's cached answer; shown gone at once, put back when the removal fails. */
  bust(call: LlmCall): void {
    const callId = call.call_id;
    if (!this.open || typeof callId !== 'string' || typeof call.cache_key !== 'string' || call.cache_key === '') return;
    this.set({ inCacheOverrides: new Map(this.value.inCacheOverrides).set(callId, false) });
    invoke('bust_llm_cache_entry', { stage: cacheStage(call), cacheKey: call.cache_key }).catch((e: unknown) => {
      this.deps.log('bust_llm_cache_entry failed:', e);
      if (!this.open) return;
      this.set({ inCacheOverrides: new Map(this.value.inCacheOverrides).set(callId, call.cached_now === true) });
    });
  }
}

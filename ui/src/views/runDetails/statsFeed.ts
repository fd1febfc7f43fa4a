// The state of an open run details view and the reads that keep it current: the first read, a
// read on every cache change, the live re-reads while the run is running or paused, the ranges
// read as the table scrolls, the optimistic skips and cache removals and their undo. No DOM; the
// view subscribes to changes.
//
// The call table is read a range at a time (`read_run_call_table`): a read brings the summary
// only when the statistics changed since the marker of the last one, and the rows of the range
// in view. While the slots keep their layout (a running run's table grows at its end), a re-read
// brings only the rows that changed since its marker and names the slots elsewhere that changed,
// which are read again when they are drawn; the slots read before stay. Live re-reads are paced: the next silent read starts no sooner than READ_PERIOD_MS
// after the previous one started and never while one is still outstanding. Engine progress only
// asks for a read (at the earliest PROGRESS_DELAY_MS later); it never adds reads beyond that pace.

import { invoke, listen, type Unlisten } from '../../ipc';
import { sameJson } from '../../state/sameJson';
import { freezeAbortedDurations, type CallTableReply, type CallTableSummary, type LlmCall, type Slot } from './callStats';
import { SlotStore } from './callRows';
import { errorText } from '../../model/errorWords';

export const READ_PERIOD_MS = 1000;
export const PROGRESS_DELAY_MS = 500;
/** Slots one range read asks for. */
export const PAGE_SLOTS = 100;

export interface FeedState {
  /** The table's summary; null before the first reply and for a run without statistics. */
  summary: CallTableSummary | null;
  /** The marker of the statistics shown; null before the first reply. */
  marker: string | null;
  /**
   * The collapsed table's rows read so far (undefined: not read yet): the store's array, filled
   * in place as ranges arrive; a new one when the statistics change.
   */
  slots: readonly (Slot | undefined)[];
  store: SlotStore;
  /** Counts the changes to the slots, so that a view knows when to look again. */
  slotsVersion: number;
  embeddingsOpen: boolean;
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

function layoutOf(reply: CallTableReply): string {
  return typeof reply.layout === 'string' ? reply.layout : reply.marker;
}

export function cacheStage(call: LlmCall): string {
  return typeof call.stage === 'string' && call.stage !== '' ? call.stage : '_unknown';
}

const NO_SLOTS = new SlotStore(0);

export class StatsFeed {
  private value: FeedState = {
    summary: null,
    marker: null,
    slots: NO_SLOTS.slots,
    store: NO_SLOTS,
    slotsVersion: 0,
    embeddingsOpen: false,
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
  /** The slots in view, [start, end). */
  private view = { start: 0, end: PAGE_SLOTS };
  /** Pages (slot index / PAGE_SLOTS) asked for under the current marker and grouping. */
  private asked = new Set<number>();
  /** The grouping changed since the last reply: its slots replace all of the table's. */
  private regrouped = false;
  /** The layout of the slots held (see CallTableReply.layout). */
  private layout: string | null = null;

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

  /** Opens or closes the embeddings group: the table's slots change, so they are read again. */
  setEmbeddingsOpen(open: boolean): void {
    if (!this.open || open === this.value.embeddingsOpen) return;
    // The rows shown stay until the regrouped ones arrive.
    this.asked.clear();
    this.regrouped = true;
    this.set({ embeddingsOpen: open });
    this.read(true);
  }

  /** The slots the table shows now; those not read yet are read a page at a time. */
  setView(start: number, end: number): void {
    this.view = { start, end: Math.max(start, end) };
    this.fetchMissing();
  }

  private fetchMissing(): void {
    const { marker, slots, embeddingsOpen } = this.value;
    if (!this.open || marker === null || this.regrouped) return;
    const last = Math.min(this.view.end, slots.length);
    for (let page = Math.floor(this.view.start / PAGE_SLOTS); page * PAGE_SLOTS < last; page++) {
      if (this.asked.has(page)) continue;
      let missing = false;
      for (let i = page * PAGE_SLOTS; i < Math.min(last, (page + 1) * PAGE_SLOTS) && !missing; i++) missing = slots[i] === undefined;
      if (!missing) continue;
      this.asked.add(page);
      const layout = this.layout;
      const args = { runId: this.runId, start: page * PAGE_SLOTS, count: PAGE_SLOTS, embeddingsOpen, since: marker, whole: true };
      invoke<CallTableReply | null>('read_run_call_table', args).then(
        (reply) => {
          if (!this.open || this.layout !== layout || this.value.embeddingsOpen !== embeddingsOpen) return;
          // The slots were arranged anew under the range: a read brings the new summary and view.
          if (!reply || layoutOf(reply) !== layout || reply.slots < this.value.store.length) {
            this.read(true);
            return;
          }
          if (reply.slots > this.value.store.length) this.value.store.grow(reply.slots);
          this.land(reply);
        },
        (e: unknown) => {
          this.asked.delete(page);
          this.deps.log('read_run_call_table failed:', e);
        },
      );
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

  /**
   * One read of the table's range in view; a loud one shows "Loading…" while it runs and asks
   * for the summary whatever the marker.
   */
  read(silent: boolean): void {
    if (!this.open) return;
    const id = ++this.seq;
    this.outstanding += 1;
    if (!silent) this.loudOutstanding += 1;
    this.lastStart = this.deps.now();
    if (silent) this.set({ loadError: null });
    else this.set({ loadError: null, loading: true });
    const embeddingsOpen = this.value.embeddingsOpen;
    const start = this.view.start;
    const args = {
      runId: this.runId,
      start,
      count: Math.min(Math.max(this.view.end - start, PAGE_SLOTS), 500),
      embeddingsOpen,
      since: silent ? this.value.marker : null,
    };
    invoke<CallTableReply | null>('read_run_call_table', args).then(
      (reply) => this.settle(id, silent, () => this.apply(reply, embeddingsOpen)),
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

  private apply(reply: CallTableReply | null, embeddingsOpen: boolean): void {
    if (embeddingsOpen !== this.value.embeddingsOpen) return;
    if (!reply || typeof reply !== 'object') {
      this.asked.clear();
      this.layout = null;
      const store = NO_SLOTS;
      this.set({
        summary: null,
        marker: null,
        slots: store.slots,
        store,
        slotsVersion: this.value.slotsVersion + 1,
        inCacheOverrides: new Map(),
        pendingSkips: new Set(),
      });
      return;
    }
    const layout = layoutOf(reply);
    const fresh =
      this.regrouped ||
      layout !== this.layout ||
      (reply.delta === true
        ? reply.slots < this.value.store.length
        : !!reply.summary || reply.marker !== this.value.marker || reply.slots !== this.value.store.length);
    let notify = fresh;
    if (fresh) {
      this.regrouped = false;
      this.layout = layout;
      // New statistics: rows read before may have moved, so only this reply's range stands.
      this.asked.clear();
      const store = new SlotStore(Number.isSafeInteger(reply.slots) && reply.slots > 0 ? reply.slots : 0);
      this.value = {
        ...this.value,
        summary: reply.summary ?? this.value.summary,
        marker: reply.marker,
        slots: store.slots,
        store,
      };
    } else {
      const store = this.value.store;
      // The table grew at its end, and slots read before changed: those are read again when drawn.
      let moved = false;
      if (reply.slots > store.length) {
        store.grow(reply.slots);
        moved = true;
      }
      for (const at of Array.isArray(reply.stale) ? reply.stale : []) {
        if (store.at(at) === undefined) continue;
        store.forget(at);
        this.asked.delete(Math.floor(at / PAGE_SLOTS));
        moved = true;
      }
      this.value = { ...this.value, summary: reply.summary ?? this.value.summary, marker: reply.marker };
      notify = moved || !!reply.summary;
    }
    this.land(reply, notify);
    this.fetchMissing();
  }

  /**
   * Lays a reply's rows into the slots, in place: a slot whose content did not change keeps its
   * object, so its row is not drawn again, and a reply that changes nothing changes no state.
   * The calls it carries settle their skips and removals.
   */
  private land(reply: CallTableReply, fresh = false): void {
    const store = this.value.store;
    let overrides: Map<string, boolean> | null = null;
    let skips: Set<string> | null = null;
    let changed = fresh;
    const put = (at: number, slot: Slot) => {
      if (sameJson(store.at(at), slot)) return;
      store.put(at, slot);
      changed = true;
    };
    reply.rows.forEach((row, i) => {
      const at = reply.start + i;
      if (at < 0 || at >= store.length || !row || typeof row !== 'object') return;
      if (!('chain' in row) || !Array.isArray(row.chain)) {
        put(at, row);
        return;
      }
      const chain = freezeAbortedDurations(this.runId, row.chain);
      put(at, chain === row.chain ? row : { chain });
      for (const c of chain) {
        const id = c.call_id;
        if (typeof id !== 'string') continue;
        if (this.value.inCacheOverrides.has(id)) (overrides ??= new Map(this.value.inCacheOverrides)).delete(id);
        if (this.value.pendingSkips.has(id) && c.outcome !== 'pending') (skips ??= new Set(this.value.pendingSkips)).delete(id);
      }
    });
    if (!changed && !overrides && !skips) return;
    this.set({
      slotsVersion: this.value.slotsVersion + 1,
      ...(overrides ? { inCacheOverrides: overrides } : {}),
      ...(skips ? { pendingSkips: skips } : {}),
    });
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

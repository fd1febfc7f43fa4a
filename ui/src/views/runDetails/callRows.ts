// The call table's slots and rows at the size of a big run. A run may hold tens of thousands of
// slots and the table reads them a range at a time, so nothing here walks all of them: a range
// that arrives is written into the slots in place, and the rows are worked out on demand, row by
// row, for the rows drawn. Only the few slots that show more than one row (an open retry chain,
// an open call detail) are laid out ahead, from the user's open sets.

import { EMBEDDINGS_KEY, type LlmCall, type RowState, type Slot, type TableRow } from './callStats';

type CallRowOf = Extract<TableRow, { kind: 'call' }>;

function leafOf(slot: Slot): string | null {
  return 'chain' in slot ? (slot.chain[0]?.call_id ?? '') : null;
}

/**
 * The collapsed table's slots read so far (undefined: not read yet), filled in place as ranges
 * arrive. Each slot's one-row form is made once and kept while the slot stays the same, so a
 * row drawn before keeps its identity (and its memoised drawing) when another range lands.
 */
export class SlotStore {
  private readonly items: (Slot | undefined)[];
  private readonly rows: (TableRow | undefined)[];
  /** The rows last laid out for slots that show more than one. */
  private readonly unfolded = new Map<number, TableRow[]>();
  /** Leaf call id → the slots of chains ending in it. */
  private readonly leaves = new Map<string, number[]>();
  /** Slots holding a chain without calls: they show no row. */
  private readonly empty = new Set<number>();
  /** Slots holding the embeddings group. */
  private readonly groups = new Set<number>();

  constructor(count: number) {
    this.items = new Array<Slot | undefined>(count).fill(undefined);
    this.rows = new Array<TableRow | undefined>(count);
  }

  get length(): number {
    return this.items.length;
  }

  /** The slots, read-only; the same array, changed in place. */
  get slots(): readonly (Slot | undefined)[] {
    return this.items;
  }

  at(i: number): Slot | undefined {
    return this.items[i];
  }

  /** Grows the table at its end (slots added after it): the slots read so far stay. */
  grow(count: number): void {
    while (this.items.length < count) {
      this.items.push(undefined);
      this.rows.push(undefined);
    }
  }

  /** Forgets a slot read before (it changed since): it is read again when it is drawn. */
  forget(at: number): void {
    if (at < 0 || at >= this.items.length || this.items[at] === undefined) return;
    this.drop(at);
    this.items[at] = undefined;
    this.rows[at] = undefined;
    this.unfolded.delete(at);
  }

  private drop(at: number): void {
    const old = this.items[at];
    if (old !== undefined) {
      const leaf = leafOf(old);
      if (leaf !== null) {
        const list = this.leaves.get(leaf);
        const k = list?.indexOf(at) ?? -1;
        if (list && k >= 0) list.splice(k, 1);
        if (list?.length === 0) this.leaves.delete(leaf);
      }
    }
    this.empty.delete(at);
    this.groups.delete(at);
  }

  put(at: number, slot: Slot): void {
    if (at < 0 || at >= this.items.length) return;
    this.drop(at);
    this.items[at] = slot;
    this.rows[at] = undefined;
    this.unfolded.delete(at);
    const leaf = leafOf(slot);
    if (leaf === null) {
      this.groups.add(at);
      return;
    }
    if ('chain' in slot && slot.chain.length === 0) this.empty.add(at);
    const list = this.leaves.get(leaf);
    if (list) list.push(at);
    else this.leaves.set(leaf, [at]);
  }

  slotsOfLeaf(id: string): readonly number[] {
    return this.leaves.get(id) ?? [];
  }

  emptySlots(): ReadonlySet<number> {
    return this.empty;
  }

  groupSlots(): ReadonlySet<number> {
    return this.groups;
  }

  /** The rows laid out for a slot, with the objects of the last layout where a row is the same. */
  keepRows(slot: number, rows: TableRow[]): TableRow[] {
    const old = new Map((this.unfolded.get(slot) ?? []).map((r) => [r.key, r]));
    const kept = rows.map((r) => {
      const o = old.get(r.key);
      return o && o.kind === r.kind && (o.kind !== 'call' || (r.kind === 'call' && o.open === r.open)) ? o : r;
    });
    this.unfolded.set(slot, kept);
    return kept;
  }

  /** The slot's row when it shows one row only: a placeholder, the group, or a closed chain's leaf. */
  plainRow(slot: number): TableRow {
    const cached = this.rows[slot];
    if (cached) return cached;
    const s = this.items[slot];
    let row: TableRow;
    if (s === undefined) row = { kind: 'placeholder', key: `p:${slot}`, slot };
    else if ('group' in s) row = { kind: 'group', key: EMBEDDINGS_KEY, slot };
    else row = callRow(s.chain, 0, slot, false);
    // Placeholders are not kept: they are many, cheap and never memoised.
    if (s !== undefined) this.rows[slot] = row;
    return row;
  }
}

function callRow(chain: LlmCall[], k: number, slot: number, open: boolean): CallRowOf {
  const call = chain[k]!;
  const leafId = chain[0]?.call_id ?? '';
  const id = call.call_id ?? '';
  const n = chain.length;
  return { kind: 'call', key: `c:${id}:${leafId}:${k}`, slot, call, leafId, tryNo: n - k, chainLength: n, first: k === 0, open };
}

/** A slot that shows other than one row, with its rows. */
interface Unfolded {
  slot: number;
  /** Index of its first row in the table. */
  first: number;
  rows: TableRow[];
}

/**
 * The rows the table shows, top to bottom (collapsed chains and a closed group add none; an
 * ancestor shared by two open chains is shown once), answered row by row. Making one costs the
 * open chains and details, not the slots.
 */
export class TableRowModel {
  readonly length: number;
  private readonly unfolded: Unfolded[] = [];
  /** Keys of the unfolded slots' rows → row index. */
  private readonly keyed = new Map<string, number>();
  /** Row indexes of the call details, ascending. */
  readonly detailRows: number[] = [];

  constructor(
    private readonly store: SlotStore,
    state: RowState,
  ) {
    const candidates = new Set<number>(store.emptySlots());
    for (const ids of [state.expanded, state.openDetails]) for (const id of ids) for (const s of store.slotsOfLeaf(id)) candidates.add(s);
    const shownAncestors = new Set<string>();
    let extra = 0;
    for (const slot of [...candidates].sort((a, b) => a - b)) {
      const s = store.at(slot);
      if (s === undefined || !('chain' in s)) continue;
      const laid = unfold(s.chain, slot, state, shownAncestors);
      if (laid.length === 1 && laid[0]!.kind === 'call' && !laid[0]!.open) continue;
      const rows = store.keepRows(slot, laid);
      const first = slot + extra;
      this.unfolded.push({ slot, first, rows });
      rows.forEach((r, k) => {
        this.keyed.set(r.key, first + k);
        if (r.kind === 'detail') this.detailRows.push(first + k);
      });
      extra += rows.length - 1;
    }
    this.length = store.length + extra;
  }

  /** The last unfolded slot whose first row is at or before row `i` (-1: none). */
  private unfoldedBefore(i: number): number {
    let lo = 0;
    let hi = this.unfolded.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.unfolded[mid]!.first <= i) lo = mid + 1;
      else hi = mid;
    }
    return lo - 1;
  }

  at(i: number): TableRow | undefined {
    if (i < 0 || i >= this.length) return undefined;
    const u = this.unfolded[this.unfoldedBefore(i)];
    if (!u) return this.store.plainRow(i);
    if (i < u.first + u.rows.length) return u.rows[i - u.first];
    return this.store.plainRow(u.slot + 1 + (i - u.first - u.rows.length));
  }

  /** Index of the first row of a slot. */
  rowOfSlot(slot: number): number {
    let lo = 0;
    let hi = this.unfolded.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.unfolded[mid]!.slot < slot) lo = mid + 1;
      else hi = mid;
    }
    const u = this.unfolded[lo - 1];
    const exact = this.unfolded[lo];
    if (exact && exact.slot === slot) return exact.first;
    return u ? u.first + u.rows.length + (slot - u.slot - 1) : slot;
  }

  /** The index of the row with this key, or -1. */
  indexOfKey(key: string): number {
    const known = this.keyed.get(key);
    if (known !== undefined) return known;
    const check = (slot: number) => {
      const i = this.rowOfSlot(slot);
      return this.at(i)?.key === key ? i : -1;
    };
    if (key === EMBEDDINGS_KEY) {
      for (const slot of this.store.groupSlots()) return check(slot);
      return -1;
    }
    if (key.startsWith('p:')) {
      const slot = Number(key.slice(2));
      return Number.isInteger(slot) && slot >= 0 && slot < this.store.length ? check(slot) : -1;
    }
    // A closed chain's leaf: "c:<leaf>:<leaf>:0".
    const n = key.length - 5;
    if (key.startsWith('c:') && key.endsWith(':0') && n >= 0 && n % 2 === 0) {
      const leaf = key.slice(2, 2 + n / 2);
      for (const slot of this.store.slotsOfLeaf(leaf)) {
        const i = check(slot);
        if (i >= 0) return i;
      }
    }
    return -1;
  }

  /** Every row, top to bottom (for tests and small tables). */
  all(): TableRow[] {
    const out: TableRow[] = [];
    for (let i = 0; i < this.length; i++) out.push(this.at(i)!);
    return out;
  }
}

/** Every row the table shows for these slots, top to bottom. */
export function tableRows(slots: readonly (Slot | undefined)[], state: RowState): TableRow[] {
  const store = new SlotStore(slots.length);
  slots.forEach((s, i) => {
    if (s !== undefined) store.put(i, s);
  });
  return new TableRowModel(store, state).all();
}

function unfold(chain: LlmCall[], slot: number, state: RowState, shownAncestors: Set<string>): TableRow[] {
  const rows: TableRow[] = [];
  const leafId = chain[0]?.call_id ?? '';
  const n = chain.length;
  const open = n > 1 && state.expanded.has(leafId);
  const members = open ? chain : chain.slice(0, 1);
  members.forEach((call, k) => {
    const id = call.call_id ?? '';
    if (k > 0) {
      if (shownAncestors.has(id)) return;
      shownAncestors.add(id);
    }
    const row = callRow(chain, k, slot, open);
    rows.push(row);
    if (state.openDetails.has(id)) rows.push({ kind: 'detail', key: `d:${id}:${leafId}:${k}`, slot, call, tryNo: row.tryNo, chainLength: n });
  });
  return rows;
}

/**
 * Where the rows stand: every row is a call row's fixed height but the call details, whose
 * heights are measured once drawn. Answers offsets by binary search over the details.
 */
export class RowLayout {
  /** Sum of the details' extra heights (over a call row's) before each detail, and after all. */
  private readonly extraBefore: Float64Array;

  constructor(
    private readonly model: TableRowModel,
    private readonly rowPx: number,
    detailPx: (key: string) => number,
  ) {
    const d = model.detailRows;
    this.extraBefore = new Float64Array(d.length + 1);
    for (let k = 0; k < d.length; k++) this.extraBefore[k + 1] = this.extraBefore[k]! + detailPx(model.at(d[k]!)!.key) - rowPx;
  }

  /** Offset of row `i`'s top from the table body's top; `length` gives the whole height. */
  offset(i: number): number {
    const d = this.model.detailRows;
    let lo = 0;
    let hi = d.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (d[mid]! < i) lo = mid + 1;
      else hi = mid;
    }
    return i * this.rowPx + this.extraBefore[lo]!;
  }

  get height(): number {
    return this.offset(this.model.length);
  }
}

import { describe, expect, it, vi } from 'vitest';
import { EMBEDDINGS_KEY, type LlmCall, type RowState, type Slot } from './callStats';
import { RowLayout, SlotStore, TableRowModel, tableRows } from './callRows';
import { CALL_ROW_PX } from './callTableLayout';
import { callWindow } from './useCallWindow';

const c = (call_id: string, retry_of_call_id?: string): LlmCall => ({ call_id, stage: 'extract', outcome: 'success', retry_of_call_id });
/** A chain leaf first, root last. */
const chain = (...ids: string[]): Slot => ({ chain: ids.map((id, k) => c(id, ids[k + 1])) });
const state = (expanded: string[] = [], openDetails: string[] = []): RowState => ({ expanded: new Set(expanded), openDetails: new Set(openDetails) });

function storeOf(slots: (Slot | undefined)[]): SlotStore {
  const store = new SlotStore(slots.length);
  slots.forEach((s, i) => s && store.put(i, s));
  return store;
}

/** Slots numbered from `from`: one-call chains "c<n>". */
const page = (store: SlotStore, from: number, n: number) => {
  for (let i = from; i < from + n; i++) store.put(i, chain(`c${i}`));
};

describe('rows of a partly read table', () => {
  const slots = [chain('x'), chain('y', 'root'), undefined, { group: true } as Slot, chain('z', 'root'), { chain: [] }, chain('w')];
  const cases: [string, RowState][] = [
    ['all closed', state()],
    ['two open chains sharing their root', state(['y', 'z'])],
    ['an open chain with its root in detail', state(['z'], ['root'])],
    ['a closed chain whose ancestor is in detail (not shown)', state([], ['root', 'w'])],
    ['the group open, a detail on a leaf', state([EMBEDDINGS_KEY], ['x'])],
  ];

  it.each(cases)('%s: each row is found by its index, its key and its slot', (_, s) => {
    const model = new TableRowModel(storeOf(slots), s);
    const rows = tableRows(slots, s);
    expect(model.length).toBe(rows.length);
    rows.forEach((row, i) => {
      expect(model.at(i)).toEqual(row);
      expect(model.indexOfKey(row.key)).toBe(i);
    });
    for (let slot = 0; slot < slots.length; slot++) {
      const first = rows.findIndex((r) => r.slot >= slot);
      expect(model.rowOfSlot(slot)).toBe(first < 0 ? rows.length : first);
    }
    expect([model.at(-1), model.at(rows.length), model.indexOfKey('c:nope:nope:0'), model.indexOfKey('p:99')]).toEqual([undefined, undefined, -1, -1]);
  });

  it('moves a replaced leaf to its new slot', () => {
    const store = storeOf([chain('a'), chain('b')]);
    store.put(0, chain('c'));
    store.put(1, chain('a'));
    const model = new TableRowModel(store, state([], ['a']));
    expect(model.all().map((r) => r.key)).toEqual(['c:c:c:0', 'c:a:a:0', 'd:a:a:0']);
  });
});

describe('a range landing in a big table', () => {
  const SLOTS = 20_000;

  it('leaves the rows drawn before the same objects and reads no slot it does not show', () => {
    const store = new SlotStore(SLOTS);
    page(store, 0, 100);
    const before = new TableRowModel(store, state(['c5'], ['c7']));
    const drawn = Array.from({ length: 40 }, (_, i) => before.at(i));

    const read = vi.spyOn(store, 'at');
    const rows = vi.spyOn(store, 'plainRow');
    page(store, 10_000, 100);
    const after = new TableRowModel(store, state(['c5'], ['c7']));
    // Making the rows reads only the slots with an open detail or chain.
    expect(read.mock.calls.length).toBeLessThanOrEqual(2);
    const again = Array.from({ length: 40 }, (_, i) => after.at(i));
    again.forEach((row, i) => expect(row).toBe(drawn[i]));
    expect(rows.mock.calls.length).toBeLessThanOrEqual(40);
    expect(after.at(after.rowOfSlot(10_000))).toMatchObject({ kind: 'call', key: 'c:c10000:c10000:0' });
    expect(after.length).toBe(SLOTS + 1);
  });

  it('draws a row again only when its slot changed', () => {
    const store = new SlotStore(3);
    page(store, 0, 3);
    const first = new TableRowModel(store, state()).all();
    store.put(1, { chain: [{ ...c('c1'), outcome: 'pending' }] });
    const second = new TableRowModel(store, state()).all();
    expect(second.map((r, i) => r === first[i])).toEqual([true, false, true]);
  });
});

describe('where the rows stand', () => {
  const store = storeOf([chain('a'), chain('b'), chain('c')]);
  const model = new TableRowModel(store, state([], ['b']));
  const layout = new RowLayout(model, CALL_ROW_PX, () => 400);

  it('places rows at the call row height, a detail at its measured height', () => {
    expect([0, 1, 2, 3, 4].map((i) => layout.offset(i))).toEqual([0, 29, 58, 458, 487]);
    expect(layout.height).toBe(487);
  });

  it.each<[string, number, number, { start: number; end: number; before: number; after: number }]>([
    ['no layout yet: the first rows', 0, 0, { start: 0, end: 4, before: 0, after: 0 }],
    ['scrolled into the detail: the detail and the rows a margin away', 300, 50, { start: 2, end: 4, before: 58, after: 0 }],
  ])('%s', (_, top, height, want) => {
    expect(callWindow(layout, model.length, top, height)).toEqual(want);
  });

  it('draws only the rows in view and a margin of a big table', () => {
    const big = new SlotStore(20_000);
    const m = new TableRowModel(big, state());
    const l = new RowLayout(m, CALL_ROW_PX, () => 0);
    const w = callWindow(l, m.length, 290_000, 500);
    expect(w.end - w.start).toBeLessThan(60);
    expect(w.before).toBe(w.start * CALL_ROW_PX);
    expect(w.before + (w.end - w.start) * CALL_ROW_PX + w.after).toBe(20_000 * CALL_ROW_PX);
    expect(w.start * CALL_ROW_PX).toBeLessThanOrEqual(290_000);
    expect(w.end * CALL_ROW_PX).toBeGreaterThanOrEqual(290_500);
  });
});

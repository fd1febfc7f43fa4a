import { describe, expect, it } from 'vitest';
import { keepUnchanged, sameJson } from './sameJson';

describe('unchanged runs keep their objects', () => {
  it.each<[unknown, unknown, boolean]>([
    [{ a: [1, { b: null }] }, { a: [1, { b: null }] }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: [1] }, { a: { 0: 1 } }, false],
    [[1, 2], [2, 1], false],
    [null, {}, false],
    ['x', 'x', true],
  ])('%j vs %j', (a, b, want) => {
    expect(sameJson(a, b)).toBe(want);
  });

  it('reuses unchanged runs and the whole list when nothing changed', () => {
    const prev = [
      { run_id: 'a', progress: { completed: 1 } },
      { run_id: 'b', status: 'completed' },
    ];
    const same = keepUnchanged(prev, JSON.parse(JSON.stringify(prev)));
    expect(same).toBe(prev);
    const next = keepUnchanged(prev, [{ run_id: 'a', progress: { completed: 2 } }, { run_id: 'b', status: 'completed' }]);
    expect(next).not.toBe(prev);
    expect(next[0]).not.toBe(prev[0]);
    expect(next[1]).toBe(prev[1]);
    expect(keepUnchanged(prev, [prev[1]!])).toEqual([prev[1]]);
  });
});

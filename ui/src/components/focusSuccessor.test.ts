import { describe, expect, it } from 'vitest';
import { parseSuccessorHint, revealShift, startedRunRow, successorAt, successorHint } from './focusSuccessor';

describe('successor hints', () => {
  it.each<[string, string | null, { selector: string; closest: boolean }[]]>([
    ['none', null, []],
    ['one selector', '.runs-list [role="row"]', [{ selector: '.runs-list [role="row"]', closest: false }]],
    [
      'in order, with an ancestor',
      'closest:[role="row"] || .pill',
      [
        { selector: '[role="row"]', closest: true },
        { selector: '.pill', closest: false },
      ],
    ],
    ['empty parts dropped', ' || closest: || await: ||  .a ', [{ selector: '.a', closest: false }]],
    ['one to wait for', 'await:[data-run-id="r"] || .b', [{ selector: '[data-run-id="r"]', closest: false, awaited: true }, { selector: '.b', closest: false }]],
  ])('%s', (_name, text, want) => {
    expect(parseSuccessorHint(text)).toEqual(want);
  });

  it('a run button names the run it started first, then a running run of its mode, then the newest', () => {
    const hints = parseSuccessorHint(startedRunRow('2026-03-01T10-00-00Z-ab2c', 'tee'));
    expect(hints[0]!.awaited).toBe(true);
    expect(hints.map((h) => h.selector)).toEqual([
      '.runs-list [data-run-id="2026-03-01T10-00-00Z-ab2c"]',
      '.runs-list [role="row"].status-running.mode-tee',
      '.runs-list [role="row"]',
    ]);
    expect(parseSuccessorHint(startedRunRow(null, 'local'))).toHaveLength(2);
  });

  it('writes what it reads', () => {
    const hints = [
      { selector: '[role="row"]', closest: true },
      { selector: '.x, .y', closest: false },
      { selector: '.z', closest: false, awaited: true },
    ];
    expect(parseSuccessorHint(successorHint(...hints))).toEqual(hints);
  });
});

describe('the control after a place', () => {
  it.each<[string, string[], number, string | null]>([
    ['the one that now stands there', ['a', 'b', 'c'], 1, 'b'],
    ['the first when the place was first', ['a', 'b'], 0, 'a'],
    ['the one before when the place was last', ['a', 'b'], 2, 'b'],
    ['a place past the end counts as the end', ['a', 'b'], 9, 'b'],
    ['nothing left', [], 0, null],
  ])('%s', (_name, cands, before, want) => {
    expect(successorAt(cands, before)).toBe(want);
  });
});

describe('scrolling a row into view', () => {
  it.each<[string, [number, number, number, number], number]>([
    ['inside: nothing', [120, 150, 100, 400], 0],
    ['below: its bottom to the view bottom', [390, 420, 100, 400], 20],
    ['far below (End)', [1055, 1084, 25, 800], 284],
    ['above: its top to the view top', [60, 90, 100, 400], -40],
    ['under a sticky header: out of view', [100, 129, 129, 400], -29],
    ['taller than the view: its top', [90, 600, 100, 400], -10],
  ])('%s', (_name, [top, bottom, viewTop, viewBottom], want) => {
    expect(revealShift(top, bottom, viewTop, viewBottom)).toBe(want);
  });
});

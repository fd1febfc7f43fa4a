import { describe, expect, it } from 'vitest';
import { countText, errorReason, elapsedMs, elapsedText, etaText, inputsLabel, runPercent, traceSafe, warningSum, type Run } from './runDisplay';

const r = (f: Partial<Run>): Run => ({ run_id: 'x', ...f });

describe('run row numbers', () => {
  it.each<[string, Partial<Run>, number]>([
    ['10 of 10 while running', { status: 'running', progress: { total: 10, completed: 10 } }, 99],
    ['199 of 200', { status: 'running', progress: { total: 200, completed: 199 } }, 99],
    ['stage done', { status: 'running', progress: { stage: 'done', total: 10, completed: 3 } }, 100],
    ['completed without progress', { status: 'completed' }, 100],
    ['total 0', { status: 'running', progress: { total: 0, completed: 5 } }, 0],
    ['more done than total', { status: 'paused', progress: { total: 4, completed: 9 } }, 99],
    ['1 of 3 rounds', { status: 'running', progress: { total: 3, completed: 1 } }, 33],
    ['1 of 200 rounds', { status: 'running', progress: { total: 200, completed: 1 } }, 1],
  ])('percentage: %s', (_n, f, want) => {
    expect(runPercent(r(f))).toBe(want);
  });

  it.each<[number | null, string | null]>([
    [null, null],
    [NaN, null],
    [0, '0s'],
    [-5, '0s'],
    [59999, '59s'],
    [60000, '1m'],
    [61000, '1m 1s'],
    [3599999, '59m 59s'],
    [3600000, '1h 0m 0s'],
    [3661000, '1h 1m 1s'],
  ])('elapsed %s ms reads %s', (ms, want) => {
    expect(elapsedText(ms)).toBe(want);
  });

  it.each<[unknown, string | null]>([
    [undefined, null],
    [-1, null],
    [Infinity, null],
    ['9', null],
    [0, '<5s remaining'],
    [4.9, '<5s remaining'],
    [7.5, '~10s remaining'],
    [7.4, '~5s remaining'],
    [57.5, '~1m remaining'],
    [62, '~1m remaining'],
    [65, '~1m 10s remaining'],
    [3599, '~1h remaining'],
    [3661, '~1h 1m remaining'],
    [7170, '~2h remaining'],
  ])('estimate %s reads %s', (x, want) => {
    expect(etaText(x)).toBe(want);
  });

  it('counts elapsed from the start only for a running run without a duration', () => {
    const start = Date.parse('2026-01-01T10:00:00Z');
    expect(elapsedMs(r({ status: 'running', created_at: '2026-01-01T10:00:00Z' }), start + 5000)).toBe(5000);
    expect(elapsedMs(r({ status: 'running', created_at: '2026-01-01T10:00:00Z' }), start - 5000)).toBe(0);
    expect(elapsedMs(r({ status: 'running', created_at: 'soon' }), start)).toBeNull();
    expect(elapsedMs(r({ status: 'running', duration_ms: 1200, created_at: '2026-01-01T10:00:00Z' }), start + 9e6)).toBe(1200);
    expect(elapsedMs(r({ status: 'failed', created_at: '2026-01-01T10:00:00Z' }), start + 5000)).toBeNull();
  });

  it.each<[Partial<Run>, string]>([
    [{ status: 'running', input_count: 1, progress: { in_flight_calls: 1 } }, '1 file — 1 call in progress'],
    [{ status: 'paused', input_count: 3 }, '3 files — 0 calls in progress'],
    [{ status: 'completed', input_count: 2, progress: { completed: 5, retries: 2 } }, '2 files — 5 calls (+2 retries)'],
    [{ status: 'completed', input_count: 2, progress: { completed: 1 } }, '2 files — 1 call'],
    [{ status: 'failed' }, '0 files'],
  ])('count text of %j', (f, want) => {
    expect(countText(r(f))).toBe(want);
  });

  it('sums the eight warning counters', () => {
    expect(warningSum(r({ warnings: { cap_hits: 1, timeouts: 2 } }))).toBe(3);
    expect(warningSum(r({ warnings: { reasoning_off: 4, success_empty: 1, failed: 1 } }))).toBe(1);
  });

  it.each<[string[] | undefined, string]>([
    [undefined, 'No inputs'],
    [[], 'No inputs'],
    [['/j/notes.md', '/j/b.md', '/j/c.txt'], 'notes +2 more'],
    [['/j/scan.pdf'], 'scan.pdf'],
  ])('inputs label of %j', (inputs, want) => {
    expect(inputsLabel(inputs)).toBe(want);
  });

  it('makes statuses safe for trace names', () => {
    expect(traceSafe('running')).toBe('running');
    expect(traceSafe('odd status / é!')).toBe('odd_status_');
  });
});

describe('the reason of a failed run', () => {
  it.each([
    ['subprocess exit Some(3): stand-in failure\nTraceback …', 'The engine stopped with exit code 3: stand-in failure'],
    ['subprocess exit None: ', 'The engine was stopped by a signal.'],
    ['subprocess exit Some(1):', 'The engine stopped with exit code 1.'],
    ['the engine ended before it resumed the run (exit Some(1)): open "x": Permission denied (os error 13)',
      'the engine ended before it resumed the run (exited with code 1): open "x": Permission denied'],
    ['the run stopped because the disk is full; free some space, then resume it', 'the run stopped because the disk is full; free some space, then resume it'],
    [null, ''],
  ])('%j reads %j', (error, want) => expect(errorReason(error)).toBe(want));
});

import { beforeEach, describe, expect, it } from 'vitest';
import {
  bucketCount,
  cacheSummary,
  detailPairs,
  forgetAbortedDurations,
  formatCount,
  formatDuration,
  freezeAbortedDurations,
  fullIoCopyText,
  isInlineImage,
  isQuiet,
  outcomeLabel,
  outcomeSlug,
  OUTCOME_BUCKETS,
  perCallHeading,
  sortedStages,
  EMBEDDINGS_KEY,
  type LlmCall,
  type Slot,
  type TableRow,
} from './callStats';
import { tableRows } from './callRows';

function c(call_id: string, fields: Partial<LlmCall> = {}): LlmCall {
  return { call_id, stage: 'extract', outcome: 'success', success: true, ...fields };
}

/** The rows as "<call id> <try>/<chain length>", "group" or "detail <id>". */
function shape(rows: TableRow[]): string[] {
  return rows.map((r) =>
    r.kind === 'group'
      ? 'group'
      : r.kind === 'placeholder'
        ? `slot ${r.slot}`
        : r.kind === 'detail'
          ? `detail ${r.call.call_id}`
          : `${r.call.call_id} ${r.tryNo}/${r.chainLength}`,
  );
}

const none = { expanded: new Set<string>(), openDetails: new Set<string>() };

describe('formats', () => {
  it.each<[unknown, string]>([
    [999, '999ms'],
    [0, '0ms'],
    [1499, '1s'],
    [59_500, '1m'],
    [61_000, '1m1s'],
    [65_000, '1m5s'],
    [3_600_000, '60m'],
    [null, '—'],
    [undefined, '—'],
    [Number.NaN, '—'],
  ])('duration %s is %s', (ms, want) => {
    expect(formatDuration(ms)).toBe(want);
  });

  it('counts use digit grouping and show a dash when missing', () => {
    expect(formatCount(1234)).toBe((1234).toLocaleString());
    expect(formatCount(null)).toBe('—');
    expect(formatCount('12')).toBe('—');
  });

  it.each<[string, string, string, boolean]>([
    ['success', 'ok', 'success', true],
    ['success_sampled', 'sampled (success)', 'success_sampled', false],
    ['success_reasoning_off', 'reasoning_off (success)', 'success_reasoning_off', true],
    ['aborted', 'aborted', 'aborted', false],
    ['skipped', 'skipped', 'skipped', true],
    ['cap_hit (sizing)', 'cap_hit (sizing)', 'cap_hit_sizing', false],
    ['failed (other)', 'failed (other)', 'failed_other', false],
  ])('outcome %s: label %s, slug %s, quiet %s', (outcome, label, slug, quiet) => {
    expect([outcomeLabel(outcome), outcomeSlug(outcome), isQuiet(outcome)]).toEqual([label, slug, quiet]);
  });

  it('buckets sum their outcomes and count missing ones as 0', () => {
    const outcomes = { 'timeout (load)': 2, 'failed (load)': 1, 'cap_hit (sizing)': 4, success: 9 };
    const counts = Object.fromEntries(OUTCOME_BUCKETS.map((b) => [b.key, bucketCount(b, outcomes)]));
    expect(counts).toEqual({
      success: 9,
      pending: 0,
      success_empty: 0,
      success_sampled: 0,
      success_reasoning_off: 0,
      all_load: 3,
      all_sizing: 4,
      all_other: 0,
    });
  });
});

describe('per-stage and cache summary', () => {
  it('puts stages outside the stage order after "actions", in the order listed', () => {
    const order = sortedStages({ embeddings: {}, unknown: {}, actions: {}, extract: {}, vision: {} }).map(([n]) => n);
    expect(order).toEqual(['vision', 'extract', 'actions', 'embeddings', 'unknown']);
    expect(sortedStages(undefined)).toEqual([]);
  });

  it.each<[string, Record<string, unknown> | undefined, Record<string, { calls_total?: number; calls_cached?: number }>, unknown]>([
    ['bypassed whatever the counts', { llm_cache_enabled: false }, { a: { calls_total: 8, calls_cached: 8 } }, { bypassed: true }],
    ['12.5 % rounds to 13', { llm_cache_enabled: true }, { a: { calls_total: 8, calls_cached: 1 } }, { bypassed: false, cached: 1, total: 8, pct: 13 }],
    ['no calls: no hit rate', undefined, {}, { bypassed: false, cached: 0, total: 0, pct: null }],
    ['missing cached counts count 0', undefined, { a: { calls_total: 3 }, b: { calls_total: 1, calls_cached: 1 } }, { bypassed: false, cached: 1, total: 4, pct: 25 }],
  ])('%s', (_name, config, perStage, want) => {
    expect(cacheSummary(config, perStage)).toEqual(want);
  });

  it.each<[number, number, string]>([
    [1, 1, 'Per-call (1 call)'],
    [5, 3, 'Per-call (5 calls, 3 chains)'],
    [2, 1, 'Per-call (2 calls, 1 chain)'],
    [0, 0, 'Per-call (0 calls)'],
  ])('%i calls in %i chains: %s', (n, m, want) => {
    expect(perCallHeading(n, m)).toBe(want);
  });
});

describe('table rows', () => {
  // Slots as the backend serves them: chains leaf first, root last.
  const chain = (...ids: string[]): Slot => ({ chain: ids.map((id, k) => c(id, k + 1 < ids.length ? { retry_of_call_id: ids[k + 1]! } : {})) });

  it('shows a chain of three collapsed as its leaf, and expanded from try 3 down to try 1', () => {
    const slots = [chain('a-r2', 'a-r1', 'a'), chain('b')];
    expect(shape(tableRows(slots, none))).toEqual(['a-r2 3/3', 'b 1/1']);
    const open = { expanded: new Set(['a-r2']), openDetails: new Set(['a-r1']) };
    expect(shape(tableRows(slots, open))).toEqual(['a-r2 3/3', 'a-r1 2/3', 'detail a-r1', 'a 1/3', 'b 1/1']);
    const middle = (slots[0] as { chain: LlmCall[] }).chain[1]!;
    expect(Object.fromEntries(detailPairs(middle, 2, 3))['attempt']).toBe('2 of 3');
  });

  it('shows an ancestor shared by two open branches only once', () => {
    const slots = [chain('x'), chain('y', 'root'), chain('z', 'root')];
    const both = { expanded: new Set(['y', 'z']), openDetails: new Set<string>() };
    expect(shape(tableRows(slots, both))).toEqual(['x 1/1', 'y 2/2', 'root 1/2', 'z 2/2']);
    const onlyZ = { expanded: new Set(['z']), openDetails: new Set<string>() };
    expect(shape(tableRows(slots, onlyZ))).toEqual(['x 1/1', 'y 2/2', 'z 2/2', 'root 1/2']);
  });

  it('stands in for slots not read yet, each at its own place', () => {
    const slots: (Slot | undefined)[] = [chain('a'), undefined, { group: true }, undefined];
    const rows = tableRows(slots, none);
    expect(shape(rows)).toEqual(['a 1/1', 'slot 1', 'group', 'slot 3']);
    expect(rows.map((r) => r.slot)).toEqual([0, 1, 2, 3]);
    expect(rows.find((r) => r.kind === 'group')!.key).toBe(EMBEDDINGS_KEY);
  });
});

describe('aborted durations', () => {
  beforeEach(() => forgetAbortedDurations());

  it('keeps the first duration seen for an aborted call, across reads and per run', () => {
    const read = (ms: number) => [c('a', { outcome: 'aborted', success: null, duration_ms: ms }), c('b', { duration_ms: ms })];
    const first = read(1000);
    expect(freezeAbortedDurations('r1', first)).toBe(first);
    const later = freezeAbortedDurations('r1', read(5000));
    expect(later.map((x) => x.duration_ms)).toEqual([1000, 5000]);
    expect(freezeAbortedDurations('r2', read(7000))[0]!.duration_ms).toBe(7000);
  });
});

describe('captured prompts', () => {
  it('builds the copy text from messages, parts and the response', () => {
    const call = c('a', {
      full_prompt: [
        { role: 'system', content: 'Be brief.' },
        { role: 'user', content: [{ type: 'text', text: 'Look:' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,AA' } }, { type: 'audio', x: 1 }] },
        { content: { odd: true } },
      ],
      full_response: '{"ok":1}',
    });
    expect(fullIoCopyText(call)).toBe(
      [
        '=== PROMPT ===',
        '--- SYSTEM ---',
        'Be brief.',
        '--- USER ---',
        'Look:',
        '[image: data:image/png;base64,AA]',
        '{\n  "type": "audio",\n  "x": 1\n}',
        '--- ? ---',
        '{\n  "odd": true\n}',
        '=== RESPONSE ===',
        '{"ok":1}',
      ].join('\n\n'),
    );
    expect(fullIoCopyText(c('b', { full_response: 'only' }))).toBe('=== RESPONSE ===\n\nonly');
  });

  it.each<[string, boolean]>([
    ['data:image/png;base64,iVBOR', true],
    ['DATA:image/jpeg,xyz', true],
    ['data:text/html,<script>', false],
    ['https://example.org/a.png', false],
    ['http://10.0.0.1/track.gif', false],
    ['//example.org/a.png', false],
    ['app://localhost/assets/x.png', false],
  ])('image address %s shown inline: %s', (url, want) => {
    expect(isInlineImage(url)).toBe(want);
  });
});

import { describe, expect, it } from 'vitest';
import { factAnchors, patternAnchors, type AnchorKeying } from './anchors';

// The vault notes and result views give records without a type or kind their defaults; the chat's
// references key the field as it is. Both count per key in list order.
describe('anchors of a topic list', () => {
  const facts: unknown[] = [{ type: 'event' }, { type: 'event' }, { item_type: 'habit' }, {}, { type: 3 }, 'x', { type: '' }];
  const patterns: unknown[] = [{ kind: 'Recurring  Theme' }, { kind: 'recurring theme' }, {}, { kind: null }, { kind: 5 }];

  it.each<[AnchorKeying, string[], string[]]>([
    [
      'defaults',
      ['event-1', 'event-2', 'habit-1', 'fact-1', 'fact-2', 'fact-3', 'fact-4'],
      ['recurring-theme-1', 'recurring-theme-2', 'pattern-1', 'pattern-2', 'pattern-3'],
    ],
    [
      'as-is',
      ['event-1', 'event-2', '-1', '-2', '3-1', '-3', '-4'],
      ['recurring-theme-1', 'recurring-theme-2', '-1', '-2', '5-1'],
    ],
  ])('keyed %s', (keying, factIds, patternIds) => {
    expect(factAnchors(facts, keying)).toEqual(factIds);
    expect(patternAnchors(patterns, keying)).toEqual(patternIds);
  });

  it('keys by the defaults unless told otherwise', () => {
    expect(factAnchors(facts)).toEqual(factAnchors(facts, 'defaults'));
    expect(patternAnchors(patterns)).toEqual(patternAnchors(patterns, 'defaults'));
  });
});

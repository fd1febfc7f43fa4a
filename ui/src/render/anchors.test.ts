import { describe, expect, it } from 'vitest';
import { factAnchors, patternAnchors } from './anchors';

// The vault notes, the result views and the chat's references give records without a type or kind
// their defaults, and count per key in list order.
describe('anchors of a topic list', () => {
  it('keys by type, then item type, then "fact"; patterns by kind, then "pattern"', () => {
    const facts: unknown[] = [{ type: 'event' }, { type: 'event' }, { item_type: 'habit' }, {}, { type: 3 }, 'x', { type: '' }];
    const patterns: unknown[] = [{ kind: 'Recurring  Theme' }, { kind: 'recurring theme' }, {}, { kind: null }, { kind: 5 }];
    expect(factAnchors(facts)).toEqual(['event-1', 'event-2', 'habit-1', 'fact-1', 'fact-2', 'fact-3', 'fact-4']);
    expect(patternAnchors(patterns)).toEqual(['recurring-theme-1', 'recurring-theme-2', 'pattern-1', 'pattern-2', 'pattern-3']);
  });
});

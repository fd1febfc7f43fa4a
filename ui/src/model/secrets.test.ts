import { describe, expect, it } from 'vitest';
import { redactKeys } from './secrets';

describe('redactKeys', () => {
  it.each<[string, string, (string | null)[], string]>([
    ['every occurrence', 'k1 then k1', ['k1'], '[redacted] then [redacted]'],
    ['the trimmed form of a key with blanks', 'refused tk_a', [' tk_a '], 'refused [redacted]'],
    ['several keys', 'a=tk_a b=tk_b', ['tk_a', 'tk_b'], 'a=[redacted] b=[redacted]'],
    ['nothing for an empty or absent key', 'text', ['', '  ', null], 'text'],
    ['a key with pattern characters taken literally', 'key a.b*c(', ['a.b*c('], 'key [redacted]'],
  ])('replaces %s', (_name, text, keys, want) => {
    expect(redactKeys(text, keys)).toBe(want);
  });
});

import { describe, expect, it } from 'vitest';
import { errorText, readableError } from './errorWords';

describe('readableError', () => {
  it.each([
    [
      'the engine ended before it created the run (exit Some(1)): No space left on device (os error 28)',
      'the engine ended before it created the run (exited with code 1): No space left on device',
    ],
    ['setup_local failed (exit Some(3))', 'setup_local failed (exited with code 3)'],
    ['setup_local exited with Some(-2)\nboom', 'setup_local exited with code -2\nboom'],
    ['subprocess exit None: ', 'subprocess ended by a signal: '],
    [
      'read "/home/u/a.md": Permission denied (os error 13); write "/b": Is a directory (os error 21)',
      'read "/home/u/a.md": Permission denied; write "/b": Is a directory',
    ],
    // Texts that only look alike stay as they are.
    ['exit Somewhere (os error)', 'exit Somewhere (os error)'],
    ['the notes say "Noneship exit" (os errors 3)', 'the notes say "Noneship exit" (os errors 3)'],
    ['', ''],
  ])('%s', (text, shown) => {
    expect(readableError(text)).toBe(shown);
  });

  it('is what a failed command shows, whatever it rejected with', () => {
    for (const e of [new Error('open x: Permission denied (os error 13)'), { message: 'open x: Permission denied (os error 13)' }])
      expect(errorText(e)).toBe('open x: Permission denied');
    expect(errorText('exit Some(1)')).toBe('exited with code 1');
  });
});

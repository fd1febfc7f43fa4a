import { describe, expect, it } from 'vitest';
import { fileRejectReason, partitionPaths } from './fileFilter';

describe('file filter', () => {
  it.each<[string, number | undefined, string | null]>([
    ['/j/notes.md', undefined, null],
    ['/j/photo.HEIC', 10, null],
    ['/j/.notes.txt', undefined, null],
    ['/j/.notes.md', undefined, null],
    ['/j/scan.PDF', 41943040, null],
    ['/j/scan.pdf', 41943041, 'too large (40.0 MB > 40 MB limit)'],
    ['/j/scan.pdf', 52428800, 'too large (50.0 MB > 40 MB limit)'],
    ['/j/scan.pdf', 50000000, 'too large (47.7 MB > 40 MB limit)'],
    ['/j/.DS_Store', 99999999, 'system file (.DS_Store)'],
    ['/j/.localized', undefined, 'system file (.localized)'],
    ['/j/page.HTML', undefined, 'excluded format (.html)'],
    ['/j/page.htm', 99999999, 'too large (95.4 MB > 40 MB limit)'],
    ['/j/.env', undefined, 'hidden file'],
    ['/j/.hidden.csv', undefined, 'hidden file'],
    ['/j/raw.csv', undefined, 'unsupported extension (.csv)'],
    ['/j/README', undefined, 'unsupported extension (no extension)'],
    ['/j/archive.', undefined, 'unsupported extension (.)'],
    ['/j/dir/', undefined, 'unsupported extension (no extension)'],
  ])('%s (%s bytes): %s', (path, size, want) => {
    expect(fileRejectReason(path, size)).toBe(want);
  });

  it('partitions in input order and skips entries without a path', () => {
    expect(
      partitionPaths([
        { path: '/a.md', size: 1 },
        { path: '' },
        { path: '/b.csv' },
        { path: '/c.txt', size: null },
      ]),
    ).toEqual({ accepted: ['/a.md', '/c.txt'], rejected: [{ path: '/b.csv', reason: 'unsupported extension (.csv)' }] });
  });
});

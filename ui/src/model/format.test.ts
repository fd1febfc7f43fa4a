import { describe, expect, it } from 'vitest';
import { displayName, folderPart, formatBytes, formatDate, formatDateTime, formatDownloadProgress, isSignatureFailure, sizeText } from './format';

describe('formatting', () => {
  it.each<[unknown, string]>([
    [0, '0 B'],
    [-3, '0 B'],
    ['12', '0 B'],
    [NaN, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1073741824, '1.00 GB'],
  ])('bytes %s read %s', (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });

  it.each<[unknown, string]>([
    [undefined, '0kb'],
    [0, '0kb'],
    [9728, '9.5kb'],
    [10188, '9.9kb'],
    [10189, '10kb'],
    [524288, '512kb'],
    [1048575, '1024kb'],
    [2516582, '2.4mb'],
    [39845888, '38mb'],
  ])('staged size %s reads %s', (n, want) => {
    expect(sizeText(n)).toBe(want);
  });

  it.each<[number, number, string]>([
    [5, 4, '100% (5 B / 4 B)'],
    [2048, 0, '2.0 KB'],
    [0, 0, 'starting…'],
  ])('download progress %d of %d', (d, t, want) => {
    expect(formatDownloadProgress(d, t)).toBe(want);
  });

  it('recognises signature failures in any case', () => {
    expect(['bad Minisign sig', 'SIGNATURE mismatch', 'verification failed', '', 'timeout'].map(isSignatureFailure)).toEqual([
      true,
      true,
      true,
      false,
      false,
    ]);
  });

  it('formats dates, adding the year only when it differs, and reads a plain day as local', () => {
    const now = new Date(2026, 5, 1);
    expect(formatDate('2026-03-04', now)).toBe(new Date(2026, 2, 4).toLocaleString(undefined, { month: 'short', day: 'numeric' }));
    expect(formatDate(' 2025-12-31 ', now)).toContain('2025');
    expect(formatDate('2025-12-31', now)).toContain('31');
    expect(formatDateTime('not a date', now)).toBe('');
    expect(formatDateTime(undefined, now)).toBe('');
    expect(formatDateTime('2026-01-02T03:04:00Z', now)).not.toContain('2026');
    expect(formatDateTime('2024-01-02T03:04:00Z', now)).toContain('2024');
  });

  it('names files and folders of paths', () => {
    expect([displayName('/a/notes.md'), displayName('/a/x.md.txt'), displayName('/a/')]).toEqual(['notes', 'x.md.txt', '/a/']);
    expect([folderPart('/a/b/c.md'), folderPart('/c.md'), folderPart('c.md')]).toEqual(['/a/b', '', '']);
  });
});

// Which files may be staged, and why the others are refused.

import { fileName } from './format';

export const SYSTEM_FILE_NAMES: ReadonlySet<string> = new Set([
  '.DS_Store',
  '.Spotlight-V100',
  '.Trashes',
  '.fseventsd',
  '.localized',
]);
export const IMAGE_EXTENSIONS = ['.jpg', '.jpeg', '.png', '.heic', '.heif', '.bmp', '.tiff', '.webp', '.gif'];
export const TEXT_EXTENSIONS = ['.txt', '.md', '.markdown', '.json', '.jsonl'];
export const DOCUMENT_EXTENSIONS = ['.pdf', '.docx', '.doc', '.zip'];
export const EXCLUDED_EXTENSIONS: ReadonlySet<string> = new Set(['.html', '.htm']);
export const ACCEPTED_EXTENSIONS: ReadonlySet<string> = new Set([
  ...IMAGE_EXTENSIONS,
  ...TEXT_EXTENSIONS,
  ...DOCUMENT_EXTENSIONS,
]);
export const SIZE_LIMIT_BYTES = 40 * 1024 * 1024;

/** Lower-cased extension from the last "."; none when there is no "." or it starts the name. */
function extensionOf(name: string): string | null {
  const i = name.lastIndexOf('.');
  return i <= 0 ? null : name.slice(i).toLowerCase();
}

/** Null when the path may be staged, else the reason it is refused. */
export function fileRejectReason(path: string, sizeBytes?: number | null): string | null {
  const name = fileName(path);
  const ext = extensionOf(name);
  if (SYSTEM_FILE_NAMES.has(name)) return `system file (${name})`;
  if (typeof sizeBytes === 'number' && sizeBytes > SIZE_LIMIT_BYTES) {
    return `too large (${(sizeBytes / 1048576).toFixed(1)} MB > 40 MB limit)`;
  }
  if (ext !== null && EXCLUDED_EXTENSIONS.has(ext)) return `excluded format (${ext})`;
  if (ext === null || !ACCEPTED_EXTENSIONS.has(ext)) {
    if (name.startsWith('.')) return 'hidden file';
    return ext === null ? 'unsupported extension (no extension)' : `unsupported extension (${ext})`;
  }
  return null;
}

export interface SizedPath {
  path: string;
  size?: number | null;
}

export interface Rejected {
  path: string;
  reason: string;
}

export function partitionPaths(entries: readonly SizedPath[]): { accepted: string[]; rejected: Rejected[] } {
  const accepted: string[] = [];
  const rejected: Rejected[] = [];
  for (const e of entries) {
    if (!e.path) continue;
    const reason = fileRejectReason(e.path, e.size);
    if (reason === null) accepted.push(e.path);
    else rejected.push({ path: e.path, reason });
  }
  return { accepted, rejected };
}

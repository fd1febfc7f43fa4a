// Small display functions shared by several views.

export function plural(n: number, noun: string, pluralNoun = `${noun}s`): string {
  return `${n} ${n === 1 ? noun : pluralNoun}`;
}

export function formatBytes(n: unknown): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return '0 B';
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

export function formatDownloadProgress(downloaded: number, total: number): string {
  if (total) return `${Math.min(100, Math.round((downloaded / total) * 100))}% (${formatBytes(downloaded)} / ${formatBytes(total)})`;
  if (downloaded) return formatBytes(downloaded);
  return 'starting…';
}

export function isSignatureFailure(text: string | null | undefined): boolean {
  if (!text) return false;
  const t = text.toLowerCase();
  return t.includes('signature') || t.includes('minisign') || t.includes('verification');
}

type DateInput = Date | string | number | null | undefined;

function toDate(value: DateInput, dayOnlyLocal: boolean): Date | null {
  if (value === null || value === undefined || value === '') return null;
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (dayOnlyLocal && typeof value === 'string') {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value.trim());
    if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  }
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

// Building a locale formatter is far dearer than using one: the runs list formats a date per
// row, so formatters are kept per set of options.
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = JSON.stringify(options);
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(undefined, options);
    formatters.set(key, f);
  }
  return f;
}

function formatWith(d: Date | null, options: Intl.DateTimeFormatOptions, now: Date): string {
  if (!d) return '';
  try {
    const withYear = d.getFullYear() !== now.getFullYear() ? { ...options, year: 'numeric' as const } : options;
    return formatter(withYear).format(d);
  } catch {
    return '';
  }
}

/** Short month, day, hour and two-digit minute in the user's locale; the year only when not this year. */
export function formatDateTime(value: DateInput, now: Date = new Date()): string {
  return formatWith(toDate(value, false), { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }, now);
}

/** Short month and day; a YYYY-MM-DD text is that calendar day in the local time zone. */
export function formatDate(value: DateInput, now: Date = new Date()): string {
  return formatWith(toDate(value, true), { month: 'short', day: 'numeric' }, now);
}

/** Rounds half up to one decimal (10.25 → 10.3), on the decimal text rather than the binary value. */
function roundHalfUp1(x: number): number {
  return Math.round(Number((x * 10).toPrecision(12))) / 10;
}

/** Size of a staged file or input document: "9.5kb", "512kb", "2.4mb", "38mb", "0kb". */
export function sizeText(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0kb';
  const [value, unit] = bytes < 1048576 ? [bytes / 1024, 'kb'] : [bytes / 1048576, 'mb'];
  const r = roundHalfUp1(value);
  return r < 10 ? `${r.toFixed(1)}${unit}` : `${Math.round(value)}${unit}`;
}

/** The file name of a path: the part after its last "/", or the whole path when that is empty. */
export function fileName(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return name === '' ? path : name;
}

/** The file name without a final ".md". */
export function displayName(path: string): string {
  const name = fileName(path);
  return name.endsWith('.md') ? name.slice(0, -3) : name;
}

/** The text before the last "/"; empty when there is none or it is the first character. */
export function folderPart(path: string): string {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '' : path.slice(0, i);
}

/** Writes text to the clipboard; a failure is only logged. */
export function copyText(text?: string | null): void {
  try {
    const p = navigator.clipboard?.writeText(text ?? '');
    p?.catch((e: unknown) => console.error('clipboard.writeText:', e));
  } catch (e) {
    console.error('clipboard.writeText:', e);
  }
}

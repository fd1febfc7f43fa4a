// Shared display formatting of dates, and the clipboard.

function toDate(value: Date | string | number | null | undefined, dateOnlyLocal: boolean): Date | null {
  if (value === null || value === undefined || value === '') return null;
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (typeof value === 'string' && dateOnlyLocal) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value.trim());
    if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  }
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

// Building a locale formatter costs milliseconds in the web view, so each set of options gets
// one formatter for the page's life (a long chat renders hundreds of dates).
const formatters = new Map<string, Intl.DateTimeFormat>();

function format(d: Date | null, options: Intl.DateTimeFormatOptions): string {
  if (!d) return '';
  try {
    const withYear = d.getFullYear() !== new Date().getFullYear() ? { ...options, year: 'numeric' as const } : options;
    const key = JSON.stringify(withYear);
    let f = formatters.get(key);
    if (!f) formatters.set(key, (f = new Intl.DateTimeFormat(undefined, withYear)));
    return f.format(d);
  } catch {
    return '';
  }
}

/** Short month, day, hour and two-digit minute in the user's locale; the year when not this year. */
export function formatDateTime(value: Date | string | number | null | undefined): string {
  return format(toDate(value, false), { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

/** Short month and day; "YYYY-MM-DD" reads as local midnight; the year when not this year. */
export function formatDate(value: Date | string | number | null | undefined): string {
  return format(toDate(value, true), { month: 'short', day: 'numeric' });
}

/** Writes text to the clipboard; a failure is only logged. */
export function copyText(text?: string): void {
  try {
    const p = navigator.clipboard?.writeText(text ?? '');
    p?.catch((e: unknown) => console.error('clipboard.writeText:', e));
  } catch (e) {
    console.error('clipboard.writeText:', e);
  }
}

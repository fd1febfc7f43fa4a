// Display helpers of the result views: title case, date labels, newest-first order and the
// confidence dot.

import { str, type Rec } from '../../render/records';

/** "work_life" -> "Work Life", "cross-domain" -> "Cross-Domain", "AI_tools" -> "AI Tools". */
export function uiTitle(s: unknown): string {
  if (typeof s !== 'string' || s === '') return '';
  return s
    .split('_')
    .map((piece) =>
      piece
        .split('-')
        .map((w) => (w ? w[0]!.toUpperCase() + w.slice(1) : w))
        .join('-'),
    )
    .join(' ');
}

/** A short month and day, plus the year when it is not this one; "" for anything else. */
export function formatDate(value: unknown, now: Date = new Date()): string {
  if (value === null || value === undefined || value === '') return '';
  let d: Date;
  if (typeof value === 'string') {
    const t = value.trim();
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(t);
    d = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : new Date(t);
  } else if (value instanceof Date || typeof value === 'number') {
    d = new Date(value);
  } else {
    return '';
  }
  if (Number.isNaN(d.getTime())) return '';
  try {
    const opts: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
    if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
    return d.toLocaleDateString(undefined, opts);
  } catch {
    return '';
  }
}

export function dateLabel(r: Rec): string {
  return formatDate(str(r['occurred_at']));
}

/** Newest first by the trimmed `occurred_at` text; undated last; equal keys keep their order. */
export function newestFirst<T>(items: T[], dateOf: (t: T) => unknown): T[] {
  const key = (t: T) => (typeof dateOf(t) === 'string' ? (dateOf(t) as string).trim() : '');
  return [...items].sort((a, b) => {
    const ka = key(a);
    const kb = key(b);
    if (ka === kb) return 0;
    if (ka === '') return 1;
    if (kb === '') return -1;
    return ka < kb ? 1 : -1;
  });
}

/** round(x * 100), as the views show weights and confidences. */
export function pct(x: number): number {
  return Math.round(x * 100);
}

/** Colour and opacity of a confidence dot; none for an unknown percentage. */
export function dotStyle(p: number | null): { background: string; opacity: string } | null {
  if (p === null) return null;
  const c = Math.min(100, Math.max(0, p));
  const hue = c <= 30 ? 0 : ((c - 30) / 70) * 120;
  return { background: `hsl(${Math.round(hue)}, 65%, 45%)`, opacity: String(0.5 + (c / 100) * 0.5) };
}

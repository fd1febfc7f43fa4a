// Display helpers of the result views: title case, date labels, newest-first order and the
// confidence dot.

import { formatDate } from '../../model/format';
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

// Formatting a date in the locale costs far more than a lookup, and long topics repeat their
// dates, so labels are kept per date text (for the current year of the page's life).
const labels = new Map<string, string>();

export function dateLabel(r: Rec): string {
  const text = str(r['occurred_at']);
  let label = labels.get(text);
  if (label === undefined) {
    label = formatDate(text);
    if (labels.size > 10000) labels.clear();
    labels.set(text, label);
  }
  return label;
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

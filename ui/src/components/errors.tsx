// Error texts with a collapsible traceback, what a view could not read, and the step status badge.

import { type ComponentChildren } from 'preact';
import { readableError } from '../model/errorWords';
import { useAnnounced } from './announce';

export interface TracebackDetailsProps {
  trace?: string | null;
  preClassName?: string;
}

export function TracebackDetails({ trace, preClassName }: TracebackDetailsProps) {
  if (!trace || trace === 'NoneType: None') return null;
  return (
    <details data-testid="error-trace">
      <summary>traceback</summary>
      <pre class={preClassName ?? 'traceback-pre'}>{trace}</pre>
    </details>
  );
}

/** Splits an error text at its first blank line: the summary, then the traceback. */
export function splitErrorText(text: string): { summary: string; trace: string | null } {
  const i = text.indexOf('\n\n');
  return i < 0 ? { summary: text, trace: null } : { summary: text.slice(0, i), trace: text.slice(i + 2) };
}

export interface ErrorBlockProps {
  summary?: string | null;
  trace?: string | null;
  text?: string | null;
  className?: string;
}

export function ErrorBlock({ summary, trace, text, className = 'error' }: ErrorBlockProps) {
  let s = summary ?? '';
  let t = trace ?? '';
  if (text) {
    const split = splitErrorText(text);
    s = split.summary;
    if (split.trace !== null) t = split.trace;
  }
  s = readableError(s);
  // The page's error is the screen reader's too: its summary is said once it shows.
  useAnnounced(s, 'alert');
  if (!s && !t) return null;
  return (
    <div class={className} role="alert">
      <div data-testid="error-summary">{s}</div>
      <TracebackDetails trace={t} />
    </div>
  );
}

/** Says that a read of the view failed: what the view shows is less than the run holds. */
export function Unreadable({ error }: { error: string | null }) {
  if (!error) return null;
  return <p class="unreadable error-text" role="alert">{`Part of this could not be read and is not shown: ${error}`}</p>;
}

export interface StatusBadgeProps {
  done: boolean;
  label?: string;
  pendingLabel?: string;
}

/**
 * A section's heading with its status beside it, not inside it: a screen reader reads the heading
 * by its words alone ("Your name", not "Your name pending").
 */
export function BadgedHeading({ children, badge }: { children: ComponentChildren; badge: ComponentChildren }) {
  return (
    <div class="badged-heading">
      <h3>{children}</h3>
      {badge}
    </div>
  );
}

export function StatusBadge({ done, label, pendingLabel }: StatusBadgeProps) {
  return (
    <span class={`wizard-status ${done ? 'done' : 'pending'}`} role="status">
      <span aria-hidden="true">{done ? '✓ ' : '· '}</span>
      {done ? label || 'done' : pendingLabel || 'pending'}
    </span>
  );
}

// What changes without a key press is said once by a screen reader: politely a run's new status,
// a save, a finished chat answer, a find count, a result line; as an alert an error the page
// shows. Two live regions of the page (polite and alert) hold the last message of each kind;
// `announce` puts a message in one and hands it to the window, whose own status line is what the
// desktop's screen reader hears (this web view passes a live region's changes on to no reader).
// The live regions are drawn outside the main screen, so that an open dialog, which makes
// everything around it inert, does not silence them.

import { type ComponentChildren, type HTMLAttributes } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../ipc';
import { errorReason } from '../model/runDisplay';

/** Marks what stays out of the reach of a dialog's inert: it says, and holds nothing to reach. */
export const STAYS_LIVE = 'data-stays-live';

/** A result or a change is said politely; an error as an alert. */
export type AnnounceKind = 'status' | 'alert';

type Listener = (text: string, kind: AnnounceKind) => void;
const listeners = new Set<Listener>();

/** Hands a message to the page's live region (when one is drawn) and to the window. */
export function announce(text: string, kind: AnnounceKind = 'status'): void {
  const t = text.trim();
  if (!t) return;
  for (const l of listeners) l(t, kind);
  invoke('announce', kind === 'alert' ? { text: t, alert: true } : { text: t }).catch(() => {
    // A page without its window (a plain browser) has only the live region.
  });
}

/**
 * Says a text the page shows once each time it changes to something (nothing while it is empty,
 * nothing again while it stays the same). With `settleMs`, a text that changes quickly (a count
 * while a query is typed) is said once it has stood that long.
 */
export function useAnnounced(text: string | null | undefined, kind: AnnounceKind = 'status', settleMs = 0): void {
  const said = useRef<string>('');
  const t = (text ?? '').trim();
  useEffect(() => {
    if (!t) {
      said.current = '';
      return;
    }
    if (t === said.current) return;
    const sayIt = () => {
      said.current = t;
      announce(t, kind);
    };
    if (settleMs <= 0) {
      sayIt();
      return;
    }
    const timer = setTimeout(sayIt, settleMs);
    return () => clearTimeout(timer);
  }, [t, kind, settleMs]);
}

/** The words of a node tree of strings and numbers (what an error line or a result line holds). */
function wordsOf(children: ComponentChildren): string {
  if (children === null || children === undefined || typeof children === 'boolean') return '';
  if (typeof children === 'string' || typeof children === 'number') return String(children);
  if (Array.isArray(children)) return children.map(wordsOf).join('');
  return '';
}

/** Whether value turned true while the view was drawn (a result that came, not one found on opening). */
export function useBecame(value: boolean): boolean {
  const wasFalse = useRef(!value);
  if (!value) wasFalse.current = true;
  return value && wasFalse.current;
}

type SaidProps = { kind?: AnnounceKind; quiet?: boolean; children?: ComponentChildren } & Omit<HTMLAttributes<HTMLParagraphElement>, 'role'>;

/**
 * A line the page shows and the screen reader says when it appears or changes: an error
 * (`kind` "alert", the default) or a result ("status"); a `quiet` line is only shown.
 */
export function Said({ kind = 'alert', quiet = false, children, ...rest }: SaidProps) {
  useAnnounced(quiet ? null : wordsOf(children), kind);
  return (
    <p role={kind === 'alert' ? 'alert' : 'status'} {...rest}>
      {children}
    </p>
  );
}

/**
 * The page's polite live region, drawn once by the main screen and hidden from sight. The same
 * message twice in a row is said twice: the second differs by a no-break space at its end.
 */
export function LiveAnnouncer() {
  const [message, setMessage] = useState('');
  const [alert, setAlert] = useState('');
  useEffect(() => {
    const again = (t: string) => (old: string) => (old === t ? `${t}\u00a0` : t);
    const l: Listener = (t, kind) => (kind === 'alert' ? setAlert(again(t)) : setMessage(again(t)));
    listeners.add(l);
    return () => {
      listeners.delete(l);
    };
  }, []);
  const region = (
    <div {...{ [STAYS_LIVE]: '' }}>
      <div class="sr-only" role="status" aria-live="polite" aria-atomic="true" data-testid="live-announcer">
        {message}
      </div>
      <div class="sr-only" role="alert" aria-live="assertive" aria-atomic="true" data-testid="live-alert">
        {alert}
      </div>
    </div>
  );
  return createPortal(region, document.body);
}

/** What is said of a run whose status changed: its new status, and for a failure the reason shown. */
export interface StatusNews {
  text: string;
  kind: AnnounceKind;
}

/**
 * The status changes between two listings of runs, as "Run #abcd: Paused"; new runs say nothing.
 * A failure is an alert and carries the first line of its error, as the row shows it.
 */
export function statusNews(
  before: ReadonlyMap<string, string>,
  runs: readonly { run_id: string; status?: string | null; error?: string | null }[],
  name: (runId: string) => string,
  label: (status: string) => string,
): StatusNews[] {
  const out: StatusNews[] = [];
  for (const r of runs) {
    const was = before.get(r.run_id);
    const now = r.status ?? '';
    if (was === undefined || !now || was === now) continue;
    const text = `Run ${name(r.run_id)}: ${label(now)}`;
    const reason = now === 'failed' ? errorReason(r.error) : '';
    out.push(reason ? { text: `${text}. ${reason}`, kind: 'alert' } : { text, kind: now === 'failed' ? 'alert' : 'status' });
  }
  return out;
}

/** The texts of `statusNews`. */
export function statusChanges(
  before: ReadonlyMap<string, string>,
  runs: readonly { run_id: string; status?: string | null; error?: string | null }[],
  name: (runId: string) => string,
  label: (status: string) => string,
): string[] {
  return statusNews(before, runs, name, label).map((n) => n.text);
}

// What changes without a key press is said once, politely, by a screen reader: a run's new
// status, a save, a finished chat answer. One live region of the page holds the last message;
// `announce` puts a message in it and hands it to the window, whose own status line is what the
// desktop's screen reader hears (this web view passes a live region's changes on to no reader).
// The live region is drawn outside the main screen, so that an open dialog, which makes
// everything around it inert, does not silence it.

import { createPortal } from 'preact/compat';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../ipc';

/** Marks what stays out of the reach of a dialog's inert: it says, and holds nothing to reach. */
export const STAYS_LIVE = 'data-stays-live';

type Listener = (text: string) => void;
const listeners = new Set<Listener>();

/** Hands a message to the page's live region (when one is drawn) and to the window. */
export function announce(text: string): void {
  const t = text.trim();
  if (!t) return;
  for (const l of listeners) l(t);
  invoke('announce', { text: t }).catch(() => {
    // A page without its window (a plain browser) has only the live region.
  });
}

/**
 * The page's polite live region, drawn once by the main screen and hidden from sight. The same
 * message twice in a row is said twice: the second differs by a no-break space at its end.
 */
export function LiveAnnouncer() {
  const [message, setMessage] = useState('');
  useEffect(() => {
    const l: Listener = (t) => setMessage((old) => (old === t ? `${t}\u00a0` : t));
    listeners.add(l);
    return () => {
      listeners.delete(l);
    };
  }, []);
  const region = (
    <div class="sr-only" role="status" aria-live="polite" aria-atomic="true" data-testid="live-announcer" {...{ [STAYS_LIVE]: '' }}>
      {message}
    </div>
  );
  return createPortal(region, document.body);
}

/** The status changes between two listings of runs, as "Run #abcd: Paused"; new runs say nothing. */
export function statusChanges(
  before: ReadonlyMap<string, string>,
  runs: readonly { run_id: string; status?: string | null }[],
  name: (runId: string) => string,
  label: (status: string) => string,
): string[] {
  const out: string[] = [];
  for (const r of runs) {
    const was = before.get(r.run_id);
    const now = r.status ?? '';
    if (was !== undefined && now && was !== now) out.push(`Run ${name(r.run_id)}: ${label(now)}`);
  }
  return out;
}

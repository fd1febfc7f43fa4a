// What changes without a key press is said once, politely, by a screen reader: a run's new
// status, a save, a finished chat answer. One live region of the page holds the last message;
// `announce` puts a message in it.

import { useEffect, useState } from 'preact/hooks';

type Listener = (text: string) => void;
const listeners = new Set<Listener>();

/** Hands a message to the page's live region (nothing when none is drawn). */
export function announce(text: string): void {
  const t = text.trim();
  if (!t) return;
  for (const l of listeners) l(t);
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
  return (
    <div class="sr-only" role="status" aria-live="polite" aria-atomic="true" data-testid="live-announcer">
      {message}
    </div>
  );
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

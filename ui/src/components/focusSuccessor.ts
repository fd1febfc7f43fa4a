// The choices behind keeping the focus, as plain functions: which of a control's named successors
// to try, which control of a list follows a place, and how far to scroll a box so that a row
// shows. The document-facing part is focusKeeper.ts.

/** One successor a control names: a selector over the page, or over the control's ancestors. */
export interface SuccessorHint {
  selector: string;
  /** True: the nearest ancestor of the lost control that matches (e.g. its row). */
  closest: boolean;
  /**
   * True: a control that may appear only a little later (the row of a run just started); the
   * focus waits on the next successor meanwhile, and moves on to it when it comes.
   */
  awaited?: boolean;
}

/** The runs list's newest row. */
export const NEWEST_RUN_ROW = '.runs-list [role="row"]';

/**
 * A run button's successor: the row of the run it started (known once the start answered; it may
 * be listed a little after the button went, and the focus then waits on the next successor), else
 * a run running in its mode, else the newest row.
 */
export function startedRunRow(runId: string | null, mode: string): string {
  const own = runId ? `${AWAITED}${runRow(runId)} || ` : '';
  return `${own}.runs-list [role="row"].status-running.mode-${mode} || ${NEWEST_RUN_ROW}`;
}
/** The runs list's one Tab stop. */
export const RUNS_LIST_STOP = '.runs-list [role="row"][tabindex="0"]';
/** A row's own control (pause, resume, cancel): the row. */
export const OWN_ROW = 'closest:[role="row"]';

/** The runs list's row of a run. */
function runRow(runId: string): string {
  return `.runs-list [data-run-id="${runId.replace(/["\\]/g, '\\$&')}"]`;
}

/**
 * A run row's own control: the row, else the row drawn anew for the same run. A row is drawn
 * anew when its run's status changes, which may happen while a dialog the control opened (the
 * confirm of Cancel) is open; the control went with the old row.
 */
export function ownRunRow(runId: string): string {
  return `${OWN_ROW} || ${runRow(runId)}`;
}

/** The attribute a control names its successors with, tried in order. */
export const SUCCESSOR_ATTRIBUTE = 'data-focus-successor';

const CLOSEST = 'closest:';
const AWAITED = 'await:';

/**
 * Reads a `data-focus-successor` value: selectors separated by " || ", tried in order; one
 * written "closest:<selector>" means the lost control's nearest ancestor matching it, one
 * written "await:<selector>" a control worth waiting for.
 */
export function parseSuccessorHint(text: string | null | undefined): SuccessorHint[] {
  if (!text) return [];
  const out: SuccessorHint[] = [];
  for (const raw of text.split('||')) {
    const part = raw.trim();
    const prefix = part.startsWith(CLOSEST) ? CLOSEST : part.startsWith(AWAITED) ? AWAITED : '';
    const selector = part.slice(prefix.length).trim();
    if (selector === '') continue;
    const hint: SuccessorHint = { selector, closest: prefix === CLOSEST };
    if (prefix === AWAITED) hint.awaited = true;
    out.push(hint);
  }
  return out;
}

/** Writes the value `parseSuccessorHint` reads. */
export function successorHint(...hints: SuccessorHint[]): string {
  return hints.map((h) => `${h.closest ? CLOSEST : h.awaited ? AWAITED : ''}${h.selector}`).join(' || ');
}

/**
 * The control that takes the place of a lost one: `before` of the candidates lie before the place
 * the lost control held (in Tab order). The first one after it, else the last one before it.
 */
export function successorAt<T>(candidates: readonly T[], before: number): T | null {
  if (candidates.length === 0) return null;
  const at = Math.max(0, Math.min(before, candidates.length));
  return candidates[at] ?? candidates[at - 1] ?? null;
}

/**
 * How far to scroll a box (positive: down) so that the span [top, bottom) shows inside the
 * visible span [viewTop, viewBottom); all on one axis and in the same coordinates. Nothing when
 * it shows already; a span taller than the view shows its start.
 */
export function revealShift(top: number, bottom: number, viewTop: number, viewBottom: number): number {
  if (top >= viewTop && bottom <= viewBottom) return 0;
  if (top < viewTop || bottom - top > viewBottom - viewTop) return top - viewTop;
  return bottom - viewBottom;
}

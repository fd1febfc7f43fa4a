// The runs pane: the header, one row per listed run, and the selection's footer.

import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { announce, Said, statusNews } from '../../components/announce';
import { RUNS_LIST_STOP } from '../../components/focusSuccessor';
import { RenamedButton } from '../../components/renamed';
import { listKeyDown, useRovingFocus } from '../../components/useRovingFocus';
import { statusLabel } from '../../model/labels';
import { type MainScreen } from '../../state/mainScreen';
import { activeRunHint, currentRunKey, exportableCount, runName, type MainState } from '../../state/mainState';
import { RunRow } from './RunRow';
import { useRowWindow } from './useRowWindow';
import { ESTIMATED_ROW_PX } from './windowing';
import { unreadableReason, type Run } from '../../model/runDisplay';

/** The gap between rows in the list (its style sheet's `gap`). */
const ROW_GAP_PX = 8;

const runKey = (r: Run) => r.run_id;
const runEstimate = () => ESTIMATED_ROW_PX;

/**
 * The key of a run's row: a row is drawn anew when what its name says of the run's state changes.
 * A screen reader keeps the name it read of an element, and hears of no later change to it; a new
 * element is read afresh, focused or not (the focus keeper hands the focus of a row drawn anew to
 * the row that takes its place).
 */
export function runRowKey(run: Run, pausing: boolean, resuming: boolean): string {
  const state = unreadableReason(run) !== null ? 'unreadable' : (run.status ?? '');
  return `${run.run_id}|${pausing ? 'pausing' : resuming ? 'resuming' : state}`;
}

/**
 * Keeps the focus on a run's row drawn anew: the row that had the focus (or held the focused
 * button) gives it to the row drawn in its place, before anything else sees the focus gone.
 */
function useRowFocusKept(listRef: { current: HTMLUListElement | null }) {
  const had = useRef<{ el: HTMLElement; runId: string } | null>(null);
  useLayoutEffect(() => {
    const h = had.current;
    const list = listRef.current;
    if (!h || !list || h.el.isConnected) return;
    had.current = null;
    const a = document.activeElement;
    if (a && a !== document.body && a.isConnected) return;
    const row = [...list.querySelectorAll<HTMLElement>('[data-run-id]')].find((el) => el.dataset['runId'] === h.runId);
    row?.focus({ preventScroll: true });
  });
  const onFocusIn = (e: FocusEvent) => {
    const t = e.target as HTMLElement;
    const row = t.closest<HTMLElement>('[data-run-id]');
    had.current = row?.dataset['runId'] ? { el: t, runId: row.dataset['runId'] } : null;
  };
  const onFocusOut = (e: FocusEvent) => {
    // Focus that went elsewhere is no longer the list's to keep; a row removed sends no target.
    const to = e.relatedTarget;
    if (to instanceof Node && !listRef.current?.contains(to)) had.current = null;
  };
  return { onFocusIn, onFocusOut };
}

/** Says each run's new status (Running → Paused → Completed) in the page's live region. */
function useStatusAnnouncements(state: MainState) {
  const before = useRef<Map<string, string> | null>(null);
  useEffect(() => {
    const readable = state.runs.filter((r) => unreadableReason(r) === null);
    if (before.current !== null) {
      const name = (id: string) => {
        const n = runName(state, id);
        return n && !state.runAliases[id] ? `#${n}` : n;
      };
      // A run being cancelled passes through "paused" on its way: only its end is said.
      const news = readable.filter((r) => !(r.run_id === state.cancellingRunId && r.status === 'paused'));
      for (const m of statusNews(before.current, news, name, statusLabel)) announce(m.text, m.kind);
    }
    // A run whose files could not be read has no status: it is counted as not listed, so that a
    // read that fails once says nothing of the run's status, and neither does the next one.
    before.current = new Map(readable.map((r) => [r.run_id, r.status ?? '']));
  }, [state.runs]);
}

export function RunsPane({ screen, state }: { screen: MainScreen; state: MainState }) {
  useStatusAnnouncements(state);
  const n = state.selectedRuns.length;
  const selected = new Set(state.selectedRuns);
  const current = currentRunKey(state);
  const exportable = exportableCount(state);

  // Only the rows in view (and a margin) are drawn; the others stand in as two spacers with
  // their remembered or estimated heights.
  // The keyboard's row: the current run until the user moves the focus.
  const listRef = useRef<HTMLUListElement>(null);
  const rowFocus = useRowFocusKept(listRef);
  const preferred = current ?? state.selectedRuns[0] ?? null;
  const roving = useRovingFocus<Run>({
    rows: state.runs,
    keyOf: runKey,
    preferred,
    listRef,
    keyAttribute: 'runId',
  });
  const { pieces, offsets, view, readView } = useRowWindow<Run, HTMLUListElement>({
    rows: state.runs,
    keyOf: runKey,
    estimate: runEstimate,
    gap: ROW_GAP_PX,
    rowSelector: ':scope > [data-run-id]',
    keyAttribute: 'runId',
    present: state.runs.length > 0,
    pinned: roving.activeIndex < 0 ? null : roving.activeIndex,
    ref: listRef,
  });

  // Arrows, Home and End move the focus; Shift with them extends the selection to the row
  // reached. Enter and Space act as a click, Ctrl+Space as a Ctrl-click, Shift+Space as a
  // Shift-click.
  const onKeyDown = (e: KeyboardEvent) =>
    listKeyDown(e, {
      roving,
      count: state.runs.length,
      keyAt: (i) => state.runs[i]!.run_id,
      keyAttribute: 'runId',
      onExtend: (i) => screen.selectRunRow(state.runs[i]!, { shift: true, toggle: false }),
      onActivate: (i, k) => {
        screen.selectRunRow(state.runs[i]!, { shift: k.shiftKey, toggle: k.ctrlKey || k.metaKey });
        // The screen reader says nothing of a row of the grid becoming selected: the selection is
        // said as the header counts it.
        const count = screen.state.selectedRuns.length;
        announce(count > 0 ? `${count} selected` : 'None selected');
      },
    });


  // Scrolls a run marked by a run start into view once it is listed.
  useEffect(() => {
    const id = state.scrollToRunId;
    const list = listRef.current;
    if (!id || !list) return;
    const row = [...list.querySelectorAll<HTMLElement>('[data-run-id]')].find((el) => el.dataset['runId'] === id);
    if (row) {
      row.scrollIntoView({ block: 'nearest' });
      screen.scrolledTo();
      return;
    }
    const index = state.runs.findIndex((r) => r.run_id === id);
    if (index < 0) return;
    list.scrollTop = offsets[index]!;
    readView();
  }, [state.runs, state.scrollToRunId, screen, view]);

  const hint = current !== null ? activeRunHint(state, 'switch modes to run in parallel.') : null;
  return (
    <>
      <div class="pane-header">
        <span class="pane-title">Pipeline runs</span>
        {n > 0 && <span class="pane-selection-count">{n} selected</span>}
      </div>
      {state.runsError !== null && (
        <Said class="error-text runs-error">
          {state.runs.length === 0 ? 'The runs could not be listed: ' : 'The runs list could not be read again, so it may be out of date: '}
          {state.runsError}
        </Said>
      )}
      {state.runs.length === 0 && state.runsError !== null ? null : state.runs.length === 0 ? (
        <p class="empty">No runs yet. Pick files in the middle pane and run the pipeline.</p>
      ) : (
        <ul
          class="runs-list"
          ref={listRef}
          onScroll={readView}
          role="grid"
          aria-label="Pipeline runs"
          aria-multiselectable="true"
          aria-rowcount={state.runs.length}
          onKeyDown={onKeyDown}
          onFocusIn={rowFocus.onFocusIn}
          onFocusOut={rowFocus.onFocusOut}
        >
          {pieces.map((piece) =>
            piece.kind === 'spacer' ? (
              <li
                key={`spacer-${piece.from}`}
                class="runs-spacer"
                role="none"
                aria-hidden="true"
                style={{ height: `${piece.height}px` }}
              />
            ) : (
              state.runs.slice(piece.from, piece.to).map((run, i) => (
            <RunRow
              key={runRowKey(run, state.pausingRunId === run.run_id, state.resumingRunId === run.run_id)}
              run={run}
              position={piece.from + i + 1}
              tabIndex={roving.tabIndexOf(run.run_id)}
              onFocusRow={roving.onRowFocus}
              alias={state.runAliases[run.run_id]}
              selected={selected.has(run.run_id)}
              current={current === run.run_id}
              isPausing={state.pausingRunId === run.run_id}
              isResuming={state.resumingRunId === run.run_id}
              nowMs={state.nowMs}
              reducedMotion={state.reducedMotion}
              onSelect={screen.selectRunRow}
              onPause={screen.pause}
              onResume={screen.resume}
              onCancel={screen.askCancel}
            />
              ))
            ),
          )}
        </ul>
      )}
      {n > 0 && (
        <div class="pane-footer run-selection-actions">
          <div class="actions-row">
            <button
              type="button"
              class="nav-btn"
              title="Deselect all and return to input files"
              data-focus-successor={RUNS_LIST_STOP}
              onClick={screen.clearSelection}
            >
              Clear
            </button>
            <RenamedButton
              name={exportable > 0 ? `Export (${exportable})` : 'Export'}
              type="button"
              class="nav-btn"
              disabled={exportable === 0}
              title={
                exportable > 0
                  ? "Pick a destination dir, copy each selected run's vault output there"
                  : 'Select at least one finished run to export'
              }
              onClick={screen.exportSelected}
            >
              {exportable > 0 ? `Export (${exportable})` : 'Export'}
            </RenamedButton>
            <RenamedButton
              name={`Delete (${n})`}
              type="button"
              class="btn-danger"
              data-focus-successor={RUNS_LIST_STOP}
              onClick={screen.askDeleteRuns}
            >
              Delete ({n})
            </RenamedButton>
          </div>
          {hint && <p class="hint">{hint}</p>}
        </div>
      )}
    </>
  );
}

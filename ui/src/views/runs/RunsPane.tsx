// The runs pane: the header, one row per listed run, and the selection's footer.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { type MainScreen } from '../../state/mainScreen';
import { activeRunHint, currentRunKey, exportableCount, type MainState } from '../../state/mainState';
import { RunRow } from './RunRow';
import { ESTIMATED_ROW_PX, rowOffset, rowWindow } from './windowing';

/** The gap between rows in the list (its style sheet's `gap`). */
const ROW_GAP_PX = 8;

export function RunsPane({ screen, state }: { screen: MainScreen; state: MainState }) {
  const listRef = useRef<HTMLUListElement>(null);
  const n = state.selectedRuns.length;
  const selected = new Set(state.selectedRuns);
  const current = currentRunKey(state);
  const exportable = exportableCount(state);

  // Only the rows in view (and a margin) are drawn; the others stand in as two spacers with
  // their remembered or estimated heights.
  const heights = useRef(new Map<string, number>());
  const [view, setView] = useState({ scrollTop: 0, height: 0 });
  const [, setMeasured] = useState(0);
  const rowHeights = state.runs.map((r) => heights.current.get(r.run_id) ?? ESTIMATED_ROW_PX);
  const win = rowWindow(rowHeights, ROW_GAP_PX, view.scrollTop, view.height);

  const readView = () => {
    const list = listRef.current;
    if (!list) return;
    setView((v) => (v.scrollTop === list.scrollTop && v.height === list.clientHeight ? v : { scrollTop: list.scrollTop, height: list.clientHeight }));
  };

  useEffect(() => {
    const list = listRef.current;
    if (!list || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(readView);
    ro.observe(list);
    return () => ro.disconnect();
  }, [state.runs.length === 0]);

  // Remembers the heights of the rows just drawn; a change redraws with the better estimate.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let changed = false;
    for (const el of list.querySelectorAll<HTMLElement>(':scope > [data-run-id]')) {
      const h = el.offsetHeight;
      const id = el.dataset['runId'] ?? '';
      if (h > 0 && Math.abs((heights.current.get(id) ?? ESTIMATED_ROW_PX) - h) >= 1) {
        heights.current.set(id, h);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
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
    list.scrollTop = rowOffset(rowHeights, index, ROW_GAP_PX);
    readView();
  }, [state.runs, state.scrollToRunId, screen, view]);

  const hint = current !== null ? activeRunHint(state, 'switch modes to run in parallel.') : null;
  return (
    <>
      <div class="pane-header">
        <span class="pane-title">Pipeline runs</span>
        {n > 0 && <span class="pane-selection-count">{n} selected</span>}
      </div>
      {state.runs.length === 0 ? (
        <p class="empty">No runs yet. Pick files in the middle pane and run the pipeline.</p>
      ) : (
        <ul class="runs-list" ref={listRef} onScroll={readView}>
          {win.before > 0 && <li class="runs-spacer" aria-hidden="true" style={{ height: `${win.before}px` }} />}
          {state.runs.slice(win.start, win.end).map((run) => (
            <RunRow
              key={run.run_id}
              run={run}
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
          ))}
          {win.after > 0 && <li class="runs-spacer" aria-hidden="true" style={{ height: `${win.after}px` }} />}
        </ul>
      )}
      {n > 0 && (
        <div class="pane-footer run-selection-actions">
          <div class="actions-row">
            <button
              type="button"
              class="nav-btn"
              title="Deselect all and return to input files"
              onClick={screen.clearSelection}
            >
              Clear
            </button>
            <button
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
            </button>
            <button type="button" class="btn-danger" onClick={screen.askDeleteRuns}>
              Delete ({n})
            </button>
          </div>
          {hint && <p class="hint">{hint}</p>}
        </div>
      )}
    </>
  );
}

// The runs pane: the header, one row per listed run, and the selection's footer.

import { useEffect, useRef } from 'preact/hooks';
import { type MainScreen } from '../../state/mainScreen';
import { activeRunHint, currentRunKey, exportableCount, type MainState } from '../../state/mainState';
import { RunRow } from './RunRow';

export function RunsPane({ screen, state }: { screen: MainScreen; state: MainState }) {
  const listRef = useRef<HTMLUListElement>(null);
  const n = state.selectedRuns.length;
  const selected = new Set(state.selectedRuns);
  const current = currentRunKey(state);
  const exportable = exportableCount(state);

  // Scrolls a run marked by a run start into view once its row is there.
  useEffect(() => {
    const id = state.scrollToRunId;
    if (!id || !listRef.current) return;
    const row = [...listRef.current.querySelectorAll<HTMLElement>('[data-run-id]')].find((el) => el.dataset['runId'] === id);
    if (!row) return;
    row.scrollIntoView({ block: 'nearest' });
    screen.scrolledTo();
  }, [state.runs, state.scrollToRunId, screen]);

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
        <ul class="runs-list" ref={listRef}>
          {state.runs.map((run) => (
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

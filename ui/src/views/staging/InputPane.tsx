// The input pane (middle pane while no run is current): the staging list, its selection and the
// run button.

import { useLayoutEffect } from 'preact/hooks';
import { Said } from '../../components/announce';
import { focusLostFrom } from '../../components/focusKeeper';
import { startedRunRow } from '../../components/focusSuccessor';
import { RenamedButton } from '../../components/renamed';
import { modeInfo } from '../../model/modes';
import { type MainScreen } from '../../state/mainScreen';
import { activeRunHint, canRun, runLabel, type MainState } from '../../state/mainState';
import { InputList } from './InputList';

/** Where the focus goes when the selection's buttons go: the staging list, else its Add button. */
const INPUTS_STOP = '.inputs-list [role="option"][tabindex="0"] || .staging-actions button';
/** The panes a run's tree and document leave when the staging list comes back in their place. */
const RUN_VIEW_PANES = '.tree-pane, .md-pane';

/**
 * The focus lost with the run's views (files added from the menu or dropped while a document had
 * it) comes to the staging list, where the files went, rather than to whatever follows in the Tab
 * order. Run before the keeper of the focus moves it on.
 */
function useFocusFromRunView(): void {
  useLayoutEffect(() => {
    if (!focusLostFrom(RUN_VIEW_PANES)) return;
    for (const sel of INPUTS_STOP.split(' || ')) {
      const to = document.querySelector<HTMLElement>(sel);
      if (to) {
        to.focus();
        return;
      }
    }
  }, []);
}

/** An empty staging list: none staged, or none known when the settings that hold them were not read. */
function NoInputs({ unread }: { unread: boolean }) {
  if (unread)
    return (
      <div class="empty drop-hint">
        <p>Your staged files are not known: the settings could not be read.</p>
      </div>
    );
  return (
    <div class="empty drop-hint">
      <p>No files yet.</p>
      <p>
        Use <b>Add file</b> or <b>Add folder</b> above to get started.
      </p>
    </div>
  );
}

export function InputPane({ screen, state }: { screen: MainScreen; state: MainState }) {
  const { inputs } = state;
  const n = state.selectedInputs.size;
  const hint = activeRunHint(state, 'switch to another mode to run in parallel.');
  useFocusFromRunView();

  return (
    <>
      <div class="pane-header staging-header">
        <span class="pane-title">Input files{inputs.length > 0 ? ` (${inputs.length})` : ''}</span>
        <div class="staging-actions">
          <button type="button" class="nav-btn" title="Add file(s)" onClick={() => void screen.pickFiles()}>
            <span aria-hidden="true">📄 </span>Add file
          </button>
          <button type="button" class="nav-btn" title="Add folder (recursive)" onClick={() => void screen.pickFolder()}>
            <span aria-hidden="true">📁 </span>Add folder
          </button>
        </div>
      </div>
      {inputs.length === 0 ? (
        <NoInputs unread={state.settingsUnread !== null} />
      ) : (
        <>
          {inputs.length >= 5 && <p class="hint inputs-shift-hint">Tip: shift-click, or Shift with the arrow keys, to select a range.</p>}
          <InputList screen={screen} state={state} />
        </>
      )}
      <div class="pane-footer staging-footer">
        <RenamedButton
          name={runLabel(state)}
          type="button"
          class={`run-btn ${modeInfo(state.mode).btnClass}`}
          disabled={!canRun(state)}
          data-focus-successor={startedRunRow(state.startedRunId, state.mode)}
          onClick={() => void screen.runStart()}
        >
          {runLabel(state)}
        </RenamedButton>
        {n > 0 && (
          <div class="staging-selection-actions">
            <button type="button" class="nav-btn" data-focus-successor={INPUTS_STOP} onClick={screen.deselectAllInputs}>
              Clear
            </button>
            <RenamedButton
              name={`Delete (${n})`}
              type="button"
              class="btn-danger"
              title={`Remove ${n} from list (files stay on disk)`}
              data-focus-successor={INPUTS_STOP}
              onClick={screen.askDeleteSelected}
            >
              Delete ({n})
            </RenamedButton>
          </div>
        )}
        {hint && <p class="hint">{hint}</p>}
        {state.startError && <Said class="error-text">{state.startError}</Said>}
      </div>
    </>
  );
}

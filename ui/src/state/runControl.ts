// Run control: starting runs, pausing, resuming, cancelling, deleting and renaming them, and the
// reads of the runs list that follow each step.

import { invoke } from '../ipc';
import { traceSafe, type Run } from '../model/runDisplay';
import { type MainState } from './mainState';
import { keepUnchanged } from './sameJson';
import { sleep } from './scheduler';
import { errorText } from '../model/errorWords';
import { asList, ScreenPart } from './screenContext';

export const STATE_WAIT_STEP_MS = 250;
export const STATE_WAIT_LIMIT_MS = 8000;

export class RunControl extends ScreenPart {
  private rowTraces: { countAtClick: number; rendered: boolean; status: boolean } | null = null;
  private firstStatusTraced = false;

  /** Reads the runs list now; the newest answer to arrive wins. */
  async refreshRuns(): Promise<void> {
    this.ctx.trace('refreshruns_fired');
    try {
      const runs = await this.listRuns();
      this.ctx.trace('runs_received');
      this.setRuns(runs);
      if (this.state.runsError !== null) this.store.patch({ runsError: null });
    } catch (e) {
      this.deps.log('list_runs failed:', e);
      const why = errorText(e);
      if (this.state.runsError !== why) this.store.patch({ runsError: why });
    }
  }

  async listRuns(): Promise<Run[]> {
    this.deps.probe('listRunsCalls');
    const runs = asList<Run>(await invoke('list_runs')).filter((r) => typeof r?.run_id === 'string');
    this.deps.probe('runsReceivedMs');
    return runs;
  }

  /** Replaces the runs list, keeping the objects of runs that did not change. */
  setRuns(runs: Run[]): void {
    this.store.update((s) => {
      const kept = keepUnchanged(s.runs, runs);
      return kept === s.runs ? s : { ...s, runs: kept };
    });
  }

  /** Starts a run of the given paths, else the selected staged paths, else the whole list. */
  runStart = async (paths?: readonly string[], rerunOf?: string): Promise<void> => {
    this.ctx.trace('click');
    this.rowTraces = { countAtClick: this.state.runs.length, rendered: false, status: false };
    this.store.patch({ startError: null });
    const s = this.state;
    let toRun: string[];
    if (paths && paths.length > 0) toRun = [...paths];
    else if (s.selectedInputs.size > 0) toRun = s.inputs.filter((p) => s.selectedInputs.has(p));
    else toRun = [...s.inputs];
    if (toRun.length === 0) return;
    let runId: unknown;
    try {
      runId = await invoke('run_pipeline', { paths: toRun, mode: s.mode });
    } catch (e) {
      this.store.patch({ startError: errorText(e) });
      return;
    }
    this.ctx.trace('run_pipeline_invoke_returned');
    if (typeof runId === 'string' && runId !== '') this.store.patch({ startedRunId: runId });
    // A re-run becomes the current run once it is listed, so that the focus, which leaves the
    // run button of the run tree it replaces, finds the new run's row.
    await this.refreshRuns();
    if (rerunOf !== undefined && typeof runId === 'string' && runId !== '') {
      this.store.patch({ selectedRuns: [runId], currentRunId: runId, runAnchor: null, scrollToRunId: runId });
    }
  };

  pause = async (runId: string): Promise<void> => {
    this.store.patch({ pausingRunId: runId });
    try {
      await invoke('pause_run', { runId });
      await this.waitForStatus(runId, 'paused');
    } catch (e) {
      this.deps.log('pause_run:', e);
    }
    this.store.patch({ pausingRunId: null });
    await this.refreshRuns();
  };

  resume = async (runId: string): Promise<void> => {
    this.store.patch({ resumingRunId: runId });
    try {
      await invoke('resume_run', { runId });
      await this.waitForStatus(runId, 'running');
    } catch (e) {
      // The title says what failed; the text says why, without saying the title again.
      this.ctx.notify({ title: 'Resume failed', text: errorText(e) });
    }
    this.store.patch({ resumingRunId: null });
    await this.refreshRuns();
  };

  /** Re-reads the runs every 250 ms until the run has the wanted status, for at most 8 s. */
  async waitForStatus(runId: string, status: string): Promise<boolean> {
    const deadline = Date.now() + STATE_WAIT_LIMIT_MS;
    while (Date.now() < deadline) {
      try {
        const runs = await this.listRuns();
        this.setRuns(runs);
        if (runs.some((r) => r.run_id === runId && r.status === status)) return true;
      } catch {
        // Try again after the step.
      }
      await sleep(STATE_WAIT_STEP_MS);
    }
    return false;
  }

  askCancel = (runId: string): void => {
    this.ctx.requestConfirm({
      title: 'Cancel run?',
      message: "This is unrecoverable — you won't be able to resume. The run's output so far stays on disk until you delete it.",
      confirmLabel: 'Yes, cancel',
      onConfirm: async () => {
        this.store.patch({ cancellingRunId: runId });
        try {
          await invoke('cancel_run', { runId });
        } catch (e) {
          // For instance a run that ended while the user confirmed: it is left as it is.
          this.deps.log('cancel_run:', e);
          this.ctx.notify({ title: 'Cancel failed', text: errorText(e) });
        }
        this.ctx.closeConfirm();
        await this.refreshRuns();
        this.store.patch({ cancellingRunId: null });
      },
    });
  };

  askDeleteRuns = (): void => {
    const ids = [...this.state.selectedRuns];
    const n = ids.length;
    if (n === 0) return;
    this.ctx.requestConfirm({
      title: n === 1 ? 'Delete this run?' : `Delete ${n} runs?`,
      message: 'Removes both the logs and the vault output for each selected run. Unrecoverable.',
      confirmLabel: n === 1 ? 'Yes, delete' : `Yes, delete ${n}`,
      onConfirm: async () => {
        for (const runId of ids) {
          try {
            await invoke('delete_run', { runId });
          } catch (e) {
            this.deps.log('delete_run:', e);
          }
        }
        this.store.update((s) => ({
          ...s,
          currentRunId: s.currentRunId !== null && ids.includes(s.currentRunId) ? null : s.currentRunId,
          selectedRuns: [],
          runAnchor: null,
          confirm: null,
        }));
        await this.refreshRuns();
      },
    });
  };

  rename = (runId: string, text: string): void => {
    const alias = text.trim();
    const aliases = { ...this.state.runAliases };
    if (alias) aliases[runId] = alias;
    else delete aliases[runId];
    this.store.patch({ runAliases: aliases });
    invoke('update_config', { patch: { run_aliases: aliases } }).catch((e: unknown) =>
      this.deps.log('update_config (run_aliases):', e),
    );
  };

  /** Launch traces of the runs list: the first status shown, and the row a start brought. */
  traceRuns(s: MainState): void {
    const newest = s.runs[0];
    if (!this.firstStatusTraced && newest?.status) {
      this.firstStatusTraced = true;
      this.ctx.trace(`row_first_status_${traceSafe(newest.status)}`);
    }
    const rt = this.rowTraces;
    if (rt && s.runs.length > rt.countAtClick) {
      if (!rt.rendered) {
        rt.rendered = true;
        this.ctx.trace('row_rendered');
      }
      if (!rt.status && newest?.status) {
        rt.status = true;
        this.ctx.trace(`row_first_status_${traceSafe(newest.status)}`);
      }
    }
  }
}

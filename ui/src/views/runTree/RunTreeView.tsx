// Placeholder of the run tree view (middle pane while a run is current). Its own view replaces
// the body; the props are what the main screen hands it.

import { type Run, type SelectedDoc, type TreeNode } from '../../state/mainState';
import { type RunMode } from '../../model/modes';

export interface RunTreeViewProps {
  run: Run;
  tree: TreeNode[];
  openDirs: ReadonlySet<string>;
  setOpenDirs: (dirs: ReadonlySet<string>) => void;
  selectedFile: SelectedDoc | null;
  /** A record opens it through the navigation history; null clears the selection. */
  setSelectedFile: (doc: SelectedDoc | null) => void;
  alias: string | undefined;
  onRename: (text: string) => void;
  mode: RunMode;
  canRun: boolean;
  runLabel: string;
  /** Runs the current run's inputs again and selects the new run. */
  onRun: () => void;
  sameModeActive: boolean;
  onOpenDetails: () => void;
  refreshTick: number;
}

export function RunTreeView({ run, runLabel, canRun, onRun }: RunTreeViewProps) {
  return (
    <div class="run-tree-placeholder">
      <div class="pane-header">
        <span class="pane-title">{run.short_id ? `#${run.short_id}` : run.run_id}</span>
      </div>
      <div class="pane-footer">
        <button type="button" class="run-btn" disabled={!canRun} onClick={onRun}>
          {runLabel}
        </button>
      </div>
    </div>
  );
}

// The run selection and what is open of the current run: the runs list's selection, the run
// tree, the run's facts, the document shown and the navigation history between records.

import { invoke } from '../ipc';
import { type Run } from '../model/runDisplay';
import {
  clearRunSelection,
  currentRunKey,
  docFileKey,
  historyBack,
  historyForward,
  normaliseDocPath,
  openInHistory,
  openableEntries,
  selectAllRuns,
  selectRun,
  type ClickModifiers,
  type NavigateTarget,
  type SelectedDoc,
  type TreeNode,
} from './mainState';
import { errorText } from '../model/errorWords';
import { asList, ScreenPart } from './screenContext';

export class RunSelection extends ScreenPart {
  /** A click on a run row; the row's index is its place in the list at the moment of the click. */
  selectRunRow = (run: Run, mods: ClickModifiers): void => {
    this.ctx.trace('row_clicked');
    this.store.update((s) => {
      const index = s.runs.findIndex((r) => r.run_id === run.run_id);
      return index < 0 ? s : selectRun(s, run.run_id, index, mods);
    });
  };

  selectAll = (): boolean => {
    if (this.state.runs.length === 0) return false;
    this.store.update(selectAllRuns);
    return true;
  };

  clearSelection = (): void => this.store.update(clearRunSelection);

  scrolledTo = (): void => this.store.patch({ scrollToRunId: null });

  async loadTree(initial: boolean): Promise<void> {
    const runId = currentRunKey(this.state);
    if (runId === null) return;
    let tree: TreeNode[];
    try {
      tree = asList<TreeNode>(await invoke('list_run_tree', { runId }));
    } catch (e) {
      // The tree shown stays as it was, and says why it is not the run's whole output.
      if (currentRunKey(this.state) === runId) this.store.patch({ treeError: errorText(e) });
      return;
    }
    if (currentRunKey(this.state) !== runId) return;
    const entries = openableEntries(tree);
    this.store.update((s) => {
      if (initial) {
        return {
          ...s,
          tree,
          treeError: null,
          knownOpenable: new Set(entries),
          openDirs: new Set(entries.filter((e) => e !== '0-inputs')),
          treeRefreshTick: s.treeRefreshTick + 1,
        };
      }
      const known = new Set(s.knownOpenable);
      const open = new Set(s.openDirs);
      for (const e of entries) {
        if (known.has(e)) continue;
        known.add(e);
        if (e !== '0-inputs') open.add(e);
      }
      return { ...s, tree, treeError: null, knownOpenable: known, openDirs: open, treeRefreshTick: s.treeRefreshTick + 1 };
    });
  }

  async loadFacts(emptyOnFailure = false): Promise<void> {
    const runId = currentRunKey(this.state);
    if (runId === null) return;
    let facts: unknown[];
    try {
      facts = asList(await invoke('read_run_facts', { runId }));
    } catch {
      if (!emptyOnFailure) return;
      facts = [];
    }
    if (currentRunKey(this.state) !== runId) return;
    this.store.update((s) => ({ ...s, runFacts: { ...s.runFacts, [runId]: facts } }));
  }

  onDocRefreshFired(): void {
    const doc = this.state.selectedDoc;
    if (!doc) return;
    this.store.update((s) => ({ ...s, docRefreshTick: s.docRefreshTick + 1 }));
    if (doc.relPath.startsWith('0-inputs/')) void this.readDoc(doc, true);
  }

  async loadDoc(doc: SelectedDoc | null): Promise<void> {
    if (!doc || !doc.relPath.startsWith('0-inputs/')) {
      this.store.patch({ docText: '', docError: null, docFile: docFileKey(doc) });
      return;
    }
    await this.readDoc(doc, false);
  }

  private async readDoc(doc: SelectedDoc, keepOnFailure: boolean): Promise<void> {
    let text = '';
    let error: string | null = null;
    try {
      const v = await invoke('read_run_file', { runId: doc.runId, relPath: doc.relPath });
      text = typeof v === 'string' ? v : '';
    } catch (e) {
      if (keepOnFailure) return;
      error = errorText(e);
    }
    if (this.state.selectedDoc !== doc) return;
    this.store.patch({ docText: text, docError: error, docFile: docFileKey(doc) });
  }

  /**
   * Opens a document of a run, making that run current when it is listed; false when there is
   * nothing to open (no run, or one no longer listed).
   */
  navigateTo = (t: NavigateTarget): boolean => {
    if (!t.runId || !t.relPath) return false;
    const runId = t.runId;
    const relPath = normaliseDocPath(t.relPath);
    if (currentRunKey(this.state) !== runId) {
      if (!this.state.runs.some((r) => r.run_id === runId)) return false;
      this.store.patch({ selectedRuns: [runId], currentRunId: runId });
    }
    const doc: SelectedDoc = { runId, relPath, anchor: t.anchor ?? '' };
    if (typeof t.chunkOffset === 'number') doc.chunkOffset = t.chunkOffset;
    if (typeof t.chunkLen === 'number') doc.chunkLen = t.chunkLen;
    this.openDoc(doc);
    return true;
  };

  /** Opens a record through the navigation history. */
  openDoc = (doc: SelectedDoc): void => this.store.update((s) => openInHistory(s, doc));

  /** The run tree's selection: a record opens it through the history; null clears it. */
  setSelectedFile = (doc: SelectedDoc | null): void => {
    if (doc) this.openDoc(doc);
    else this.store.patch({ selectedDoc: null });
  };

  back = (): void => this.store.update(historyBack);
  forward = (): void => this.store.update(historyForward);

  setOpenDirs = (dirs: ReadonlySet<string>): void => this.store.patch({ openDirs: dirs });
}

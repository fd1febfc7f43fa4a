// The page-wide state that more than one view needs, its derived values, and the pure update
// rules (selection, history, staging). Effects (commands, timers, events) live in mainScreen.ts.

import { type AttestationResult } from '../model/attestation';
import { type ModeAvailability, INITIAL_AVAILABILITY, RUN_MODES, modeInfo, modeUsable, type RunMode } from '../model/modes';
import { unreadableReason, type Run } from '../model/runDisplay';
import { DEFAULT_PRIVACY_LEVEL, type PrivacyLevel } from '../model/tiers';
import { plural } from '../model/format';
import { type Rejected } from '../model/fileFilter';
import { type PaneWidths, DEFAULT_PANE_WIDTHS } from '../model/paneLimits';

export type { Run } from '../model/runDisplay';

/** A node of a run's output tree (`list_run_tree`). */
export interface TreeNode {
  name: string;
  rel_path: string;
  is_dir: boolean;
  children: TreeNode[];
  size_bytes?: number;
}

/** The document shown in the document pane, and where in it. */
export interface SelectedDoc {
  runId: string;
  relPath: string;
  anchor: string;
  chunkOffset?: number;
  chunkLen?: number;
  scrollBehavior?: ScrollBehavior;
  highlight?: boolean;
}

/** What navigate-to takes (from the document pane, the chat panel, result views). */
export interface NavigateTarget {
  runId?: string | null;
  relPath?: string | null;
  anchor?: string | null;
  chunkOffset?: number | null;
  chunkLen?: number | null;
}

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel: string;
  onConfirm: () => void | Promise<void>;
}

/**
 * A failure (or a note) the page reports in its own dialog: said as an alert when it shows, and
 * the focus back on the control that had it once it is closed.
 */
export interface Notice {
  title: string;
  text: string;
}

export interface WizardOpen {
  firstRun: boolean;
  easy: boolean;
}

export interface RejectedReport {
  items: Rejected[];
  imported: number;
  folder: boolean;
  /** Folders that were added but held nothing to stage. */
  emptyFolders?: string[];
}

/** Which runs the export flow was asked to export (the export view owns the rest). */
export interface ExportRequest {
  runIds: string[];
}

export interface MainState {
  mode: RunMode;
  // staging
  inputs: string[];
  selectedInputs: ReadonlySet<string>;
  inputAnchor: number | null;
  inputSizes: Readonly<Record<string, number>>;
  lastAdded: string[];
  inputsHighlightTick: number;
  rejectedReport: RejectedReport | null;
  dropOverlay: boolean;
  startError: string | null;
  // runs
  runs: Run[];
  /** Why the last reading of the runs list failed (the list shown is the one read before), else null. */
  runsError: string | null;
  selectedRuns: readonly string[];
  currentRunId: string | null;
  runAnchor: number | null;
  scrollToRunId: string | null;
  /** The run the last start made: its row takes the focus from the run button. */
  startedRunId: string | null;
  runAliases: Readonly<Record<string, string>>;
  pausingRunId: string | null;
  resumingRunId: string | null;
  /** The run being cancelled: the pause its engine goes through on the way is not news. */
  cancellingRunId: string | null;
  // current run's outputs
  tree: TreeNode[];
  /** Why the tree's last read failed (a file of the run that could not be read); null when it did not. */
  treeError: string | null;
  openDirs: ReadonlySet<string>;
  knownOpenable: ReadonlySet<string>;
  selectedDoc: SelectedDoc | null;
  docText: string;
  docError: string | null;
  /** The file (`docFileKey`) the text and the error were read from. */
  docFile: string;
  docRefreshTick: number;
  treeRefreshTick: number;
  runFacts: Readonly<Record<string, unknown[]>>;
  history: SelectedDoc[];
  historyIndex: number;
  // availability, folders, preferences
  availability: ModeAvailability;
  exportDir: string | null;
  importDir: string | null;
  privacyLevel: PrivacyLevel;
  /**
   * Why the settings could not be read at start, or null: the staged files, the run mode and the
   * folders they hold are then not known (never taken for the defaults).
   */
  settingsUnread: string | null;
  startupDone: boolean;
  // attestation
  attestation: AttestationResult | null;
  attestationChecking: boolean;
  /** A transient failure is to be checked again by itself (the automatic retries are not used up). */
  attestationRetrying: boolean;
  attestationOpen: boolean;
  // modals
  wizard: WizardOpen | null;
  settingsOpen: boolean;
  confirm: ConfirmRequest | null;
  /** Reports waiting to be read, the first one shown; each with a number of its own. */
  notices: (Notice & { id: number })[];
  runDetailsId: string | null;
  exportRequest: ExportRequest | null;
  /** An export is copying runs; another is refused until it ends. */
  exportRunning: boolean;
  exportSuccess: unknown;
  // clock and display
  paneWidths: PaneWidths;
  nowMs: number;
  reducedMotion: boolean;
}

export function initialMainState(nowMs = Date.now()): MainState {
  return {
    mode: 'local',
    inputs: [],
    selectedInputs: new Set(),
    inputAnchor: null,
    inputSizes: {},
    lastAdded: [],
    inputsHighlightTick: 0,
    rejectedReport: null,
    dropOverlay: false,
    startError: null,
    runs: [],
    runsError: null,
    selectedRuns: [],
    currentRunId: null,
    runAnchor: null,
    scrollToRunId: null,
    startedRunId: null,
    runAliases: {},
    pausingRunId: null,
    resumingRunId: null,
    cancellingRunId: null,
    tree: [],
    treeError: null,
    openDirs: new Set(),
    knownOpenable: new Set(),
    selectedDoc: null,
    docText: '',
    docError: null,
    docFile: '',
    docRefreshTick: 0,
    treeRefreshTick: 0,
    runFacts: {},
    history: [],
    historyIndex: -1,
    availability: INITIAL_AVAILABILITY,
    exportDir: null,
    importDir: null,
    privacyLevel: DEFAULT_PRIVACY_LEVEL,
    settingsUnread: null,
    startupDone: false,
    attestation: null,
    attestationChecking: false,
    attestationOpen: false,
    attestationRetrying: false,
    wizard: null,
    settingsOpen: false,
    confirm: null,
    notices: [],
    runDetailsId: null,
    exportRequest: null,
    exportRunning: false,
    exportSuccess: null,
    paneWidths: DEFAULT_PANE_WIDTHS,
    nowMs,
    reducedMotion: false,
  };
}

// ---------------------------------------------------------------------------------------------
// Derived values

/** The listed run whose id is the current run id; an id no longer listed counts as none. */
export function currentRun(s: MainState): Run | null {
  if (s.currentRunId === null) return null;
  return s.runs.find((r) => r.run_id === s.currentRunId) ?? null;
}

export function currentRunKey(s: MainState): string | null {
  return currentRun(s)?.run_id ?? null;
}

export function anyRunning(runs: readonly Run[]): boolean {
  return runs.some((r) => r.status === 'running');
}

export function runningModes(s: MainState): Set<string> {
  return new Set(s.runs.filter((r) => r.status === 'running').map((r) => r.mode ?? ''));
}

export function sameModeActive(s: MainState): boolean {
  return runningModes(s).has(s.mode);
}

export function modeIsUsable(s: MainState): boolean {
  return modeUsable(s.mode, s.availability);
}

export function canRun(s: MainState): boolean {
  const cur = currentRun(s);
  const something = cur ? (cur.inputs?.length ?? 0) > 0 : s.inputs.length > 0;
  return !sameModeActive(s) && modeIsUsable(s) && something;
}

export function runLabel(s: MainState): string {
  const cur = currentRun(s);
  if (cur) return `Run again with ${plural(cur.inputs?.length ?? 0, 'file')}`;
  if (s.inputs.length === 0) return 'Run pipeline';
  if (s.selectedInputs.size === 0) return `Run with all ${plural(s.inputs.length, 'file')}`;
  if (s.selectedInputs.size === 1) return 'Run with 1 file';
  return `Run with ${s.selectedInputs.size} files`;
}

export function exportableRunIds(s: MainState): string[] {
  const byId = new Map(s.runs.map((r) => [r.run_id, r]));
  return s.selectedRuns.filter((id) => {
    const r = byId.get(id);
    return r !== undefined && r.status !== 'running' && r.status !== 'paused' && unreadableReason(r) === null;
  });
}

export function exportableCount(s: MainState): number {
  return exportableRunIds(s).length;
}

/** Which file of which run a document's text was read from. */
export function docFileKey(doc: { runId: string; relPath: string } | null | undefined): string {
  return doc ? `${doc.runId}\u0000${doc.relPath}` : '';
}

/**
 * The text and read error of the selected document, once read: while another file's text is still
 * held (a citation or link opened from another document), nothing, so that nothing is marked,
 * focused or said in the text of the document left.
 */
export function shownDoc(s: Pick<MainState, 'selectedDoc' | 'docText' | 'docError' | 'docFile'>): { text: string; error: string | null } {
  if (!s.selectedDoc || s.docFile !== docFileKey(s.selectedDoc)) return { text: '', error: null };
  return { text: s.docText, error: s.docError };
}

/** The `rel_path` of the only file in the tree's "0-inputs" folder, else null. */
export function soleInputFile(tree: readonly TreeNode[]): string | null {
  const inputs = tree.find((n) => n.rel_path === '0-inputs');
  if (!inputs) return null;
  const files = inputs.children ?? [];
  if (files.length !== 1 || files[0]!.is_dir) return null;
  return files[0]!.rel_path;
}

/** Alias, else short id, else empty. */
export function runName(s: MainState, runId: string): string {
  const alias = s.runAliases[runId];
  if (alias) return alias;
  return s.runs.find((r) => r.run_id === runId)?.short_id ?? '';
}

/** The hint shown when a run of the current mode is already active. */
export function activeRunHint(s: MainState, tail: string): string | null {
  if (!sameModeActive(s)) return null;
  return `A ${modeInfo(s.mode).label} run is already active — pause or cancel it, or ${tail}`;
}

export { RUN_MODES };

// ---------------------------------------------------------------------------------------------
// Pure update rules

/** The top-level folders and the insights and actions files of a tree. */
export function openableEntries(tree: readonly TreeNode[]): string[] {
  return tree
    .filter((n) => n.is_dir || n.rel_path === '4-insights.md' || n.rel_path === '5-actions.md')
    .map((n) => n.rel_path);
}

export interface ClickModifiers {
  shift: boolean;
  /** Cmd or Ctrl. */
  toggle: boolean;
}

/** A click on the run row at `index`. */
export function selectRun(s: MainState, runId: string, index: number, mods: ClickModifiers): MainState {
  // A run whose files could not be read has nothing to open, export or act on: it is never selected.
  const unreadable = s.runs[index] !== undefined && unreadableReason(s.runs[index]!) !== null;
  if (mods.shift && s.runAnchor !== null) {
    const lo = Math.min(s.runAnchor, index);
    const hi = Math.max(s.runAnchor, index);
    const add = s.runs
      .slice(lo, hi + 1)
      .filter((r) => unreadableReason(r) === null)
      .map((r) => r.run_id);
    const selected = [...s.selectedRuns, ...add.filter((id) => !s.selectedRuns.includes(id))];
    return { ...s, selectedRuns: selected, currentRunId: unreadable ? s.currentRunId : runId };
  }
  if (unreadable) return s;
  if (mods.toggle) {
    const selected = s.selectedRuns.includes(runId)
      ? s.selectedRuns.filter((id) => id !== runId)
      : [...s.selectedRuns, runId];
    return { ...s, selectedRuns: selected, runAnchor: index, currentRunId: runId };
  }
  if (s.selectedRuns.length === 1 && s.selectedRuns[0] === runId) {
    return { ...s, selectedRuns: [], currentRunId: null, runAnchor: null };
  }
  return { ...s, selectedRuns: [runId], runAnchor: index, currentRunId: runId };
}

/** Every listed run selected; the last (oldest) becomes current. */
export function selectAllRuns(s: MainState): MainState {
  const selectable = s.runs.filter((r) => unreadableReason(r) === null);
  if (selectable.length === 0) return s;
  const oldest = selectable[selectable.length - 1]!;
  return {
    ...s,
    selectedRuns: selectable.map((r) => r.run_id),
    currentRunId: oldest.run_id,
    runAnchor: s.runs.indexOf(oldest),
  };
}

export function clearRunSelection(s: MainState): MainState {
  return { ...s, selectedRuns: [], currentRunId: null, runAnchor: null };
}

/** A click on the staged row at `index`. */
export function clickInputRow(s: MainState, index: number, path: string, shift: boolean): MainState {
  const selected = new Set(s.selectedInputs);
  if (shift && s.inputAnchor !== null && s.inputs.length > 0) {
    const lo = Math.min(s.inputAnchor, index);
    const hi = Math.max(s.inputAnchor, index);
    for (const p of s.inputs.slice(lo, hi + 1)) selected.add(p);
    return { ...s, selectedInputs: selected };
  }
  if (selected.has(path)) selected.delete(path);
  else selected.add(path);
  return { ...s, selectedInputs: selected, inputAnchor: index };
}

/** Removes the selected paths from the staging list and the sizes. */
export function removeSelectedInputs(s: MainState): MainState {
  const gone = s.selectedInputs;
  const sizes: Record<string, number> = {};
  for (const [p, n] of Object.entries(s.inputSizes)) if (!gone.has(p)) sizes[p] = n;
  return {
    ...s,
    inputs: s.inputs.filter((p) => !gone.has(p)),
    inputSizes: sizes,
    selectedInputs: new Set(),
    inputAnchor: null,
  };
}

function sameEntry(a: SelectedDoc | undefined, b: SelectedDoc): boolean {
  return a !== undefined && a.runId === b.runId && a.relPath === b.relPath && (a.anchor ?? '') === (b.anchor ?? '');
}

/** Opens a record through the navigation history. */
export function openInHistory(s: MainState, doc: SelectedDoc): MainState {
  const kept = s.history.slice(0, s.historyIndex + 1);
  const history = sameEntry(kept[s.historyIndex], doc) ? kept : [...kept, doc];
  return { ...s, history, historyIndex: history.length - 1, selectedDoc: doc };
}

export function historyBack(s: MainState): MainState {
  if (s.historyIndex <= 0) return s;
  const i = s.historyIndex - 1;
  return { ...s, historyIndex: i, selectedDoc: s.history[i]! };
}

export function historyForward(s: MainState): MainState {
  if (s.historyIndex >= s.history.length - 1) return s;
  const i = s.historyIndex + 1;
  return { ...s, historyIndex: i, selectedDoc: s.history[i]! };
}

/** A path opened through navigate-to gets its ".md" view name. */
export function normaliseDocPath(relPath: string): string {
  if (relPath.startsWith('0-inputs/')) return `${relPath}.md`;
  return relPath.endsWith('.md') ? relPath : `${relPath}.md`;
}

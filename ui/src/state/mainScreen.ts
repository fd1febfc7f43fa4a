// The main screen's controller: owns the page-wide state (mainState.ts) and every effect on it.
//
// Seams for the other views:
// - Read state with `useMainState(screen)` (state/useMainScreen.ts) and call the controller's
//   methods; views never change the document pane themselves but hand a record to `navigateTo`
//   (or `openDoc` from the run tree, which goes through the navigation history).
// - Questions go through `requestConfirm` (the page's confirm dialog); Settings, the wizard, the
//   attestation dialog, Run details and the export flow open and close through the methods named
//   after them (`openSettings`, `completeWizard`, `openRunDetails`, `exportSelected`, ...).
// - Menu events arrive in `menuActions`; a view that takes one over replaces its entry there.
// - Coalesced refreshes: `requestRefreshes()` asks for all four (what a "pipeline-progress" does);
//   `refreshRuns()` re-reads the runs list at once.
// Everything here runs without a DOM: tests drive it with the fake bridge and fake timers.

import { dialog, invoke, listen, opener, DRAG_EVENTS, type DragDropPayload, type Unlisten } from '../ipc';
import { nextRetry, opensDialog, rejectedCheckRecord, type AttestationResult } from '../model/attestation';
import { asConfig, configLocalBackend, configNonEmptyText, configText, type ConfigMap } from '../model/configKeys';
import { partitionPaths } from '../model/fileFilter';
import { folderPart } from '../model/format';
import { isRunMode, modeUsable, type RunMode } from '../model/modes';
import { draggedWidth, DEFAULT_PANE_WIDTHS, type SizedPane } from '../model/paneLimits';
import { isLocalUsable } from '../model/providers';
import { traceSafe, type Run } from '../model/runDisplay';
import { isPrivacyLevel } from '../model/tiers';
import {
  anyRunning,
  clearRunSelection,
  clickInputRow,
  currentRunKey,
  exportableCount,
  exportableRunIds,
  historyBack,
  historyForward,
  initialMainState,
  normaliseDocPath,
  openInHistory,
  openableEntries,
  removeSelectedInputs,
  selectAllRuns,
  selectRun,
  type ClickModifiers,
  type ConfirmRequest,
  type MainState,
  type NavigateTarget,
  type SelectedDoc,
  type TreeNode,
} from './mainState';
import { Coalescer, sleep, Ticker } from './scheduler';
import { keepUnchanged } from './sameJson';
import { Store } from './store';

export const RUNS_REFRESH_MS = 250;
export const OUTPUT_REFRESH_MS = 500;
export const RUNS_POLL_MS = 500;
export const CLOCK_TICK_MS = 1000;
export const STATE_WAIT_STEP_MS = 250;
export const STATE_WAIT_LIMIT_MS = 8000;

/** Native menu ids; each arrives as an event of the same name with a null payload. */
export const MENU_EVENTS = [
  'open-settings',
  'open-wizard',
  'open-easy-wizard',
  'menu-add-file',
  'menu-add-folder',
  'menu-export-selected',
] as const;
export type MenuEvent = (typeof MENU_EVENTS)[number];

/** Why a second export does not start while one runs. */
export const EXPORT_BUSY_TEXT = 'An export is already running. Export again once it has finished.';

export interface MainScreenDeps {
  /** The window's alert. */
  alert: (text: string) => void;
  /** Developer console. */
  log: (label: string, error: unknown) => void;
  /** High-resolution clock in ms (launch traces). */
  perfNow: () => number;
  /** Marks a runs-list read for the page benchmark (bench/runs_page_bench.py). */
  probe: (name: 'listRunsCalls' | 'runsReceivedMs') => void;
}

const defaultDeps: MainScreenDeps = {
  alert: (t) => window.alert(t),
  log: (label, e) => console.error(label, e),
  perfNow: () => performance.now(),
  probe: (name) => {
    // Counters on the document element, read by the benchmark: the number of list_runs calls
    // and the page clock when the last answer arrived.
    const data = document.documentElement.dataset;
    data[name] = name === 'listRunsCalls' ? String(Number(data[name] ?? 0) + 1) : String(performance.now());
  },
};

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function asList<T = unknown>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

export class MainScreen {
  readonly store: Store<MainState>;
  private readonly deps: MainScreenDeps;
  private readonly unlisteners: Unlisten[] = [];
  private mounted = false;
  private started = false;
  private traceT0: number | null = null;
  private pointerHeldInRuns = false;
  private drag: { pane: SizedPane; startX: number; start: number } | null = null;
  private configWriteSeq = 0;
  private exportEnabled: boolean | null = null;
  private rowTraces: { countAtClick: number; rendered: boolean; status: boolean } | null = null;
  private firstStatusTraced = false;
  /** Whether the previous attestation result passed (null before the first). */
  private attestationLastOk: boolean | null = null;
  /** Automatic retries made for the current run of transient results. */
  private attestationRetries = 0;
  private attestationRetryTimer: ReturnType<typeof setTimeout> | null = null;

  readonly runsRefresh: Coalescer;
  readonly treeRefresh: Coalescer;
  readonly factsRefresh: Coalescer;
  readonly docRefresh: Coalescer;
  private readonly poll: Ticker;
  private readonly clock: Ticker;

  /** Handlers of the native menu's events; a view that takes one over replaces its entry. */
  readonly menuActions: Record<MenuEvent, () => void>;

  constructor(deps: Partial<MainScreenDeps> = {}) {
    this.deps = { ...defaultDeps, ...deps };
    this.store = new Store(initialMainState());
    this.runsRefresh = new Coalescer(
      RUNS_REFRESH_MS,
      () => this.onRunsRefreshFired(),
      (armed) => this.trace(armed ? 'scheduleruns_armed' : 'scheduleruns_skipped_pending'),
    );
    this.treeRefresh = new Coalescer(OUTPUT_REFRESH_MS, () => void this.loadTree(false));
    this.factsRefresh = new Coalescer(OUTPUT_REFRESH_MS, () => void this.loadFacts());
    this.docRefresh = new Coalescer(OUTPUT_REFRESH_MS, () => this.onDocRefreshFired());
    this.poll = new Ticker(RUNS_POLL_MS, () => this.runsRefresh.request());
    this.clock = new Ticker(CLOCK_TICK_MS, () => this.store.patch({ nowMs: Date.now() }));
    this.store.subscribe((next, prev) => this.react(next, prev));
    this.menuActions = {
      'open-settings': () => this.openSettings(),
      'open-wizard': () => this.openWizard(false),
      'open-easy-wizard': () => this.openWizard(true),
      'menu-add-file': () => void this.pickFiles().finally(() => this.store.update(clearRunSelection)),
      'menu-add-folder': () => void this.pickFolder().finally(() => this.store.update(clearRunSelection)),
      'menu-export-selected': () => this.exportSelected(),
    };
  }

  get state(): MainState {
    return this.store.get();
  }

  // -------------------------------------------------------------------------------------------
  // Mount and start-up

  /** Registers the listeners and, on the first mount only, runs the start-up sequence. */
  mount(): () => void {
    if (this.mounted) return () => this.unmount();
    this.mounted = true;
    for (const name of MENU_EVENTS) this.unlisteners.push(listen(name, () => this.menuActions[name]()));
    this.unlisteners.push(listen<AttestationResult>('attestation-updated', (r) => this.applyAttestation(r)));
    this.trace('pipeline_progress_listener_registering');
    this.unlisteners.push(
      listen('pipeline-progress', () => {
        this.trace('pipeline_progress_event');
        this.requestRefreshes();
      }),
    );
    this.trace('pipeline_progress_listener_registered');
    this.unlisteners.push(listen(DRAG_EVENTS.enter, () => this.store.patch({ dropOverlay: true })));
    this.unlisteners.push(listen(DRAG_EVENTS.over, () => this.store.patch({ dropOverlay: true })));
    this.unlisteners.push(listen(DRAG_EVENTS.leave, () => this.store.patch({ dropOverlay: false })));
    this.unlisteners.push(
      listen<DragDropPayload | null>(DRAG_EVENTS.drop, (p) => {
        this.store.patch({ dropOverlay: false });
        void this.handleDrop(asList<string>(p?.paths));
      }),
    );
    this.syncTickers(this.state);
    if (!this.started) {
      this.started = true;
      this.startUp();
    }
    return () => this.unmount();
  }

  unmount(): void {
    if (!this.mounted) return;
    this.mounted = false;
    for (const stop of this.unlisteners.splice(0)) stop();
    for (const c of [this.runsRefresh, this.treeRefresh, this.factsRefresh, this.docRefresh]) c.cancel();
    this.poll.set(false);
    this.clock.set(false);
    this.cancelAttestationRetry();
  }

  private startUp(): void {
    void this.refreshAvailability();
    void this.refreshRuns();
    void this.checkAttestation();
    void this.bootstrap();
    this.exportEnabled = false;
    invoke('set_export_menu_enabled', { enabled: false }).catch(() => {});
  }

  private async bootstrap(): Promise<void> {
    try {
      const [needs, cfg, settings] = await Promise.all([
        invoke('needs_wizard').catch(() => false),
        invoke('get_config').catch(() => ({})),
        invoke('get_settings').catch(() => ({})),
      ]);
      const s = asConfig(settings);
      const c = asConfig(cfg);
      if (needs === true) this.store.patch({ wizard: { firstRun: true, easy: s['bundled_key_set'] === true } });
      this.applyStartupConfig(c, s);
    } catch (e) {
      this.deps.log('bootstrap:', e);
    } finally {
      this.store.patch({ startupDone: true });
    }
  }

  private applyStartupConfig(c: ConfigMap, settings: ConfigMap): void {
    const p: Partial<MainState> = {};
    if (Array.isArray(c['inputs'])) {
      p.inputs = [...new Set(c['inputs'].filter((x): x is string => typeof x === 'string'))];
    }
    const aliases = asConfig(c['run_aliases']);
    if (c['run_aliases'] === aliases) {
      p.runAliases = Object.fromEntries(Object.entries(aliases).filter(([, v]) => typeof v === 'string')) as Record<
        string,
        string
      >;
    }
    const exportDir = configNonEmptyText(c, 'export_dir');
    if (exportDir) p.exportDir = exportDir;
    const importDir = configNonEmptyText(c, 'import_dir');
    if (importDir) p.importDir = importDir;
    if (isPrivacyLevel(c['privacy_level'])) p.privacyLevel = c['privacy_level'];
    if (isRunMode(c['mode'])) p.mode = c['mode'];
    else if (settings['tinfoil_key_set'] === true || settings['bundled_key_set'] === true) p.mode = 'tee';
    this.store.patch(p);
    if (p.inputs && p.inputs.length > 0) void this.statInputs(p.inputs);
  }

  private async statInputs(paths: string[]): Promise<void> {
    try {
      const sizes = asList<{ path?: unknown; size_bytes?: unknown }>(await invoke('stat_paths', { paths }));
      this.store.update((s) => ({ ...s, inputSizes: { ...s.inputSizes, ...sizeMap(sizes) } }));
    } catch {
      // Sizes stay unknown.
    }
  }

  /** Re-reads which modes are usable; may switch away from a mode that is not. */
  async refreshAvailability(): Promise<void> {
    const judged = this.state.mode;
    const [settings, cfg, status] = await Promise.all([
      invoke('get_settings').then(
        (v) => ({ ok: true as const, v: asConfig(v) }),
        (e: unknown) => ({ ok: false as const, e }),
      ),
      invoke('get_config').catch(() => ({})),
      invoke('local_model_status').catch(() => null),
    ]);
    if (!settings.ok) {
      this.deps.log('get_settings failed:', settings.e);
      return;
    }
    const c = asConfig(cfg);
    const st = status === null ? null : asConfig(status);
    const setupMode = configText(c, 'local_setup_mode');
    const backend = configLocalBackend(c);
    const osSupported = st?.['os_supported'] === true;
    const downloaded = st?.['downloaded'] === true;
    const localUsable = isLocalUsable(setupMode, backend, downloaded, osSupported);
    const availability = {
      teeKeySet: settings.v['tinfoil_key_set'] === true || settings.v['bundled_key_set'] === true,
      localUsable,
      localDisabledReason: localUsable
        ? null
        : backend !== 'ollama' && !osSupported
          ? "On-device model isn't available on this system."
          : 'Set up a local model in Settings to enable Local mode.',
    };
    let mode: RunMode | undefined;
    if (judged === 'tee' && !availability.teeKeySet && availability.localUsable) mode = 'local';
    if (judged === 'local' && !availability.localUsable && availability.teeKeySet) mode = 'tee';
    this.store.patch(mode ? { availability, mode } : { availability });
  }

  // -------------------------------------------------------------------------------------------
  // Reactions to state changes

  private react(next: MainState, prev: MainState): void {
    if (next.runs !== prev.runs) this.onRunsChanged(next);
    if (currentRunKey(next) !== currentRunKey(prev)) this.onCurrentRunChanged(next);
    if (next.selectedDoc !== prev.selectedDoc) void this.loadDoc(this.state.selectedDoc);
    const s = this.state;
    if (s.startupDone && (s.inputs !== prev.inputs || s.mode !== prev.mode || !prev.startupDone)) {
      this.writeInputsAndMode();
    }
    const exportable = exportableCount(s) > 0;
    if (this.exportEnabled !== null && exportable !== this.exportEnabled) {
      this.exportEnabled = exportable;
      invoke('set_export_menu_enabled', { enabled: exportable }).catch(() => {});
    }
  }

  private syncTickers(s: MainState): void {
    const on = this.mounted && anyRunning(s.runs);
    this.poll.set(on);
    if (on && !this.clock.running) this.store.patch({ nowMs: Date.now() });
    this.clock.set(on);
  }

  private onRunsChanged(s: MainState): void {
    this.syncTickers(s);
    const newest = s.runs[0];
    if (!this.firstStatusTraced && newest?.status) {
      this.firstStatusTraced = true;
      this.trace(`row_first_status_${traceSafe(newest.status)}`);
    }
    const rt = this.rowTraces;
    if (rt && s.runs.length > rt.countAtClick) {
      if (!rt.rendered) {
        rt.rendered = true;
        this.trace('row_rendered');
      }
      if (!rt.status && newest?.status) {
        rt.status = true;
        this.trace(`row_first_status_${traceSafe(newest.status)}`);
      }
    }
  }

  private onCurrentRunChanged(s: MainState): void {
    const runId = currentRunKey(s);
    this.treeRefresh.cancel();
    this.store.update((st) => ({
      ...st,
      tree: [],
      openDirs: new Set(),
      knownOpenable: new Set(),
      selectedDoc: st.selectedDoc && st.selectedDoc.runId !== runId ? null : st.selectedDoc,
      history: [],
      historyIndex: -1,
    }));
    if (runId === null) return;
    void this.loadTree(true);
    const run = s.runs.find((r) => r.run_id === runId);
    if (run?.status === 'running' || !Object.hasOwn(this.state.runFacts, runId)) void this.loadFacts(true);
  }

  private writeInputsAndMode(): void {
    const seq = ++this.configWriteSeq;
    const { inputs, mode } = this.state;
    invoke('update_config', { patch: { inputs, mode } }).catch((e: unknown) => {
      if (seq === this.configWriteSeq) this.deps.log('update_config (inputs/mode):', e);
    });
  }

  // -------------------------------------------------------------------------------------------
  // Refreshes

  /** What a "pipeline-progress" event asks for: all four coalesced refreshes. */
  requestRefreshes(): void {
    this.runsRefresh.request();
    this.treeRefresh.request();
    this.factsRefresh.request();
    this.docRefresh.request();
  }

  private onRunsRefreshFired(): void {
    if (this.pointerHeldInRuns) {
      this.trace('scheduleruns_fired_hovering');
      return;
    }
    this.trace('scheduleruns_fired');
    void this.refreshRuns();
  }

  /** Reads the runs list now; the newest answer to arrive wins. */
  async refreshRuns(): Promise<void> {
    this.trace('refreshruns_fired');
    try {
      const runs = await this.listRuns();
      this.trace('runs_received');
      this.setRuns(runs);
    } catch (e) {
      this.deps.log('list_runs failed:', e);
    }
  }

  private async listRuns(): Promise<Run[]> {
    this.deps.probe('listRunsCalls');
    const runs = asList<Run>(await invoke('list_runs')).filter((r) => typeof r?.run_id === 'string');
    this.deps.probe('runsReceivedMs');
    return runs;
  }

  /** Replaces the runs list, keeping the objects of runs that did not change. */
  private setRuns(runs: Run[]): void {
    this.store.update((s) => {
      const kept = keepUnchanged(s.runs, runs);
      return kept === s.runs ? s : { ...s, runs: kept };
    });
  }

  /** A mouse button went down in the runs pane: hold back scheduled refreshes. */
  pointerDownInRuns(): void {
    this.pointerHeldInRuns = true;
  }

  /** A mouse button went up anywhere: release the hold and refresh at once. */
  pointerUp(): void {
    this.drag = null;
    if (!this.pointerHeldInRuns) return;
    this.pointerHeldInRuns = false;
    void this.refreshRuns();
  }

  private async loadTree(initial: boolean): Promise<void> {
    const runId = currentRunKey(this.state);
    if (runId === null) return;
    let tree: TreeNode[];
    try {
      tree = asList<TreeNode>(await invoke('list_run_tree', { runId }));
    } catch {
      return;
    }
    if (currentRunKey(this.state) !== runId) return;
    const entries = openableEntries(tree);
    this.store.update((s) => {
      if (initial) {
        return {
          ...s,
          tree,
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
      return { ...s, tree, knownOpenable: known, openDirs: open, treeRefreshTick: s.treeRefreshTick + 1 };
    });
  }

  private async loadFacts(emptyOnFailure = false): Promise<void> {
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

  private onDocRefreshFired(): void {
    const doc = this.state.selectedDoc;
    if (!doc) return;
    this.store.update((s) => ({ ...s, docRefreshTick: s.docRefreshTick + 1 }));
    if (doc.relPath.startsWith('0-inputs/')) void this.readDoc(doc, true);
  }

  private async loadDoc(doc: SelectedDoc | null): Promise<void> {
    if (!doc || !doc.relPath.startsWith('0-inputs/')) {
      this.store.patch({ docText: '', docError: null });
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
    this.store.patch({ docText: text, docError: error });
  }

  // -------------------------------------------------------------------------------------------
  // Navigation

  /** Opens a document of a run, making that run current when it is listed. */
  navigateTo = (t: NavigateTarget): void => {
    if (!t.runId || !t.relPath) return;
    const runId = t.runId;
    const relPath = normaliseDocPath(t.relPath);
    if (currentRunKey(this.state) !== runId) {
      if (!this.state.runs.some((r) => r.run_id === runId)) return;
      this.store.patch({ selectedRuns: [runId], currentRunId: runId });
    }
    const doc: SelectedDoc = { runId, relPath, anchor: t.anchor ?? '' };
    if (typeof t.chunkOffset === 'number') doc.chunkOffset = t.chunkOffset;
    if (typeof t.chunkLen === 'number') doc.chunkLen = t.chunkLen;
    this.openDoc(doc);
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

  openUrl = (url: string): void => {
    opener.openUrl(url).catch((e: unknown) => this.deps.log('openUrl:', e));
  };

  // -------------------------------------------------------------------------------------------
  // Modals

  requestConfirm = (req: ConfirmRequest): void => this.store.patch({ confirm: req });
  closeConfirm = (): void => this.store.patch({ confirm: null });

  openSettings = (): void => this.store.patch({ settingsOpen: true });
  closeSettings = (): void => this.store.patch({ settingsOpen: false });

  /** From the menu: cancellable, except that a first-run wizard already open stays a first run. */
  openWizard(easy: boolean): void {
    this.store.patch({ settingsOpen: false, wizard: { firstRun: this.state.wizard?.firstRun === true, easy } });
  }

  completeWizard = (mode: string | null): void => {
    this.store.patch({ wizard: null });
    void this.refreshAvailability();
    void this.checkAttestation();
    if (isRunMode(mode)) this.store.patch({ mode });
  };

  cancelWizard = (): void => this.store.patch({ wizard: null });

  openRunDetails = (runId: string): void => this.store.patch({ runDetailsId: runId });
  closeRunDetails = (): void => this.store.patch({ runDetailsId: null });
  closeRejectedReport = (): void => this.store.patch({ rejectedReport: null });

  /** Starts the export of the selected finished runs (the export view takes it from here). */
  exportSelected = (): void => {
    const runIds = exportableRunIds(this.state);
    if (runIds.length === 0) return;
    if (this.state.exportRunning) {
      this.deps.alert(EXPORT_BUSY_TEXT);
      return;
    }
    this.store.patch({ exportRequest: { runIds } });
  };

  setMode = (mode: RunMode): void => {
    if (modeUsable(mode, this.state.availability)) this.store.patch({ mode });
  };

  // -------------------------------------------------------------------------------------------
  // Attestation: checks from this page (start-up, after the wizard, Recheck, retries) and the
  // backend's hourly result; each new result may open the dialog and may schedule a retry.

  async checkAttestation(): Promise<void> {
    this.store.patch({ attestationChecking: true });
    let result: AttestationResult;
    try {
      const reply = await invoke('verify_attestation');
      result = reply !== null && typeof reply === 'object' ? (reply as AttestationResult) : rejectedCheckRecord('no result');
    } catch (e) {
      result = rejectedCheckRecord(e);
    }
    this.store.patch({ attestationChecking: false });
    this.applyAttestation(result);
  }

  private applyAttestation(r: AttestationResult | null): void {
    if (!r || typeof r !== 'object' || Array.isArray(r)) return;
    const open = opensDialog(this.attestationLastOk, r);
    this.attestationLastOk = r.ok === true;
    this.cancelAttestationRetry();
    const retry = nextRetry(r, this.attestationRetries);
    this.attestationRetries = retry.count;
    const delay = this.mounted ? retry.delayMs : null;
    const patch = { attestation: r, attestationRetrying: delay !== null };
    this.store.patch(open ? { ...patch, attestationOpen: true } : patch);
    if (delay !== null) {
      this.attestationRetryTimer = setTimeout(() => {
        this.attestationRetryTimer = null;
        void this.checkAttestation();
      }, delay);
    }
  }

  private cancelAttestationRetry(): void {
    if (this.attestationRetryTimer !== null) clearTimeout(this.attestationRetryTimer);
    this.attestationRetryTimer = null;
  }

  openAttestation = (): void => this.store.patch({ attestationOpen: true });
  closeAttestation = (): void => this.store.patch({ attestationOpen: false });

  // -------------------------------------------------------------------------------------------
  // Pane widths

  startDrag = (pane: SizedPane, clientX: number): void => {
    this.drag = { pane, startX: clientX, start: this.state.paneWidths[pane] };
  };

  dragMove = (clientX: number): void => {
    const d = this.drag;
    if (!d) return;
    const w = draggedWidth(d.pane, d.start, clientX - d.startX);
    if (this.state.paneWidths[d.pane] !== w) this.store.patch({ paneWidths: { ...this.state.paneWidths, [d.pane]: w } });
  };

  resetPaneSizes = (): void => {
    this.store.patch({ paneWidths: DEFAULT_PANE_WIDTHS });
    invoke('reset_window_size').catch((e: unknown) => this.deps.log('reset_window_size:', e));
  };

  setReducedMotion = (on: boolean): void => {
    if (this.state.reducedMotion !== on) this.store.patch({ reducedMotion: on });
  };

  // -------------------------------------------------------------------------------------------
  // Staging

  /** Stages what passes the filter; refused and already staged paths go to the report. */
  async addPaths(paths: readonly string[], folder = false): Promise<void> {
    if (paths.length === 0) return;
    let sizes: Record<string, number> | null = null;
    try {
      sizes = sizeMap(asList(await invoke('stat_paths', { paths })));
      this.store.update((s) => ({ ...s, inputSizes: { ...s.inputSizes, ...sizes } }));
    } catch {
      sizes = null;
    }
    const { accepted, rejected } = partitionPaths(paths.map((path) => ({ path, size: sizes ? (sizes[path] ?? null) : null })));
    const staged = new Set(this.state.inputs);
    const taken = new Set<string>();
    const already: string[] = [];
    for (const p of accepted) {
      if (staged.has(p)) already.push(p);
      else taken.add(p);
    }
    const fresh = [...taken];
    if (fresh.length > 0) {
      this.store.update((s) => {
        const have = new Set(s.inputs);
        return {
          ...s,
          lastAdded: fresh,
          inputs: [...s.inputs, ...fresh.filter((p) => !have.has(p))],
          inputsHighlightTick: s.inputsHighlightTick + 1,
        };
      });
    }
    const items = [...rejected, ...already.map((path) => ({ path, reason: 'already imported' }))];
    if (items.length > 0) this.store.patch({ rejectedReport: { items, imported: fresh.length, folder } });
  }

  pickFiles = async (): Promise<void> => {
    const importDir = this.state.importDir;
    const answer = await dialog
      .open(importDir ? { multiple: true, directory: false, defaultPath: importDir } : { multiple: true, directory: false })
      .catch((e: unknown) => {
        this.deps.log('open dialog:', e);
        return null;
      });
    if (answer === null || answer === undefined) return;
    const paths = Array.isArray(answer) ? answer : [answer];
    if (paths.length === 0) return;
    await this.addPaths(paths, false);
    this.rememberImportDir(folderPart(paths[paths.length - 1]!));
  };

  pickFolder = async (): Promise<void> => {
    const importDir = this.state.importDir;
    const answer = await dialog
      .open(importDir ? { directory: true, defaultPath: importDir } : { directory: true })
      .catch((e: unknown) => {
        this.deps.log('open dialog:', e);
        return null;
      });
    const folder = Array.isArray(answer) ? answer[0] : answer;
    if (!folder) return;
    let files: string[] | null = null;
    try {
      files = asList<string>(await invoke('expand_paths', { paths: [folder] }));
    } catch (e) {
      this.deps.log('expand_paths:', e);
    }
    if (files?.length === 0) this.reportEmptyFolders([folder]);
    else if (files) await this.addPaths(files, true);
    this.rememberImportDir(folder);
  };

  async handleDrop(dropped: string[]): Promise<void> {
    if (dropped.length === 0) return;
    let paths = dropped;
    try {
      const expanded = await invoke('expand_paths', { paths: dropped });
      if (Array.isArray(expanded)) paths = expanded as string[];
    } catch (e) {
      this.deps.log('expand_paths (drop):', e);
    }
    if (paths.length === 0) {
      this.reportEmptyFolders(dropped);
      return;
    }
    const folder = paths.length !== dropped.length || paths.some((p, i) => p !== dropped[i]);
    await this.addPaths(paths, folder);
    this.rememberImportDir(folderPart(paths[paths.length - 1]!));
    this.store.update((s) => ({ ...clearRunSelection(s), runDetailsId: null }));
  }

  /** Says that an added folder brought nothing, where refused files are reported. */
  private reportEmptyFolders(folders: string[]): void {
    this.store.patch({ rejectedReport: { items: [], imported: 0, folder: true, emptyFolders: folders } });
  }

  private rememberImportDir(folder: string): void {
    if (!folder || folder === this.state.importDir) return;
    this.store.patch({ importDir: folder });
    invoke('update_config', { patch: { import_dir: folder } }).catch((e: unknown) =>
      this.deps.log('update_config (import dir):', e),
    );
  }

  inputRowClick = (index: number, path: string, shift: boolean): void =>
    this.store.update((s) => clickInputRow(s, index, path, shift));

  deselectAllInputs = (): void => this.store.patch({ selectedInputs: new Set(), inputAnchor: null });

  askDeleteSelected = (): void => {
    const n = this.state.selectedInputs.size;
    if (n === 0) return;
    this.requestConfirm({
      title: n === 1 ? 'Remove this file?' : `Remove ${n} files?`,
      message: "They'll be dropped from the Inputs list. The files themselves aren't deleted from disk.",
      confirmLabel: 'Yes, remove',
      onConfirm: () => this.store.update((s) => ({ ...removeSelectedInputs(s), confirm: null })),
    });
  };

  /** Starts a run of the given paths, else the selected staged paths, else the whole list. */
  runStart = async (paths?: readonly string[], rerunOf?: string): Promise<void> => {
    this.trace('click');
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
    this.trace('run_pipeline_invoke_returned');
    if (rerunOf !== undefined && typeof runId === 'string' && runId !== '') {
      this.store.patch({ selectedRuns: [runId], currentRunId: runId, runAnchor: null, scrollToRunId: runId });
    }
    await this.refreshRuns();
  };

  // -------------------------------------------------------------------------------------------
  // Runs list and run control

  /** A click on a run row; the row's index is its place in the list at the moment of the click. */
  selectRunRow = (run: Run, mods: ClickModifiers): void => {
    this.trace('row_clicked');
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
      this.deps.alert(`Resume failed: ${errorText(e)}`);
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
    this.requestConfirm({
      title: 'Cancel run?',
      message: "This is unrecoverable — you won't be able to resume. The run's output so far stays on disk until you delete it.",
      confirmLabel: 'Yes, cancel',
      onConfirm: async () => {
        try {
          await invoke('cancel_run', { runId });
        } catch (e) {
          // For instance a run that ended while the user confirmed: it is left as it is.
          this.deps.log('cancel_run:', e);
          this.deps.alert(`Cancel failed: ${errorText(e)}`);
        }
        this.closeConfirm();
        await this.refreshRuns();
      },
    });
  };

  askDeleteRuns = (): void => {
    const ids = [...this.state.selectedRuns];
    const n = ids.length;
    if (n === 0) return;
    this.requestConfirm({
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

  // -------------------------------------------------------------------------------------------
  // Launch traces

  trace(step: string): void {
    const now = this.deps.perfNow();
    if (this.traceT0 === null) this.traceT0 = now;
    const t = ((now - this.traceT0) / 1000).toFixed(3);
    const wall = (Date.now() / 1000).toFixed(3);
    invoke('record_dev_trace', { line: `[LAUNCH_TRACE] ${step} t=${t} wall=${wall}` }).catch(() => {});
  }
}

function sizeMap(entries: readonly { path?: unknown; size_bytes?: unknown }[]): Record<string, number> {
  const out: Record<string, number> = {};
  for (const e of entries) {
    if (e && typeof e.path === 'string') out[e.path] = typeof e.size_bytes === 'number' ? e.size_bytes : 0;
  }
  return out;
}

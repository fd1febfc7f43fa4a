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
// The work of each concern lives in a part of its own (staging.ts, runSelection.ts, runControl.ts,
// attestationChecks.ts, paneLayout.ts); the screen holds the state and hands each method to its
// part.
// Everything here runs without a DOM: tests drive it with the fake bridge and fake timers.

import { invoke, listen, opener, DRAG_EVENTS, type DragDropPayload, type Unlisten } from '../ipc';
import { type AttestationResult } from '../model/attestation';
import { judgeAvailability } from '../model/availability';
import { asConfig } from '../model/configKeys';
import { isRunMode, modeUsable, type RunMode } from '../model/modes';
import { type SizedPane } from '../model/paneLimits';
import { type Run } from '../model/runDisplay';
import { AttestationChecks } from './attestationChecks';
import {
  anyRunning,
  clearRunSelection,
  currentRunKey,
  exportableCount,
  exportableRunIds,
  initialMainState,
  type ClickModifiers,
  type ConfirmRequest,
  type MainState,
  type NavigateTarget,
  type Notice,
  type SelectedDoc,
} from './mainState';
import { PaneLayout } from './paneLayout';
import { RunControl } from './runControl';
import { RunSelection } from './runSelection';
import { Coalescer, Ticker } from './scheduler';
import { errorText } from '../model/errorWords';
import { asList, defaultDeps, type MainScreenDeps, type ScreenContext } from './screenContext';
import { Staging } from './staging';
import { settled, startupPatch } from './startupConfig';
import { Store } from './store';

export { STATE_WAIT_LIMIT_MS, STATE_WAIT_STEP_MS } from './runControl';
export type { MainScreenDeps } from './screenContext';

export const RUNS_REFRESH_MS = 250;
export const OUTPUT_REFRESH_MS = 500;
export const RUNS_POLL_MS = 500;
export const CLOCK_TICK_MS = 1000;
/** A staging list longer than this is written to the configuration after it is drawn. */
export const LONG_INPUT_LIST = 5000;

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

export class MainScreen implements ScreenContext {
  readonly store: Store<MainState>;
  readonly deps: MainScreenDeps;
  private readonly unlisteners: Unlisten[] = [];
  private mounted = false;
  private started = false;
  private traceT0: number | null = null;
  private pointerHeldInRuns = false;
  private configWriteSeq = 0;
  private configRead = false;
  private exportEnabled: boolean | null = null;
  private noticeCount = 0;
  // The parts, one per concern; the screen's methods below hand their work to them.
  private readonly staging: Staging;
  private readonly control: RunControl;
  private readonly selection: RunSelection;
  private readonly attestationChecks: AttestationChecks;
  private readonly layout: PaneLayout;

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
    this.staging = new Staging(this);
    this.control = new RunControl(this);
    this.selection = new RunSelection(this);
    this.attestationChecks = new AttestationChecks(this, () => this.mounted);
    this.layout = new PaneLayout(this);
    this.runsRefresh = new Coalescer(
      RUNS_REFRESH_MS,
      () => this.onRunsRefreshFired(),
      (armed) => this.trace(armed ? 'scheduleruns_armed' : 'scheduleruns_skipped_pending'),
    );
    this.treeRefresh = new Coalescer(OUTPUT_REFRESH_MS, () => void this.selection.loadTree(false));
    this.factsRefresh = new Coalescer(OUTPUT_REFRESH_MS, () => void this.selection.loadFacts());
    this.docRefresh = new Coalescer(OUTPUT_REFRESH_MS, () => this.selection.onDocRefreshFired());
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
    this.unlisteners.push(listen<AttestationResult>('attestation-updated', (r) => this.attestationChecks.applyAttestation(r)));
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
    this.attestationChecks.cancelAttestationRetry();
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
        settled(invoke('get_config')),
        invoke('get_settings').catch(() => ({})),
      ]);
      const s = asConfig(settings);
      if (needs === true) this.store.patch({ wizard: { firstRun: true, easy: s['bundled_key_set'] === true } });
      // Settings that could not be read are never written back as the defaults the page shows:
      // the staged files and the mode stay as stored until a later start reads them.
      this.configRead = cfg.ok;
      if (!cfg.ok) {
        this.deps.log('get_config failed:', cfg.e);
        const why = errorText(cfg.e);
        this.store.patch({ settingsUnread: why });
        this.notify({
          title: 'Settings could not be read',
          text: `${why}. Your staged files and run mode stay as they were stored; changes made now are not saved. Quit and open Quillmere again to retry.`,
        });
      }
      const p = startupPatch(cfg.ok ? asConfig(cfg.v) : {}, s);
      this.store.patch(p);
      if (p.inputs && p.inputs.length > 0) void this.staging.statInputs(p.inputs);
    } catch (e) {
      this.deps.log('bootstrap:', e);
    } finally {
      this.store.patch({ startupDone: true });
    }
  }

  /** Re-reads which modes are usable; may switch away from a mode that is not. */
  async refreshAvailability(): Promise<void> {
    const judged = this.state.mode;
    const reads = await Promise.all(
      (['get_settings', 'get_config', 'local_model_status'] as const).map((cmd) => settled(invoke(cmd))),
    );
    // A read that failed is no answer: the availability judged before stays, and so does the mode.
    for (const [i, cmd] of (['get_settings', 'get_config', 'local_model_status'] as const).entries()) {
      const read = reads[i]!;
      if (!read.ok) {
        this.deps.log(`${cmd} failed:`, read.e);
        return;
      }
    }
    const [settings, cfg, status] = reads.map((r) => asConfig(r.ok ? r.v : null));
    const { availability, mode } = judgeAvailability(settings!, cfg!, status!, judged);
    this.store.patch(mode ? { availability, mode } : { availability });
  }

  // -------------------------------------------------------------------------------------------
  // Reactions to state changes

  private react(next: MainState, prev: MainState): void {
    if (next.runs !== prev.runs) this.onRunsChanged(next);
    if (currentRunKey(next) !== currentRunKey(prev)) this.onCurrentRunChanged(next);
    if (next.selectedDoc !== prev.selectedDoc) void this.selection.loadDoc(this.state.selectedDoc);
    const s = this.state;
    if (s.startupDone && this.configRead && (s.inputs !== prev.inputs || s.mode !== prev.mode || !prev.startupDone)) {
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
    this.control.traceRuns(s);
  }

  private onCurrentRunChanged(s: MainState): void {
    const runId = currentRunKey(s);
    this.treeRefresh.cancel();
    this.store.update((st) => ({
      ...st,
      tree: [],
      treeError: null,
      openDirs: new Set(),
      knownOpenable: new Set(),
      selectedDoc: st.selectedDoc && st.selectedDoc.runId !== runId ? null : st.selectedDoc,
      history: [],
      historyIndex: -1,
    }));
    if (runId === null) return;
    void this.selection.loadTree(true);
    const run = s.runs.find((r) => r.run_id === runId);
    if (run?.status === 'running' || !Object.hasOwn(this.state.runFacts, runId)) void this.selection.loadFacts(true);
  }

  /**
   * Writes the staging list and mode to the configuration. A long list is written once the page
   * has drawn it (writing it out holds the page a moment), and only the latest one.
   */
  private writeInputsAndMode(): void {
    const seq = ++this.configWriteSeq;
    const send = () => {
      if (seq !== this.configWriteSeq) return;
      const { inputs, mode } = this.state;
      invoke('update_config', { patch: { inputs, mode } }).catch((e: unknown) => {
        if (seq === this.configWriteSeq) this.deps.log('update_config (inputs/mode):', e);
      });
    };
    if (this.state.inputs.length > LONG_INPUT_LIST) setTimeout(send, 0);
    else send();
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
  refreshRuns(): Promise<void> {
    return this.control.refreshRuns();
  }

  /** A mouse button went down in the runs pane: hold back scheduled refreshes. */
  pointerDownInRuns(): void {
    this.pointerHeldInRuns = true;
  }

  /** A mouse button went up anywhere: release the hold and refresh at once. */
  pointerUp(): void {
    this.layout.endDrag();
    if (!this.pointerHeldInRuns) return;
    this.pointerHeldInRuns = false;
    void this.refreshRuns();
  }


  // -------------------------------------------------------------------------------------------
  // Navigation (runSelection.ts)

  /** Opens a document of a run, making that run current when it is listed. */
  navigateTo = (t: NavigateTarget): boolean => this.selection.navigateTo(t);
  /** Opens a record through the navigation history. */
  openDoc = (doc: SelectedDoc): void => this.selection.openDoc(doc);
  /** The run tree's selection: a record opens it through the history; null clears it. */
  setSelectedFile = (doc: SelectedDoc | null): void => this.selection.setSelectedFile(doc);
  back = (): void => this.selection.back();
  forward = (): void => this.selection.forward();
  setOpenDirs = (dirs: ReadonlySet<string>): void => this.selection.setOpenDirs(dirs);


  openUrl = (url: string): void => {
    opener.openUrl(url).catch((e: unknown) => this.deps.log('openUrl:', e));
  };

  // -------------------------------------------------------------------------------------------
  // Modals

  requestConfirm = (req: ConfirmRequest): void => this.store.patch({ confirm: req });
  closeConfirm = (): void => this.store.patch({ confirm: null });
  notify = (notice: Notice): void => {
    const id = ++this.noticeCount;
    this.store.update((s) => ({ ...s, notices: [...s.notices, { ...notice, id }] }));
  };
  /** The report shown was read: the next one, if any, shows. */
  closeNotice = (): void => this.store.update((s) => ({ ...s, notices: s.notices.slice(1) }));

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
      this.notify({ title: 'Export already running', text: EXPORT_BUSY_TEXT });
      return;
    }
    this.store.patch({ exportRequest: { runIds } });
  };

  setMode = (mode: RunMode): void => {
    if (modeUsable(mode, this.state.availability)) this.store.patch({ mode });
  };

  // -------------------------------------------------------------------------------------------
  // Attestation (attestationChecks.ts)

  checkAttestation(): Promise<void> {
    return this.attestationChecks.checkAttestation();
  }

  openAttestation = (): void => this.store.patch({ attestationOpen: true });
  closeAttestation = (): void => this.store.patch({ attestationOpen: false });

  // -------------------------------------------------------------------------------------------
  // Pane widths (paneLayout.ts)

  startDrag = (pane: SizedPane, clientX: number): void => this.layout.startDrag(pane, clientX);
  dragMove = (clientX: number): void => this.layout.dragMove(clientX);
  resetPaneSizes = (): void => this.layout.resetPaneSizes();
  setReducedMotion = (on: boolean): void => this.layout.setReducedMotion(on);

  // -------------------------------------------------------------------------------------------
  // Staging (staging.ts)

  /** Stages what passes the filter; refused and already staged paths go to the report. */
  addPaths(paths: readonly string[], folder = false): Promise<void> {
    return this.staging.addPaths(paths, folder);
  }

  handleDrop(dropped: string[]): Promise<void> {
    return this.staging.handleDrop(dropped);
  }

  pickFiles = (): Promise<void> => this.staging.pickFiles();
  pickFolder = (): Promise<void> => this.staging.pickFolder();
  inputRowClick = (index: number, path: string, shift: boolean): void => this.staging.inputRowClick(index, path, shift);
  deselectAllInputs = (): void => this.staging.deselectAllInputs();
  askDeleteSelected = (): void => this.staging.askDeleteSelected();

  // -------------------------------------------------------------------------------------------
  // Runs list and run control (runSelection.ts, runControl.ts)

  /** A click on a run row; the row's index is its place in the list at the moment of the click. */
  selectRunRow = (run: Run, mods: ClickModifiers): void => this.selection.selectRunRow(run, mods);
  selectAll = (): boolean => this.selection.selectAll();
  clearSelection = (): void => this.selection.clearSelection();
  scrolledTo = (): void => this.selection.scrolledTo();

  /** Starts a run of the given paths, else the selected staged paths, else the whole list. */
  runStart = (paths?: readonly string[], rerunOf?: string): Promise<void> => this.control.runStart(paths, rerunOf);
  pause = (runId: string): Promise<void> => this.control.pause(runId);
  resume = (runId: string): Promise<void> => this.control.resume(runId);
  askCancel = (runId: string): void => this.control.askCancel(runId);
  askDeleteRuns = (): void => this.control.askDeleteRuns();
  rename = (runId: string, text: string): void => this.control.rename(runId, text);

  /** Re-reads the runs every 250 ms until the run has the wanted status, for at most 8 s. */
  waitForStatus(runId: string, status: string): Promise<boolean> {
    return this.control.waitForStatus(runId, status);
  }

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


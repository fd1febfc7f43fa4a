// The main screen: the page's root view. It lays out the top bar and the three panes, hosts every
// modal and the chat panel, and hands each view its data and callbacks. The state and its rules
// live in state/mainScreen.ts; this file only draws them.

import { keepWindowFocus } from '../../components/windowFocus';
import { useEffect, useRef, useState } from 'preact/hooks';
import { tabbables } from '../../components/tabOrder';
import { ready } from '../../ipc';
import { fittedPaneWidths, SPLITTERS_WIDTH, type SizedPane } from '../../model/paneLimits';
import { announce, LiveAnnouncer } from '../../components/announce';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { NoticeDialog } from '../../components/NoticeDialog';
import { modalDialogOpen } from '../../components/dialogFocus';
import { keepFocus } from '../../components/focusKeeper';
import { MainScreen } from '../../state/mainScreen';
import {
  canRun,
  currentRun,
  runLabel,
  runName,
  sameModeActive,
  shownDoc,
  soleInputFile,
} from '../../state/mainState';
import { MainScreenContext, useMainState } from '../../state/useMainScreen';
import { AttestationBadge, AttestationDialog } from '../attestation/Attestation';
import { ChatPanel } from '../chat/ChatPanel';
import { DocumentPane } from '../documentPane/DocumentPane';
import { ExportFlow } from '../export/ExportFlow';
import { RunDetails } from '../runDetails/RunDetails';
import { RunTreeView } from '../runTree/RunTreeView';
import { RunsPane } from '../runs/RunsPane';
import { SettingsDialog } from '../settings/SettingsDialog';
import { DropOverlay } from '../staging/DropOverlay';
import { InputPane } from '../staging/InputPane';
import { hasReport, RejectedFilesReport } from '../staging/RejectedFilesReport';
import { OnboardingWizard } from '../wizard/OnboardingWizard';
import { TopBar } from './TopBar';

export { MENU_EVENTS } from '../../state/mainScreen';

function Splitter({ pane, screen }: { pane: SizedPane; screen: MainScreen }) {
  return (
    <div
      class="splitter"
      aria-hidden="true"
      data-pane={pane}
      onMouseDown={(e) => {
        e.preventDefault();
        screen.startDrag(pane, e.clientX);
      }}
    />
  );
}

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable;
}

/** Window-level input: splitter drags, the held runs refresh, select all, reduced motion. */
function useWindowInput(screen: MainScreen): void {
  useEffect(() => {
    const onMove = (e: MouseEvent) => screen.dragMove(e.clientX);
    const onUp = () => screen.pointerUp();
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && (e.key === 'a' || e.key === 'A') && !isEditable(e.target) && !modalDialogOpen()) {
        if (screen.selectAll()) e.preventDefault();
      }
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    window.addEventListener('keydown', onKey);
    const mq = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
    const onMotion = () => screen.setReducedMotion(mq?.matches ?? false);
    onMotion();
    mq?.addEventListener?.('change', onMotion);
    return () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
      window.removeEventListener('keydown', onKey);
      mq?.removeEventListener?.('change', onMotion);
    };
  }, [screen]);
}

/**
 * At a launch the focus starts in the panes, so that a screen reader and the keys start somewhere:
 * on the runs list once runs are listed, until then on the first control of the panes. A focus
 * the user (or a dialog) placed is left alone.
 */
function useLaunchFocus(runCount: number): void {
  const placed = useRef<HTMLElement | null>(null);
  const done = useRef(false);
  useEffect(() => {
    if (done.current) return;
    const a = document.activeElement;
    const free = !a || a === document.body || a === placed.current;
    if (!free || modalDialogOpen()) {
      done.current = true;
      return;
    }
    const home = document.querySelector<HTMLElement>('[data-focus-home]');
    if (!home) return;
    const row = runCount > 0 ? home.querySelector<HTMLElement>('.runs-list [role=row][tabindex="0"]') : null;
    const target = row ?? tabbables(home)[0] ?? null;
    if (!target) return;
    target.focus({ preventScroll: true });
    placed.current = target;
    if (row) done.current = true;
  }, [runCount]);
}

/** The width of the window, kept current as it is resized. */
function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return width;
}

/**
 * Below this width of the document pane, the open chat panel at the window's right edge would
 * leave too little of the document beside it to show a followed citation: the panel then sits over
 * the runs and tree panes instead, and the document pane stays in view.
 */
export const CHAT_BESIDE_DOCUMENT_MIN = 760;

export function App({ controller }: { controller?: MainScreen } = {}) {
  const [screen] = useState(() => controller ?? new MainScreen());
  const state = useMainState(screen);
  useWindowInput(screen);
  // A control that goes away or is disabled hands the focus to its successor, never to the body.
  useEffect(() => keepFocus(), []);
  // Tab stays in the page; the focus the window hands back goes to the control that had it.
  useEffect(() => keepWindowFocus(), []);
  const windowWidth = useWindowWidth();
  // A narrow window takes room from the two left panes before the document pane gets too narrow.
  const paneWidths = fittedPaneWidths(state.paneWidths, windowWidth);
  const leftPanes = paneWidths.runs + paneWidths.middle + SPLITTERS_WIDTH;
  const chatOverPanes = windowWidth - leftPanes < CHAT_BESIDE_DOCUMENT_MIN;

  useLaunchFocus(state.runs.length);

  useEffect(() => {
    const unmount = screen.mount();
    // Last mount effect of the page (children's effects run first): every listener is in place,
    // so the host may now deliver the events it held back.
    ready();
    return unmount;
  }, [screen]);

  const run = currentRun(state);
  const showBadge = state.mode === 'tee' || (state.attestation !== null && state.attestation.ok !== true);
  const runDetailsRun = state.runDetailsId ? (state.runs.find((r) => r.run_id === state.runDetailsId) ?? null) : null;

  return (
    <MainScreenContext.Provider value={screen}>
      <div class={chatOverPanes ? 'app chat-over-panes' : 'app'} style={{ '--left-panes': `${leftPanes}px` }}>
        <TopBar
          mode={state.mode}
          availability={state.availability}
          modeUnknown={state.settingsUnread !== null}
          onMode={screen.setMode}
          onOpenSettings={screen.openSettings}
          badge={
            showBadge ? (
              <AttestationBadge
                attestation={state.attestation}
                checking={state.attestationChecking}
                retrying={state.attestationRetrying}
                onClick={screen.openAttestation}
              />
            ) : null
          }
        />
        <div class="body body-3pane" data-focus-home>
          <section
            class="pane runs-pane"
            style={{ width: `${paneWidths.runs}px` }}
            onMouseDown={() => screen.pointerDownInRuns()}
          >
            <RunsPane screen={screen} state={state} />
          </section>
          <Splitter pane="runs" screen={screen} />
          <section class="pane tree-pane" style={{ width: `${paneWidths.middle}px` }}>
            {run ? (
              <RunTreeView
                key={run.run_id}
                run={run}
                tree={state.tree}
                treeError={state.treeError}
                openDirs={state.openDirs}
                setOpenDirs={screen.setOpenDirs}
                selectedFile={state.selectedDoc}
                setSelectedFile={screen.setSelectedFile}
                alias={state.runAliases[run.run_id]}
                onRename={(text) => {
                  screen.rename(run.run_id, text);
                  announce(text.trim() ? `Run renamed to ${text.trim()}` : 'Run name removed');
                }}
                mode={state.mode}
                startedRunId={state.startedRunId}
                canRun={canRun(state)}
                runLabel={runLabel(state)}
                onRun={() => void screen.runStart(run.inputs ?? [], run.run_id)}
                sameModeActive={sameModeActive(state)}
                onOpenDetails={() => screen.openRunDetails(run.run_id)}
                refreshTick={state.treeRefreshTick}
              />
            ) : (
              <InputPane screen={screen} state={state} />
            )}
          </section>
          <Splitter pane="middle" screen={screen} />
          <section class="pane md-pane">
            <DocumentPane
              selectedRun={run}
              selectedFile={state.selectedDoc}
              content={shownDoc(state).text}
              error={shownDoc(state).error}
              inputsCount={state.inputs.length}
              runsCount={state.runs.length}
              onNavigate={screen.navigateTo}
              onOpenUrl={screen.openUrl}
              canBack={state.historyIndex > 0}
              canForward={state.historyIndex < state.history.length - 1}
              onBack={screen.back}
              onForward={screen.forward}
              runFacts={run ? (state.runFacts[run.run_id] ?? []) : []}
              soleInputFile={soleInputFile(state.tree)}
              refreshTick={state.docRefreshTick}
            />
          </section>
        </div>
        {/* Overlays, each present only while its state says so. */}
        {state.wizard && (
          <OnboardingWizard
            easy={state.wizard.easy}
            allowCancel={!state.wizard.firstRun}
            onComplete={screen.completeWizard}
            onCancel={screen.cancelWizard}
          />
        )}
        {state.settingsOpen && (
          <SettingsDialog
            onClose={screen.closeSettings}
            onChanged={() => void screen.refreshAvailability()}
            onResetPaneSizes={screen.resetPaneSizes}
          />
        )}
        {state.attestationOpen && (
          <AttestationDialog
            attestation={state.attestation}
            checking={state.attestationChecking || state.attestation === null}
            retrying={state.attestationRetrying}
            onRecheck={() => void screen.checkAttestation()}
            onClose={screen.closeAttestation}
          />
        )}
        {state.runDetailsId && (
          <RunDetails
            runId={state.runDetailsId}
            run={runDetailsRun}
            nowMs={state.nowMs}
            onClose={screen.closeRunDetails}
          />
        )}
        {hasReport(state.rejectedReport) && (
          <RejectedFilesReport data={state.rejectedReport} onClose={screen.closeRejectedReport} />
        )}
        {state.exportRequest && (
          <ExportFlow request={state.exportRequest} onClose={() => screen.store.patch({ exportRequest: null })} />
        )}
        {state.confirm && (
          <ConfirmDialog
            title={state.confirm.title}
            message={state.confirm.message}
            confirmLabel={state.confirm.confirmLabel}
            onConfirm={() => void state.confirm?.onConfirm()}
            onCancel={screen.closeConfirm}
          />
        )}
        {state.notices[0] && (
          <NoticeDialog key={state.notices[0].id} title={state.notices[0].title} text={state.notices[0].text} onClose={screen.closeNotice} />
        )}
        {state.dropOverlay && <DropOverlay />}
        <LiveAnnouncer />
        <ChatPanel
          resolveRunName={(id) => runName(screen.state, id)}
          requestConfirm={(req) =>
            screen.requestConfirm({
              ...req,
              onConfirm: async () => {
                await req.onConfirm();
                screen.closeConfirm();
              },
            })
          }
          notify={screen.notify}
          onNavigate={screen.navigateTo}
        />
      </div>
    </MainScreenContext.Provider>
  );
}

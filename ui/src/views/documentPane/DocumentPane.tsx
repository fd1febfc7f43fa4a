// The document pane: the selected document of the current run with back and forward, find in
// document, scrolling to an anchor with a short flash, and the routing from a path to the input
// document view or one of the result views.

import { Said } from '../../components/announce';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ActionsView } from '../results/ActionsView';
import { EntityView } from '../results/EntityView';
import { FactsView } from '../results/FactsView';
import { InsightsView } from '../results/InsightsView';
import { PatternsView } from '../results/PatternsView';
import { followAnchor, flashTitleOnce, scrollInstantly, type Follower } from './anchorFollow';
import { modalDialogOpen } from '../../components/dialogFocus';
import { refocus } from '../../components/refocus';
import { usable } from '../../components/tabOrder';
import { FindBar } from './FindBar';
import { InputDocument } from './InputDocument';
import type { Run } from '../../state/mainState';
import type { Navigate, SelectedDoc } from './navigation';

export interface DocumentPaneProps {
  selectedRun: Run | null | undefined;
  selectedFile: SelectedDoc | null | undefined;
  content: string;
  error: string | null | undefined;
  inputsCount: number;
  runsCount: number;
  onNavigate: Navigate;
  onOpenUrl?: (url: string) => void;
  canBack: boolean;
  canForward: boolean;
  onBack: () => void;
  onForward: () => void;
  runFacts: unknown;
  soleInputFile: string | null | undefined;
  refreshTick: number;
}

/** The pane title: the last segment of the path without ".md". */
export function paneTitle(relPath: string): string {
  const last = relPath.split('/').pop() ?? '';
  return last.endsWith('.md') ? last.slice(0, -3) : last;
}

function between(relPath: string, prefix: string): string | null {
  if (!relPath.startsWith(prefix) || !relPath.endsWith('.md')) return null;
  const mid = relPath.slice(prefix.length, -3);
  return mid === '' ? null : mid;
}

function isEntityPage(relPath: string): boolean {
  return /(^|\/)2-entities\//.test(relPath);
}

function Body(p: DocumentPaneProps & { selectedFile: SelectedDoc }) {
  const f = p.selectedFile;
  const rel = f.relPath;
  const common = { runId: f.runId, refreshTick: p.refreshTick, onNavigate: p.onNavigate };
  if (rel.startsWith('0-inputs/')) {
    if (!p.content) return null;
    return (
      <InputDocument
        runId={f.runId}
        relPath={rel}
        text={p.content}
        runFacts={p.runFacts}
        soleInputFile={p.soleInputFile}
        chunkOffset={f.chunkOffset}
        chunkLen={f.chunkLen}
        anchor={f.anchor}
        onNavigate={p.onNavigate}
      />
    );
  }
  const topic = between(rel, '1-facts/');
  if (topic !== null) return <FactsView key={`${f.runId}/facts`} {...common} topic={topic} anchor={f.anchor} />;
  const entityId = between(rel, '2-entities/');
  if (entityId !== null) return <EntityView key={`${f.runId}/entity`} {...common} entityId={entityId} />;
  const ptopic = between(rel, '3-patterns/');
  if (ptopic !== null) return <PatternsView key={`${f.runId}/patterns`} {...common} topic={ptopic} />;
  if (rel === '4-insights.md') return <InsightsView {...common} />;
  if (rel === '5-actions.md') return <ActionsView {...common} />;
  return <p class="muted">{`No view registered for ${rel}.`}</p>;
}

export function DocumentPane(props: DocumentPaneProps) {
  const { selectedFile: file } = props;
  const rootRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const follower = useRef<Follower | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [findFocusTick, setFindFocusTick] = useState(0);
  // Where Ctrl+F was pressed: the focus goes back there when the bar closes with the focus in it.
  const findOpener = useRef<HTMLElement | null>(null);
  // Back and Forward change the run tree's selection, which a screen reader takes for a move of the
  // focus into the tree: once the page has settled, the button (or its successor) is given the
  // focus again, so that the reader stays where the user is.
  const stepped = useRef(false);
  const openedKey = file ? `${file.runId}\u0000${file.relPath}\u0000${file.anchor ?? ''}` : '';
  useEffect(() => {
    if (!stepped.current) return;
    stepped.current = false;
    const t = setTimeout(() => {
      const a = document.activeElement;
      if (a instanceof HTMLElement && a.closest('.md-nav')) refocus(a);
    }, 0);
    return () => clearTimeout(t);
  }, [openedKey]);
  const step = (go: () => void) => () => {
    stepped.current = true;
    go();
  };
  useLayoutEffect(() => {
    if (findOpen) return;
    const opener = findOpener.current;
    findOpener.current = null;
    const a = document.activeElement;
    if (opener && usable(opener) && (!a || a === document.body)) opener.focus();
  }, [findOpen]);

  const scroller = () => {
    const root = rootRef.current;
    return (root?.closest('.md-pane') as HTMLElement | null) ?? root;
  };

  // Cmd+F / Ctrl+F opens the find bar while a document is selected; Esc closes it. Both belong to
  // an open dialog while there is one.
  const hasFile = !!file;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (modalDialogOpen()) return;
      if ((e.metaKey || e.ctrlKey) && (e.key === 'f' || e.key === 'F') && hasFile) {
        e.preventDefault();
        const a = document.activeElement;
        if (!(a instanceof HTMLElement && a.closest('.find-bar'))) findOpener.current = a instanceof HTMLElement && a !== document.body ? a : null;
        setFindOpen(true);
        setFindFocusTick((t) => t + 1);
      } else if (e.key === 'Escape') {
        setFindOpen(false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [hasFile]);

  const runId = file?.runId;
  const relPath = file?.relPath;
  const anchor = file?.anchor ?? '';
  const waitingForText = !!relPath && relPath.startsWith('0-inputs/') && !props.content;
  useLayoutEffect(() => {
    follower.current?.stop();
    follower.current = null;
    if (!file || waitingForText) return;
    const sc = scroller();
    const content = contentRef.current;
    if (!sc || !content) return;
    const entity = isEntityPage(file.relPath);
    if (entity && file.highlight !== false) {
      follower.current = flashTitleOnce(content);
    } else if (!anchor || entity) {
      const raf = requestAnimationFrame(() => scrollInstantly(sc, 0));
      return () => cancelAnimationFrame(raf);
    } else {
      follower.current = followAnchor(sc, content, anchor, file.scrollBehavior ?? 'auto', file.highlight !== false);
    }
    return () => {
      follower.current?.stop();
      follower.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.content, relPath, anchor, runId, waitingForText]);

  useEffect(() => {
    follower.current?.attempt();
  }, [props.refreshTick]);

  if (!file) {
    let body;
    if (props.selectedRun) body = <p class="empty">Pick a file from the run tree to preview.</p>;
    else if (props.runsCount === 0 && props.inputsCount === 0) {
      body = (
        <div class="empty">
          <h2>Ready when you are.</h2>
          <p>
            Add files in the <strong>middle pane</strong>, then run the pipeline. Outputs will appear here.
          </p>
        </div>
      );
    } else body = <p class="empty">Select a run on the left to browse its output.</p>;
    return (
      <div class="doc-pane" ref={rootRef}>
        {body}
      </div>
    );
  }

  return (
    <div class="doc-pane" ref={rootRef}>
      <div class="md-nav">
        <button type="button" class="nav-btn" title="Back" aria-label="Back" disabled={!props.canBack} onClick={step(props.onBack)}>
          <span aria-hidden="true">‹</span>
        </button>
        <button type="button" class="nav-btn" title="Forward" aria-label="Forward" disabled={!props.canForward} onClick={step(props.onForward)}>
          <span aria-hidden="true">›</span>
        </button>
        <span class="pane-title md-pane-title">{paneTitle(file.relPath)}</span>
        <FindBar
          open={findOpen}
          focusTick={findFocusTick}
          onClose={() => setFindOpen(false)}
          contentRef={contentRef}
          scroller={scroller}
          docKey={`${file.runId}\u0000${file.relPath}\u0000${props.content}`}
        />
      </div>
      <div class="doc-content" ref={contentRef} tabIndex={-1}>
        {props.error ? <Said class="error">{`Couldn't read file: ${props.error}`}</Said> : <Body {...props} selectedFile={file} />}
      </div>
    </div>
  );
}

// The run tree view: the current run's outputs as folders and documents, the run name control,
// the heading entries of the insights and actions files, and the run button.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { startedRunRow } from '../../components/focusSuccessor';
import { RenamedButton } from '../../components/renamed';
import { Unreadable } from '../../components/errors';
import { sameJson } from '../../state/sameJson';
import { invoke } from '../../ipc';
import { RUN_MODES, type RunMode } from '../../model/modes';
import type { Run, TreeNode } from '../../state/mainState';
import { asRecList, isRec, str } from '../../render/records';
import type { SelectedDoc } from '../documentPane/navigation';
import type { HeadingEntry } from './headingEntry';
import { TreeRows } from './TreeRows';

export type { TreeNode } from '../../state/mainState';
export { visibleTreeItems, type TreeItem } from './TreeRows';

export type { HeadingEntry } from './headingEntry';

export interface RunTreeViewProps {
  run: Run;
  tree: TreeNode[];
  /** Why the tree could not be read (what it shows is less than the run's output); null when it could. */
  treeError: string | null;
  openDirs: ReadonlySet<string>;
  setOpenDirs: (next: ReadonlySet<string>) => void;
  selectedFile: SelectedDoc | null | undefined;
  setSelectedFile: (doc: SelectedDoc | null) => void;
  alias: string | undefined;
  onRename: (text: string) => void;
  mode: RunMode;
  /** The run the last start made (the run button hands it the focus). */
  startedRunId: string | null;
  canRun: boolean;
  runLabel: string;
  onRun: () => void;
  sameModeActive: boolean;
  onOpenDetails: () => void;
  refreshTick: number;
}

export function insightEntries(reply: unknown): HeadingEntry[] {
  if (!isRec(reply)) return [];
  const out: HeadingEntry[] = [];
  let n = 0;
  for (const [kind, prefix] of [
    ['cross_domain', 'cross-domain'],
    ['critical', 'critical'],
  ] as const) {
    asRecList(reply[kind]).forEach((ins, i) => {
      out.push({ anchor: `${prefix}-${i + 1}`, number: ++n, label: str(ins['name']) || '(unnamed insight)' });
    });
  }
  return out;
}

export function actionEntries(reply: unknown): HeadingEntry[] {
  if (!isRec(reply)) return [];
  return asRecList(reply['actions']).map((a, i) => ({
    anchor: `action-${i + 1}`,
    number: i + 1,
    label: str(a['recommendation']) || '(unnamed action)',
  }));
}

/**
 * The heading entries of the run's insights and actions files. A reload on the refresh counter
 * keeps the entries shown until its answer arrives, and an unchanged answer keeps their objects,
 * so a progress tick leaves their rows alone.
 */
function useHeadingEntries(runId: string, refreshTick: number): Record<string, HeadingEntry[]> {
  const [held, setHeld] = useState<{ runId: string; entries: Record<string, HeadingEntry[]> }>({ runId, entries: {} });
  const gen = useRef(0);
  useEffect(() => {
    const g = ++gen.current;
    const read = (cmd: string, path: string, build: (r: unknown) => HeadingEntry[]) =>
      invoke(cmd, { runId }).then(
        (r) => {
          if (gen.current !== g) return;
          const next = build(r);
          setHeld((h) => {
            const mine = h.runId === runId ? h.entries : {};
            if (sameJson(mine[path], next)) return h.runId === runId ? h : { runId, entries: mine };
            return { runId, entries: { ...mine, [path]: next } };
          });
        },
        () => {},
      );
    void read('read_run_insights', '4-insights.md', insightEntries);
    void read('read_run_actions', '5-actions.md', actionEntries);
  }, [runId, refreshTick]);
  return held.runId === runId ? held.entries : NO_ENTRIES;
}

const NO_ENTRIES: Record<string, HeadingEntry[]> = {};

function RunName({ run, alias, onRename }: { run: RunTreeViewProps['run']; alias: string | undefined; onRename: (t: string) => void }) {
  const shortId = str(run.short_id);
  const fallback = shortId ? `Run #${shortId}` : 'Run (no id)';
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(alias ?? shortId);
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!editing) setText(alias ?? shortId);
  }, [alias, shortId, editing]);
  useEffect(() => {
    if (editing) {
      inputRef.current?.focus();
      inputRef.current?.select();
    }
  }, [editing]);
  const finish = () => {
    if (!editing) return;
    setEditing(false);
    if (text.trim() !== (alias ?? shortId)) onRename(text);
  };
  if (editing) {
    return (
      <input
        ref={inputRef}
        class="run-rename-input"
        value={text}
        placeholder={fallback}
        onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        onBlur={finish}
        onKeyDown={(e) => {
          if (e.key === 'Enter') finish();
          else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            setEditing(false);
            setText(alias ?? shortId);
          }
        }}
      />
    );
  }
  return (
    <>
      <button type="button" class="run-title run-name" title="Rename this run" onClick={() => setEditing(true)}>
        {alias ? alias : fallback}
      </button>
      {/* The hint beside the name, not part of it: the button is named by the run's name alone. */}
      {alias ? null : (
        <span class="muted run-name-hint" aria-hidden="true" onClick={() => setEditing(true)}>
          {' click or Enter to rename'}
        </span>
      )}
    </>
  );
}

export function RunTreeView(p: RunTreeViewProps) {
  const runId = str(p.run.run_id);
  const entries = useHeadingEntries(runId, p.refreshTick);
  // Reads the open folders through a ref, so the rows' handlers stay the same between draws.
  const openDirs = useRef(p.openDirs);
  openDirs.current = p.openDirs;
  const { setOpenDirs } = p;
  const toggle = useCallback(
    (rel: string) => {
      const next = new Set(openDirs.current);
      if (next.has(rel)) next.delete(rel);
      else next.add(rel);
      setOpenDirs(next);
    },
    [setOpenDirs],
  );
  const modeInfo = RUN_MODES.find((m) => m.key === p.mode) ?? RUN_MODES[0]!;
  return (
    <div class="run-tree">
      <div class="pane-header run-tree-header">
        <RunName run={p.run} alias={p.alias} onRename={p.onRename} />
        <button
          type="button"
          class="icon-btn"
          title="Open run details — per-call stats, retry chains, outcome buckets"
          aria-label="Open run details"
          onClick={p.onOpenDetails}
        >
          <span aria-hidden="true">⋯</span>
        </button>
      </div>
      <div class="tree-list">
        <Unreadable error={p.treeError} />
        {p.tree.length === 0 && !p.treeError ? (
          <p class="empty">No vault output yet. Files will appear here as the pipeline writes them.</p>
        ) : p.tree.length === 0 ? null : (
          <TreeRows
            tree={p.tree}
            runId={runId}
            openDirs={p.openDirs}
            toggle={toggle}
            selectedFile={p.selectedFile}
            setSelectedFile={p.setSelectedFile}
            entries={entries}
          />
        )}
      </div>
      <div class="pane-footer">
        <RenamedButton
          name={p.runLabel}
          type="button"
          class={`run-btn ${modeInfo.btnClass}`}
          disabled={!p.canRun}
          data-focus-successor={startedRunRow(p.startedRunId, p.mode)}
          onClick={p.onRun}
        >
          {p.runLabel}
        </RenamedButton>
        {p.sameModeActive ? (
          <p class="hint">{`A ${modeInfo.label} run is already active — pause or cancel it, or switch to another mode to run in parallel.`}</p>
        ) : null}
      </div>
    </div>
  );
}


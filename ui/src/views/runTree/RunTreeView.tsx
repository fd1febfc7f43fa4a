// The run tree view: the current run's outputs as folders and documents, the run name control,
// the heading entries of the insights and actions files, and the run button.

import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../ipc';
import { RUN_MODES, type RunMode } from '../../model/modes';
import { sizeText } from '../../model/format';
import type { Run, TreeNode } from '../../state/mainState';
import { asRecList, isRec, str } from '../../render/records';
import type { SelectedDoc } from '../documentPane/navigation';

export type { TreeNode } from '../../state/mainState';

export interface HeadingEntry {
  anchor: string;
  number: number | null;
  label: string;
}

export interface RunTreeViewProps {
  run: Run;
  tree: TreeNode[];
  openDirs: ReadonlySet<string>;
  setOpenDirs: (next: ReadonlySet<string>) => void;
  selectedFile: SelectedDoc | null | undefined;
  setSelectedFile: (doc: SelectedDoc | null) => void;
  alias: string | undefined;
  onRename: (text: string) => void;
  mode: RunMode;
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

const EXPANDABLE = new Set(['4-insights.md', '5-actions.md']);

function useHeadingEntries(runId: string, refreshTick: number): Record<string, HeadingEntry[]> {
  const [entries, setEntries] = useState<Record<string, HeadingEntry[]>>({});
  const gen = useRef(0);
  useEffect(() => {
    const g = ++gen.current;
    setEntries({});
    const read = (cmd: string, path: string, build: (r: unknown) => HeadingEntry[]) =>
      invoke(cmd, { runId }).then(
        (r) => {
          if (gen.current === g) setEntries((e) => ({ ...e, [path]: build(r) }));
        },
        () => {},
      );
    void read('read_run_insights', '4-insights.md', insightEntries);
    void read('read_run_actions', '5-actions.md', actionEntries);
  }, [runId, refreshTick]);
  return entries;
}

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
    <button type="button" class="run-title run-name" title="Click to rename" onClick={() => setEditing(true)}>
      {alias ? alias : fallback}
      {alias ? null : <span class="muted run-name-hint"> click to rename</span>}
    </button>
  );
}

interface RowsProps {
  nodes: TreeNode[];
  depth: number;
  runId: string;
  openDirs: ReadonlySet<string>;
  toggle: (rel: string) => void;
  selectedFile: SelectedDoc | null | undefined;
  setSelectedFile: (doc: SelectedDoc | null) => void;
  entries: Record<string, HeadingEntry[]>;
}

const pad = (depth: number) => ({ paddingLeft: `${8 + 14 * depth}px` });

const TreeRows = memo(function TreeRows(p: RowsProps) {
  return (
    <>
      {p.nodes.map((node) => {
        const open = p.openDirs.has(node.rel_path);
        if (node.is_dir) {
          const kids = node.children ?? [];
          return (
            <div key={node.rel_path}>
              <div class="tree-row tree-dir" style={pad(p.depth)} onClick={() => p.toggle(node.rel_path)}>
                <span class="tree-twirl">{open ? '▾' : '▸'}</span>
                <span class="tree-label">{node.name}</span>
              </div>
              {open && kids.length > 0 ? <TreeRows {...p} nodes={kids} depth={p.depth + 1} /> : null}
            </div>
          );
        }
        const entries = p.entries[node.rel_path] ?? [];
        const expandable = entries.length > 0 || EXPANDABLE.has(node.rel_path);
        const sel = p.selectedFile;
        const selected = !!sel && sel.runId === p.runId && sel.relPath === node.rel_path;
        return (
          <div key={node.rel_path}>
            <div
              class={`tree-row tree-file${selected ? ' selected' : ''}`}
              style={pad(p.depth)}
              onClick={() => {
                if (expandable) p.toggle(node.rel_path);
                p.setSelectedFile({ runId: p.runId, relPath: node.rel_path, anchor: '', highlight: false });
              }}
            >
              {expandable ? (
                <span
                  class="tree-twirl"
                  onClick={(e) => {
                    e.stopPropagation();
                    p.toggle(node.rel_path);
                  }}
                >
                  {open ? '▾' : '▸'}
                </span>
              ) : (
                <span class="tree-twirl">·</span>
              )}
              <span class="tree-label">{node.name}</span>
              {typeof node.size_bytes === 'number' ? <span class="tree-count">{sizeText(node.size_bytes)}</span> : null}
            </div>
            {expandable && open && entries.length > 0
              ? entries.map((e) => {
                  const entrySelected = selected && (sel?.anchor ?? '') === e.anchor;
                  return (
                    <div
                      key={e.anchor}
                      class={`tree-row tree-heading${entrySelected ? ' selected' : ''}`}
                      style={pad(p.depth + 1)}
                      title={e.label}
                      onClick={() =>
                        p.setSelectedFile({ runId: p.runId, relPath: node.rel_path, anchor: e.anchor, scrollBehavior: 'auto', highlight: false })
                      }
                    >
                      <span class="tree-num">{e.number === null ? '·' : e.number}</span>
                      <span class="tree-label">{e.label}</span>
                    </div>
                  );
                })
              : null}
          </div>
        );
      })}
    </>
  );
});

export function RunTreeView(p: RunTreeViewProps) {
  const runId = str(p.run.run_id);
  const entries = useHeadingEntries(runId, p.refreshTick);
  const toggle = (rel: string) => {
    const next = new Set(p.openDirs);
    if (next.has(rel)) next.delete(rel);
    else next.add(rel);
    p.setOpenDirs(next);
  };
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
          ⋯
        </button>
      </div>
      <div class="tree-list">
        {p.tree.length === 0 ? (
          <p class="empty">No vault output yet. Files will appear here as the pipeline writes them.</p>
        ) : (
          <TreeRows
            nodes={p.tree}
            depth={0}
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
        <button type="button" class={`run-btn ${modeInfo.btnClass}`} disabled={!p.canRun} onClick={p.onRun}>
          {p.runLabel}
        </button>
        {p.sameModeActive ? (
          <p class="hint">{`A ${modeInfo.label} run is already active — pause or cancel it, or switch to another mode to run in parallel.`}</p>
        ) : null}
      </div>
    </div>
  );
}


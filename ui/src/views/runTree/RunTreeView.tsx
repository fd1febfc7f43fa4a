// The run tree view: the current run's outputs as folders and documents, the run name control,
// the heading entries of the insights and actions files, and the run button.

import { memo } from 'preact/compat';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { isActivationKey, navigationTarget, useRovingFocus } from '../../components/useRovingFocus';
import { sameJson } from '../../state/sameJson';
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
    <button type="button" class="run-title run-name" title="Click to rename" onClick={() => setEditing(true)}>
      {alias ? alias : fallback}
      {alias ? null : <span class="muted run-name-hint"> click to rename</span>}
    </button>
  );
}

/** One drawn row of the tree: a folder, a document or a heading entry of a document. */
export interface TreeItem {
  /** The node's rel_path; a heading entry's is its file's, "#", and its anchor. */
  key: string;
  kind: 'dir' | 'file' | 'heading';
  node: TreeNode;
  entry?: HeadingEntry;
  /** From 1 for the top level. */
  level: number;
  parent: string | null;
  expandable: boolean;
  open: boolean;
  posInSet: number;
  setSize: number;
}

/** The rows the tree draws, top to bottom: open folders and files show what they hold. */
export function visibleTreeItems(
  tree: readonly TreeNode[],
  openDirs: ReadonlySet<string>,
  entries: Record<string, HeadingEntry[]>,
): TreeItem[] {
  const out: TreeItem[] = [];
  const walk = (nodes: readonly TreeNode[], level: number, parent: string | null) => {
    nodes.forEach((node, i) => {
      const open = openDirs.has(node.rel_path);
      const base = { node, level, parent, open, posInSet: i + 1, setSize: nodes.length };
      if (node.is_dir) {
        const kids = node.children ?? [];
        out.push({ ...base, key: node.rel_path, kind: 'dir', expandable: true });
        if (open && kids.length > 0) walk(kids, level + 1, node.rel_path);
        return;
      }
      const own = entries[node.rel_path] ?? [];
      const expandable = own.length > 0 || EXPANDABLE.has(node.rel_path);
      out.push({ ...base, key: node.rel_path, kind: 'file', expandable });
      if (!expandable || !open) return;
      own.forEach((entry, j) =>
        out.push({
          key: `${node.rel_path}#${entry.anchor}`,
          kind: 'heading',
          node,
          entry,
          level: level + 1,
          parent: node.rel_path,
          expandable: false,
          open: false,
          posInSet: j + 1,
          setSize: own.length,
        }),
      );
    });
  };
  walk(tree, 1, null);
  return out;
}

const pad = (level: number) => ({ paddingLeft: `${8 + 14 * (level - 1)}px` });

interface TreeRowProps {
  item: TreeItem;
  selected: boolean;
  tabIndex: 0 | -1;
  /** A click or Enter: toggles a folder, opens a document or a heading entry. */
  onOpen: (item: TreeItem) => void;
  onToggle: (rel: string) => void;
  onFocusRow: (key: string) => void;
}

const TreeRow = memo(function TreeRow({ item, selected, tabIndex, onOpen, onToggle, onFocusRow }: TreeRowProps) {
  const { node, entry } = item;
  const kindClass = item.kind === 'dir' ? 'tree-dir' : item.kind === 'file' ? 'tree-file' : 'tree-heading';
  return (
    <div
      class={`tree-row ${kindClass}${selected ? ' selected' : ''}`}
      style={pad(item.level)}
      role="treeitem"
      aria-level={item.level}
      aria-posinset={item.posInSet}
      aria-setsize={item.setSize}
      aria-expanded={item.expandable ? item.open : undefined}
      aria-selected={item.kind === 'dir' ? undefined : selected}
      data-tree-key={item.key}
      tabIndex={tabIndex}
      title={entry ? entry.label : undefined}
      onFocus={(e) => {
        if (e.target === e.currentTarget) onFocusRow(item.key);
      }}
      onClick={() => onOpen(item)}
    >
      {entry ? (
        <>
          <span class="tree-num">{entry.number === null ? '·' : entry.number}</span>
          <span class="tree-label">{entry.label}</span>
        </>
      ) : (
        <>
          {item.kind === 'file' && item.expandable ? (
            <span
              class="tree-twirl"
              onClick={(e) => {
                e.stopPropagation();
                onToggle(node.rel_path);
              }}
            >
              {item.open ? '▾' : '▸'}
            </span>
          ) : (
            <span class="tree-twirl">{item.kind === 'dir' ? (item.open ? '▾' : '▸') : '·'}</span>
          )}
          <span class="tree-label">{node.name}</span>
          {typeof node.size_bytes === 'number' ? <span class="tree-count">{sizeText(node.size_bytes)}</span> : null}
        </>
      )}
    </div>
  );
});

interface TreeProps {
  tree: TreeNode[];
  runId: string;
  openDirs: ReadonlySet<string>;
  toggle: (rel: string) => void;
  selectedFile: SelectedDoc | null | undefined;
  setSelectedFile: (doc: SelectedDoc | null) => void;
  entries: Record<string, HeadingEntry[]>;
}

/**
 * The tree's rows, one Tab stop: Up, Down, Home and End move between rows, Right opens a closed
 * row or goes to its first child, Left closes an open row or goes to its parent, Enter and Space
 * act as a click.
 */
function TreeRows(p: TreeProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const items = useMemo(() => visibleTreeItems(p.tree, p.openDirs, p.entries), [p.tree, p.openDirs, p.entries]);
  const sel = p.selectedFile && p.selectedFile.runId === p.runId ? p.selectedFile : null;
  const selectedFileKey = sel ? sel.relPath : null;
  const selectedKey = sel ? (sel.anchor ? `${sel.relPath}#${sel.anchor}` : sel.relPath) : null;
  const roving = useRovingFocus<TreeItem>({
    rows: items,
    keyOf: itemKey,
    preferred: selectedKey,
    listRef,
    keyAttribute: 'treeKey',
  });
  const { runId, toggle, setSelectedFile } = p;
  const onOpen = useMemo(
    () => (item: TreeItem) => {
      if (item.kind === 'dir') return toggle(item.node.rel_path);
      if (item.kind === 'heading') {
        setSelectedFile({ runId, relPath: item.node.rel_path, anchor: item.entry!.anchor, scrollBehavior: 'auto', highlight: false });
        return;
      }
      if (item.expandable) toggle(item.node.rel_path);
      setSelectedFile({ runId, relPath: item.node.rel_path, anchor: '', highlight: false });
    },
    [runId, toggle, setSelectedFile],
  );

  const onKeyDown = (e: KeyboardEvent) => {
    const key = (e.target as HTMLElement).dataset?.['treeKey'];
    if (key === undefined) return;
    const index = roving.indexOf(key);
    const item = items[index];
    if (!item) return;
    const to = navigationTarget(e.key, index, items.length);
    if (to !== null) {
      e.preventDefault();
      roving.focusRow(items[to]!.key);
    } else if (e.key === 'ArrowRight') {
      e.preventDefault();
      if (item.expandable && !item.open) toggle(item.node.rel_path);
      else if (items[index + 1]?.parent === item.key) roving.focusRow(items[index + 1]!.key);
    } else if (e.key === 'ArrowLeft') {
      e.preventDefault();
      if (item.expandable && item.open) toggle(item.node.rel_path);
      else if (item.parent !== null) roving.focusRow(item.parent);
    } else if (isActivationKey(e.key) && !e.altKey) {
      e.preventDefault();
      onOpen(item);
    }
  };

  return (
    <div class="tree-items" role="tree" aria-label="Run outputs" ref={listRef} onKeyDown={onKeyDown}>
      {items.map((item) => {
        const selected =
          item.kind === 'heading'
            ? selectedFileKey === item.node.rel_path && (sel?.anchor ?? '') === item.entry!.anchor
            : item.kind === 'file' && selectedFileKey === item.key;
        return (
          <TreeRow
            key={item.key}
            item={item}
            selected={selected}
            tabIndex={roving.tabIndexOf(item.key)}
            onOpen={onOpen}
            onToggle={toggle}
            onFocusRow={roving.onRowFocus}
          />
        );
      })}
    </div>
  );
}

const itemKey = (item: TreeItem) => item.key;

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
          ⋯
        </button>
      </div>
      <div class="tree-list">
        {p.tree.length === 0 ? (
          <p class="empty">No vault output yet. Files will appear here as the pipeline writes them.</p>
        ) : (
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


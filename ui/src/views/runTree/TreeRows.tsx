// The rows of the run tree: the visible folders, documents and heading entries as one flat list
// of tree items, walked by keyboard as one Tab stop.

import { memo } from 'preact/compat';
import { useMemo, useRef } from 'preact/hooks';
import { announce } from '../../components/announce';
import { isActivationKey, navigationTarget, useRovingFocus } from '../../components/useRovingFocus';
import { sizeText } from '../../model/format';
import type { TreeNode } from '../../state/mainState';
import type { SelectedDoc } from '../documentPane/navigation';
import type { HeadingEntry } from './headingEntry';

/** Files that list heading entries. */
const EXPANDABLE = new Set(['4-insights.md', '5-actions.md']);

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

/** A row's accessible name: its visible words with the spaces the layout draws between them. */
export function treeItemName(item: TreeItem): string {
  const { node, entry } = item;
  if (entry) return entry.number === null ? entry.label : `${entry.number} ${entry.label}`;
  return typeof node.size_bytes === 'number' ? `${node.name} ${sizeText(node.size_bytes)}` : node.name;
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
      aria-label={treeItemName(item)}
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
          <span class="tree-num" aria-hidden={entry.number === null ? 'true' : undefined}>
            {entry.number === null ? '·' : entry.number}
          </span>{' '}
          <span class="tree-label">{entry.label}</span>
        </>
      ) : (
        <>
          {item.kind === 'file' && item.expandable ? (
            <span
              class="tree-twirl"
              aria-hidden="true"
              onClick={(e) => {
                e.stopPropagation();
                onToggle(node.rel_path);
              }}
            >
              {item.open ? '▾' : '▸'}
            </span>
          ) : (
            <span class="tree-twirl" aria-hidden="true">
              {item.kind === 'dir' ? (item.open ? '▾' : '▸') : '·'}</span>
          )}
          <span class="tree-label">{node.name}</span>
          {typeof node.size_bytes === 'number' ? (
            <>
              {' '}
              <span class="tree-count">{sizeText(node.size_bytes)}</span>
            </>
          ) : null}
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
export function TreeRows(p: TreeProps) {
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
      // The view opens beside the tree, which keeps the focus: what opened is said.
      if (item.kind === 'heading') {
        setSelectedFile({ runId, relPath: item.node.rel_path, anchor: item.entry!.anchor, scrollBehavior: 'auto', highlight: false });
        announce(`Opened ${item.entry!.label}`);
        return;
      }
      if (item.expandable) toggle(item.node.rel_path);
      setSelectedFile({ runId, relPath: item.node.rel_path, anchor: '', highlight: false });
      announce(`Opened ${item.node.name}`);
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


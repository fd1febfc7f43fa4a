import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge, installBridge, type FakeBridge } from '../../ipc';
import { useState } from 'preact/hooks';
import type { SelectedDoc } from '../documentPane/navigation';
import { actionEntries, insightEntries, RunTreeView, type RunTreeViewProps, type TreeNode } from './RunTreeView';

const tree: TreeNode[] = [
  { name: 'Inputs (1)', rel_path: '0-inputs', is_dir: true, children: [{ name: 'A', rel_path: '0-inputs/a.md', is_dir: false, children: [], size_bytes: 1536 }] },
  { name: 'Facts (2)', rel_path: '1-facts', is_dir: true, children: [{ name: 'Life (2)', rel_path: '1-facts/life.md', is_dir: false, children: [] }] },
  { name: 'Insights (1)', rel_path: '4-insights.md', is_dir: false, children: [] },
  { name: 'Actions (0)', rel_path: '5-actions.md', is_dir: false, children: [] },
];

let bridge: FakeBridge;

beforeEach(() => {
  installBridge(
    (bridge = createFakeBridge({
      read_run_insights: () => ({ cross_domain: [{ name: 'X' }], critical: [{}] }),
      read_run_actions: () => {
        throw new Error('gone');
      },
    })),
  );
});

afterEach(() => {
  cleanup();
  installBridge(null);
});

function show(over: Partial<RunTreeViewProps> = {}) {
  const setSelectedFile = vi.fn();
  const setOpenDirs = vi.fn();
  const onRename = vi.fn();
  const props: RunTreeViewProps = {
    run: { run_id: 'r', short_id: 'k3mq' },
    tree,
    treeError: null,
    openDirs: new Set(['1-facts', '4-insights.md', '5-actions.md']),
    setOpenDirs,
    selectedFile: null,
    setSelectedFile,
    alias: undefined,
    onRename,
    mode: 'local',
    canRun: true,
    runLabel: 'Run again with 1 file',
    onRun: () => {},
    sameModeActive: true,
    onOpenDetails: () => {},
    refreshTick: 0,
    ...over,
  };
  render(<RunTreeView {...props} />);
  return { setSelectedFile, setOpenDirs, onRename };
}

const rows = () => [...document.querySelectorAll<HTMLElement>('.tree-row')];

describe('heading entries', () => {
  it('numbers insights across both lists and falls back to unnamed labels', () => {
    expect(insightEntries({ cross_domain: [{ name: 'X' }], critical: [{}] })).toEqual([
      { anchor: 'cross-domain-1', number: 1, label: 'X' },
      { anchor: 'critical-1', number: 2, label: '(unnamed insight)' },
    ]);
    expect(actionEntries({ actions: [{}] })).toEqual([{ anchor: 'action-1', number: 1, label: '(unnamed action)' }]);
    expect(insightEntries(null)).toEqual([]);
  });
});

describe('run tree view', () => {
  it('lists open folders, expandable files with their entries, and the hint', async () => {
    show();
    await act(async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    });
    expect(rows().map((r) => r.textContent)).toEqual(['▸Inputs (1)', '▾Facts (2)', '·Life (2)', '▾Insights (1)', '1 X', '2 (unnamed insight)', '▾Actions (0)']);
    expect(rows()[2]!.style.paddingLeft).toBe('22px');
    expect(document.querySelector('.hint')!.textContent).toBe(
      'A Local run is already active — pause or cancel it, or switch to another mode to run in parallel.',
    );
    expect(document.querySelector('.run-name')!.textContent).toBe('Run #k3mq');
    expect(document.querySelector('.run-name-hint')!.textContent).toBe(' click or Enter to rename');
  });

  it('selects a file without flash and an entry at its anchor', async () => {
    const { setSelectedFile, setOpenDirs } = show();
    await act(async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    });
    fireEvent.click(rows()[2]!);
    expect(setSelectedFile).toHaveBeenLastCalledWith({ runId: 'r', relPath: '1-facts/life.md', anchor: '', highlight: false });
    fireEvent.click(rows()[5]!);
    expect(setSelectedFile).toHaveBeenLastCalledWith({
      runId: 'r',
      relPath: '4-insights.md',
      anchor: 'critical-1',
      scrollBehavior: 'auto',
      highlight: false,
    });
    fireEvent.click(rows()[0]!);
    expect([...setOpenDirs.mock.calls.at(-1)![0]].sort()).toEqual(['0-inputs', '1-facts', '4-insights.md', '5-actions.md']);
  });

  it('says why the tree could not be read, as an alert, with what it still shows', () => {
    const why = 'read "/h/logs/r/stages/04-insights/phase_1_marker.json": parse error';
    show({ treeError: why });
    expect(document.querySelector('[role="alert"]')!.textContent).toBe(
      `Part of this could not be read and is not shown: ${why}`,
    );
    expect(rows()).not.toHaveLength(0);
    cleanup();
    show({ tree: [], treeError: why });
    expect(document.querySelector('[role="alert"]')).not.toBeNull();
    expect(document.querySelector('.empty')).toBeNull();
    cleanup();
    show({ tree: [] });
    expect(document.querySelector('[role="alert"]')).toBeNull();
    expect(document.querySelector('.empty')!.textContent).toBe('No vault output yet. Files will appear here as the pipeline writes them.');
  });

  it('renames on Enter when the text changed and not on Esc', () => {
    const { onRename } = show({ alias: 'Trip' });
    fireEvent.click(document.querySelector('.run-name')!);
    const input = document.querySelector<HTMLInputElement>('.run-rename-input')!;
    fireEvent.input(input, { target: { value: 'Trip 2' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(onRename).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.run-name')!);
    const again = document.querySelector<HTMLInputElement>('.run-rename-input')!;
    fireEvent.input(again, { target: { value: 'Trip 2' } });
    fireEvent.keyDown(again, { key: 'Enter' });
    expect(onRename).toHaveBeenCalledWith('Trip 2');
  });

  it('shows the empty tree text', () => {
    show({ tree: [] });
    expect(document.querySelector('.tree-list')!.textContent).toBe('No vault output yet. Files will appear here as the pipeline writes them.');
  });
});

/** The view with the open folders and the selected document kept as the main screen keeps them. */
function Stateful(over: Partial<RunTreeViewProps>) {
  const [openDirs, setOpenDirs] = useState<ReadonlySet<string>>(new Set(['1-facts', '4-insights.md', '5-actions.md']));
  const [selectedFile, setSelectedFile] = useState<SelectedDoc | null>(null);
  return (
    <RunTreeView
      run={{ run_id: 'r', short_id: 'k3mq' }}
      tree={tree}
      openDirs={openDirs}
      setOpenDirs={setOpenDirs}
      selectedFile={selectedFile}
      setSelectedFile={setSelectedFile}
      alias={undefined}
      onRename={() => {}}
      mode="local"
      canRun
      runLabel="Run"
      onRun={() => {}}
      sameModeActive={false}
      onOpenDetails={() => {}}
      refreshTick={0}
      {...over}
    />
  );
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

describe('run tree by keyboard', () => {
  const focused = () => (document.activeElement as HTMLElement).textContent;
  const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
  const attrs = (el: HTMLElement) =>
    ['role', 'aria-level', 'aria-expanded', 'aria-selected', 'tabindex'].map((a) => el.getAttribute(a));

  it('is a tree with one Tab stop: arrows walk it, Right and Left open and close, Enter opens', async () => {
    render(<Stateful />);
    await settle();
    expect(document.querySelector('[role="tree"]')!.getAttribute('aria-label')).toBe('Run outputs');
    expect(rows().map(attrs)).toEqual([
      ['treeitem', '1', 'false', null, '0'],
      ['treeitem', '1', 'true', null, '-1'],
      ['treeitem', '2', null, 'false', '-1'],
      ['treeitem', '1', 'true', 'false', '-1'],
      ['treeitem', '2', null, 'false', '-1'],
      ['treeitem', '2', null, 'false', '-1'],
      ['treeitem', '1', 'true', 'false', '-1'],
    ]);
    rows()[0]!.focus();
    key('ArrowRight');
    expect(rows()[0]!.getAttribute('aria-expanded')).toBe('true');
    key('ArrowRight');
    expect(focused()).toBe('·A 1.5kb');
    key('ArrowLeft');
    expect(focused()).toBe('▾Inputs (1)');
    key('ArrowLeft');
    expect(rows()[0]!.getAttribute('aria-expanded')).toBe('false');
    key('ArrowDown');
    key('ArrowDown');
    expect(focused()).toBe('·Life (2)');
    key('Enter');
    expect(document.activeElement!.getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement!.classList.contains('selected')).toBe(true);
    key('End');
    expect(focused()).toBe('▾Actions (0)');
    key('ArrowUp');
    key(' ');
    expect(focused()).toBe('2 (unnamed insight)');
    expect(document.activeElement!.getAttribute('aria-selected')).toBe('true');
    // The Tab stop follows the focus.
    expect(rows().filter((r) => r.tabIndex === 0)).toEqual([document.activeElement]);
    key('Home');
    expect(focused()).toBe('▸Inputs (1)');
  });

  it.each([
    ['Enter on a document', 'Life (2)', 'Enter', 'Opened Life (2)'],
    ['Space on a heading entry', '2 (unnamed insight)', ' ', 'Opened (unnamed insight)'],
    ['a click on a document', 'Insights (1)', 'click', 'Opened Insights (1)'],
  ])('%s says the view it opens, the focus staying in the tree', async (_what, name, k, said) => {
    render(<Stateful />);
    await settle();
    const row = rows().find((r) => r.getAttribute('aria-label') === name)!;
    row.focus();
    if (k === 'click') fireEvent.click(row);
    else key(k);
    await settle();
    expect(bridge.callsOf('announce').map((c) => c.args?.['text'])).toEqual([said]);
    expect(document.activeElement).toBe(rows().find((r) => r.getAttribute('aria-label') === name));
  });

  it('says nothing for a folder opened or closed: the reader says its new state', async () => {
    render(<Stateful />);
    await settle();
    rows()[0]!.focus();
    key('Enter');
    key('Enter');
    await settle();
    expect(bridge.callsOf('announce')).toEqual([]);
  });

  it('keeps the heading entries in place while they reload on a progress tick', async () => {
    const { rerender } = render(<Stateful refreshTick={0} />);
    await settle();
    const before = rows().filter((r) => r.classList.contains('tree-heading'));
    expect(before.map((r) => r.textContent)).toEqual(['1 X', '2 (unnamed insight)']);
    let release = () => {};
    const bridge = createFakeBridge({
      read_run_insights: () =>
        new Promise((resolve) => {
          release = () => resolve({ cross_domain: [{ name: 'X' }], critical: [{}] });
        }),
      read_run_actions: () => null,
    });
    installBridge(bridge);
    for (const tick of [1, 2]) {
      rerender(<Stateful refreshTick={tick} />);
      await settle();
      const during = rows().filter((r) => r.classList.contains('tree-heading'));
      expect(during).toHaveLength(2);
      during.forEach((r, i) => expect(r).toBe(before[i]));
      release();
      await settle();
      rows()
        .filter((r) => r.classList.contains('tree-heading'))
        .forEach((r, i) => expect(r).toBe(before[i]));
    }
    expect(bridge.callsOf('read_run_insights')).toHaveLength(2);
  });
});

import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge, installBridge } from '../../ipc';
import { actionEntries, insightEntries, RunTreeView, type RunTreeViewProps, type TreeNode } from './RunTreeView';

const tree: TreeNode[] = [
  { name: 'Inputs (1)', rel_path: '0-inputs', is_dir: true, children: [{ name: 'A', rel_path: '0-inputs/a.md', is_dir: false, children: [], size_bytes: 1536 }] },
  { name: 'Facts (2)', rel_path: '1-facts', is_dir: true, children: [{ name: 'Life (2)', rel_path: '1-facts/life.md', is_dir: false, children: [] }] },
  { name: 'Insights (1)', rel_path: '4-insights.md', is_dir: false, children: [] },
  { name: 'Actions (0)', rel_path: '5-actions.md', is_dir: false, children: [] },
];

beforeEach(() => {
  installBridge(
    createFakeBridge({
      read_run_insights: () => ({ cross_domain: [{ name: 'X' }], critical: [{}] }),
      read_run_actions: () => {
        throw new Error('gone');
      },
    }),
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
    expect(rows().map((r) => r.textContent)).toEqual(['▸Inputs (1)', '▾Facts (2)', '·Life (2)', '▾Insights (1)', '1X', '2(unnamed insight)', '▾Actions (0)']);
    expect(rows()[2]!.style.paddingLeft).toBe('22px');
    expect(document.querySelector('.hint')!.textContent).toBe(
      'A Local run is already active — pause or cancel it, or switch to another mode to run in parallel.',
    );
    expect(document.querySelector('.run-name')!.textContent).toBe('Run #k3mq click to rename');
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

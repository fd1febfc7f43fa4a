import { act, fireEvent, screen, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanupApp, renderApp } from '../../testing/renderApp';
import { flush, installFakeBackend, run, type FakeBackend } from '../../testing/fakeBackend';
import { type Run } from '../../model/runDisplay';

let fake: FakeBackend;
let runs: Run[];
beforeEach(() => {
  runs = [
    run({ run_id: 'r0', status: 'running', short_id: 'aaaa' }),
    run({ run_id: 'r1', status: 'completed', short_id: 'bbbb' }),
    run({ run_id: 'r2', status: 'failed', short_id: 'cccc' }),
  ];
  fake = installFakeBackend({ list_runs: () => runs, delete_run: () => null });
});
afterEach(cleanupApp);

const mounted = renderApp;

const row = (i: number) => document.querySelectorAll<HTMLElement>('.run-row')[i]!;
const selected = () => [...document.querySelectorAll<HTMLElement>('.run-row.selected')].map((r) => r.dataset['runId']);
const current = () => document.querySelector<HTMLElement>('.run-row.current')?.dataset['runId'] ?? null;

describe('runs pane', () => {
  it('shows the empty text without runs', async () => {
    runs = [];
    await mounted();
    expect(document.querySelector('.runs-pane .empty')!.textContent).toBe(
      'No runs yet. Pick files in the middle pane and run the pipeline.',
    );
    expect(document.querySelector('.run-selection-actions')).toBeNull();
  });

  it('says why the runs could not be listed instead of saying there are none, until a listing succeeds', async () => {
    let failing = true;
    fake.handlers.set('list_runs', () => {
      if (failing) throw new Error('cannot read "/home/u/.quillmere/logs/r1/run.json": Permission denied');
      return runs;
    });
    const app = await mounted();
    const said = () => document.querySelector('.runs-pane .runs-error')?.textContent ?? null;
    expect(said()).toContain('The runs could not be listed: ');
    expect(said()).toContain('Permission denied');
    expect(document.querySelector('.runs-pane .runs-error')!.getAttribute('role')).toBe('alert');
    expect(document.querySelector('.runs-pane .empty')).toBeNull();
    failing = false;
    await act(async () => {
      await app.refreshRuns();
    });
    expect(said()).toBeNull();
    expect(document.querySelectorAll('.run-row').length).toBe(3);
  });

  it('draws a run whose files could not be read as a row saying why, which no click or Ctrl+A selects', async () => {
    const stored = 'read "/home/u/.quillmere/logs/2026-12-01T09-00-00Z-k7mq/run.json": Input/output error';
    // The system's error number stays in the backend's text, not on the screen.
    runs = [...runs, { run_id: '2026-12-01T09-00-00Z-k7mq', short_id: 'k7mq', unreadable: `${stored} (os error 5)` }];
    const why = stored;
    await mounted();
    expect(document.querySelectorAll('.run-row')).toHaveLength(4);
    const unreadable = row(3);
    expect(unreadable.dataset['runId']).toBe('2026-12-01T09-00-00Z-k7mq');
    expect(unreadable.getAttribute('aria-label')).toBe(`#k7mq, could not be read: ${why}`);
    expect(unreadable.textContent).toContain(`Could not be read: ${why}`);
    expect(unreadable.getAttribute('aria-disabled')).toBe('true');
    expect(unreadable.querySelector('button')).toBeNull();
    fireEvent.click(unreadable);
    expect([selected(), current()]).toEqual([[], null]);
    fireEvent.click(row(1));
    fireEvent.click(unreadable, { ctrlKey: true });
    expect([selected(), current()]).toEqual([['r1'], 'r1']);
    fireEvent.keyDown(document.body, { key: 'a', ctrlKey: true });
    expect(selected()).toEqual(['r0', 'r1', 'r2']);
    expect(screen.getByText('Export (2)')).not.toBeNull();
  });

  it('selects with clicks, shift and ctrl; a click on the only selected run returns to the inputs', async () => {
    await mounted();
    fireEvent.click(row(0));
    expect([selected(), current()]).toEqual([['r0'], 'r0']);
    expect(document.querySelector('.input-row, .staging-header')).toBeNull();
    fireEvent.click(row(2), { shiftKey: true });
    expect([selected(), current()]).toEqual([['r0', 'r1', 'r2'], 'r2']);
    expect(document.querySelector('.pane-selection-count')!.textContent).toBe('3 selected');
    expect(screen.getByText('Export (2)')).not.toBeNull();
    fireEvent.click(row(1), { ctrlKey: true });
    expect([selected(), current()]).toEqual([['r0', 'r2'], 'r1']);
    fireEvent.click(row(2));
    expect([selected(), current()]).toEqual([['r2'], 'r2']);
    fireEvent.click(row(2));
    expect([selected(), current()]).toEqual([[], null]);
    expect(document.querySelector('.staging-header')).not.toBeNull();
  });

  it('selects all with Ctrl+A outside text fields, making the oldest current', async () => {
    await mounted();
    const input = document.createElement('input');
    document.body.appendChild(input);
    fireEvent.keyDown(input, { key: 'a', ctrlKey: true });
    expect(selected()).toEqual([]);
    fireEvent.keyDown(document.body, { key: 'A', ctrlKey: true });
    expect([selected(), current()]).toEqual([['r0', 'r1', 'r2'], 'r2']);
    input.remove();
  });

  it('disables Export for running runs only, with its tooltip', async () => {
    await mounted();
    fireEvent.click(row(0));
    const exp = screen.getByText('Export') as HTMLButtonElement;
    expect([exp.disabled, exp.title]).toEqual([true, 'Select at least one finished run to export']);
    fireEvent.click(screen.getByTitle('Deselect all and return to input files'));
    expect(selected()).toEqual([]);
  });

  it('deletes the selection after confirming', async () => {
    await mounted();
    fireEvent.click(row(1));
    fireEvent.click(screen.getByText('Delete (1)'));
    expect(screen.getByRole('dialog', { name: 'Delete this run?' }).textContent).toContain(
      'Removes both the logs and the vault output for each selected run. Unrecoverable.',
    );
    runs = runs.filter((r) => r.run_id !== 'r1');
    await act(async () => {
      fireEvent.click(screen.getByText('Yes, delete'));
      await flush(20);
    });
    expect(fake.callsOf('delete_run').map((c) => c.args)).toEqual([{ runId: 'r1' }]);
    expect(document.querySelectorAll('.run-row')).toHaveLength(2);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('asks before cancelling a run and holds refreshes while the button is down in the pane', async () => {
    await mounted();
    fireEvent.click(row(0).querySelector('[title="Cancel"]')!);
    expect(screen.getByRole('dialog', { name: 'Cancel run?' })).not.toBeNull();
    fireEvent.click(document.querySelector('.modal-backdrop')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    fake.resetCalls();
    fireEvent.mouseDown(row(1));
    fireEvent.mouseUp(window);
    await act(async () => flush(10));
    expect(fake.callsOf('list_runs')).toHaveLength(1);
  });

  // The run may end while its confirm dialog waits for the engine: its row is drawn anew, and
  // the Cancel button that opened the dialog goes with the old one.
  it.each([
    ['before the dialog closes', true],
    ['after the dialog closed', false],
  ])('gives the focus to the run\'s row when Cancel goes %s', async (_when, listedFirst) => {
    fake.handlers.set('cancel_run', () => null);
    const release = fake.gate('cancel_run');
    await mounted();
    const cancel = row(0).querySelector<HTMLElement>('[title="Cancel"]')!;
    cancel.focus();
    fireEvent.click(cancel);
    fireEvent.click(screen.getByText('Yes, cancel'));
    runs = [{ ...runs[0]!, status: 'cancelled' }, ...runs.slice(1)];
    if (listedFirst) {
      fake.emit('pipeline-progress', '{}');
      await waitFor(() => expect(row(0).classList.contains('status-cancelled')).toBe(true), { timeout: 10_000 });
      expect(screen.getByRole('dialog', { name: 'Cancel run?' })).not.toBeNull();
    }
    await act(async () => {
      release();
      await new Promise((r) => setTimeout(r, 0));
      await flush(20);
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(row(0).classList.contains('status-cancelled')).toBe(true);
    expect(document.activeElement).toBe(row(0));
  });
});

describe('runs list by keyboard', () => {
  const focused = () => (document.activeElement as HTMLElement).dataset['runId'];
  const key = (k: string, mods: { shiftKey?: boolean; ctrlKey?: boolean } = {}) =>
    fireEvent.keyDown(document.activeElement!, { key: k, ...mods });
  const tabStops = () =>
    [...document.querySelectorAll<HTMLElement>('.runs-list [tabindex="0"]')].map((el) => el.dataset['runId'] ?? el.title);

  it('is one Tab stop with the active row and its actions; arrows move, Enter opens, Shift and Ctrl select', async () => {
    await mounted();
    const grid = screen.getByRole('grid', { name: 'Pipeline runs' });
    expect(grid.getAttribute('aria-multiselectable')).toBe('true');
    expect([...grid.querySelectorAll('[role="row"]')].map((r) => r.getAttribute('aria-selected'))).toEqual(['false', 'false', 'false']);
    expect(row(0).querySelector('[role="gridcell"] .run-actions')).not.toBeNull();
    // The running first row: the row, then its Pause and Cancel.
    expect(tabStops()).toEqual(['r0', 'Pause', 'Cancel']);
    row(0).focus();
    key('ArrowDown');
    expect(focused()).toBe('r1');
    expect(tabStops()).toEqual(['r1']);
    fake.resetCalls();
    key('Enter');
    expect([selected(), current()]).toEqual([['r1'], 'r1']);
    // Said, as the screen reader says nothing of a row becoming selected.
    expect(fake.callsOf('announce').map((c) => c.args?.['text'])).toEqual(['1 selected']);
    expect(row(1).getAttribute('aria-selected')).toBe('true');
    expect(document.querySelector('.run-tree')).not.toBeNull();
    key('ArrowDown', { shiftKey: true });
    expect([focused(), selected(), current()]).toEqual(['r2', ['r1', 'r2'], 'r2']);
    key('Home');
    key(' ', { ctrlKey: true });
    expect([selected(), current()]).toEqual([['r0', 'r1', 'r2'], 'r0']);
    key(' ', { ctrlKey: true });
    expect(selected()).toEqual(['r1', 'r2']);
    key('End');
    expect(focused()).toBe('r2');
    key(' ');
    expect([selected(), current()]).toEqual([['r2'], 'r2']);
    fake.resetCalls();
    key('Enter');
    expect([selected(), current()]).toEqual([[], null]);
    expect(fake.callsOf('announce').map((c) => c.args?.['text'])).toEqual(['None selected']);
    expect(document.querySelector('.staging-header')).not.toBeNull();
  });

  it('keys on a row action do not reach the list', async () => {
    await mounted();
    const cancel = row(0).querySelector<HTMLElement>('[title="Cancel"]')!;
    cancel.focus();
    fireEvent.keyDown(cancel, { key: 'ArrowDown' });
    fireEvent.keyDown(cancel, { key: 'Enter' });
    expect(document.activeElement).toBe(cancel);
    expect(selected()).toEqual([]);
  });

  it('keeps the focused row drawn in a long list', async () => {
    runs = Array.from({ length: 400 }, (_, i) => run({ run_id: `q${i}`, status: 'completed', short_id: `q${i}` }));
    await mounted();
    expect(document.querySelectorAll('.run-row').length).toBeLessThan(100);
    row(0).focus();
    key('End');
    expect(focused()).toBe('q399');
    expect(document.activeElement!.getAttribute('aria-rowindex')).toBe('400');
    key('Enter');
    expect(current()).toBe('q399');
  });
});

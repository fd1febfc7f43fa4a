import { act, fireEvent, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanupApp, renderApp } from '../../testing/renderApp';
import { flush, installFakeBackend, type FakeBackend } from '../../testing/fakeBackend';
import { groupByReason, reportTitle } from './RejectedFilesReport';

let fake: FakeBackend;
beforeEach(() => {
  fake = installFakeBackend({
    get_settings: () => ({ tinfoil_key_set: true }),
    get_config: () => ({ mode: 'tee', inputs: ['/j/a.md', '/j/b.txt', '/j/c.md', '/j/d.md', '/j/e.md', '/j/f.md'] }),
  });
});
afterEach(cleanupApp);

const mounted = renderApp;

const rows = () => [...document.querySelectorAll<HTMLElement>('.input-row')];

describe('input pane', () => {
  it('lists the staged files with sizes, selects ranges and removes after confirming', async () => {
    const ctl = await mounted();
    expect(document.querySelector('.staging-header .pane-title')!.textContent).toBe('Input files (6)');
    expect(screen.getByText('Tip: shift-click to select a range.')).not.toBeNull();
    expect(rows().map((r) => [r.querySelector('.input-path')!.textContent, r.querySelector('.input-size')?.textContent])).toEqual([
      ['a', '0.1kb'],
      ['b.txt', '0.1kb'],
      ['c', '0.1kb'],
      ['d', '0.1kb'],
      ['e', '0.1kb'],
      ['f', '0.1kb'],
    ]);
    const run = document.querySelector<HTMLButtonElement>('.run-btn')!;
    expect([run.textContent, run.disabled, run.className]).toEqual(['Run with all 6 files', false, 'run-btn run-btn-tee']);
    fireEvent.click(rows()[1]!);
    fireEvent.click(rows()[4]!, { shiftKey: true });
    expect(rows().map((r) => r.classList.contains('selected'))).toEqual([false, true, true, true, true, false]);
    expect(ctl.state.inputAnchor).toBe(1);
    expect(run.textContent).toBe('Run with 4 files');
    fireEvent.click(screen.getByTitle('Remove 4 from list (files stay on disk)'));
    const dialog = screen.getByRole('dialog', { name: 'Remove 4 files?' });
    expect(dialog.textContent).toContain("They'll be dropped from the Inputs list. The files themselves aren't deleted from disk.");
    fireEvent.click(screen.getByText('Yes, remove'));
    expect(rows().map((r) => r.dataset['inputPath'])).toEqual(['/j/a.md', '/j/f.md']);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps the list on "No, keep it" and on Escape', async () => {
    await mounted();
    fireEvent.click(rows()[0]!);
    fireEvent.click(screen.getByText('Delete (1)'));
    expect(screen.getByRole('dialog', { name: 'Remove this file?' })).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByText('Delete (1)'));
    fireEvent.click(screen.getByText('No, keep it'));
    expect(rows()).toHaveLength(6);
    fireEvent.click(screen.getByText('Clear'));
    expect(rows().some((r) => r.classList.contains('selected'))).toBe(false);
  });

  it('shows the empty state, the drop overlay and the rejected-files report', async () => {
    fake.handlers.set('get_config', () => ({}));
    fake.handlers.set('expand_paths', () => ['/d/.DS_Store', '/d/a.md', '/d/x.csv']);
    await mounted();
    expect(document.querySelector('.empty.drop-hint')!.textContent).toBe('No files yet.Use Add file or Add folder above to get started.');
    const run = document.querySelector<HTMLButtonElement>('.run-btn')!;
    expect([run.textContent, run.disabled]).toEqual(['Run pipeline', true]);
    act(() => fake.emit('drag-over', { paths: ['/d'] }));
    expect(document.querySelector('.drop-overlay')!.getAttribute('aria-hidden')).toBe('true');
    expect(screen.getByText('Release to add files')).not.toBeNull();
    await act(async () => {
      fake.emit('drag-drop', { paths: ['/d'] });
      await flush(30);
    });
    expect(document.querySelector('.drop-overlay')).toBeNull();
    const report = screen.getByRole('dialog', { name: '1 file imported, 2 files ignored' });
    expect([...report.querySelectorAll('.ignored-files-group h3')].map((h) => h.textContent)).toEqual([
      'system file (.DS_Store) (1)',
      'unsupported extension (.csv) (1)',
    ]);
    fireEvent.click(screen.getByText('OK'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(rows().map((r) => r.dataset['inputPath'])).toEqual(['/d/a.md']);
  });

  it('shows the start error under the run button', async () => {
    fake.handlers.set('run_pipeline', () => {
      throw new Error('a tee run is already active (r9)');
    });
    await mounted();
    await act(async () => {
      fireEvent.click(document.querySelector('.run-btn')!);
      await flush(10);
    });
    expect(document.querySelector('.staging-footer .error-text')!.textContent).toBe('a tee run is already active (r9)');
  });
});

describe('rejected-files report texts', () => {
  it.each<[string, { path: string; reason: string }[], number, boolean, string]>([
    ['one already staged', [{ path: '/a.md', reason: 'already imported' }], 0, false, '1 file already imported'],
    [
      'a folder with both',
      [
        { path: '/a', reason: 'hidden file' },
        { path: '/b', reason: 'hidden file' },
        { path: '/c.md', reason: 'already imported' },
      ],
      7,
      true,
      '7 files imported, 1 file already imported, 2 files ignored',
    ],
    ['picked files do not count imports', [{ path: '/a', reason: 'hidden file' }], 3, false, '1 file ignored'],
  ])('%s', (_n, items, imported, folder, want) => {
    expect(reportTitle({ items, imported, folder })).toBe(want);
  });

  it('groups by reason in first-seen order', () => {
    const items = [
      { path: '/x', reason: 'b' },
      { path: '/y', reason: 'a' },
      { path: '/z', reason: 'b' },
    ];
    expect(groupByReason({ items, imported: 0, folder: false })).toEqual([
      ['b', ['/x', '/z']],
      ['a', ['/y']],
    ]);
  });
});

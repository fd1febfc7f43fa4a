import { act, fireEvent, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanupApp, renderApp } from '../../testing/renderApp';
import { flush, installFakeBackend, type FakeBackend } from '../../testing/fakeBackend';
import { groupByReason, reportTitle } from './RejectedFilesReport';
import { nameParts } from './InputList';
import css from '../../styles.css?raw';
import { run } from '../../testing/fakeBackend';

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
    expect(screen.getByText('Tip: shift-click, or Shift with the arrow keys, to select a range.')).not.toBeNull();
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
    // Renamed, the button is drawn anew: a screen reader reads the new one by the name it has.
    expect(document.querySelector('.run-btn')!.textContent).toBe('Run with 4 files');
    expect(run.isConnected).toBe(false);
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

describe('staging list by keyboard', () => {
  const focused = () => (document.activeElement as HTMLElement).dataset['inputPath'];
  const selectedPaths = () => rows().filter((r) => r.getAttribute('aria-selected') === 'true').map((r) => r.dataset['inputPath']);
  const key = (k: string, mods: { shiftKey?: boolean; ctrlKey?: boolean } = {}) =>
    fireEvent.keyDown(document.activeElement!, { key: k, ...mods });

  it('is one Tab stop, moved through with arrows, Home and End, selected with Space and Shift', async () => {
    const ctl = await mounted();
    const list = screen.getByRole('listbox', { name: 'Input files' });
    expect(list.getAttribute('aria-multiselectable')).toBe('true');
    expect(rows().map((r) => [r.getAttribute('role'), r.tabIndex])).toEqual([
      ['option', 0],
      ...Array.from({ length: 5 }, () => ['option', -1]),
    ]);
    expect(list.querySelector('input')).toBeNull();
    rows()[0]!.focus();
    key('ArrowDown');
    expect(focused()).toBe('/j/b.txt');
    expect(rows().filter((r) => r.tabIndex === 0).map((r) => r.dataset['inputPath'])).toEqual(['/j/b.txt']);
    key(' ');
    expect(selectedPaths()).toEqual(['/j/b.txt']);
    key('ArrowDown', { shiftKey: true });
    key('ArrowDown', { shiftKey: true });
    expect(focused()).toBe('/j/d.md');
    expect(selectedPaths()).toEqual(['/j/b.txt', '/j/c.md', '/j/d.md']);
    expect(ctl.state.inputAnchor).toBe(1);
    key('Enter');
    expect(selectedPaths()).toEqual(['/j/b.txt', '/j/c.md']);
    key('End');
    expect(focused()).toBe('/j/f.md');
    key('ArrowDown');
    expect(focused()).toBe('/j/f.md');
    key('Home');
    expect(focused()).toBe('/j/a.md');
    // The footer's buttons follow the selection made by keyboard.
    expect(screen.getByText('Delete (2)')).not.toBeNull();
  });

  it('draws only the rows in view of a long list, and always the focused one', async () => {
    const many = Array.from({ length: 5000 }, (_, i) => `/big/f${String(i).padStart(4, '0')}.txt`);
    fake.handlers.set('get_config', () => ({ inputs: many }));
    await mounted();
    expect(document.querySelector('.staging-header .pane-title')!.textContent).toBe('Input files (5000)');
    expect(rows().length).toBeLessThan(100);
    rows()[0]!.focus();
    key('End');
    expect(focused()).toBe('/big/f4999.txt');
    const last = document.activeElement!;
    expect([last.getAttribute('aria-posinset'), last.getAttribute('aria-setsize')]).toEqual(['5000', '5000']);
    expect(rows().length).toBeLessThan(100);
    // A spacer stands in for the rows between the first block and the focused row.
    const spacers = [...document.querySelectorAll<HTMLElement>('.inputs-spacer')];
    expect(spacers.map((s) => s.getAttribute('aria-hidden'))).toEqual(['true']);
    expect(parseFloat(spacers[0]!.style.height)).toBeGreaterThan(100_000);
  });
});

describe('staged names', () => {
  it('shows a long name in reading order, cut in its middle, with the full path as tooltip', async () => {
    const style = document.createElement('style');
    style.textContent = css;
    document.head.appendChild(style);
    const path = '/home/u/letters/2024-08-17-recommendation.txt';
    fake.handlers.set('get_config', () => ({ inputs: [path, '/j/short.md'] }));
    try {
      await mounted();
      const [long, short] = rows();
      const name = long!.querySelector<HTMLElement>('.input-path')!;
      expect(name.textContent).toBe('2024-08-17-recommendation.txt');
      expect([...name.children].map((c) => [c.className, c.textContent])).toEqual([
        ['input-path-head', '2024-08-17-recomm'],
        ['input-path-tail', 'endation.txt'],
      ]);
      expect(long!.title).toBe(path);
      for (const el of [name, ...name.children]) expect(getComputedStyle(el).direction).not.toBe('rtl');
      expect(getComputedStyle(name.firstElementChild!).textOverflow).toBe('ellipsis');
      expect(short!.querySelector('.input-path')!.textContent).toBe('short');
    } finally {
      style.remove();
    }
  });

  it.each<[string, string, [string, string]]>([
    ['short names stay whole', 'notes.txt', ['notes.txt', '']],
    ['the tail keeps the end', 'a-very-long-file-name.jsonl', ['a-very-long-fil', 'e-name.jsonl']],
    ['a character outside the basic plane is never split', `${'x'.repeat(10)}😀${'y'.repeat(11)}`, [`${'x'.repeat(10)}`, `😀${'y'.repeat(11)}`]],
  ])('%s', (_n, name, want) => {
    expect(nameParts(name)).toEqual(want);
    expect(nameParts(name).join('')).toBe(name);
  });
});

describe('highlight of an addition', () => {
  const flashed = () => rows().filter((r) => r.classList.contains('transient-highlight')).map((r) => r.dataset['inputPath']);

  it('plays once after the addition, not again when the pane comes back', async () => {
    fake.handlers.set('list_runs', () => [run({ run_id: 'r1', status: 'completed', short_id: 'aaaa' })]);
    fake.handlers.set('expand_paths', () => ['/n/new.md']);
    await mounted();
    expect(flashed()).toEqual([]);
    await act(async () => {
      fake.emit('drag-drop', { paths: ['/n'] });
      await flush(30);
    });
    expect(flashed()).toEqual(['/n/new.md']);
    // To a run and back: the input pane is drawn anew, without the highlight.
    fireEvent.click(document.querySelector('.run-row')!);
    expect(document.querySelector('.inputs-list')).toBeNull();
    fireEvent.click(document.querySelector('.run-row')!);
    expect(rows()).toHaveLength(7);
    expect(flashed()).toEqual([]);
    // The next addition plays again.
    fake.handlers.set('expand_paths', () => ['/n/other.md']);
    await act(async () => {
      fake.emit('drag-drop', { paths: ['/n'] });
      await flush(30);
    });
    expect(flashed()).toEqual(['/n/other.md']);
    // Each addition is said, once, even when it adds as many files as the last one.
    const said = fake.callsOf('announce').map((c) => c.args?.['text']);
    expect(said.filter((t) => String(t).endsWith(' added'))).toEqual(['1 file added', '1 file added']);
  });
});

describe('a folder with nothing to stage', () => {
  it.each<[string, (f: FakeBackend) => Promise<void>]>([
    [
      'picked',
      async (f) => {
        f.openAnswer = '/home/u/empty';
        fireEvent.click(screen.getByTitle('Add folder (recursive)'));
        await flush(30);
      },
    ],
    [
      'dropped',
      async (f) => {
        f.emit('drag-drop', { paths: ['/home/u/empty'] });
        await flush(30);
      },
    ],
  ])('%s: says so where refused files are reported', async (_n, add) => {
    fake.handlers.set('expand_paths', () => []);
    await mounted();
    await act(() => add(fake));
    const report = screen.getByRole('dialog', { name: 'Nothing to add' });
    expect(report.querySelector('.empty-folders-lead')!.textContent).toBe(
      'This folder holds no files, so nothing was added to the staging list.',
    );
    expect([...report.querySelectorAll('.empty-folders li')].map((li) => [li.textContent, li.getAttribute('title')])).toEqual([
      ['empty', '/home/u/empty'],
    ]);
    expect(report.querySelector('.ignored-files-body')).toBeNull();
    fireEvent.click(screen.getByText('OK'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(rows()).toHaveLength(6);
  });

  it('says nothing of emptiness when the folder could not be read', async () => {
    fake.handlers.set('expand_paths', () => {
      throw new Error('permission denied');
    });
    await mounted();
    fake.openAnswer = '/home/u/locked';
    await act(async () => {
      fireEvent.click(screen.getByTitle('Add folder (recursive)'));
      await flush(30);
    });
    expect(screen.queryByRole('dialog')).toBeNull();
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

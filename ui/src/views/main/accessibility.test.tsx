// What a screen reader meets on the main screen: the names of controls (visible words, no
// decorative glyphs), the roles of the run's progress, the dialogs and the tab list, and what is
// announced without a key press.

import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { announce, LiveAnnouncer, statusChanges } from '../../components/announce';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { flush, installFakeBackend, run, configHandlers } from '../../testing/fakeBackend';
import { cleanupApp, renderApp } from '../../testing/renderApp';
import { findCountSpoken } from '../documentPane/FindBar';
import { treeItemName, type TreeItem } from '../runTree/TreeRows';
import { SettingsDialog, tabKeyTarget } from '../settings/SettingsDialog';
import { type Run } from '../../model/runDisplay';

afterEach(cleanupApp);

/** Decorative glyphs and click instructions that must not be part of a control's name. */
const GLYPH = /[▸▾▶▼▲◀✕×⋯⏸📄📁⚠✓🔒🧠▌■↑‹›]|^·/u;
const CLICK = /\bclick\b/i;

/** A control's name as the page gives it: aria-label, else its text without aria-hidden parts. */
function nameOf(el: Element): string {
  const label = el.getAttribute('aria-label');
  if (label !== null) return label.trim();
  const walk = (n: Node): string => {
    if (n.nodeType === Node.TEXT_NODE) return n.textContent ?? '';
    if (n instanceof Element && n.getAttribute('aria-hidden') === 'true') return '';
    return [...n.childNodes].map(walk).join('');
  };
  return walk(el).trim();
}

describe('announcements', () => {
  it.each([
    ['a status change', [['r1', 'running']], [{ run_id: 'r1', status: 'paused' }], ['Run #r1: Paused']],
    ['no change', [['r1', 'running']], [{ run_id: 'r1', status: 'running' }], []],
    ['a new run says nothing', [], [{ run_id: 'r2', status: 'running' }], []],
    ['two runs at once', [['a', 'running'], ['b', 'paused']], [{ run_id: 'a', status: 'completed' }, { run_id: 'b', status: 'running' }], ['Run #a: Completed', 'Run #b: Running']],
  ] as const)('%s', (_name, before, runs, want) => {
    const label = (s: string) => s[0]!.toUpperCase() + s.slice(1);
    expect(statusChanges(new Map(before.map(([k, v]) => [k, v])), runs, (id) => `#${id}`, label)).toEqual(want);
  });

  it('the live region says each message, the same one twice too', async () => {
    render(<LiveAnnouncer />);
    const region = screen.getByTestId('live-announcer');
    expect([region.getAttribute('role'), region.getAttribute('aria-live')]).toEqual(['status', 'polite']);
    act(() => announce('Saved'));
    expect(region.textContent).toBe('Saved');
    act(() => announce('Saved'));
    expect(region.textContent).toBe('Saved\u00a0');
    act(() => announce('   '));
    expect(region.textContent).toBe('Saved\u00a0');
  });

  it('each message is handed to the window as well, whose status line the desktop reader hears', async () => {
    const fake = installFakeBackend({ announce: () => null });
    render(<LiveAnnouncer />);
    act(() => announce('  Run #ab12: Completed '));
    act(() => announce(''));
    expect(fake.callsOf('announce').map((c) => c.args)).toEqual([{ text: 'Run #ab12: Completed' }]);
  });

  it('the focused row is given the focus again when its run changes status, so that it is read afresh', async () => {
    const runs: Run[] = [run({ run_id: 'r0', status: 'running', short_id: 'aaaa', progress: { pct: 40 } } as Partial<Run>)];
    installFakeBackend({ list_runs: () => runs });
    const ctl = await renderApp();
    const row = document.querySelector<HTMLElement>('.run-row[data-run-id="r0"]')!;
    row.focus();
    const focusings: string[] = [];
    row.addEventListener('focus', () => focusings.push(row.getAttribute('aria-label') ?? ''));
    runs[0] = { ...runs[0]!, status: 'paused' };
    await act(async () => {
      await ctl.refreshRuns();
      await flush(20);
    });
    expect(document.activeElement).toBe(row);
    expect(focusings).toHaveLength(1);
    expect(focusings[0]).toMatch(/#aaaa, .*Paused$/);
    // No change, no second reading.
    await act(async () => {
      await ctl.refreshRuns();
      await flush(20);
    });
    expect(focusings).toHaveLength(1);
  });

  it('a run going from Running to Paused is announced on the main screen', async () => {
    const runs: Run[] = [run({ run_id: 'r0', status: 'running', short_id: 'aaaa', progress: { pct: 40 } } as Partial<Run>)];
    installFakeBackend({ list_runs: () => runs });
    const ctl = await renderApp();
    const region = screen.getByTestId('live-announcer');
    expect(region.textContent).toBe('');
    const bar = document.querySelector('.run-row [role="progressbar"]')!;
    expect(bar.getAttribute('aria-label')).toBe('Run progress');
    expect(bar.getAttribute('aria-valuenow')).not.toBeNull();
    expect(bar.getAttribute('aria-valuetext')).toMatch(/% completed/);
    runs[0] = { ...runs[0]!, status: 'paused' };
    await act(async () => {
      await ctl.refreshRuns();
      await flush(20);
    });
    expect(region.textContent).toBe('Run #aaaa: Paused');
  });

  it.each([
    [1, 6, false, true, 'Match 1 of 6'],
    [3, 5000, true, true, 'Match 3 of 5000 or more'],
    [0, 0, false, true, 'No matches'],
    [0, 0, false, false, ''],
  ])('the find counter at %i of %i is said as words', (at, total, capped, queried, want) => {
    expect(findCountSpoken(at, total, capped, queried)).toBe(want);
  });
});

describe('names and roles', () => {
  it('no button or tab of the main screen is nameless, carries a glyph or a click instruction', async () => {
    installFakeBackend({
      ...configHandlers({ subject: 'Ann', local_setup_mode: 'verified' }),
      list_runs: () => [run({ run_id: 'r0', status: 'running', short_id: 'aaaa' }), run({ status: 'completed', short_id: 'bbbb' })],
      list_inputs: () => ['/notes/a.md'],
    });
    await renderApp();
    const controls = [...document.querySelectorAll('button, [role="button"], [role="tab"], [role="link"], input, select, textarea')];
    expect(controls.length).toBeGreaterThan(5);
    for (const c of controls) {
      const name = nameOf(c) || c.getAttribute('placeholder') || '';
      expect(name, c.outerHTML.slice(0, 120)).not.toBe('');
      expect(name, c.outerHTML.slice(0, 120)).not.toMatch(GLYPH);
      expect(name, c.outerHTML.slice(0, 120)).not.toMatch(CLICK);
    }
  });

  it('tree rows are named by their words with spaces and no glyph', () => {
    const node = { name: 'Inputs (12)', rel_path: '0-inputs', is_dir: true, children: [] };
    const base = { node, level: 1, parent: null, expandable: true, open: false, posInSet: 1, setSize: 1 };
    const items: [TreeItem, string][] = [
      [{ ...base, key: 'a', kind: 'dir' }, 'Inputs (12)'],
      [{ ...base, key: 'b', kind: 'file', node: { name: 'a.md', rel_path: '0-inputs/a.md', is_dir: false, children: [], size_bytes: 1536 } }, 'a.md 1.5kb'],
      [{ ...base, key: 'c', kind: 'heading', entry: { anchor: 'x', label: 'Sleep', number: 1 } } as TreeItem, '1 Sleep'],
      [{ ...base, key: 'd', kind: 'heading', entry: { anchor: 'y', label: 'Health (6)', number: null } } as TreeItem, 'Health (6)'],
    ];
    for (const [item, want] of items) expect(treeItemName(item)).toBe(want);
  });

  it('a confirm dialog is described by its message', () => {
    render(<ConfirmDialog title="Delete run?" message="This removes the run's files." confirmLabel="Delete" onConfirm={() => {}} onCancel={() => {}} />);
    const dialog = screen.getByRole('dialog');
    const described = document.getElementById(dialog.getAttribute('aria-describedby') ?? '');
    expect(described?.textContent).toBe("This removes the run's files.");
    cleanup();
  });

  it.each([
    ['ArrowRight', 0, 1],
    ['ArrowRight', 3, 0],
    ['ArrowLeft', 0, 3],
    ['Home', 2, 0],
    ['End', 1, 3],
    ['Enter', 1, null],
  ])('in the settings tab list %s from tab %i goes to %s', (key, at, want) => {
    expect(tabKeyTarget(key, at, 4)).toBe(want);
  });

  it('the settings tabs are a tab list that arrow keys walk', async () => {
    installFakeBackend({
      ...configHandlers({ subject: 'Ann', local_setup_mode: 'verified' }),
      get_settings: () => ({ tinfoil_key_set: false, tinfoil_key_masked: null, bundled_key_set: false }),
      app_version: () => '1.2.3',
      get_llm_cache_stats: () => ({ entries: 0, bytes: 0 }),
    });
    render(<SettingsDialog onClose={() => {}} onChanged={() => {}} />);
    await act(() => flush(40));
    const settings = () => within(screen.getByRole('dialog', { name: 'Settings' }));
    const tabs = settings().getAllByRole('tab');
    expect(tabs.map((t) => t.getAttribute('tabindex'))).toEqual(['0', '-1', '-1', '-1']);
    const panel = settings().getByRole('tabpanel');
    expect(tabs[0]!.getAttribute('aria-controls')).toBe(panel.id);
    fireEvent.keyDown(tabs[0]!, { key: 'ArrowRight' });
    await act(() => flush(5));
    const now = settings().getAllByRole('tab');
    expect(now[1]!.getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement).toBe(now[1]);
    expect(settings().getByRole('tabpanel').getAttribute('aria-labelledby')).toBe(now[1]!.id);
  });
});

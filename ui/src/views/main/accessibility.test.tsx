// What a screen reader meets on the main screen: the names of controls (visible words, no
// decorative glyphs), the roles of the run's progress, the dialogs and the tab list, and what is
// announced without a key press.

import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { announce, LiveAnnouncer, Said, statusChanges, statusNews, useAnnounced } from '../../components/announce';
import { ErrorBlock } from '../../components/errors';
import { focusReturned, wrapTab } from '../../components/windowFocus';
import { landingSentence } from '../documentPane/anchorFollow';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { flush, installFakeBackend, run, configHandlers } from '../../testing/fakeBackend';
import { cleanupApp, renderApp } from '../../testing/renderApp';
import { findCountSpoken } from '../documentPane/FindBar';
import { treeItemName, type TreeItem } from '../runTree/TreeRows';
import { tabKeyTarget } from '../settings/SettingsDialog';
import { openSettings } from '../../testing/openSettings';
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

  it('a row whose run changes status is drawn anew, and the focused one keeps the focus, so that each is read afresh', async () => {
    const runs: Run[] = [
      run({ run_id: 'r0', status: 'running', short_id: 'aaaa', progress: { pct: 40 } } as Partial<Run>),
      run({ run_id: 'r1', status: 'running', short_id: 'bbbb', progress: { pct: 10 } } as Partial<Run>),
    ];
    installFakeBackend({ list_runs: () => runs });
    const ctl = await renderApp();
    const rowOf = (id: string) => document.querySelector<HTMLElement>(`.run-row[data-run-id="${id}"]`)!;
    const [focusedBefore, otherBefore] = [rowOf('r0'), rowOf('r1')];
    focusedBefore.focus();
    const focusings: string[] = [];
    document.addEventListener('focusin', (e) => focusings.push((e.target as HTMLElement).getAttribute('aria-label') ?? ''));
    runs[0] = { ...runs[0]!, status: 'paused' };
    runs[1] = { ...runs[1]!, status: 'failed', error: 'subprocess exit 1' };
    await act(async () => {
      await ctl.refreshRuns();
      await flush(20);
    });
    expect([rowOf('r0') === focusedBefore, rowOf('r1') === otherBefore]).toEqual([false, false]);
    expect(rowOf('r1').getAttribute('aria-label')).toMatch(/#bbbb, .*Failed$/);
    expect(document.activeElement).toBe(rowOf('r0'));
    expect(focusings).toHaveLength(1);
    expect(focusings[0]).toMatch(/#aaaa, .*Paused$/);
    // No change: the same rows, no second reading.
    const same = rowOf('r0');
    await act(async () => {
      await ctl.refreshRuns();
      await flush(20);
    });
    expect(rowOf('r0')).toBe(same);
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

  it('a run cancelled is said Cancelled, not first Paused as its engine stops', async () => {
    const runs: Run[] = [run({ run_id: 'r0', status: 'running', short_id: 'aaaa' })];
    const fake = installFakeBackend({ list_runs: () => runs, announce: () => null, cancel_run: () => null });
    const ctl = await renderApp();
    const release = fake.gate('cancel_run');
    ctl.askCancel('r0');
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = Promise.resolve(ctl.state.confirm!.onConfirm());
      await flush(5);
    });
    // The engine stops (the run reads "paused") before the cancel is recorded.
    runs[0] = { ...runs[0]!, status: 'paused' };
    await act(async () => {
      await ctl.refreshRuns();
      await flush(20);
    });
    runs[0] = { ...runs[0]!, status: 'cancelled' };
    await act(async () => {
      release();
      await done;
      await flush(20);
    });
    const said = fake.callsOf('announce').map((c) => String(c.args?.['text']));
    expect(said.filter((t) => t.startsWith('Run #aaaa'))).toEqual(['Run #aaaa: Cancelled']);
  });

  it.each([
    ['a failure with its reason, as an alert', { status: 'failed', error: 'subprocess exit 3\nTraceback …' }, [{ text: 'Run #r1: Failed. subprocess exit 3', kind: 'alert' }]],
    ['a failure without a reason, as an alert', { status: 'failed' }, [{ text: 'Run #r1: Failed', kind: 'alert' }]],
    ['a pause, politely, its note left out', { status: 'paused', error: 'paused by user' }, [{ text: 'Run #r1: Paused', kind: 'status' }]],
  ] as const)('a run changing status says %s', (_name, now, want) => {
    const label = (s: string) => s[0]!.toUpperCase() + s.slice(1);
    expect(statusNews(new Map([['r1', 'running']]), [{ run_id: 'r1', ...now }], (id) => `#${id}`, label)).toEqual(want);
  });

  it('an alert goes to the alert region and to the window marked as one', async () => {
    const fake = installFakeBackend({ announce: () => null });
    render(<LiveAnnouncer />);
    act(() => announce("Couldn't reach the server", 'alert'));
    act(() => announce('Match 2 of 3'));
    expect([screen.getByTestId('live-alert').textContent, screen.getByTestId('live-announcer').textContent]).toEqual([
      "Couldn't reach the server",
      'Match 2 of 3',
    ]);
    expect(fake.callsOf('announce').map((c) => c.args)).toEqual([{ text: "Couldn't reach the server", alert: true }, { text: 'Match 2 of 3' }]);
  });

  it('a shown error or result is said once per change: not again on a redraw, not while empty, not when quiet', async () => {
    const fake = installFakeBackend({ announce: () => null });
    const said = () => fake.callsOf('announce').map((c) => `${c.args?.['alert'] ? 'alert' : 'status'}: ${c.args?.['text']}`);
    const View = ({ error, result, quiet, tick }: { error: string | null; result: string; quiet: boolean; tick: number }) => (
      <div data-tick={tick}>
        <ErrorBlock text={error} />
        <Said kind="status" quiet={quiet}>
          <span aria-hidden="true">✓ </span>
          {result}
        </Said>
      </div>
    );
    const { rerender } = render(<View error={null} result="" quiet={false} tick={0} />);
    rerender(<View error={"Couldn't reach the server\n\ntrace"} result="" quiet={false} tick={1} />);
    rerender(<View error={"Couldn't reach the server\n\ntrace"} result="" quiet={false} tick={2} />);
    rerender(<View error={null} result="Downloaded" quiet={true} tick={3} />);
    rerender(<View error={null} result="Local model ready" quiet={false} tick={4} />);
    rerender(<View error={"Couldn't reach the server"} result="Local model ready" quiet={false} tick={5} />);
    expect(said()).toEqual(["alert: Couldn't reach the server", 'status: Local model ready', "alert: Couldn't reach the server"]);
  });

  it('a text that changes quickly is said once it has stood for the wait', async () => {
    vi.useFakeTimers();
    try {
      const fake = installFakeBackend({ announce: () => null });
      const Count = ({ text }: { text: string }) => {
        useAnnounced(text, 'status', 100);
        return null;
      };
      const { rerender } = render(<Count text="Match 1 of 9" />);
      rerender(<Count text="Match 1 of 4" />);
      act(() => vi.advanceTimersByTime(50));
      rerender(<Count text="Match 1 of 2" />);
      act(() => vi.advanceTimersByTime(500));
      expect(fake.callsOf('announce').map((c) => c.args?.['text'])).toEqual(['Match 1 of 2']);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['the first sentence of a cited chunk', 'I walked to the river with Ana.  We talked\nabout the garden.', 'I walked to the river with Ana.'],
    ['a fact without a full stop', '  Ana plans tomatoes ', 'Ana plans tomatoes'],
    ['a long sentence cut short', 'a'.repeat(400), `${'a'.repeat(299)}…`],
    ['a number inside the sentence kept', 'Slept 6.5 hours. Then work.', 'Slept 6.5 hours.'],
  ])('following a reference says %s', (_name, text, want) => {
    expect(landingSentence(text)).toBe(want);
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
    await openSettings();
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

describe('the focus of the window', () => {
  const page = () =>
    render(
      <div>
        <button>Add file</button>
        <input aria-label="Find" />
        <button>Last</button>
      </div>,
    );
  const tab = (shift: boolean) => {
    const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true });
    wrapTab(e);
    return e.defaultPrevented;
  };

  it.each([
    ['Tab on the last control goes to the first', 'Last', false, 'Add file'],
    ['Shift+Tab on the first control goes to the last', 'Add file', true, 'Last'],
    ['Tab inside the page is the browser\'s', 'Add file', false, null],
  ])('%s', (_name, from, shift, to) => {
    page();
    screen.getByRole('button', { name: from }).focus();
    expect(tab(shift)).toBe(to !== null);
    if (to) expect(document.activeElement).toBe(screen.getByRole('button', { name: to }));
    else expect(document.activeElement).toBe(screen.getByRole('button', { name: from }));
  });

  it('an open dialog keeps its own Tab', () => {
    render(
      <div>
        <button>Behind</button>
        <div role="dialog" aria-modal="true">
          <button>Only</button>
        </div>
      </div>,
    );
    screen.getByRole('button', { name: 'Only' }).focus();
    expect(tab(false)).toBe(false);
  });

  it('the control that had the focus takes it again when the window hands it back, so that it is read', () => {
    page();
    const field = screen.getByLabelText('Find');
    field.focus();
    const focusings: string[] = [];
    document.addEventListener('focusin', (e) => focusings.push((e.target as HTMLElement).getAttribute('aria-label') ?? ''));
    focusReturned();
    expect(document.activeElement).toBe(field);
    expect(focusings).toEqual(['Find']);
  });
});

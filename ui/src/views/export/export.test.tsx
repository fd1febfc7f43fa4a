import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dialogTierIndex, ExportDialog } from './ExportDialog';
import { countRuns, exportLabel, exportRuns, replaceQuestion, skippedLinksNote, type ExportCounts, type ExportDeps } from './exportFlow';
import { EXPORT_BUSY_TEXT } from '../../state/mainScreen';
import { flush, installFakeBackend, run } from '../../testing/fakeBackend';
import { cleanupApp, renderApp, settle } from '../../testing/renderApp';

afterEach(cleanup);

describe('export label', () => {
  it.each([
    ['2026-03-04T05-06-07Z-k3mq', 'Trip notes', '2026-03-04T05-06-07Z-Trip notes'],
    ['2026-03-04T05-06-07Z-k3mq', 'a/b', '2026-03-04T05-06-07Z-a/b'],
    ['2026-03-04T05-06-07Z-k3mq', undefined, '2026-03-04T05-06-07Z-k3mq'],
    ['2026-03-04T05-06-07Z-k3mq', '', '2026-03-04T05-06-07Z-k3mq'],
    ['plain', 'x', 'plain-x'],
    ['-lead', 'x', '-lead-x'],
  ])('%s with alias %s', (id, alias, want) => expect(exportLabel(id, alias)).toBe(want));
});

describe('privacy tier of the dialog', () => {
  it.each([
    ['actions', 0],
    ['insights', 1],
    ['raw', 5],
    ['bogus', 1],
    [undefined, 1],
  ])('%s -> index %s', (level, idx) => expect(dialogTierIndex(level)).toBe(idx));
});

describe('running an export', () => {
  function deps(over: Partial<Record<string, (a: Record<string, unknown>) => unknown>>, answers: boolean[] = []) {
    const calls: [string, Record<string, unknown>][] = [];
    const d: ExportDeps = {
      invoke: async (cmd, args) => {
        const a = (args ?? {}) as Record<string, unknown>;
        calls.push([cmd, a]);
        const h = over[cmd];
        if (h) return h(a);
        if (cmd === 'export_target_path') return [`${String(a['dest'])}/${String(a['label'])}`, true];
        return cmd === 'read_run_actions' ? { actions: [] } : null;
      },
      confirm: vi.fn(async () => answers.shift() ?? false),
    };
    return { d, calls };
  }

  it('replaces with overwrite, skips without error, and reports one failing run among three', async () => {
    const { d, calls } = deps(
      {
        write_run_vault: (a) => {
          if (a['runId'] === 'r2-x') throw new Error('remove /v/r2-x/1-facts: Permission denied');
          return null;
        },
      },
      [true, true, false],
    );
    const errors = await exportRuns({ ids: ['r1-x', 'r2-x', 'r3-x'], dest: '/out', level: 'facts', aliases: { 'r1-x': 'Trip' } }, d);
    expect(errors).toEqual(['r2-x: remove /v/r2-x/1-facts: Permission denied']);
    const exported = calls.filter(([c]) => c === 'export_run').map(([, a]) => a);
    expect(exported).toEqual([{ runId: 'r1-x', dest: '/out', label: 'r1-Trip', overwrite: true }]);
    // Enter answers Skip; the question says what Replace does to the copy in the folder.
    expect(d.confirm).toHaveBeenCalledWith(replaceQuestion('/out/r1-Trip'), {
      title: 'Replace existing export?',
      kind: 'warning',
      okLabel: 'Replace',
      cancelLabel: 'Skip',
      destructive: true,
    });
    expect(replaceQuestion('/out/r1-Trip')).toMatch(/^"\/out\/r1-Trip" already exists\. .*changes you made to them are lost/);
    expect(replaceQuestion('/out/r1-Trip')).not.toMatch(/delete the existing folder/);
    expect(calls.filter(([c]) => c === 'write_run_vault').map(([, a]) => a['runId'])).toEqual(['r1-x', 'r2-x']);
  });

  it('exports without overwrite when nothing is in the way and reports a target check failure', async () => {
    const { d, calls } = deps({
      export_target_path: (a) => {
        if (a['runId'] === 'bad') throw new Error('destination not a directory: /gone');
        return ['/out/ok', false];
      },
    });
    const errors = await exportRuns({ ids: ['bad', 'ok'], dest: '/out', level: 'facts', aliases: {} }, d);
    expect(errors).toEqual(['bad: destination not a directory: /gone']);
    expect(d.confirm).not.toHaveBeenCalled();
    expect(calls.filter(([c]) => c === 'export_run').map(([, a]) => a['overwrite'])).toEqual([false]);
  });

  it('passes on the links each run left out of its export', async () => {
    const { d } = deps({
      export_target_path: (a) => [`/out/${String(a['label'])}`, false],
      export_run: (a) => ({ skipped_links: a['runId'] === 'r1-x' ? ['key.md', '1-facts/private'] : [] }),
    });
    const seen: [string, string[]][] = [];
    d.onSkippedLinks = (label, links) => seen.push([label, links]);
    const errors = await exportRuns({ ids: ['r1-x', 'r2-x'], dest: '/out', level: 'facts', aliases: {} }, d);
    expect(errors).toEqual([]);
    expect(seen).toEqual([['r1-x', ['key.md', '1-facts/private']]]);
    expect(skippedLinksNote(['r1-x: key.md, 1-facts/private'])).toBe(
      "These links were not exported because they lead outside the run's vault folder:\n\nr1-x: key.md, 1-facts/private",
    );
    expect(skippedLinksNote([])).toBeNull();
  });

  // The notes are written from the six reads: one that failed is the run's error, and neither the
  // notes nor the export are written from what the others gave, so the earlier copies stay.
  it.each([
    'read_run_facts_all',
    'read_run_entities',
    'read_run_patterns_all',
    'read_run_insights',
    'read_run_actions',
    'read_run_preprocessed_inputs',
  ])('writes nothing of a run whose %s failed, and says why', async (failing) => {
    const { d, calls } = deps(
      {
        [failing]: (a) => {
          if (a['runId'] === 'r1-x') throw new Error('read "/s/logs/r1-x/x": Input/output error');
          return failing === 'read_run_actions' ? { actions: [] } : null;
        },
      },
      [true, true],
    );
    const errors = await exportRuns({ ids: ['r1-x', 'r2-x'], dest: '/out', level: 'raw', aliases: {} }, d);
    expect(errors).toEqual(['r1-x: read "/s/logs/r1-x/x": Input/output error']);
    const written = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a['runId']);
    expect(written('write_run_vault')).toEqual(['r2-x']);
    expect(written('export_run')).toEqual(['r2-x']);
  });

  it('adds the counts of every run', async () => {
    const { d } = deps({
      read_run_facts_all: () => ({ a: [1, 2], b: [3] }),
      read_run_entities: () => ({ entities: [1] }),
      read_run_insights: () => ({ cross_domain: [1], critical: [1, 2] }),
      read_run_actions: (a) => (a['runId'] === 'r1' ? { actions: [1, 2] } : { actions: 'x' }),
      read_run_patterns_all: () => ({ t: [1] }),
      read_run_preprocessed_inputs: () => ({ d1: 't', d2: 't' }),
    });
    expect(await countRuns(['r1', 'r2'], d.invoke)).toEqual({
      facts: 6,
      entities: 2,
      patterns: 2,
      insights: 6,
      actions: 2,
      rawDocs: 4,
    });
  });

  it('fails the counts with the reason when a read fails, never counting it as empty', async () => {
    const { d } = deps({
      read_run_patterns_all: (a) => {
        if (a['runId'] === 'r2') throw new Error('list "/s/logs/r2/stages/03-patterns/patterns": Input/output error');
        return {};
      },
    });
    await expect(countRuns(['r1', 'r2'], d.invoke)).rejects.toThrow(
      'list "/s/logs/r2/stages/03-patterns/patterns": Input/output error',
    );
  });
});

describe('export dialog', () => {
  const counts: ExportCounts = { actions: 2, insights: 1, patterns: 0, entities: 1, facts: 3, rawDocs: 1 };

  function show(level: string, runCount = 2) {
    const setLevel = vi.fn();
    const onExport = vi.fn();
    const view = render(
      <ExportDialog counts={counts} runCount={runCount} privacyLevel={level} setPrivacyLevel={setLevel} exportDir="/out"
        onPickDir={() => {}} onExport={onExport} onCancel={() => {}} />,
    );
    return { setLevel, onExport, view };
  }
  const q = (sel: string) => document.querySelector<HTMLElement>(sel)!;
  const qa = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];

  it('previews what each tier holds with the right nouns', () => {
    show('entities');
    expect(qa('.privacy-preview > div').map((r) => [r.className, r.textContent])).toEqual([
      ['included', 'Actions2 actions · always included'],
      ['included', 'Insights1 insight · always included'],
      ['included', 'Patterns0 patterns'],
      ['included', 'Entities1 entity'],
      ['excluded', 'Facts3 facts'],
      ['excluded', 'Raw Inputs1 source document'],
    ]);
    expect(qa('.privacy-ticks > span').map((t) => t.className)).toEqual(['disabled', 'included', 'included', 'included', 'excluded', 'excluded']);
    expect(q('.modal-lead').textContent).toBe(
      'Filter your personal data before sharing with other apps, people, or AI agents. Applies to all 2 selected runs.',
    );
  });

  it('"Change…" is read with the destination it changes', () => {
    show('insights');
    const change = screen.getByRole('button', { name: 'Change…' });
    const described = (change.getAttribute('aria-describedby') ?? '').split(' ').map((id) => document.getElementById(id)?.textContent);
    expect(described).toEqual(['Destination', '/out']);
  });

  it('maps the first slider mark to insights', () => {
    const { setLevel } = show('facts', 1);
    expect(q('.modal-lead').textContent).toBe('Filter your personal data before sharing with other apps, people, or AI agents.');
    fireEvent.input(q('.privacy-slider'), { target: { value: '0' } });
    expect(setLevel).toHaveBeenLastCalledWith('insights');
  });

  it('keeps Export disabled at raw until the acknowledgement, which a move away clears', () => {
    const { view, setLevel } = show('raw');
    const exportBtn = () => qa('.modal-actions button')[1] as HTMLButtonElement;
    expect(exportBtn().disabled).toBe(true);
    fireEvent.click(q('.privacy-warning input'));
    expect(exportBtn().disabled).toBe(false);
    fireEvent.input(q('.privacy-slider'), { target: { value: '4' } });
    expect(setLevel).toHaveBeenLastCalledWith('facts');
    view.rerender(
      <ExportDialog counts={counts} runCount={2} privacyLevel="facts" setPrivacyLevel={setLevel} exportDir="/out"
        onPickDir={() => {}} onExport={() => {}} onCancel={() => {}} />,
    );
    view.rerender(
      <ExportDialog counts={counts} runCount={2} privacyLevel="raw" setPrivacyLevel={setLevel} exportDir="/out"
        onPickDir={() => {}} onExport={() => {}} onCancel={() => {}} />,
    );
    expect(exportBtn().disabled).toBe(true);
  });

  it('accepts a stored "actions" tier: only Actions is included', () => {
    show('actions');
    expect(qa('.privacy-preview > .included').map((r) => r.querySelector('.privacy-row-label')!.textContent)).toEqual(['Actions']);
    // The slider's range starts at the lowest tier a user can choose; it still reads the stored tier.
    expect((q('.privacy-slider') as HTMLInputElement).value).toBe('1');
    expect(q('.privacy-slider').getAttribute('aria-valuetext')).toBe('Actions');
  });
});

describe('the export flow on the main screen', () => {
  afterEach(cleanupApp);

  it('refuses a second export while one is copying, and the first one still ends with its note', async () => {
    const done = run({ status: 'completed' });
    const fake = installFakeBackend({
      list_runs: () => [done],
      export_default_dir: () => '/exports',
      export_target_path: () => ['/exports/x', false],
      write_run_vault: () => null,
      export_run: () => null,
    });
    const ctl = await renderApp();
    const reports = () => ctl.state.notices.map((n) => n.text);
    await settle(() => ctl.selectRunRow(done, { shift: false, toggle: false }));
    await settle(() => fake.emit('menu-export-selected', null));
    await screen.findByRole('dialog', { name: 'Privacy Level' });
    const release = fake.gate('export_run');
    await settle(() => fireEvent.click(screen.getByRole('button', { name: 'Export' })));
    expect(fake.callsOf('export_run')).toHaveLength(1);
    await settle(() => fake.emit('menu-export-selected', null));
    expect(reports()).toEqual([EXPORT_BUSY_TEXT]);
    expect(screen.queryByRole('dialog', { name: 'Privacy Level' })).toBeNull();
    await settle(() => fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'OK' })));
    await settle(release);
    expect(await screen.findByText('Export successful')).toBeTruthy();
    // Once it has ended, exporting works again.
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    await settle(() => fake.emit('menu-export-selected', null));
    expect(await screen.findByRole('dialog', { name: 'Privacy Level' })).toBeTruthy();
    expect(reports()).toEqual([]);
  });
});

describe('an export whose existing copies the user kept (Skip) says so', () => {
  afterEach(cleanupApp);
  // Runs exported, those whose copy is in the way (the question answered Skip, as Enter does),
  // the note said after, and the line the success note adds (null: no success note).
  const cases: [string, number, number[], { title: string; text: string } | null, string | null][] = [
    ['one run, its copy kept', 1, [0], { title: 'Export skipped', text: 'Nothing was written: the existing export was kept, "/exports/R0".' }, null],
    [
      'two runs, both copies kept',
      2,
      [0, 1],
      { title: 'Export skipped', text: 'Nothing was written: the existing exports were kept, "/exports/R0", "/exports/R1".' },
      null,
    ],
    ['two runs, one copy kept', 2, [1], null, 'Skipped, left as it was: "/exports/R1".'],
    ['one run, nothing in the way', 1, [], null, ''],
  ];
  it.each(cases)('%s', async (_name, count, inTheWay, note, skippedLine) => {
    const runs = Array.from({ length: count }, () => run({ status: 'completed' }));
    const named = (id: unknown) => `R${runs.findIndex((r) => r.run_id === id)}`;
    const fake = installFakeBackend({
      list_runs: () => runs,
      export_default_dir: () => '/exports',
      export_target_path: (a) => {
        const label = named((a as Record<string, unknown>)['runId']);
        return [`/exports/${label}`, inTheWay.includes(Number(label.slice(1)))];
      },
      write_run_vault: () => null,
      export_run: () => null,
    });
    const ctl = await renderApp();
    for (const [i, r] of runs.entries()) await settle(() => ctl.selectRunRow(r, { shift: false, toggle: i > 0 }));
    await settle(() => fake.emit('menu-export-selected', null));
    await screen.findByRole('dialog', { name: 'Privacy Level' });
    await settle(() => fireEvent.click(screen.getByRole('button', { name: 'Export' })));
    await settle(() => {});
    expect(fake.callsOf('export_run').map((c) => named(c.args?.['runId']))).toEqual(
      runs.map((_, i) => `R${i}`).filter((_, i) => !inTheWay.includes(i)),
    );
    expect(ctl.state.notices.map(({ title, text }) => ({ title, text }))).toEqual(note ? [note] : []);
    const success = document.querySelector('.success-modal');
    if (skippedLine === null) {
      expect(success).toBeNull();
      return;
    }
    expect(success?.querySelector('h2')?.textContent).toBe('Export successful');
    expect(success?.querySelector('.success-skipped')?.textContent ?? '').toBe(skippedLine);
  });
});

describe('a failed export is reported in the page, not in the web view\'s alert', () => {
  afterEach(() => {
    cleanupApp();
    vi.restoreAllMocks();
  });
  const cases: [string, Record<string, () => unknown>, string, string][] = [
    [
      'no default folder',
      {
        export_default_dir: () => {
          throw new Error('mkdir /home/u/Documents/Quillmere: Not a directory');
        },
      },
      'Export failed',
      "Couldn't initialize export dir: mkdir /home/u/Documents/Quillmere: Not a directory",
    ],
    [
      'a run whose results cannot be read',
      {
        read_run_patterns_all: () => {
          throw new Error('list "/s/logs/r/stages/03-patterns/patterns": Input/output error');
        },
      },
      'Export failed',
      'Couldn\'t read the runs\' results: list "/s/logs/r/stages/03-patterns/patterns": Input/output error',
    ],
    [
      'a destination that is no folder',
      {
        export_target_path: () => {
          throw new Error('destination not a directory: /exports');
        },
      },
      'Export had errors',
      'RUN: destination not a directory: /exports',
    ],
  ];
  it.each(cases)('%s: said as an alert dialog, the focus back on Export once read', async (_name, handlers, title, text) => {
    const done = run({ status: 'completed' });
    const fake = installFakeBackend({ list_runs: () => [done], export_default_dir: () => '/exports', ...handlers });
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const ctl = await renderApp();
    await settle(() => ctl.selectRunRow(done, { shift: false, toggle: false }));
    const exportButton = screen.getByRole('button', { name: 'Export (1)' });
    exportButton.focus();
    await settle(() => fireEvent.click(exportButton));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Privacy Level' }) ?? screen.queryByRole('alertdialog')).not.toBeNull());
    const dialog = screen.queryByRole('dialog', { name: 'Privacy Level' });
    if (dialog) await settle(() => fireEvent.click(within(dialog).getByRole('button', { name: 'Export' })));
    const want = text.replace('RUN', done.run_id);
    const report = await screen.findByRole('alertdialog', { name: title });
    expect(report.textContent).toContain(want);
    // Said by the reader as the alert dialog that takes the focus, described by its text: once.
    expect(document.getElementById(report.getAttribute('aria-describedby')!)?.textContent).toContain(want);
    // The box itself holds the focus: read whole, whatever had the focus before (here the
    // Privacy Level dialog, gone, or Export, disabled while the export ran). Enter closes it.
    expect(document.activeElement).toBe(report);
    expect(fake.callsOf('announce').filter((c) => String(c.args?.['text']).includes(want))).toEqual([]);
    await settle(() => fireEvent.keyDown(report, { key: 'Enter' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Export (1)' }));
    expect(alert).not.toHaveBeenCalled();
  });
});

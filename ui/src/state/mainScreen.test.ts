import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LONG_INPUT_LIST, MainScreen, STATE_WAIT_LIMIT_MS } from './mainScreen';
import { STAT_CHUNK } from './staging';
import { flush, installFakeBackend, run, uninstallFakeBackend, type FakeBackend } from '../testing/fakeBackend';
import { type Run } from '../model/runDisplay';

let fake: FakeBackend;
let screen: MainScreen;
let logs: [string, unknown][];
/** The failures reported in the page's own dialog, in order. */
const alerts = () => screen.state.notices.map((n) => n.text);

function make(handlers: Parameters<typeof installFakeBackend>[0] = {}) {
  fake = installFakeBackend(handlers);
  logs = [];
  screen = new MainScreen({ log: (l, e) => logs.push([l, e]), perfNow: () => Date.now() });
  return screen;
}

async function started(handlers: Parameters<typeof installFakeBackend>[0] = {}) {
  make(handlers);
  screen.mount();
  await flush(20);
  return screen;
}

const count = (cmd: string) => fake.callsOf(cmd).length;

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  screen?.unmount();
  uninstallFakeBackend();
  vi.useRealTimers();
});

describe('start-up', () => {
  it('makes each start-up call once, also when mounted twice', async () => {
    make();
    const stop = screen.mount();
    stop();
    screen.mount();
    await flush(20);
    expect(count('needs_wizard')).toBe(1);
    expect(count('list_runs')).toBe(1);
    expect(count('verify_attestation')).toBe(1);
    expect(count('local_model_status')).toBe(1);
    expect(count('get_config')).toBe(2); // bootstrap and availability refresh
    expect(fake.callsOf('set_export_menu_enabled').map((c) => c.args)).toEqual([{ enabled: false }]);
    expect(fake.listenerCount('pipeline-progress')).toBe(1);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, Partial<Record<string, unknown>>]>([
    [
      'a stored local mode while Local is unusable stays, with the reason on the tab',
      { mode: 'local', local_backend: 'mlx' },
      { tinfoil_key_set: true },
      { mode: 'local', localUsable: false },
    ],
    ['inputs that are not a list leave the staging list empty', { inputs: 'a.md' }, {}, { inputs: [] }],
    [
      'an unknown privacy level leaves the tier at insights',
      { privacy_level: 'everything', export_dir: '/x', import_dir: '' },
      {},
      { privacyLevel: 'insights', exportDir: '/x', importDir: null },
    ],
    ['no stored mode with a key starts in Private Cloud', {}, { tinfoil_key_set: true }, { mode: 'tee' }],
    ['an invalid stored mode with the built-in key too', { mode: 'cloud' }, { bundled_key_set: true }, { mode: 'tee' }],
    [
      'restores list inputs and string aliases only',
      { inputs: ['/a.md', 7, '/b.md'], run_aliases: { r1: 'Trip', r2: 3 } },
      {},
      { inputs: ['/a.md', '/b.md'], runAliases: { r1: 'Trip' } },
    ],
  ])('%s', async (_name, config, settings, want) => {
    // The availability refresh answers first and judges the initial "local"; the stored
    // configuration arrives after it and is applied as stored.
    const release = (() => {
      make({ get_config: () => config, get_settings: () => ({ tinfoil_key_set: false, bundled_key_set: false, ...settings }) });
      return fake.gate('needs_wizard');
    })();
    screen.mount();
    await flush(20);
    release();
    await flush(20);
    const s = screen.state;
    const got: Record<string, unknown> = {
      mode: s.mode,
      localUsable: s.availability.localUsable,
      inputs: s.inputs,
      privacyLevel: s.privacyLevel,
      exportDir: s.exportDir,
      importDir: s.importDir,
      runAliases: s.runAliases,
    };
    for (const [k, v] of Object.entries(want)) expect(got[k], k).toEqual(v);
    expect(s.startupDone).toBe(true);
  });

  it('writes the restored inputs and mode once start-up is done, then on every change', async () => {
    await started({ get_config: () => ({ inputs: ['/j/a.md'], mode: 'tee' }) });
    expect(fake.callsOf('update_config').map((c) => c.args)).toEqual([{ patch: { inputs: ['/j/a.md'], mode: 'tee' } }]);
    screen.store.patch({ inputs: ['/j/a.md', '/j/b.md'] });
    expect(fake.callsOf('update_config').at(-1)!.args).toEqual({ patch: { inputs: ['/j/a.md', '/j/b.md'], mode: 'tee' } });
  });

  it('writes a long staging list after the page had its turn, and only the latest', async () => {
    await started({ get_config: () => ({ inputs: ['/j/a.md'], mode: 'tee' }) });
    const writes = () => fake.callsOf('update_config').length;
    const long = (n: number) => Array.from({ length: LONG_INPUT_LIST + n }, (_, i) => `/j/${i}.md`);
    screen.store.patch({ inputs: long(1) });
    screen.store.patch({ inputs: long(2) });
    expect(writes()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes()).toBe(2);
    expect((fake.callsOf('update_config').at(-1)!.args['patch'] as { inputs: string[] }).inputs).toHaveLength(LONG_INPUT_LIST + 2);
  });

  it('opens the first-run wizard, easy with the built-in key, and survives a failing bootstrap call', async () => {
    await started({
      needs_wizard: () => true,
      get_settings: () => ({ bundled_key_set: true }),
      get_config: () => {
        throw new Error('boom');
      },
    });
    expect(screen.state.wizard).toEqual({ firstRun: true, easy: true });
    expect(screen.state.mode).toBe('tee');
  });

  it('never writes the staged files or the mode back over settings it could not read, and says so', async () => {
    await started({
      get_settings: () => ({ tinfoil_key_set: true }),
      get_config: () => {
        throw new Error('your settings in "config.json" could not be read: Too many open files');
      },
    });
    screen.store.patch({ mode: 'local' });
    await flush(20);
    expect(fake.callsOf('update_config')).toEqual([]);
    expect(screen.state.notices.map((n) => n.title)).toEqual(['Settings could not be read']);
    expect(alerts()[0]).toContain('Too many open files');
  });
});

describe('availability', () => {
  it.each<[string, string, Record<string, unknown>, Record<string, unknown>, Record<string, unknown>, string, string | null]>([
    ['tee without a key falls back to a usable Local', 'tee', {}, { local_backend: 'ollama', local_setup_mode: 'verified' }, { downloaded: false, os_supported: false }, 'local', null],
    ['tee without a key stays when Local is unusable too', 'tee', {}, {}, { downloaded: false, os_supported: true }, 'tee', 'Set up a local model in Settings to enable Local mode.'],
    ['local unusable switches to a usable Private Cloud', 'local', { tinfoil_key_set: true }, {}, { downloaded: false, os_supported: true }, 'tee', 'Set up a local model in Settings to enable Local mode.'],
    ['an unsupported system names itself', 'local', {}, {}, { downloaded: true, os_supported: false }, 'local', "On-device model isn't available on this system."],
    ['skipped local set-up is never usable', 'local', {}, { local_setup_mode: 'skipped' }, { downloaded: true, os_supported: true }, 'local', 'Set up a local model in Settings to enable Local mode.'],
    ['MLX downloaded and supported is usable', 'local', {}, { local_backend: ' MLX ' }, { downloaded: true, os_supported: true }, 'local', null],
  ])('%s', async (_name, from, settings, config, status, mode, reason) => {
    make({
      get_settings: () => settings,
      get_config: () => config,
      local_model_status: () => status,
    });
    screen.store.patch({ mode: from as 'tee' | 'local' });
    await screen.refreshAvailability();
    expect(screen.state.mode).toBe(mode);
    expect(screen.state.availability.localDisabledReason).toBe(reason);
  });

  // A read that failed is no answer: what was judged before stays, and so does the mode chosen.
  it.each(['get_settings', 'get_config', 'local_model_status'])('changes nothing when %s fails', async (failing) => {
    make({
      get_settings: () => ({ tinfoil_key_set: true }),
      get_config: () => ({}),
      local_model_status: () => ({ downloaded: true, os_supported: true }),
      [failing]: () => {
        throw new Error('nope');
      },
    });
    screen.store.patch({ mode: 'local' });
    const before = screen.state.availability;
    await screen.refreshAvailability();
    expect(screen.state.availability).toBe(before);
    expect(screen.state.mode).toBe('local');
    expect(logs.map((l) => l[0])).toEqual([`${failing} failed:`]);
  });
});

describe('coalesced refreshes', () => {
  const done = run({ run_id: 'r1', status: 'completed' });

  it('ten progress events within 200 ms read each thing once', async () => {
    await started({ list_runs: () => [done] });
    screen.selectRunRow(done, { shift: false, toggle: false });
    await flush(20);
    screen.navigateTo({ runId: 'r1', relPath: '0-inputs/a' });
    await flush(20);
    fake.resetCalls();
    for (let i = 0; i < 10; i++) {
      fake.emit('pipeline-progress', '{"stage":"extract"}');
      await vi.advanceTimersByTimeAsync(20);
    }
    await vi.advanceTimersByTimeAsync(600);
    expect(['list_runs', 'list_run_tree', 'read_run_facts', 'read_run_file'].map(count)).toEqual([1, 1, 1, 1]);
    expect(fake.callsOf('read_run_file')[0]!.args).toEqual({ runId: 'r1', relPath: '0-inputs/a.md' });
    const traces = fake.traces();
    expect(traces.filter((t) => t === 'scheduleruns_armed')).toHaveLength(1);
    expect(traces.filter((t) => t === 'scheduleruns_skipped_pending')).toHaveLength(9);
    expect(traces.filter((t) => t === 'pipeline_progress_event')).toHaveLength(10);
  });

  it('holds the runs refresh while a button is down in the runs pane, then refreshes at once', async () => {
    await started({ list_runs: () => [done] });
    fake.resetCalls();
    screen.pointerDownInRuns();
    for (let i = 0; i < 5; i++) {
      fake.emit('pipeline-progress', '{}');
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(count('list_runs')).toBe(0);
    expect(fake.traces()).toContain('scheduleruns_fired_hovering');
    screen.pointerUp();
    await flush();
    expect(count('list_runs')).toBe(1);
    screen.pointerUp();
    expect(count('list_runs')).toBe(1);
  });

  it('polls every 500 ms only while a run is running, and ticks the clock', async () => {
    let runs: Run[] = [run({ run_id: 'live', status: 'running' })];
    await started({ list_runs: () => runs });
    fake.resetCalls();
    const t0 = screen.state.nowMs;
    // Each 500 ms poll arms the 250 ms coalesced refresh.
    await vi.advanceTimersByTimeAsync(2250);
    expect(count('list_runs')).toBe(4);
    expect(screen.state.nowMs).toBeGreaterThanOrEqual(t0 + 2000);
    runs = [run({ run_id: 'live', status: 'completed' })];
    await vi.advanceTimersByTimeAsync(1000);
    fake.resetCalls();
    const t1 = screen.state.nowMs;
    await vi.advanceTimersByTimeAsync(3000);
    expect(count('list_runs')).toBe(0);
    expect(screen.state.nowMs).toBe(t1);
  });

  it('cancels pending refreshes when unmounted', async () => {
    await started({ list_runs: () => [done] });
    fake.resetCalls();
    fake.emit('pipeline-progress', '{}');
    screen.unmount();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.calls.filter((c) => c.cmd !== 'record_dev_trace')).toEqual([]);
  });

  it('keeps the old list when list_runs fails', async () => {
    await started({ list_runs: () => [done] });
    fake.handlers.set('list_runs', () => {
      throw new Error('disk gone');
    });
    await screen.refreshRuns();
    expect(screen.state.runs).toEqual([done]);
    expect(logs.at(-1)![0]).toBe('list_runs failed:');
    expect(screen.state.runsError).toContain('disk gone');
    fake.handlers.set('list_runs', () => [done]);
    await screen.refreshRuns();
    expect(screen.state.runsError).toBeNull();
  });
});

describe('current run and navigation', () => {
  const a = run({ run_id: 'a' });
  const b = run({ run_id: 'b' });
  const tree = [
    { name: 'Inputs (1)', rel_path: '0-inputs', is_dir: true, children: [{ name: 'A', rel_path: '0-inputs/a.md', is_dir: false, children: [] }] },
    { name: 'Facts (2)', rel_path: '1-facts', is_dir: true, children: [] },
    { name: 'Insights (1)', rel_path: '4-insights.md', is_dir: false, children: [] },
  ];

  it('loads the tree of a new current run with its folders open except the inputs', async () => {
    await started({ list_runs: () => [a, b], list_run_tree: () => tree });
    screen.selectRunRow(a, { shift: false, toggle: false });
    await flush(20);
    expect([...screen.state.openDirs]).toEqual(['1-facts', '4-insights.md']);
    expect([...screen.state.knownOpenable]).toEqual(['0-inputs', '1-facts', '4-insights.md']);
    expect(screen.state.runFacts['a']).toEqual([]);
  });

  const refreshTree = async () => {
    screen.requestRefreshes();
    await vi.advanceTimersByTimeAsync(600);
    await flush(20);
  };

  it('says why a tree could not be read, keeps what it showed, and clears that once a read succeeds', async () => {
    const damaged = 'read "/h/.quillmere/logs/a/stages/04-insights/phase_1_marker.json": not a regular file';
    await started({ list_runs: () => [a, b], list_run_tree: () => tree });
    screen.selectRunRow(a, { shift: false, toggle: false });
    await flush(20);
    fake.handlers.set('list_run_tree', () => {
      throw new Error(damaged);
    });
    await refreshTree();
    expect(screen.state.treeError).toBe(damaged);
    expect(screen.state.tree).toEqual(tree);
    fake.handlers.set('list_run_tree', () => tree);
    await refreshTree();
    expect(screen.state.treeError).toBeNull();
    // Another run starts without the error of the one before.
    fake.handlers.set('list_run_tree', () => {
      throw new Error(damaged);
    });
    await refreshTree();
    screen.selectRunRow(b, { shift: false, toggle: false });
    expect(screen.state.treeError).toBeNull();
  });

  it('drops a tree that arrives after the current run changed again', async () => {
    await started({ list_runs: () => [a, b], list_run_tree: (args) => (args['runId'] === 'a' ? tree : []) });
    const release = fake.gate('list_run_tree');
    screen.selectRunRow(a, { shift: false, toggle: false });
    screen.selectRunRow(b, { shift: false, toggle: false });
    release();
    await flush(20);
    expect(screen.state.currentRunId).toBe('b');
    expect(screen.state.tree).toEqual([]);
  });

  it('navigates into another listed run with an empty history, and ignores unlisted runs', async () => {
    await started({ list_runs: () => [a, b] });
    screen.selectRunRow(a, { shift: false, toggle: false });
    screen.navigateTo({ runId: 'a', relPath: '1-facts/health' });
    screen.navigateTo({ runId: 'a', relPath: '1-facts/health.md', anchor: null });
    expect(screen.state.history).toHaveLength(1);
    screen.navigateTo({ runId: 'ghost', relPath: '4-insights.md' });
    expect(screen.state.currentRunId).toBe('a');
    screen.navigateTo({ runId: 'b', relPath: '4-insights', anchor: 'critical-1', chunkOffset: 5, chunkLen: 9 });
    await flush(20);
    const s = screen.state;
    expect(s.currentRunId).toBe('b');
    expect(s.selectedRuns).toEqual(['b']);
    expect(s.history).toEqual([{ runId: 'b', relPath: '4-insights.md', anchor: 'critical-1', chunkOffset: 5, chunkLen: 9 }]);
    expect(s.historyIndex).toBe(0);
  });

  it('goes back and forward, and a new record drops the entries after the index', async () => {
    await started({ list_runs: () => [a] });
    screen.selectRunRow(a, { shift: false, toggle: false });
    for (const p of ['1-facts/x.md', '1-facts/y.md', '1-facts/z.md']) screen.navigateTo({ runId: 'a', relPath: p });
    screen.back();
    screen.back();
    screen.back();
    expect(screen.state.selectedDoc!.relPath).toBe('1-facts/x.md');
    screen.forward();
    screen.navigateTo({ runId: 'a', relPath: '5-actions.md' });
    expect(screen.state.history.map((h) => h.relPath)).toEqual(['1-facts/x.md', '1-facts/y.md', '5-actions.md']);
    screen.forward();
    expect(screen.state.historyIndex).toBe(2);
  });

  it('shows a read error of an input document and drops stale answers', async () => {
    await started({
      list_runs: () => [a],
      read_run_file: (args) => {
        if (args['relPath'] === '0-inputs/bad.md') throw new Error('file not available: bad.md');
        return `text of ${String(args['relPath'])}`;
      },
    });
    screen.selectRunRow(a, { shift: false, toggle: false });
    screen.navigateTo({ runId: 'a', relPath: '0-inputs/bad' });
    await flush(20);
    expect([screen.state.docText, screen.state.docError]).toEqual(['', 'file not available: bad.md']);
    const release = fake.gate('read_run_file');
    screen.navigateTo({ runId: 'a', relPath: '0-inputs/one' });
    screen.navigateTo({ runId: 'a', relPath: '0-inputs/two' });
    release();
    await flush(20);
    expect(screen.state.docText).toBe('text of 0-inputs/two.md');
  });
});

describe('run control', () => {
  const live = run({ run_id: 'live', status: 'running' });

  it('pause waits for the paused status, then clears its mark', async () => {
    let status = 'running';
    await started({ list_runs: () => [{ ...live, status }], pause_run: () => null });
    const p = screen.pause('live');
    expect(screen.state.pausingRunId).toBe('live');
    await vi.advanceTimersByTimeAsync(600);
    status = 'paused';
    await vi.advanceTimersByTimeAsync(300);
    await p;
    expect(screen.state.pausingRunId).toBeNull();
    expect(screen.state.runs[0]!.status).toBe('paused');
  });

  it('gives up the state wait after 8 s and goes on as after success', async () => {
    await started({ list_runs: () => [live], pause_run: () => null });
    fake.resetCalls();
    let settled = false;
    const p = screen.pause('live').then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(STATE_WAIT_LIMIT_MS - 300);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(600);
    await p;
    expect(screen.state.pausingRunId).toBeNull();
    // One read per 250 ms step (the poll of the running run adds its own), then the final refresh.
    expect(fake.callsOf('list_runs').length).toBeGreaterThanOrEqual(STATE_WAIT_LIMIT_MS / 250);
    expect(logs).toEqual([]);
  });

  it('reports a failed resume in the page and logs a failed pause', async () => {
    await started({
      list_runs: () => [live],
      resume_run: () => {
        throw new Error('a local run is already active (x)');
      },
      pause_run: () => {
        throw new Error('write failed');
      },
    });
    await screen.resume('live');
    await screen.pause('live');
    // Said as "Resume failed", then why: the title is not said twice.
    expect(alerts()).toEqual(['a local run is already active (x)']);
    expect(screen.state.notices[0]!.title).toBe('Resume failed');
    expect(logs.map((l) => l[0])).toEqual(['pause_run:']);
    expect([screen.state.pausingRunId, screen.state.resumingRunId]).toEqual([null, null]);
  });

  it('deletes every selected run after confirming, going on past a failure', async () => {
    const runs = [run({ run_id: 'x' }), run({ run_id: 'y' }), run({ run_id: 'z' })];
    await started({
      list_runs: () => runs,
      delete_run: (args) => {
        if (args['runId'] === 'x') throw new Error('remove log dir');
      },
    });
    screen.selectRunRow(runs[0]!, { shift: false, toggle: false });
    screen.selectRunRow(runs[2]!, { shift: true, toggle: false });
    screen.askDeleteRuns();
    const c = screen.state.confirm!;
    expect([c.title, c.confirmLabel]).toEqual(['Delete 3 runs?', 'Yes, delete 3']);
    await c.onConfirm();
    expect(fake.callsOf('delete_run').map((d) => d.args!['runId'])).toEqual(['x', 'y', 'z']);
    expect(screen.state.selectedRuns).toEqual([]);
    expect(screen.state.currentRunId).toBeNull();
    expect(screen.state.confirm).toBeNull();
    expect(logs.map((l) => l[0])).toEqual(['delete_run:']);
  });

  it('cancels after confirming and closes the dialog even when cancel_run fails, saying why', async () => {
    await started({
      list_runs: () => [live],
      cancel_run: () => {
        throw new Error('run live is no longer running (completed): nothing was cancelled');
      },
    });
    screen.askCancel('live');
    expect(screen.state.confirm!.title).toBe('Cancel run?');
    await screen.state.confirm!.onConfirm();
    expect(screen.state.confirm).toBeNull();
    expect(logs.map((l) => l[0])).toEqual(['cancel_run:']);
    expect(alerts()).toEqual(['run live is no longer running (completed): nothing was cancelled']);
    expect(screen.state.notices[0]!.title).toBe('Cancel failed');
  });

  it('keeps aliases trimmed, removes blank ones and writes the whole map', async () => {
    await started();
    screen.rename('r1', '  Trip  ');
    screen.rename('r2', 'Work');
    screen.rename('r1', '   ');
    expect(screen.state.runAliases).toEqual({ r2: 'Work' });
    expect(fake.callsOf('update_config').at(-1)!.args).toEqual({ patch: { run_aliases: { r2: 'Work' } } });
  });

  it('flips the export menu item with the exportable count', async () => {
    const runs = [run({ run_id: 'f', status: 'failed' }), run({ run_id: 'l', status: 'running' })];
    await started({ list_runs: () => runs });
    screen.selectRunRow(runs[1]!, { shift: false, toggle: false });
    screen.selectRunRow(runs[0]!, { shift: false, toggle: true });
    screen.clearSelection();
    expect(fake.callsOf('set_export_menu_enabled').map((c) => c.args!['enabled'])).toEqual([false, true, false]);
  });
});

describe('staging', () => {
  it('stages a dropped folder, reports the rest, and returns to the input pane', async () => {
    const folder = ['/d/.DS_Store', '/d/README', '/d/notes.md', '/d/page.html', '/d/photo.HEIC', '/d/raw.csv'];
    await started({ expand_paths: () => folder, list_runs: () => [run({ run_id: 'r' })] });
    screen.store.patch({ selectedRuns: ['r'], currentRunId: 'r', runDetailsId: 'r' });
    fake.emit('drag-enter', { paths: ['/d'] });
    expect(screen.state.dropOverlay).toBe(true);
    fake.emit('drag-drop', { paths: ['/d'], position: { x: 1, y: 1 } });
    expect(screen.state.dropOverlay).toBe(false);
    await flush(30);
    const s = screen.state;
    expect(s.inputs).toEqual(['/d/notes.md', '/d/photo.HEIC']);
    expect(s.rejectedReport).toEqual({
      items: [
        { path: '/d/.DS_Store', reason: 'system file (.DS_Store)' },
        { path: '/d/README', reason: 'unsupported extension (no extension)' },
        { path: '/d/page.html', reason: 'excluded format (.html)' },
        { path: '/d/raw.csv', reason: 'unsupported extension (.csv)' },
      ],
      imported: 2,
      folder: true,
    });
    expect([s.currentRunId, s.selectedRuns, s.runDetailsId, s.importDir]).toEqual([null, [], null, '/d']);
    expect(fake.callsOf('update_config').at(-1)!.args).toEqual({ patch: { import_dir: '/d' } });
  });

  it('reports already staged paths and stages a repeated path once', async () => {
    await started({ stat_paths: (a) => (a['paths'] as string[]).map((path) => ({ path, size_bytes: path.endsWith('big.pdf') ? 52428800 : 5 })) });
    await screen.addPaths(['/a.md', '/a.md', '/b.md']);
    expect(screen.state.inputs).toEqual(['/a.md', '/b.md']);
    expect(screen.state.rejectedReport).toBeNull();
    await screen.addPaths(['/a.md', '/big.pdf']);
    expect(screen.state.rejectedReport).toEqual({
      items: [
        { path: '/big.pdf', reason: 'too large (50.0 MB > 40 MB limit)' },
        { path: '/a.md', reason: 'already imported' },
      ],
      imported: 0,
      folder: false,
    });
  });

  it('sizes a big folder a part at a time and stages it in one piece', async () => {
    const files = Array.from({ length: 2 * STAT_CHUNK + 10 }, (_, i) => `/f/n${i}.md`);
    const big = files[2 * STAT_CHUNK + 3]!;
    await started({
      expand_paths: () => files,
      stat_paths: (a) => (a['paths'] as string[]).map((path) => ({ path, size_bytes: path === big ? 52428800 : 7 })),
    });
    fake.emit('drag-drop', { paths: ['/f'] });
    // A big addition gives the page a turn between its steps.
    for (let i = 0; i < 3; i++) {
      await flush(30);
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(fake.callsOf('stat_paths').map((c) => (c.args['paths'] as string[]).length)).toEqual([STAT_CHUNK, STAT_CHUNK, 10]);
    expect(screen.state.inputs).toEqual(files.filter((p) => p !== big));
    expect(screen.state.inputSizes[files[STAT_CHUNK + 1]!]).toBe(7);
    expect(screen.state.rejectedReport?.items).toEqual([{ path: big, reason: 'too large (50.0 MB > 40 MB limit)' }]);
  });

  it('stages without the size rule when stat_paths fails, and uses dropped paths when expansion fails', async () => {
    await started({
      stat_paths: () => {
        throw new Error('x');
      },
      expand_paths: () => {
        throw new Error('y');
      },
    });
    fake.emit('drag-drop', { paths: ['/big.pdf'] });
    await flush(30);
    expect(screen.state.inputs).toEqual(['/big.pdf']);
    expect(screen.state.inputSizes).toEqual({});
    expect(logs.map((l) => l[0])).toEqual(['expand_paths (drop):']);
  });

  it('opens the file picker in the last import folder', async () => {
    await started();
    const seen: unknown[] = [];
    fake.openAnswer = (o) => {
      seen.push(o);
      return ['/notes/2026/a.md', '/notes/2026/b.md'];
    };
    await screen.pickFiles();
    await screen.pickFiles();
    fake.openAnswer = (o) => {
      seen.push(o);
      return '/journal';
    };
    await screen.pickFolder();
    fake.openAnswer = (o) => {
      seen.push(o);
      return null;
    };
    await screen.pickFolder();
    expect(seen).toEqual([
      { multiple: true, directory: false },
      { multiple: true, directory: false, defaultPath: '/notes/2026' },
      { directory: true, defaultPath: '/notes/2026' },
      { directory: true, defaultPath: '/journal' },
    ]);
  });

  it('runs the selection in staging order, shows a start error, and selects a re-run', async () => {
    await started({
      get_config: () => ({ inputs: ['/a.md', '/b.md', '/c.md'] }),
      run_pipeline: () => {
        throw new Error('a local run is already active (r0)');
      },
    });
    screen.inputRowClick(2, '/c.md', false);
    screen.inputRowClick(0, '/a.md', false);
    await screen.runStart();
    expect(fake.callsOf('run_pipeline')[0]!.args).toEqual({ paths: ['/a.md', '/c.md'], mode: 'local' });
    expect(screen.state.startError).toBe('a local run is already active (r0)');
    fake.handlers.set('run_pipeline', () => 'new-run');
    await screen.runStart(['/x.md'], 'old-run');
    expect(screen.state.startError).toBeNull();
    expect([screen.state.currentRunId, screen.state.selectedRuns, screen.state.scrollToRunId]).toEqual(['new-run', ['new-run'], 'new-run']);
    // The run button hands the focus to the row of the run it started.
    expect(screen.state.startedRunId).toBe('new-run');
    expect(fake.traces()).toEqual(expect.arrayContaining(['click', 'run_pipeline_invoke_returned']));
  });

  it('removes the selected inputs after confirming', async () => {
    await started({ get_config: () => ({ inputs: ['/a.md', '/b.md'] }) });
    screen.inputRowClick(1, '/b.md', false);
    screen.askDeleteSelected();
    expect(screen.state.confirm!.title).toBe('Remove this file?');
    await screen.state.confirm!.onConfirm();
    expect(screen.state.inputs).toEqual(['/a.md']);
    expect(screen.state.inputSizes).toEqual({ '/a.md': 100 });
    expect(screen.state.confirm).toBeNull();
  });
});

describe('launch traces', () => {
  it('formats the line with seconds since the first trace and the wall clock', async () => {
    vi.setSystemTime(new Date('2026-03-01T00:00:00.000Z'));
    make();
    screen.trace('a');
    vi.advanceTimersByTime(1234);
    screen.trace('b');
    const lines = fake.callsOf('record_dev_trace').map((c) => c.args!['line']);
    expect(lines).toEqual(['[LAUNCH_TRACE] a t=0.000 wall=1772323200.000', '[LAUNCH_TRACE] b t=1.234 wall=1772323201.234']);
  });
});

describe('attestation', () => {
  const transient = { provider: 'tinfoil', model: 'm', ok: false, transient: true, error: 'blip', ts: 1 };
  const passed = { provider: 'tinfoil', model: 'm', ok: true, ts: 1 };
  const failed = { provider: 'tinfoil', model: 'm', ok: false, transient: false, error: 'mismatch', ts: 1 };

  /** Runs the fake clock for ms and lets the checks it starts settle. */
  async function advance(ms: number) {
    vi.advanceTimersByTime(ms);
    await flush(20);
  }

  it('retries transient results after 1.5 s, 3 s and 4.5 s, then waits until a result resets the count', async () => {
    let answer: Record<string, unknown> = transient;
    await started({ verify_attestation: () => answer });
    expect(count('verify_attestation')).toBe(1);
    for (const [wait, calls] of [
      [1499, 1],
      [1, 2],
      [2999, 2],
      [1, 3],
      [4499, 3],
      [1, 4],
      [60_000, 4],
    ] as const) {
      await advance(wait);
      expect(count('verify_attestation')).toBe(calls);
    }
    expect(screen.state.attestation).toEqual(transient);
    // A result that is not transient resets the count: the next transient run retries again.
    answer = failed;
    await screen.checkAttestation();
    answer = transient;
    await screen.checkAttestation();
    const before = count('verify_attestation');
    await advance(1500);
    expect(count('verify_attestation')).toBe(before + 1);
  });

  it('a result arriving while a retry waits cancels it and decides anew; unmounting cancels too', async () => {
    await started({ verify_attestation: () => transient });
    fake.emit('attestation-updated', passed);
    await advance(10_000);
    expect(count('verify_attestation')).toBe(1);
    expect(screen.state.attestation).toEqual(passed);

    fake.emit('attestation-updated', transient);
    fake.emit('attestation-updated', null);
    expect(screen.state.attestation).toEqual(transient);
    screen.unmount();
    await advance(10_000);
    expect(count('verify_attestation')).toBe(1);
  });

  it('opens the dialog when a passing run ends, never on the first result, and leaves it alone otherwise', async () => {
    await started({ verify_attestation: () => failed });
    expect(screen.state.attestation).toEqual(failed);
    expect(screen.state.attestationOpen).toBe(false);
    const steps: [Record<string, unknown>, boolean][] = [
      [passed, false],
      [failed, true],
      [failed, true], // a second failure leaves it open...
    ];
    for (const [r, open] of steps) {
      fake.emit('attestation-updated', r);
      expect(screen.state.attestationOpen).toBe(open);
    }
    screen.closeAttestation();
    fake.emit('attestation-updated', failed); // ...or closed, as it was
    expect(screen.state.attestationOpen).toBe(false);
    fake.emit('attestation-updated', passed);
    fake.emit('attestation-updated', transient); // a transient failure after a pass opens it too
    expect(screen.state.attestationOpen).toBe(true);
  });

  it('a rejected check is a record of no check made, without retries; checking covers only the call', async () => {
    const release = (() => {
      make({ verify_attestation: () => Promise.reject(new Error('spawn python: No such file or directory')) });
      return fake.gate('verify_attestation');
    })();
    screen.mount();
    await flush(5);
    expect(screen.state.attestationChecking).toBe(true);
    expect(fake.callsOf('verify_attestation')[0]!.args).toBeUndefined();
    release();
    await flush(20);
    expect(screen.state.attestationChecking).toBe(false);
    expect(screen.state.attestation).toEqual({
      provider: '',
      model: '',
      ok: false,
      fingerprint: null,
      error: 'spawn python: No such file or directory',
      ts: 0,
      not_checked: true,
    });
    await advance(10_000);
    expect(count('verify_attestation')).toBe(1);
    // The hourly event does not touch checking.
    fake.emit('attestation-updated', passed);
    expect(screen.state.attestationChecking).toBe(false);
  });
});

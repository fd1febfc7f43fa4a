// The fake backend every page test uses: the scripted bridge of ipc.ts with answers for the
// commands the main screen calls at start-up, installed for the test and removed after it.
//
//   const fake = installFakeBackend({ list_runs: () => [run({ run_id: 'a' })] });
//   ...
//   fake.emit('pipeline-progress', '{}');
//   expect(fake.callsOf('list_runs')).toHaveLength(2);
//
// A handler may return a value or a promise, or throw to reject with the error's text. `gate`
// holds a command's answers back until the test releases them.

import { createFakeBridge, installBridge, type CommandHandler, type FakeBridge } from '../ipc';
import { type Run } from '../model/runDisplay';

/** Answers of a fresh install: nothing staged, no runs, no key, no model, no wizard. */
export function defaultHandlers(): Record<string, CommandHandler> {
  return {
    get_settings: () => ({ tinfoil_key_masked: null, tinfoil_key_set: false, bundled_key_set: false }),
    get_config: () => ({}),
    needs_wizard: () => false,
    local_model_status: () => ({ model: 'm', downloaded: false, os_supported: true, path: null, size_bytes: 0 }),
    list_runs: () => [],
    verify_attestation: () => ({ ok: true }),
    update_config: () => null,
    set_export_menu_enabled: () => null,
    record_dev_trace: () => null,
    stat_paths: (a) => ((a['paths'] as string[]) ?? []).map((path) => ({ path, size_bytes: 100 })),
    expand_paths: (a) => a['paths'],
    list_run_tree: () => [],
    read_run_facts: () => [],
    read_run_file: () => '',
    // A run without results: what the stage reads of the export answer for it.
    read_run_facts_all: () => ({}),
    read_run_entities: () => null,
    read_run_patterns_all: () => ({}),
    read_run_insights: () => null,
    read_run_actions: () => null,
    read_run_preprocessed_inputs: () => ({}),
    reset_window_size: () => null,
  };
}

/**
 * `get_config` and `update_config` over one stored map, which the test may read and change: a
 * patch sets its keys, and a null value removes one.
 */
export function configHandlers(stored: Record<string, unknown>): Record<string, CommandHandler> {
  return {
    get_config: () => ({ ...stored }),
    update_config: (a) => {
      for (const [k, v] of Object.entries((a['patch'] as object | undefined) ?? {})) {
        if (v === null) delete stored[k];
        else stored[k] = v;
      }
      return null;
    },
  };
}

export interface FakeBackend extends FakeBridge {
  /** Answers of `cmd` wait until the returned function is called. */
  gate(cmd: string): () => void;
  /** Drops all recorded calls (for counting what happens after start-up). */
  resetCalls(): void;
  /** The launch trace step names sent so far, in order. */
  traces(): string[];
}

export function installFakeBackend(handlers: Record<string, CommandHandler> = {}): FakeBackend {
  const fake = createFakeBridge({ ...defaultHandlers(), ...handlers }) as FakeBackend;
  fake.gate = (cmd) => {
    const inner = fake.handlers.get(cmd);
    let open: () => void = () => {};
    const opened = new Promise<void>((r) => (open = r));
    fake.handlers.set(cmd, (args) => opened.then(() => (inner ? inner(args) : null)));
    return open;
  };
  fake.resetCalls = () => {
    fake.calls.length = 0;
  };
  fake.traces = () =>
    fake
      .callsOf('record_dev_trace')
      .map((c) => String(c.args?.['line'] ?? '').replace(/^\[LAUNCH_TRACE\] (\S+) .*$/, '$1'));
  installBridge(fake);
  return fake;
}

export function uninstallFakeBackend(): void {
  installBridge(null);
}

let runCounter = 0;

/** A listed run with sensible defaults. */
export function run(fields: Partial<Run> = {}): Run {
  runCounter += 1;
  return {
    run_id: `2026-01-0${(runCounter % 9) + 1}T10-00-00Z-r${runCounter}`,
    status: 'completed',
    mode: 'local',
    inputs: ['/notes/a.md'],
    input_count: 1,
    created_at: '2026-01-01T10:00:00Z',
    ...fields,
  };
}

/** Lets pending promise callbacks run (answers of the fake are already settled promises). */
export async function flush(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// The page's bridge wired to the real backend: the headless driver (tools/headless) in a child
// process with its own temporary HOME. Commands go to it as JSON lines; its replies settle the
// invoke promises and its events reach the page's listeners in the order the driver wrote them,
// so the page's controllers run against the backend's real order of replies and events.
//
// The driver and the application's resources come from QUILLMERE_HEADLESS_BIN and
// QUILLMERE_RESOURCES_DIR (scripts/test sets both from its build).

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

export function headlessAvailable() {
  return !!process.env.QUILLMERE_HEADLESS_BIN && !!process.env.QUILLMERE_RESOURCES_DIR;
}

/** Writes `files` (path under the state folder -> text) into a fresh HOME and returns it. */
export function makeHome(files = {}) {
  const home = mkdtempSync(join(tmpdir(), 'qm-bridge-'));
  for (const [rel, text] of Object.entries(files)) {
    const path = join(home, '.quillmere', rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  }
  return home;
}

/**
 * Starts the driver. `stub` answers the named commands in the page without reaching the backend
 * (for calls beside the point of a test that would reach the network, such as the attestation).
 * Returns the bridge, the journal of calls and events in the order the page saw them, and stop().
 */
export function startHeadless({ home = makeHome(), env = {}, stub = {} } = {}) {
  if (!headlessAvailable()) throw new Error('QUILLMERE_HEADLESS_BIN and QUILLMERE_RESOURCES_DIR are not set');
  const childEnv = { ...process.env, HOME: home, QUILLMERE_RESOURCES_DIR: process.env.QUILLMERE_RESOURCES_DIR, ...env };
  delete childEnv.XDG_CONFIG_HOME;
  const child = spawn(process.env.QUILLMERE_HEADLESS_BIN, [], { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d.toString();
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const pending = new Map();
  const listeners = new Map();
  const journal = [];
  let nextId = 1;

  createInterface({ input: child.stdout }).on('line', (line) => {
    let v;
    try {
      v = JSON.parse(line);
    } catch {
      return;
    }
    if (v && typeof v === 'object' && 'event' in v) {
      journal.push({ event: v.event, payload: v.payload });
      for (const fn of [...(listeners.get(v.event) ?? [])]) fn(v.payload, v.event);
    } else if (v && typeof v === 'object' && pending.has(v.id)) {
      const { resolve, reject } = pending.get(v.id);
      pending.delete(v.id);
      if ('ok' in v) resolve(v.ok);
      else reject(new Error(String(v.error)));
    }
  });

  const bridge = {
    invoke(cmd, args) {
      journal.push({ cmd, args });
      if (Object.hasOwn(stub, cmd)) return Promise.resolve().then(() => stub[cmd](args ?? {}));
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify({ id, cmd, args: args ?? {} })}\n`);
      });
    },
    listen(event, fn) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
      return () => set.delete(fn);
    },
    ready() {},
    dialog: { open: async () => null, confirm: async () => true },
    opener: { openUrl: async () => {} },
  };

  const stop = async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    const code = await exited;
    clearTimeout(timer);
    for (const { reject } of pending.values()) reject(new Error('the headless driver stopped'));
    pending.clear();
    rmSync(home, { recursive: true, force: true });
    return code;
  };

  return { bridge, home, journal, stop, stderr: () => stderr };
}

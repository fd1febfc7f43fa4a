// The page's own export flow (its reads, its renderer, the vault write and the export) run in Node
// against the backend of whoever starts it. Each command goes out on standard output as one JSON
// line {"id", "cmd", "args"}; its answer comes back on standard input as {"id", "ok"} or
// {"id", "error"}. The last line out is {"done": [the error lines the page would show]}.
//
// Run: node page_export.mjs '{"ids": [...], "dest": "...", "level": "...", "aliases": {...}}'
// (bundled from this file by the crash-point suite).

import { createInterface } from 'node:readline';
import { exportRuns, type ExportJob } from '../../ui/src/views/export/exportFlow.ts';

const job = JSON.parse(process.argv[2] ?? '{}') as ExportJob;
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
let nextId = 1;

createInterface({ input: process.stdin }).on('line', (line) => {
  const answer = JSON.parse(line) as { id: number; ok?: unknown; error?: unknown };
  const waiting = pending.get(answer.id);
  if (!waiting) return;
  pending.delete(answer.id);
  if ('ok' in answer) waiting.resolve(answer.ok);
  else waiting.reject(new Error(String(answer.error)));
});

function invoke(cmd: string, args?: object): Promise<unknown> {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    process.stdout.write(`${JSON.stringify({ id, cmd, args: args ?? {} })}\n`);
  });
}

const errors = await exportRuns(job, {
  invoke,
  // The user answers Replace, as after every earlier export of the run.
  confirm: async () => true,
});
process.stdout.write(`${JSON.stringify({ done: errors })}\n`);
process.exit(0);

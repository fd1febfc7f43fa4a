// Adding a folder of 50,000 files, from the addition to the staging list drawn, in the page's
// own code (controller and view, against the fake backend, in happy-dom), beside references in
// the same run: the same addition kept in a list searched with `includes`, as the page's
// controller did before, and the rows of the list drawn whole, as its view did before (timed on
// fewer rows: happy-dom needs minutes for 50,000). Each case prints its own time, from the
// addition to the list drawn, without the page's start-up. Run through bench/staging_list_bench.

import { act, cleanup, render } from '@testing-library/preact';
import { afterAll, bench, describe } from 'vitest';
import { partitionPaths } from '../src/model/fileFilter';
import { displayName, sizeText } from '../src/model/format';
import { MainScreen } from '../src/state/mainScreen';
import { flush, installFakeBackend, uninstallFakeBackend } from '../src/testing/fakeBackend';
import { App } from '../src/views/main/App';

declare const process: { env: Record<string, string | undefined> };

const FILES = Number(process.env['QUILLMERE_BENCH_FILES'] ?? 50_000);
const DRAWN_WHOLE = Math.min(FILES, 5_000);
const folder = (n: number) => Array.from({ length: n }, (_, i) => `/archive/notes/note-${String(i).padStart(5, '0')}.md`);
const paths = folder(FILES);
const once = { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 };
const report = (what: string, ms: number) => console.log(`RESULT ${what}: ${ms.toFixed(0)} ms`);

afterAll(() => {
  cleanup();
  uninstallFakeBackend();
});

describe(`add a folder of ${FILES} files`, () => {
  bench(
    'the page: controller and windowed list',
    async () => {
      for (let round = 0; round < 3; round++) {
        cleanup();
        installFakeBackend();
        const ctl = new MainScreen({ log: () => {} });
        render(<App controller={ctl} />);
        await act(async () => flush(30));
        const t0 = performance.now();
        await act(async () => {
          await ctl.addPaths(paths, true);
        });
        const ms = performance.now() - t0;
        const title = document.querySelector('.staging-header .pane-title')?.textContent;
        if (title !== `Input files (${FILES})`) throw new Error(`not drawn: ${title}`);
        report(`the page, ${FILES} files to the list drawn (${document.querySelectorAll('.input-row').length} rows), round ${round + 1}`, ms);
      }
    },
    once,
  );

  bench(
    'reference: the controller before (a list searched with includes)',
    () => {
      const t0 = performance.now();
      const { accepted } = partitionPaths(paths.map((path) => ({ path, size: 100 })));
      const fresh: string[] = [];
      for (const p of accepted) if (!fresh.includes(p)) fresh.push(p);
      report(`reference, controller before, ${FILES} files`, performance.now() - t0);
    },
    once,
  );

  bench(
    'reference: the list before (every row drawn)',
    () => {
      cleanup();
      const rows = folder(DRAWN_WHOLE);
      const t0 = performance.now();
      render(
        <ul class="inputs-list">
          {rows.map((path) => (
            <li key={path} class="input-row" data-input-path={path} title={path}>
              <input type="checkbox" checked={false} tabIndex={-1} readOnly />
              <span class="input-path">{displayName(path)}</span>
              <span class="input-size">{sizeText(100)}</span>
            </li>
          ))}
        </ul>,
      );
      report(`reference, list before, ${DRAWN_WHOLE} rows drawn`, performance.now() - t0);
    },
    once,
  );
});

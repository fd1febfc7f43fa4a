"""Result views and export in the real window: a fact topic of 5,000 facts, a 1 MB input document
with 5,000 evidence spans, and an export of 20 runs at the facts tier. Run through
bench/page_views_bench. For each view: milliseconds from the click to the first frame painted
with the view's content, and the longest stretch the page's main thread was busy (measured as the
largest gap between 5 ms timer ticks) until the view was complete."""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
sys.path.insert(0, os.path.dirname(__file__))
import page_bench_data  # noqa: E402
import webdriver  # noqa: E402
from bench_mode import sized  # noqa: E402

APP = sys.argv[1]
REPEATS = sized(int(sys.argv[2]) if len(sys.argv) > 2 else 3, 1)
FACTS = sized(5000, 50)
SMALL_RUNS = sized(20, 3)

# In the page: click the element, then report when the first frame with `ready` true has been
# painted (two animation frames after it holds), and the longest main-thread stall until `done`.
MEASURE = r"""
const [clickSel, clickText, readySel, doneSel, doneCount] = arguments;
const ready = () => document.querySelector(readySel) !== null;
const complete = () => document.querySelectorAll(doneSel).length >= doneCount;
const el = [...document.querySelectorAll(clickSel)].find((e) => clickText === null || e.textContent.includes(clickText));
if (!el) { done({error: 'nothing to click: ' + clickSel + ' ' + clickText}); return; }
let last = performance.now(), maxGap = 0, painted = null;
const tick = setInterval(() => { const n = performance.now(); maxGap = Math.max(maxGap, n - last); last = n; }, 5);
const t0 = performance.now();
el.click();
const frame = () => requestAnimationFrame(() => {
  if (painted === null && ready()) {
    requestAnimationFrame(() => { painted = performance.now() - t0; });
  }
  if (painted !== null && complete()) {
    setTimeout(() => { clearInterval(tick); done({painted, stall: maxGap, total: performance.now() - t0}); }, 50);
    return;
  }
  if (performance.now() - t0 > 20000) { clearInterval(tick); done({error: 'timed out'}); return; }
  frame();
});
frame();
"""


def measure(drv, sel, text, ready_sel, done_sel, done_count):
    r = drv.async_script(MEASURE, sel, text, ready_sel, done_sel, done_count, timeout=60)
    if 'error' in r:
        raise RuntimeError(r['error'])
    return r


def wait(drv, source, timeout=30):
    if not drv.wait_for(source, timeout=timeout):
        raise RuntimeError('timed out: ' + source)


def click(drv, sel, text=None, meta=False):
    ok = drv.script(
        "const el = [...document.querySelectorAll(arguments[0])].find((e) => arguments[1] === null ||"
        " e.textContent.includes(arguments[1])); if (!el) return false;"
        "el.dispatchEvent(new MouseEvent('click', {bubbles: true, metaKey: arguments[2], ctrlKey: arguments[2]}));"
        "return true;", sel, text, meta)
    if not ok:
        raise RuntimeError(f'nothing to click: {sel} {text}')


# The runs list draws only the rows in view: the list's row count says how many runs are listed,
# and a run's row is scrolled into view before it is clicked.
LISTED = "return Number(document.querySelector('.runs-list')?.getAttribute('aria-rowcount')) >= {}"
CLICK_RUN = r"""
const [suffix, meta] = arguments;
const list = document.querySelector('.runs-list');
const row = () => [...list.querySelectorAll('.run-row')].find((e) => e.dataset.runId.endsWith('-' + suffix));
let top = 0;
const look = () => {
  const el = row();
  if (el) {
    el.scrollIntoView({block: 'nearest'});
    el.dispatchEvent(new MouseEvent('click', {bubbles: true, metaKey: meta, ctrlKey: meta}));
    done(true);
  } else if (top > list.scrollHeight) {
    done(false);
  } else {
    list.scrollTop = top;
    top += Math.max(list.clientHeight / 2, 20);
    requestAnimationFrame(() => requestAnimationFrame(look));
  }
};
look();
"""


def wait_listed(drv, count):
    if not drv.wait_for(LISTED.format(count), timeout=30):
        raise RuntimeError(f'timed out waiting for {count} runs in the list')


def click_run(drv, suffix, meta=False):
    if not drv.async_script(CLICK_RUN, suffix, meta, timeout=30):
        raise RuntimeError(f'no run row ends in {suffix}')


def main():
    home = tempfile.mkdtemp(prefix='qm-page-bench-')
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'))
    page_bench_data.big_run(home, n_facts=FACTS)
    small = page_bench_data.small_runs(home, SMALL_RUNS)
    dest = os.path.join(home, 'exported')
    os.makedirs(dest)
    drv = webdriver.Driver(APP, env=env)
    figures = {'facts': [], 'input': [], 'export': []}
    try:
        for _ in range(REPEATS):
            drv.s('POST', '/refresh', {})
            wait_listed(drv, SMALL_RUNS + 1)
            click_run(drv, 'big1')
            wait(drv, "return document.querySelectorAll('.run-tree .tree-row').length > 0")
            # Start from an empty pane each time: select another document first.
            click(drv, '.run-tree .tree-file', 'Insights')
            wait(drv, "return document.querySelector('.md-pane-title')?.textContent === '4-insights'")
            figures['facts'].append(measure(
                drv, '.run-tree .tree-file', 'Health',
                '.md-doc section', '.md-doc section', FACTS))
            click(drv, '.run-tree .tree-dir', 'Inputs')
            wait(drv, "return [...document.querySelectorAll('.run-tree .tree-file')].some((e) => e.textContent.includes('Big'))")
            figures['input'].append(measure(
                drv, '.run-tree .tree-file', 'Big',
                'mark.fact-source', 'mark.fact-source', FACTS))
        drv.invoke('update_config', {'patch': {'export_dir': dest, 'privacy_level': 'facts'}})
        for i in range(REPEATS):
            shutil.rmtree(dest)
            os.makedirs(dest)
            drv.s('POST', '/refresh', {})
            wait_listed(drv, SMALL_RUNS + 1)
            for n, run_id in enumerate(small):
                click_run(drv, run_id.rsplit('-', 1)[-1], meta=n > 0)
            click(drv, 'button', 'Export')
            wait(drv, "return !!document.querySelector('.privacy-modal')")
            t0 = time.time()
            click(drv, '.privacy-modal .btn-primary', 'Export')
            wait(drv, "return !!document.querySelector('.success-modal')", timeout=120)
            figures['export'].append({'total': (time.time() - t0) * 1000.0})
            click(drv, '.success-modal .btn-primary', 'OK')
            exported = [d for d in os.listdir(dest)]
            if len(exported) != SMALL_RUNS:
                raise RuntimeError(f'exported {len(exported)} runs')
    finally:
        drv.close()
        shutil.rmtree(home, ignore_errors=True)
    for name, rows in figures.items():
        def med(k):
            vals = [r[k] for r in rows if k in r]
            return f'{statistics.median(vals):.0f}' if vals else '-'
        print(f'{name:7s} painted {med("painted"):>6s} ms  longest stall {med("stall"):>5s} ms  '
              f'complete {med("total"):>6s} ms  (median of {len(rows)})')
    print(json.dumps(figures))


main()

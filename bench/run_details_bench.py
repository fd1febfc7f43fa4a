"""Run details in the real window, for a run of 20,000 LLM calls (bench/page_bench_data.calls_run).
Run through bench/run_details_bench. Reports, as medians over the repeats:
- open: milliseconds from the click on the run tree pane's details button to the first frame
  painted with call rows, the first open after start (the backend replays the call log) apart
  from later ones (its statistics cache answers);
- scroll: the longest main-thread stall (largest gap between 5 ms timer ticks) and the longest
  frame while the call list is scrolled from top to bottom, one step per frame;
- re-read: what one more `read_run_llm_stats` of the whole object costs the page (time to the
  answer, and the longest stall meanwhile), the price of each live re-read of a running run."""
import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
sys.path.insert(0, os.path.dirname(__file__))
import page_bench_data  # noqa: E402
import webdriver  # noqa: E402

APP = sys.argv[1]
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
CALLS = 20000

OPEN = r"""
const btn = document.querySelector('[aria-label="Open run details"]');
if (!btn) { done({error: 'no details button'}); return; }
let last = performance.now(), maxGap = 0, painted = null;
const tick = setInterval(() => { const n = performance.now(); maxGap = Math.max(maxGap, n - last); last = n; }, 5);
const t0 = performance.now();
btn.click();
const frame = () => requestAnimationFrame(() => {
  if (painted === null && document.querySelector('.run-details-call-table tr.run-details-call-row')) {
    requestAnimationFrame(() => {
      painted = performance.now() - t0;
      setTimeout(() => { clearInterval(tick); done({painted, stall: maxGap}); }, 50);
    });
    return;
  }
  if (performance.now() - t0 > 30000) { clearInterval(tick); done({error: 'timed out'}); return; }
  frame();
});
frame();
"""

SCROLL = r"""
const wrap = document.querySelector('.run-details-table-wrap');
if (!wrap) { done({error: 'no call list'}); return; }
let last = performance.now(), maxGap = 0, lastFrame = null, maxFrame = 0, frames = 0;
const tick = setInterval(() => { const n = performance.now(); maxGap = Math.max(maxGap, n - last); last = n; }, 5);
const step = () => requestAnimationFrame((t) => {
  if (lastFrame !== null) maxFrame = Math.max(maxFrame, t - lastFrame);
  lastFrame = t;
  frames += 1;
  const before = wrap.scrollTop;
  wrap.scrollTop = before + 1500;
  if (wrap.scrollTop === before || frames > 2000) {
    setTimeout(() => {
      clearInterval(tick);
      const rows = document.querySelectorAll('.run-details-call-table tr.run-details-call-row').length;
      const lastId = [...document.querySelectorAll('.run-details-call-table tr.run-details-call-row')].pop()?.dataset.callId;
      done({stall: maxGap, frame: maxFrame, frames, rows, lastId});
    }, 100);
    return;
  }
  step();
});
step();
"""

REREAD = r"""
const runId = arguments[0];
let last = performance.now(), maxGap = 0;
const tick = setInterval(() => { const n = performance.now(); maxGap = Math.max(maxGap, n - last); last = n; }, 5);
const t0 = performance.now();
window.__quillmere.invoke('read_run_llm_stats', {runId}).then((s) => {
  const answered = performance.now() - t0;
  setTimeout(() => { clearInterval(tick); done({answered, stall: maxGap, calls: s.calls.length}); }, 50);
}, (e) => { clearInterval(tick); done({error: String(e)}); });
"""


def run_script(drv, source, *args):
    r = drv.async_script(source, *args, timeout=120)
    if 'error' in r:
        raise RuntimeError(r['error'])
    return r


def wait(drv, source, timeout=60):
    if not drv.wait_for(source, timeout=timeout):
        raise RuntimeError('timed out: ' + source)


def main():
    home = tempfile.mkdtemp(prefix='qm-details-bench-')
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'))
    run_id = page_bench_data.calls_run(home, CALLS)
    log = os.path.join(home, '.quillmere', 'logs', run_id, 'llm-calls.jsonl')
    figures = {'open (first)': [], 'open': [], 'scroll': [], 're-read': []}
    drv = webdriver.Driver(APP, env=env)
    try:
        wait(drv, "return document.querySelectorAll('.run-row').length >= 1")
        size = drv.async_script("const id = arguments[0]; window.__quillmere.invoke('read_run_llm_stats', {runId: id})"
                                ".then((s) => done(JSON.stringify(s).length))", run_id, timeout=120)
        for i in range(REPEATS):
            # The first open of each launch finds the backend's statistics cache cold.
            if i == 0:
                drv.close()
                drv = webdriver.Driver(APP, env=env)
                wait(drv, "return document.querySelectorAll('.run-row').length >= 1")
            drv.script("document.querySelector('.run-row .run-title').click()")
            wait(drv, "return !!document.querySelector('[aria-label=\"Open run details\"]')")
            figures['open (first)' if i == 0 else 'open'].append(run_script(drv, OPEN))
            wait(drv, "return !document.querySelector('[data-testid=run-details-hint]')")
            figures['scroll'].append(run_script(drv, SCROLL))
            figures['re-read'].append(run_script(drv, REREAD, run_id))
            drv.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
            wait(drv, "return !document.querySelector('.run-details-modal')")
            drv.script("document.querySelector('.run-row .run-title').click()")
    finally:
        drv.close()
        shutil.rmtree(home, ignore_errors=True)
    print(f'run of {CALLS} calls: call log {os.path.getsize(log) if os.path.exists(log) else 0} bytes,'
          f' statistics reply {size} bytes')
    for name, rows in figures.items():
        def med(k):
            vals = [r[k] for r in rows if k in r]
            return f'{statistics.median(vals):.0f}' if vals else '-'
        if name.startswith('open'):
            print(f'{name:13s} painted {med("painted"):>6s} ms  longest stall {med("stall"):>5s} ms  (median of {len(rows)})')
        elif name == 'scroll':
            print(f'{name:13s} longest stall {med("stall"):>5s} ms  longest frame {med("frame"):>5s} ms'
                  f'  frames {med("frames")}  (median of {len(rows)})')
        else:
            print(f'{name:13s} answered {med("answered"):>6s} ms  longest stall {med("stall"):>5s} ms  (median of {len(rows)})')
    print(json.dumps(figures))


main()

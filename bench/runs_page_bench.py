"""The runs list under load, in the real window (run through bench/runs_page_bench).

The state folder holds 1,000 finished runs; one stand-in run streams "pipeline-progress" events.
A script in the page records, for every list_runs answer, the time until the next frame after it
has been painted (answer -> paint), and for answers that follow a progress event, the time from
that event (event -> paint, which includes the 250 ms coalescing delay and the backend's
list_runs). A 16 ms interval timer measures the longest stall of the main thread. The page marks
each list_runs call on the document element (data-list-runs-calls) and each answer's arrival
(data-runs-received-ms)."""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
from bench_mode import sized  # noqa: E402

APP = sys.argv[1]
SECONDS = sized(float(sys.argv[2]) if len(sys.argv) > 2 else 20.0, 2.0)
HOME = os.environ['HOME']
STATE = os.path.join(HOME, '.quillmere')
RUNS = sized(1000, 30)

PROBE = r"""
const B = window.__bench = {paints: [], calls: [], maxLate: 0, longTasks: [], events: 0};
let eventAt = null, changed = false, last = performance.now();
window.__quillmere.listen('pipeline-progress', () => { B.events += 1; if (eventAt === null) eventAt = performance.now(); });
new MutationObserver(() => { changed = true; }).observe(document.querySelector('.runs-pane'), {subtree: true, childList: true, characterData: true, attributes: true});
new MutationObserver((records) => {
  for (const r of records) {
    if (r.attributeName === 'data-list-runs-calls') B.calls.push(performance.now());
    if (r.attributeName !== 'data-runs-received-ms') continue;
    const received = Number(document.documentElement.dataset.runsReceivedMs);
    const ev = eventAt; eventAt = null;
    // The page draws the new list in a microtask after the answer; a timer after it, with a forced
    // layout, ends the page's own work. The frame after that is the list on screen.
    setTimeout(() => {
      const drawn = performance.now();
      document.body.offsetHeight;
      const laidOut = performance.now();
      requestAnimationFrame(() => setTimeout(() => {
        const painted = performance.now();
        B.paints.push({script: drawn - received, work: laidOut - received, answer: painted - received, event: ev === null ? null : painted - ev, changed});
        changed = false;
      }, 0));
    }, 0);
  }
}).observe(document.documentElement, {attributes: true, attributeFilter: ['data-list-runs-calls', 'data-runs-received-ms']});
setInterval(() => { const now = performance.now(); B.maxLate = Math.max(B.maxLate, now - last - 16); last = now; }, 16);
try {
  new PerformanceObserver((l) => { for (const e of l.getEntries()) B.longTasks.push(e.duration); }).observe({entryTypes: ['longtask']});
  B.longTaskApi = true;
} catch (e) { B.longTaskApi = false; }
"""


def make_fixture():
    logs = os.path.join(STATE, 'logs')
    for r in range(RUNS):
        run_id = '2025-%02d-%02dT10-%02d-%02dZ-ab%s' % (1 + r % 12, 1 + r % 28, r // 60 % 60, r % 60, 'cdefghjk'[r % 8] + 'm')
        d = os.path.join(logs, run_id)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, 'run.json'), 'w') as f:
            json.dump({'run_id': run_id, 'agent': 'app', 'status': 'completed', 'mode': 'local' if r % 2 else 'tee',
                       'provider': 'tinfoil', 'model': 'gpt-oss-120b',
                       'created_at': '2025-%02d-%02dT10:%02d:%02dZ' % (1 + r % 12, 1 + r % 28, r // 60 % 60, r % 60),
                       'inputs': ['/journal/day-%d.md' % r, '/journal/notes.md'], 'input_count': 2,
                       'duration_ms': 60000 + r, 'progress': {'stage': 'done', 'completed': 40, 'total': 40}}, f)
    with open(os.path.join(STATE, 'config.json'), 'w') as f:
        json.dump({'subject': 'Bench', 'mode': 'local', 'local_backend': 'ollama', 'local_setup_mode': 'verified'}, f)
    journal = os.path.join(HOME, 'journal')
    os.makedirs(journal, exist_ok=True)
    paths = []
    for i in range(12):
        p = os.path.join(journal, 'day-%02d.md' % i)
        with open(p, 'w') as f:
            f.write(('# Day %d\nI met Ana at the market; we planned the garden and the budget for May.\n' % i) * 40)
        paths.append(p)
    return paths


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float('nan')


def main():
    paths = make_fixture()
    drv = webdriver.Driver(APP)
    try:
        n = drv.wait_for("const l = document.querySelectorAll('.run-row'); return l.length ? l.length : null",
                         timeout=60)
        if not n:
            raise RuntimeError('the runs list never showed the fixture')
        n = len(drv.invoke('list_runs').get('ok') or [])
        drawn = drv.script("return document.querySelectorAll('.run-row').length")
        drv.script(PROBE)
        r = drv.invoke('run_pipeline', {'paths': paths, 'mode': 'local'})
        if 'ok' not in r:
            raise RuntimeError(f'run_pipeline: {r}')
        time.sleep(SECONDS)
        b = drv.script('return window.__bench')
        status = drv.script("const r = document.querySelector('.run-row'); return r && r.className")
    finally:
        drv.close()
    paints = b['paints']
    changed = [p for p in paints if p['changed']]
    work = [p['work'] for p in changed]
    script = [p['script'] for p in changed]
    answer = [p['answer'] for p in changed]
    event = [p['event'] for p in changed if p['event'] is not None]
    calls = b['calls']
    per_window = max((sum(1 for t in calls if s <= t < s + 250) for s in calls), default=0)
    print(f'runs listed: {n} ({drawn} rows drawn); progress events: {b["events"]}; newest row: {status}')
    print(f'paints after a changed list: {len(changed)} (of {len(paints)} answers)')
    if script:
        print(f'answer -> list drawn (script only) ms: median {statistics.median(script):.1f}, max {max(script):.1f}')
    if work:
        print(f'answer -> list drawn and laid out ms: median {statistics.median(work):.1f}, p95 {pct(work, 0.95):.1f}, '
              f'max {max(work):.1f}')
    if answer:
        print(f'answer -> paint ms: median {statistics.median(answer):.1f}, p95 {pct(answer, 0.95):.1f}, max {max(answer):.1f}')
    if event:
        print(f'event -> paint ms (includes the 250 ms coalescing and list_runs): median {statistics.median(event):.1f}, '
              f'p95 {pct(event, 0.95):.1f}, max {max(event):.1f}')
    print(f'longest main-thread stall ms (16 ms timer lateness): {b["maxLate"]:.1f}'
          + (f'; long tasks: {len(b["longTasks"])}, longest {max(b["longTasks"], default=0):.1f}' if b['longTaskApi'] else
             '; Long Tasks API: not available'))
    print(f'list_runs calls: {len(calls)} in {SECONDS:.0f} s; most in any 250 ms: {per_window}')


main()

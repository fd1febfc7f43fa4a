"""Run details in the real window, for a run of 20,000 LLM calls (bench/page_bench_data.calls_run).
Run through bench/run_details_bench. Reports, as medians over the repeats:
- open: milliseconds from the click on the run tree pane's details button to the first frame
  painted with call rows, the first open after start (the page's view runs for the first time; the
  backend answers from the table the run list built of a long log at start, and builds a short
  log's table then) apart from later ones (the table kept since answers); the same for a finished run of 100 calls in the
  same home and launches (the reference), and the two runs' ratios; and where each open's time
  goes: the click's own work, the time to the table read leaving the page, the read's way to
  its answer (the backend and the bridge), the answer's size and its parse, the time from the
  parsed answer to the rows in the page and on to the painted frame, and how many table reads
  went before the paint; beside them, the first read asked again of the open view (its table
  kept), which is the answer's cost without the table's build;
- scroll: the longest main-thread stall (largest gap between 5 ms timer ticks) and the longest
  frame while the call list is scrolled: 300 wheel-like steps of 120 px, one per frame, then 20
  jumps across the list and one to its end;
- re-read: what one live re-read costs the page (time to the answer and the longest stall
  meanwhile): the ranged read the view makes (`read_run_call_table` with the marker of the last
  read, the rows in view), once with the log unchanged, once after a line was appended to the log
  of the finished run (its statistics are rebuilt before the answer), and once after a line was
  appended to the log of a running run of the same size (its followed table takes the line), with
  how long the running run's table then takes to hold the line (re-reads 50 ms apart); beside the reference, one `read_run_llm_stats` of the whole object
  (with what parsing its text alone costs), which is what each live re-read cost before the table
  was read in ranges.
The machine's load average is printed with the figures: on a shared machine they vary with it."""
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
from bench_mode import sized  # noqa: E402

APP = sys.argv[1]
REPEATS = sized(int(sys.argv[2]) if len(sys.argv) > 2 else 5, 1)
CALLS = sized(int(os.environ.get('QUILLMERE_BENCH_CALLS', '20000')), 200)
# The reference: a finished run of 100 calls, older than the measured run (and than the running
# runs made while measuring), so it is listed below them.
REF_CALLS = 100
REF_ID = '2026-06-29T00-00-00Z-cref'

OPEN = r"""
const btn = document.querySelector('[aria-label="Open run details"]');
if (!btn) { done({error: 'no details button'}); return; }
let last = performance.now(), maxGap = 0, painted = null;
const tick = setInterval(() => { const n = performance.now(); maxGap = Math.max(maxGap, n - last); last = n; }, 5);
// Where the time goes: the bridge turns each command into text (JSON.stringify of {t, cmd, args})
// and each answer back into a value (JSON.parse of its text), so watching those two marks when
// the view's reads left, when their answers came, how large they were and what parsing them cost.
const stringify = JSON.stringify, parse = JSON.parse, sent = [], answers = [];
let t0 = 0;
JSON.stringify = function (value, ...rest) {
  if (value && typeof value === 'object' && typeof value.cmd === 'string' && 't' in value)
    sent.push({cmd: value.cmd, at: performance.now() - t0});
  return stringify.call(this, value, ...rest);
};
JSON.parse = function (text, ...rest) {
  const a = performance.now();
  const value = parse.call(this, text, ...rest);
  if (typeof text === 'string' && text.startsWith('{"marker":'))
    answers.push({at: a - t0, parse: performance.now() - a, bytes: text.length});
  return value;
};
const restore = () => { JSON.stringify = stringify; JSON.parse = parse; };
t0 = performance.now();
btn.click();
const clicked = performance.now() - t0;
const frame = () => requestAnimationFrame(() => {
  if (painted === null && document.querySelector('.run-details-call-table tr.run-details-call-row')) {
    const rendered = performance.now() - t0;
    requestAnimationFrame(() => {
      painted = performance.now() - t0;
      restore();
      const reads = sent.filter((s) => s.cmd === 'read_run_call_table');
      const first = reads[0], answer = answers[0];
      const trace = {
        // the click's own work: the view mounted, up to the end of the click's handlers
        click: clicked,
        // the click to the first table read leaving the page
        to_read: first ? first.at : null,
        // the read leaving to its answer arriving: the backend and the bridge
        answer: first && answer ? answer.at - first.at : null,
        bytes: answer ? answer.bytes : null,
        parse: answer ? answer.parse : null,
        // the answer parsed to the table's rows in the page, then to the frame that shows them
        render: answer ? rendered - answer.at - answer.parse : null,
        frame: painted - rendered,
        reads: reads.length,
        commands: sent.map((s) => s.cmd),
      };
      setTimeout(() => { clearInterval(tick); done({painted, stall: maxGap, ...trace}); }, 50);
    });
    return;
  }
  if (performance.now() - t0 > 30000) { restore(); clearInterval(tick); done({error: 'timed out'}); return; }
  frame();
});
frame();
"""

# The backend's part alone: the view's first read asked again once the view is open (its table
# built and kept), for the answer's time and size without the table's build.
WARM_READ = r"""
const runId = arguments[0];
const t0 = performance.now();
window.__quillmere.invoke('read_run_call_table', {runId, start: 0, count: 100, embeddingsOpen: false, since: null}).then(
  (r) => done({answered: performance.now() - t0, bytes: JSON.stringify(r).length}),
  (e) => done({error: String(e)}));
"""

SCROLL = r"""
// Wheel-like steps of 120 px, one per frame, for 300 frames from the top; then 20 jumps to spread
// positions (a drag of the scroll bar), two frames each.
const wrap = document.querySelector('.run-details-table-wrap');
if (!wrap) { done({error: 'no call list'}); return; }
wrap.scrollTop = 0;
let last = performance.now(), maxGap = 0, lastFrame = null, maxFrame = 0, frames = 0;
const tick = setInterval(() => { const n = performance.now(); maxGap = Math.max(maxGap, n - last); last = n; }, 5);
const max = () => wrap.scrollHeight - wrap.clientHeight;
const step = () => requestAnimationFrame((t) => {
  if (lastFrame !== null) maxFrame = Math.max(maxFrame, t - lastFrame);
  lastFrame = t;
  frames += 1;
  if (frames <= 300) wrap.scrollTop += 120;
  else if (frames % 2 === 0) wrap.scrollTop = Math.round(max() * (((frames - 300) * 7919) % 1000) / 1000);
  if (frames >= 340) {
    wrap.scrollTop = max();
    // The rows at the end come with their range's answer: on a busy machine that can take a while.
    const t1 = performance.now();
    const end = () => setTimeout(() => {
      const rows = [...document.querySelectorAll('.run-details-call-table tr.run-details-call-row')];
      if (rows.length === 0 && performance.now() - t1 < 30000) { end(); return; }
      clearInterval(tick);
      done({stall: maxGap, frame: maxFrame, frames, rows: rows.length, lastId: rows.pop()?.dataset.callId});
    }, 300);
    end();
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
  setTimeout(() => {
    clearInterval(tick);
    // The page's own floor for such a reply: parsing its text once.
    const text = JSON.stringify(s);
    const p0 = performance.now();
    JSON.parse(text);
    done({answered, stall: maxGap, parse: performance.now() - p0, calls: s.calls.length});
  }, 50);
}, (e) => { clearInterval(tick); done({error: String(e)}); });
"""


RANGED = r"""
const [runId, marker] = arguments;
let last = performance.now(), maxGap = 0;
const tick = setInterval(() => { const n = performance.now(); maxGap = Math.max(maxGap, n - last); last = n; }, 5);
const t0 = performance.now();
window.__quillmere.invoke('read_run_call_table', {runId, start: 0, count: 100, embeddingsOpen: false, since: marker}).then((r) => {
  const answered = performance.now() - t0;
  setTimeout(() => {
    clearInterval(tick);
    done({answered, stall: maxGap, rows: r.rows.length, marker: r.marker, summary: !!r.summary});
  }, 50);
}, (e) => { clearInterval(tick); done({error: String(e)}); });
"""

CATCH_UP = r"""
const [runId, marker] = arguments;
let last = performance.now(), maxGap = 0;
const tick = setInterval(() => { const n = performance.now(); maxGap = Math.max(maxGap, n - last); last = n; }, 5);
const t0 = performance.now();
const ask = () => window.__quillmere.invoke('read_run_call_table', {runId, start: 0, count: 100, embeddingsOpen: false, since: marker}).then((r) => {
  if (r.marker === marker && performance.now() - t0 < 60000) { setTimeout(ask, 50); return; }
  const answered = performance.now() - t0;
  clearInterval(tick);
  done({answered, stall: maxGap, marker: r.marker});
}, (e) => { clearInterval(tick); done({error: String(e)}); });
ask();
"""


def run_script(drv, source, *args):
    r = drv.async_script(source, *args, timeout=300)
    if 'error' in r:
        raise RuntimeError(r['error'])
    return r


def start(env):
    drv = webdriver.Driver(APP, env=env)
    # Scrolling a long list frame by frame on a busy machine takes longer than the default 30 s.
    drv.s('POST', '/timeouts', {'script': 300000})
    return drv


def wait(drv, source, timeout=60):
    if not drv.wait_for(source, timeout=timeout):
        raise RuntimeError('timed out: ' + source)


def row(run_id):
    return f'.run-row[data-run-id="{run_id}"]'


def launch(env, run_ids):
    """A fresh launch of the application (its backend's caches cold), once it lists the runs."""
    drv = start(env)
    wait(drv, 'return ' + ' && '.join(f"!!document.querySelector('{row(r)}')" for r in run_ids))
    return drv


def open_details(drv, run_id):
    """Selects the run's row and opens its details: the figures of OPEN, once the table is read."""
    drv.script(f"document.querySelector('{row(run_id)} .run-title').click()")
    wait(drv, f"return !!document.querySelector('{row(run_id)}.selected')"
              " && !!document.querySelector('[aria-label=\"Open run details\"]')")
    opened = run_script(drv, OPEN)
    wait(drv, "return !document.querySelector('[data-testid=run-details-hint]')")
    return opened


def close_details(drv, run_id):
    """Closes the details and unselects the run's row (a click on the selected row)."""
    drv.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
    wait(drv, "return !document.querySelector('.run-details-modal')")
    drv.script(f"document.querySelector('{row(run_id)} .run-title').click()")
    wait(drv, f"return !document.querySelector('{row(run_id)}.selected')")


def median(rows, key):
    vals = [r[key] for r in rows if key in r]
    return statistics.median(vals) if vals else None


def ms(value):
    return '-' if value is None else f'{value:.0f}'


def main():
    home = tempfile.mkdtemp(prefix='qm-details-bench-')
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'))
    run_id = page_bench_data.calls_run(home, CALLS)
    page_bench_data.calls_run(home, REF_CALLS, run_id=REF_ID, created_at='2026-06-29T00:00:00Z')
    log_path = os.path.join(home, '.quillmere', 'logs', run_id, 'llm-calls.jsonl')
    log_bytes = os.path.getsize(log_path)
    ref_log_bytes = os.path.getsize(os.path.join(home, '.quillmere', 'logs', REF_ID, 'llm-calls.jsonl'))
    figures = {'open (first)': [], 'open': [], 'reference open (first)': [], 'reference open': [], 'scroll': [],
               're-read ranged': [], 're-read ranged, log grown': [], 're-read ranged, running run, log grown': [],
               'running run: table holds the line after': [], 're-read whole (reference)': [], 'warm read': []}
    drv = start(env)
    try:
        wait(drv, "return document.querySelectorAll('.run-row').length >= 1")
        size = drv.async_script("const id = arguments[0]; window.__quillmere.invoke('read_run_llm_stats', {runId: id})"
                                ".then((s) => done(JSON.stringify(s).length))", run_id, timeout=300)
        # First opens: each in a launch of its own, as the first read of any run's calls there. A
        # run opened first in a launch pays for what any first open pays (the backend's caches, the
        # page's code for the view run the first time); opening the other run after it in the same
        # launch would spare it that part, so neither run's first open follows the other's. The
        # two runs take turns in going first, so that a drift of the machine's load falls on both.
        # (The measured run's first open in the launch below is one more of its first opens.)
        firsts = [(run_id, 'open (first)'), (REF_ID, 'reference open (first)')]
        for i in range(REPEATS):
            for rid, name in firsts if i % 2 else firsts[::-1]:
                drv.close()
                drv = launch(env, [run_id, REF_ID])
                figures[name].append(open_details(drv, rid))
        for i in range(REPEATS):
            # The first open of this launch too is the view's first (and the first read of the table
            # the run list built).
            if i == 0:
                drv.close()
                drv = launch(env, [run_id, REF_ID])
            figures['open (first)' if i == 0 else 'open'].append(open_details(drv, run_id))
            figures['warm read'].append(run_script(drv, WARM_READ, run_id))
            scroll = run_script(drv, SCROLL)
            if scroll.get('lastId') is None:
                raise RuntimeError(f'the list did not reach its end: {scroll}')
            figures['scroll'].append(scroll)
            marker = drv.async_script("window.__quillmere.invoke('read_run_call_table', {runId: arguments[0], start: 0,"
                                      " count: 100, embeddingsOpen: false, since: null}).then((r) => done(r.marker))",
                                      run_id, timeout=300)
            figures['re-read ranged'].append(run_script(drv, RANGED, run_id, marker))
            # A line appended to the log: the statistics behind the table are built again.
            with open(log_path, 'a', encoding='utf-8') as f:
                f.write(json.dumps({'event': 'heartbeat', 'ts': '2026-07-01T06:00:01Z'}) + '\n')
            figures['re-read ranged, log grown'].append(run_script(drv, RANGED, run_id, marker))
            # A running run, made while the window runs (a start would end it as orphaned), listed
            # below the finished run (older), so the view opened and scrolled stays the finished one's.
            live_id = page_bench_data.calls_run(home, CALLS, run_id=f'2026-06-30T00-00-0{i}Z-live', running=True,
                                                created_at='2026-06-30T00:00:00Z')
            live_log = os.path.join(home, '.quillmere', 'logs', live_id, 'llm-calls.jsonl')
            # As while a run runs, the run list's polls have read its log before the view reads it.
            listed = [r.get('status') for r in drv.invoke('list_runs', {}).get('ok', []) if r.get('run_id') == live_id]
            if listed != ['running']:
                raise RuntimeError(f'the running run is listed as {listed}')
            live_marker = drv.async_script("window.__quillmere.invoke('read_run_call_table', {runId: arguments[0],"
                                           " start: 0, count: 100, embeddingsOpen: false, since: null})"
                                           ".then((r) => done(r.marker))", live_id, timeout=300)
            with open(live_log, 'a', encoding='utf-8') as f:
                f.write(json.dumps({'event': 'begin', 'call_id': f'grown{i}', 'stage': 'actions',
                                    'ts': '2026-07-01T06:00:01Z'}) + '\n')
            figures['re-read ranged, running run, log grown'].append(run_script(drv, RANGED, live_id, live_marker))
            figures['running run: table holds the line after'].append(run_script(drv, CATCH_UP, live_id, live_marker))
            figures['re-read whole (reference)'].append(run_script(drv, REREAD, run_id))
            close_details(drv, run_id)
            # The reference's later opens, in the launch of the measured run's. Its open in the
            # first round follows the measured run's first open, so it is no fair first open of its
            # own: it is not counted, and makes the next ones later opens.
            opened = open_details(drv, REF_ID)
            if i > 0:
                figures['reference open'].append(opened)
            close_details(drv, REF_ID)
    finally:
        drv.close()
        shutil.rmtree(home, ignore_errors=True)
    print(f'load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores')
    print(f'run of {CALLS} calls: call log {log_bytes} bytes,'
          f' statistics reply {size} bytes')
    print(f'run of {REF_CALLS} calls (the reference): call log {ref_log_bytes} bytes')
    for label, name in (('open first', 'open (first)'), ('open later', 'open')):
        big, ref = median(figures[name], 'painted'), median(figures['reference ' + name], 'painted')
        ratio = f'{big / ref:.1f}' if big is not None and ref else '-'
        print(f'{label:13s} {CALLS} calls {ms(big):>6s} ms  {REF_CALLS} calls {ms(ref):>6s} ms  ratio {ratio}')
    print('  where an open\'s time goes (medians, ms): the click\'s own work | to the table read leaving |'
          ' the read to its answer (backend and bridge) | answer bytes | its parse | to rows in the page | to'
          ' the painted frame | table reads before the paint')
    for name in ('open (first)', 'reference open (first)', 'open', 'reference open'):
        rows = figures[name]
        cells = ' | '.join(ms(median(rows, k)) for k in ('click', 'to_read', 'answer'))
        cells += f" | {ms(median(rows, 'bytes'))} | " + ' | '.join(ms(median(rows, k)) for k in
                                                                 ('parse', 'render', 'frame', 'reads'))
        print(f'  {name:24s} {cells}')
    print(f"  the first read asked again of the open view: answered {ms(median(figures['warm read'], 'answered'))} ms,"
          f" {ms(median(figures['warm read'], 'bytes'))} bytes (median of {len(figures['warm read'])})")
    for name, rows in figures.items():
        if name == 'warm read':
            continue

        def med(k):
            return ms(median(rows, k))
        if name.startswith('running run:'):
            print(f'{name:13s} {med("answered"):>6s} ms  longest stall {med("stall"):>5s} ms  (median of {len(rows)})')
        elif name.startswith(('open', 'reference open')):
            print(f'{name:13s} painted {med("painted"):>6s} ms  longest stall {med("stall"):>5s} ms  (median of {len(rows)})')
        elif name == 'scroll':
            print(f'{name:13s} longest stall {med("stall"):>5s} ms  longest frame {med("frame"):>5s} ms'
                  f'  frames {med("frames")}  (median of {len(rows)})')
        else:
            print(f'{name:13s} answered {med("answered"):>6s} ms  longest stall {med("stall"):>5s} ms'
                  f'  JSON.parse of the reply alone {med("parse"):>5s} ms  (median of {len(rows)})')
    print(json.dumps(figures))


main()

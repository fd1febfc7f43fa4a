"""Launch to first paint and idle memory of the whole process tree, over several launches.
Run through bench/launch_bench. Each launch: WebKitWebDriver starts the application; the page
reports its first painted frame in document.documentElement.dataset.firstPaintMs (milliseconds
after its navigation start); launch to first paint = navigation start - launch + firstPaintMs.
Memory: PSS of the application and every process below it (web and network processes) after the
page has been idle for a while (QUILLMERE_BENCH_IDLE seconds, 3 by default).

Variants (optional, after the launch count): NAME=VARIABLE=VALUE launches the same application
with that environment variable as well (e.g. softpipe=GALLIUM_DRIVER=softpipe); the variants'
launches are interleaved with the plain ones so that all share the machine's load."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
from bench_mode import sized  # noqa: E402

APP = sys.argv[1]
RUNS = sized(int(sys.argv[2]) if len(sys.argv) > 2 else 5, 1)
VARIANTS = [('as built', {})] + [(v.split('=', 2)[0], {v.split('=', 2)[1]: v.split('=', 2)[2]}) for v in sys.argv[3:]]
IDLE_SECONDS = sized(float(os.environ.get('QUILLMERE_BENCH_IDLE', '3')), 0.5)


def pss_kib(pid):
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_launch(extra_env):
    launched = time.time()
    drv = webdriver.Driver(APP, env=dict(os.environ, **extra_env))
    try:
        launched = drv.launched_at
        paint = drv.wait_for('return document.documentElement.dataset.firstPaintMs || null', timeout=30, interval=0.02)
        if paint is None:
            raise RuntimeError('the page never reported its first paint')
        origin = drv.script('return performance.timeOrigin')
        to_navigation = origin - launched * 1000.0
        first_paint = to_navigation + float(paint)
        time.sleep(IDLE_SECONDS)
        app = next((p for p in webdriver.child_pids(drv.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
        tree = webdriver.process_tree(app) if app else []
        per = {}
        for pid in tree:
            name = webdriver.comm(pid)
            per[name] = per.get(name, 0) + pss_kib(pid)
        return first_paint, to_navigation, per
    finally:
        drv.close()


with open('/proc/loadavg') as f:
    print(f'load before: {f.read().strip()}', flush=True)
paints = {name: [] for name, _ in VARIANTS}
totals = {name: [] for name, _ in VARIANTS}
for i in range(RUNS):
    for name, extra_env in VARIANTS:
        fp, nav, per = one_launch(extra_env)
        total = sum(per.values()) / 1024.0
        paints[name].append(fp)
        totals[name].append(total)
        parts = ', '.join(f'{k} {v / 1024.0:.0f}' for k, v in sorted(per.items()))
        label = '' if len(VARIANTS) == 1 else f' [{name}]'
        print(f'launch {i + 1}{label}: first paint {fp:.0f} ms (navigation start {nav:.0f} ms), PSS {total:.0f} MB '
              f'({parts})', flush=True)
        time.sleep(0.5)

for name, _ in VARIANTS:
    label = '' if len(VARIANTS) == 1 else f' [{name}]'
    p, t = paints[name], totals[name]
    print(f'first paint{label}: median {statistics.median(p):.0f} ms, min {min(p):.0f}, max {max(p):.0f} '
          f'(aim: under 800 ms)')
    print(f'idle PSS of the process tree{label}: median {statistics.median(t):.0f} MB, max {max(t):.0f} '
          f'(aim: under 180 MB)')
with open('/proc/loadavg') as f:
    print(f'load after: {f.read().strip()}', flush=True)

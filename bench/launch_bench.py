"""Launch to first paint and idle memory of the whole process tree, over several launches.
Run through bench/launch_bench. Each launch: WebKitWebDriver starts the application; the page
reports its first painted frame in document.documentElement.dataset.firstPaintMs (milliseconds
after its navigation start); launch to first paint = navigation start - launch + firstPaintMs.
Memory: PSS of the application and every process below it (web and network processes) after the
page has been idle for a while."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
import webdriver  # noqa: E402

APP = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
IDLE_SECONDS = float(os.environ.get('QUILLMERE_BENCH_IDLE', '3'))


def pss_kib(pid):
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_launch():
    launched = time.time()
    drv = webdriver.Driver(APP)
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


paints, navs, totals = [], [], []
for i in range(RUNS):
    fp, nav, per = one_launch()
    total = sum(per.values()) / 1024.0
    paints.append(fp)
    navs.append(nav)
    totals.append(total)
    parts = ', '.join(f'{k} {v / 1024.0:.0f}' for k, v in sorted(per.items()))
    print(f'launch {i + 1}: first paint {fp:.0f} ms (navigation start {nav:.0f} ms), PSS {total:.0f} MB ({parts})',
          flush=True)
    time.sleep(0.5)

print(f'first paint: median {statistics.median(paints):.0f} ms, min {min(paints):.0f}, max {max(paints):.0f} '
      f'(aim: under 800 ms)')
print(f'idle PSS of the process tree: median {statistics.median(totals):.0f} MB, max {max(totals):.0f} '
      f'(aim: under 300 MB)')

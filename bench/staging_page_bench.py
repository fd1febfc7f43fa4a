"""Staging a big folder in the real window (run through bench/staging_page_bench).

Two folders are dropped on the window through the X drag-and-drop protocol, as a file manager
would: first the reference, a folder of 50 files, then the measured one, of N files (50,000 by
default). For each, a script in the page notes the time of the drop ("drag-drop" event) and, with a
mutation observer, the first frame after the staging list's title counts every file. A 16 ms
interval timer measures the longest stall of the main thread during each addition."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
from bench_mode import sized  # noqa: E402
import x11  # noqa: E402

APP = sys.argv[1]
FILES = sized(int(sys.argv[2]) if len(sys.argv) > 2 else 50000, 200)
HOME = os.environ['HOME']
STATE = os.path.join(HOME, '.quillmere')
TITLE = 'Quillmere'
REFERENCE = 50

PROBE = r"""
const want = arguments[0];
const B = window.__bench = {dropAt: null, drawnAt: null, rows: 0, maxLate: 0};
window.__quillmere.listen('drag-drop', () => { if (B.dropAt === null) B.dropAt = performance.now(); });
let last = performance.now();
const timer = setInterval(() => {
  const now = performance.now();
  if (B.dropAt !== null && B.drawnAt === null) B.maxLate = Math.max(B.maxLate, now - last - 16);
  last = now;
}, 16);
const done = () => {
  const t = document.querySelector('.staging-header .pane-title');
  return t && t.textContent === `Input files (${want})` && document.querySelector('.input-row');
};
const mo = new MutationObserver(() => {
  if (B.drawnAt !== null || !done()) return;
  requestAnimationFrame(() => setTimeout(() => {
    B.drawnAt = performance.now();
    B.rows = document.querySelectorAll('.input-row').length;
    clearInterval(timer);
  }, 0));
  mo.disconnect();
});
mo.observe(document.querySelector('.app'), {subtree: true, childList: true, characterData: true});
"""


def make_folder(name, n):
    folder = os.path.join(HOME, name)
    os.makedirs(folder, exist_ok=True)
    for i in range(n):
        with open(os.path.join(folder, 'note-%05d.md' % i), 'w') as f:
            f.write('# Note %d\nA line of text.\n' % i)
    return folder


def stage(drv, display, win, folder, want):
    drv.script(PROBE, want)
    answers = x11.drag_files(display, win, [folder], [(700, 400), (710, 420)], timeout=30)
    if 'finished' not in answers:
        raise RuntimeError(f'the drop was not finished: {answers}')
    deadline = time.time() + 300
    while time.time() < deadline:
        b = drv.script('return window.__bench')
        if b['drawnAt'] is not None:
            return b
        time.sleep(0.05)
    raise RuntimeError(f'the list never counted {want} files')


def main():
    os.makedirs(STATE, exist_ok=True)
    with open(os.path.join(STATE, 'config.json'), 'w') as f:
        json.dump({'subject': 'Bench', 'mode': 'local', 'local_backend': 'ollama', 'local_setup_mode': 'verified'}, f)
    small = make_folder('reference', REFERENCE)
    big = make_folder('archive', FILES)
    drv = webdriver.Driver(APP)
    display = x11.Display()
    try:
        if not drv.wait_for("return !!document.querySelector('.app .runs-pane')", timeout=60):
            raise RuntimeError('the main screen did not load')
        win = display.wait_window(TITLE)
        results = []
        for folder, want in ((small, REFERENCE), (big, REFERENCE + FILES)):
            b = stage(drv, display, win, folder, want)
            results.append((want - (results[-1][0] if results else 0), b))
    finally:
        drv.close()
    (n_ref, ref), (n_big, big_b) = results
    t_ref = ref['drawnAt'] - ref['dropAt']
    t_big = big_b['drawnAt'] - big_b['dropAt']
    print(f'staged: {n_ref} files (reference), then {n_big} files')
    print(f'drop -> list drawn ms: reference {t_ref:.0f}, {n_big} files {t_big:.0f} ({t_big / max(t_ref, 1):.1f}x)')
    print(f'longest main-thread stall ms (16 ms timer lateness): reference {ref["maxLate"]:.0f}, '
          f'{n_big} files {big_b["maxLate"]:.0f}')
    print(f'rows drawn with {REFERENCE + n_big} staged: {big_b["rows"]}')


main()

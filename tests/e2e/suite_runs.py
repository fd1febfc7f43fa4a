"""The runs list and input staging in the real window: stage a folder by dropping it, start a
stand-in run with the run button, watch its row go from running to completed, pause and resume a
run, and delete a run after confirming, all through clicks and keys."""
import glob
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
import x11  # noqa: E402

from harness import APP, HOME, STATE, TITLE, case, check, finish, returning_user  # noqa: E402

JOURNAL = os.path.join(HOME, 'journal')
ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'


def write_journal():
    os.makedirs(JOURNAL, exist_ok=True)
    files = {
        'monday.md': '# Monday\nI walked to the river with Ana and we talked about the garden.\n' * 5,
        'tuesday.txt': 'Budget review with Sam. Rent is due on the first.\n' * 5,
        '.DS_Store': 'x',
        'page.html': '<p>x</p>',
    }
    for name, text in files.items():
        with open(os.path.join(JOURNAL, name), 'w') as f:
            f.write(text)


class Window:
    def __init__(self, env):
        self.drv = webdriver.Driver(APP, env=env)
        self.display = x11.Display()
        check(self.drv.wait_for("return !!document.querySelector('.app .runs-pane')", timeout=20),
              'the main screen did not load')
        self.w = self.display.wait_window(TITLE)
        check(self.w is not None, 'no window')

    def find(self, css):
        return self.drv.s('POST', '/element', {'using': 'css selector', 'value': css})[ELEMENT]

    def click(self, css):
        self.drv.s('POST', f'/element/{self.find(css)}/click', {})

    def click_text(self, css, text):
        """Clicks the first element matching css whose text is exactly text."""
        els = self.drv.s('POST', '/elements', {'using': 'css selector', 'value': css})
        for el in els:
            if self.drv.s('GET', f'/element/{el[ELEMENT]}/text').strip() == text:
                self.drv.s('POST', f'/element/{el[ELEMENT]}/click', {})
                return
        raise AssertionError(f'no {css} reads {text!r}')

    def texts(self, css):
        return self.drv.script('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)', css)

    def wait(self, source, what, timeout=15.0):
        got = self.drv.wait_for(source, timeout=timeout)
        check(got, what)
        return got

    def row_status(self, run_id):
        return self.drv.script(
            "const r = document.querySelector(`.run-row[data-run-id='${arguments[0]}'] .status-badge`);"
            "return r ? r.textContent : null;", run_id)

    def close(self):
        self.drv.close()


def env_without_hang(**extra):
    env = dict(os.environ, **extra)
    env.pop('QUILLMERE_STANDIN_HANG', None)
    return env


def test_stage_run_and_watch_it_complete():
    win = Window(env_without_hang(QUILLMERE_STANDIN_STEP_MS='40'))
    try:
        check(win.texts('.runs-pane .empty') == ['No runs yet. Pick files in the middle pane and run the pipeline.'],
              'the empty runs pane')
        answers = x11.drag_files(win.display, win.w, [JOURNAL], [(700, 400), (710, 420)])
        check('finished' in answers, f'the drop was not finished: {answers}')
        win.wait("return document.querySelectorAll('.input-row').length === 2", 'the folder was not staged')
        check(win.texts('.input-row .input-path') == ['monday', 'tuesday.txt'], 'staged names')
        title = win.wait("const m = document.querySelector('.ignored-files-modal');"
                         " return m && m.getAttribute('aria-label')", 'no rejected-files report')
        check(title == '2 files imported, 2 files ignored', f'report title {title}')
        win.display.key(win.w, 'Escape')
        win.wait("return !document.querySelector('.ignored-files-modal')", 'Escape did not close the report')
        check(win.texts('.run-btn') == ['Run with all 2 files'], f'run button {win.texts(".run-btn")}')
        win.click('.run-btn')
        run_id = win.wait("const r = document.querySelector('.run-row'); return r && r.dataset.runId",
                          'no run row after starting a run')
        win.wait(f"return document.querySelector(\".run-row[data-run-id='{run_id}']\").classList.contains('status-running')",
                 'the row never showed running', timeout=10)
        check(win.row_status(run_id) in ('Running', 'Completed'), 'status badge')
        win.wait(f"return document.querySelector(\".run-row[data-run-id='{run_id}'] .status-badge\").textContent === 'Completed'",
                 f'the row never showed completed: {win.row_status(run_id)}', timeout=60)
        check(win.texts(f".run-row[data-run-id='{run_id}'] .run-title") == ['monday +1 more'], 'run title')
        # Selecting the run shows its tree in the middle pane; clicking it again returns to the inputs.
        win.click(f".run-row[data-run-id='{run_id}'] .run-title")
        win.wait("return !document.querySelector('.staging-header')", 'the run did not become current')
        win.click(f".run-row[data-run-id='{run_id}'] .run-title")
        win.wait("return !!document.querySelector('.staging-header')", 'the input pane did not come back')
    finally:
        win.close()


def test_pause_resume_and_delete():
    # The stand-in engine hangs: the run stays running until it is paused or stopped.
    win = Window(dict(os.environ, QUILLMERE_STANDIN_HANG='1'))
    try:
        win.wait("return document.querySelectorAll('.input-row').length === 2", 'the staging list was not restored')
        win.click('.run-btn')
        row = "document.querySelector('.run-row.status-running')"
        run_id = win.wait(f"const r = {row}; return r && r.dataset.runId", 'no running run', timeout=20)
        sel = f".run-row[data-run-id='{run_id}']"
        # The row grows while the engine's first calls are listed (the progress, then the flagged
        # call above the actions): the click waits until the engine stands in its hang, so that the
        # Pause button is where it was found when the click lands.
        win.wait(f"const r = document.querySelector(\"{sel}\");"
                 " const c = r && r.querySelector('.progress-counts');"
                 " return !!(r && r.querySelector('.run-warning') && c && c.textContent.includes('(2 / '))",
                 'the run never stood still after its first calls', timeout=20)
        win.click(f'{sel} [title="Pause"]')
        win.wait(f"return document.querySelector(\"{sel} .status-badge\").textContent === 'Paused'",
                 f'the run never showed paused: {win.row_status(run_id)}', timeout=20)
        check(win.texts(f'{sel} .run-actions button') == ['▶', '✕'], 'actions of a paused run')
        win.click(f'{sel} [title="Resume"]')
        win.wait(f"return document.querySelector(\"{sel} .status-badge\").textContent === 'Running'",
                 f'the run never showed running again: {win.row_status(run_id)}', timeout=20)
        # Ctrl+A selects every run; the footer offers to delete them all.
        win.click('.runs-pane .pane-title')
        win.display.key(win.w, 'Control_L+a')
        count = win.wait("const c = document.querySelector('.pane-selection-count'); return c && c.textContent",
                         'Ctrl+A selected nothing')
        n = len(win.texts('.run-row'))
        check(count == f'{n} selected', f'selection count {count} of {n} runs')
        win.click('.run-selection-actions .btn-danger')
        title = win.wait("const m = document.querySelector('.confirm-modal'); return m && m.getAttribute('aria-label')",
                         'no confirm dialog')
        check(title == ('Delete this run?' if n == 1 else f'Delete {n} runs?'), f'dialog title {title}')
        win.click_text('.confirm-modal button', 'No, keep it')
        win.wait("return !document.querySelector('.confirm-modal')", 'No, keep it did not close the dialog')
        check(len(win.texts('.run-row')) == n, 'runs went away without confirming')
        # Delete only the running run: select it alone, confirm.
        win.click(f'{sel} .run-title')
        win.wait("const c = document.querySelector('.pane-selection-count'); return c && c.textContent === '1 selected'",
                 'a plain click did not select one run')
        win.click('.run-selection-actions .btn-danger')
        win.wait("return !!document.querySelector('.confirm-modal')", 'no confirm dialog')
        win.click_text('.confirm-modal button', 'Yes, delete')
        win.wait(f"return !document.querySelector(\"{sel}\")", 'the deleted run is still listed', timeout=20)
        check(not glob.glob(os.path.join(STATE, 'logs', '**', run_id), recursive=True), 'the run folder is still there')
        check(len(win.texts('.run-row')) == n - 1, 'other runs went away too')
    finally:
        win.close()


def test_an_old_archive_dropped_runs_to_the_end():
    """A folder named in Latin-1 from an old archive, holding Latin-1 file names, dropped beside the
    journal staged before: every file is staged, and the run over all of them completes."""
    archive = os.path.join(os.fsencode(HOME), b'Archiv-\xe4')
    for name in (b'donnerstag \xe4.md', b'm\xe4rz/tag \xfc.txt'):
        path = os.path.join(archive, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write('I walked to the river with Ana and we talked about the garden.\n' * 3)
    win = Window(env_without_hang(QUILLMERE_STANDIN_STEP_MS='0'))
    try:
        win.wait("return document.querySelectorAll('.input-row').length === 2", 'the staging list was not restored')
        answers = x11.drag_files(win.display, win.w, [os.fsdecode(archive)], [(700, 400), (710, 420)])
        check('finished' in answers, f'the drop was not finished: {answers}')
        win.wait("return document.querySelectorAll('.input-row').length === 4", 'the archive was not staged whole')
        names = win.texts('.input-row .input-path')
        # The page holds each stray byte as its escape (drawn as U+FFFD).
        check(names[2:] == [os.fsdecode(b'donnerstag \xe4'), os.fsdecode(b'tag \xfc.txt')], f'staged names {names}')
        win.click('.run-btn')
        run_id = win.wait("const r = document.querySelector('.run-row.status-running, .run-row.status-completed');"
                          " return r && r.dataset.runId", 'no run row after starting a run', timeout=20)
        win.wait(f"return document.querySelector(\".run-row[data-run-id='{run_id}'] .status-badge\").textContent === 'Completed'",
                 f'the row never showed completed: {win.row_status(run_id)}', timeout=60)
    finally:
        win.close()


# A returning user (no wizard) with a usable Local mode.
returning_user(mode='local', local_backend='ollama', local_setup_mode='verified')
write_journal()
case('stage a dropped folder, run it and watch it complete', test_stage_run_and_watch_it_complete)
case('pause and resume a run, delete it after confirming', test_pause_resume_and_delete)
case('an old archive dropped, named in Latin-1, runs to the end', test_an_old_archive_dropped_runs_to_the_end)
finish()

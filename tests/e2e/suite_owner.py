"""One owner per state folder, seen from the real window: a launch that can reach the first
instance over the session bus reopens it and makes nothing; one that cannot says so and exits,
leaving the first one's run alone; without a session bus, closing the last window quits."""
import glob
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
import x11  # noqa: E402

from harness import APP, HOME, TITLE, app_log, case, check, finish  # noqa: E402

REFUSED_TITLE = 'Quillmere is already running'
NO_BUS = dict(os.environ, DBUS_SESSION_BUS_ADDRESS='unix:path=/nonexistent/bus')

display = x11.Display()


def app_pid_of(drv):
    return next((p for p in webdriver.child_pids(drv.proc.pid) if webdriver.comm(p) == 'quillmere'), None)


def sessions():
    return sorted(glob.glob(os.path.join(HOME, '.quillmere', 'sessions', '*')))


def start_hanging_run(drv):
    """Starts a stand-in run (it hangs: QUILLMERE_STANDIN_HANG) and waits until it runs; its row."""
    staged = os.path.join(HOME, 'journal.md')
    with open(staged, 'w') as f:
        f.write('# Monday\nI walked to the river with Ana and we talked about the garden.\n' * 20)
    r = drv.invoke('run_pipeline', {'paths': [staged], 'mode': 'local'})
    check('ok' in r, f'run_pipeline gave {r}')
    return wait_row(drv, r['ok'], lambda row: row.get('status') == 'running' and row.get('pid'))


def wait_row(drv, run_id, pred, timeout=20.0):
    deadline = time.time() + timeout
    row = None
    while time.time() < deadline:
        rows = drv.invoke('list_runs').get('ok') or []
        row = next((x for x in rows if isinstance(x, dict) and x.get('run_id') == run_id), None)
        if row and pred(row):
            return row
        time.sleep(0.2)
    raise AssertionError(f'the row of {run_id} never matched: {json.dumps(row)}')


def alive(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            return not f.read().split(') ')[1].startswith('Z')
    except OSError:
        return False


drv = webdriver.Driver(APP)
first_pid = app_pid_of(drv)
run = {}


def test_a_launch_that_reaches_the_first_makes_nothing():
    check(drv.wait_for("return document.readyState === 'complete' && !!window.__quillmere"), 'page did not load')
    run.update(start_hanging_run(drv))
    before = sessions()
    second = subprocess.run([APP, '--automation'], timeout=30, capture_output=True, text=True)
    check(second.returncode == 0, f'second launch exited {second.returncode}: {second.stderr}')
    check(sessions() == before, f'the second launch made a session folder: {sorted(set(sessions()) - set(before))}')


def test_a_launch_that_cannot_reach_the_first_refuses():
    # The user's own instance (an application id of its own, so the automated one is not reached
    # over the bus) and an automated one with no session bus at all: both find the state owned.
    for name, argv, env in [('user instance beside the automated one', [APP], None),
                            ('no session bus', [APP, '--automation'], NO_BUS)]:
        before = sessions()
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        dialog = display.wait_window(REFUSED_TITLE, timeout=20)
        check(dialog is not None, f'{name}: no dialog says the state is in use')
        display.key(dialog, 'Return')
        try:
            _, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError(f'{name}: the refused launch did not exit')
        check(proc.returncode == 1, f'{name}: exit status {proc.returncode}')
        lines = [line for line in err.splitlines() if line.startswith('Quillmere is not started: ')]
        check(len(lines) == 1, f'{name}: standard error {err!r}')
        check(f'another Quillmere process (pid {first_pid}) is already using the state folder' in lines[0],
              f'{name}: {lines[0]!r}')
        check(sessions() == before, f'{name}: the refused launch made a session folder')
        check(alive(run['pid']), f'{name}: the first instance\'s engine was killed')
        row = wait_row(drv, run['run_id'], lambda r: True)
        check(row.get('status') == 'running', f'{name}: the first instance\'s run reads {row.get("status")}')
    check(display.find_window(TITLE) is not None, 'the first window is gone')


def test_without_a_bus_closing_the_last_window_quits():
    global drv
    drv.close()
    deadline = time.time() + 15
    while time.time() < deadline and first_pid and alive(first_pid):
        time.sleep(0.1)
    drv = webdriver.Driver(APP, env=NO_BUS)
    pid = app_pid_of(drv)
    check(drv.wait_for("return document.readyState === 'complete' && !!window.__quillmere"), 'page did not load')
    row = start_hanging_run(drv)
    w = display.wait_window(TITLE)
    check(w is not None, 'no window')
    display.key(w, 'Control_L+w')
    deadline = time.time() + 20
    while time.time() < deadline and pid and alive(pid):
        time.sleep(0.1)
    check(not alive(pid), 'closing the last window without a session bus did not quit')
    log = app_log(last=True)
    check('no session bus: closing the last window quits the application' in log, 'no-bus start not logged')
    check(log.count('exit request: active runs cleaned up') == 1, 'the exit clean-up did not run once')
    check(log.count('cleanup_active_runs_on_exit: SIGKILL') == 1, 'the active run was not stopped exactly once')
    check(not alive(row['pid']), 'the engine outlived the application')


def test_an_unusable_lock_file_refuses_the_start():
    # A folder in the lock file's place: no process could tell whether another one runs, so the
    # launch says what is wrong and what to do, and does not start as a silent second process.
    lock = os.path.join(HOME, '.quillmere', 'instance.lock')
    os.makedirs(os.path.join(lock, 'inside'))
    try:
        before = sessions()
        proc = subprocess.Popen([APP, '--automation'], env=NO_BUS, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        dialog = display.wait_window('Quillmere cannot start', timeout=20)
        check(dialog is not None, 'no dialog says the lock file cannot be used')
        display.key(dialog, 'Return')
        try:
            _, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError('the refused launch did not exit')
        check(proc.returncode == 1, f'exit status {proc.returncode}')
        lines = [line for line in err.splitlines() if line.startswith('Quillmere is not started: ')]
        check(len(lines) == 1, f'standard error {err!r}')
        check(f'cannot use the lock file "{lock}": Is a directory (os error 21).' in lines[0] and 'start Quillmere again' in lines[0],
              f'{lines[0]!r}')
        check(sessions() == before, 'the refused launch made a session folder')
    finally:
        shutil.rmtree(lock, ignore_errors=True)


try:
    case('a launch that reaches the first instance makes no session folder',
         test_a_launch_that_reaches_the_first_makes_nothing)
    case('a launch that cannot reach the first instance says so and leaves its run alone',
         test_a_launch_that_cannot_reach_the_first_refuses)
    case('without a session bus, closing the last window quits with the exit clean-up once',
         test_without_a_bus_closing_the_last_window_quits)
    case('a lock file that cannot be used refuses the start in a dialog that says what to do',
         test_an_unusable_lock_file_refuses_the_start)
finally:
    drv.close()
finish()

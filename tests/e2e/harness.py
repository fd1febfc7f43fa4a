"""What every end-to-end suite shares: the application under test, its home folder, the checks and
the case runner with its closing line. A suite is a script named suite_*.py (or e2e.py) that
tests/e2e/run starts with the application's path, each in a fresh home folder."""
import glob
import json
import os
import re
import subprocess
import sys
import time
import traceback

APP = sys.argv[1]
HOME = os.environ['HOME']
TITLE = 'Quillmere'
STATE = os.path.join(HOME, '.quillmere')
results = {'passed': 0, 'failed': 0, 'skipped': 0}


class Skip(Exception):
    pass


def check(cond, what):
    if not cond:
        raise AssertionError(what)


# A pattern of case names to run, for working on a few of a suite's cases (the cases they need
# before them included by the pattern): QUILLMERE_E2E_CASES="run's row|Paused|export".
ONLY = os.environ.get('QUILLMERE_E2E_CASES')


def case(name, fn):
    """Runs one case and prints its outcome with the seconds it took (wall clock, then this
    process's and its children's CPU), so that a slow suite shows where its time goes."""
    if ONLY and not re.search(ONLY, name):
        return
    wall, cpu = time.monotonic(), _cpu_seconds()
    trace = ''
    try:
        fn()
        results['passed'] += 1
        outcome = f'ok      {name}'
    except Skip as s:
        results['skipped'] += 1
        outcome = f'skipped {name}: {s}'
    except Exception as e:
        results['failed'] += 1
        outcome = f'FAILED  {name}: {e}'
        trace = traceback.format_exc()
    print(f'{outcome} [{time.monotonic() - wall:.1f} s, cpu {_cpu_seconds() - cpu:.1f} s]', flush=True)
    if trace:
        print(trace, end='', file=sys.stderr, flush=True)


def _cpu_seconds():
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def app_log(last=False):
    """The app.log of the first (or the last) launch that opened a window. A session folder is
    named by the second it began in and a random tail, so launches of one second are put in order
    by their logs' last writes: a launch ended before the next one began."""
    def began(path):
        name = os.path.basename(os.path.dirname(path))
        try:
            return name[:name.rindex('-')], os.path.getmtime(path)
        except (ValueError, OSError):
            return name, 0.0
    texts = []
    for path in sorted(glob.glob(os.path.join(HOME, '.quillmere', 'sessions', '*', 'app.log')), key=began):
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        if 'window main created' in text:
            texts.append(text)
    if not texts:
        return ''
    return texts[-1] if last else texts[0]


def returning_user(replace=False, **config):
    """Seeds the configuration of a returning user (a name, and any other keys given), so that the
    application opens on the main screen: a first launch shows the wizard, which cannot be
    cancelled. Call before a launch. An existing configuration stays unless replace is true."""
    os.makedirs(STATE, exist_ok=True)
    path = os.path.join(STATE, 'config.json')
    if replace or not os.path.exists(path):
        with open(path, 'w') as f:
            json.dump({'subject': 'Tester', **config}, f)


def wait_log(fragment, count=1, timeout=10.0, last=False):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if app_log(last).count(fragment) >= count:
            return True
        time.sleep(0.1)
    return False



def wait_script(drv, source, what, timeout=15.0, *args):
    """Runs source in the page until it returns something truthy, and returns that."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = drv.script(source, *args)
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f'timed out: {what}')


def select_focused_run(drv, key, timeout=15.0):
    """Selects the run whose row has the focus as a keyboard user does: Space (a second one, on
    the run already current, deselects it, so Space again) until the selection footer shows."""
    for _ in range(2):
        key('space')
        if drv.wait_for("return !!document.querySelector('.run-selection-actions')", timeout=2):
            break
    wait_script(drv, "return !!document.querySelector('.run-selection-actions')", 'the selection footer', timeout)


def finished_run(drv, name, text, timeout=60.0):
    """Writes text to a file of that name in the home folder, runs it in Local mode through the
    backend and waits until its row reads "completed"; the row."""
    path = os.path.join(HOME, name)
    with open(path, 'w') as f:
        f.write(text)
    r = drv.invoke('run_pipeline', {'paths': [path], 'mode': 'local'})
    check('ok' in r, f'run_pipeline gave {r}')
    run_id = r['ok']
    deadline = time.time() + timeout
    while time.time() < deadline:
        runs = drv.invoke('list_runs').get('ok') or []
        mine = [x for x in runs if isinstance(x, dict) and x.get('run_id') == run_id]
        if mine and mine[0].get('status') == 'completed':
            return mine[0]
        time.sleep(0.3)
    raise AssertionError(f'run {run_id} did not complete')


def element_id(drv, selector):
    """The WebDriver id of the first element matching selector."""
    found = drv.s('POST', '/element', {'using': 'css selector', 'value': selector})
    return next(iter(found.values()))


def click_element(drv, selector):
    """Scrolls the first element matching selector into view and clicks it through the driver."""
    drv.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", selector)
    drv.s('POST', f'/element/{element_id(drv, selector)}/click', {})


def escape_key(drv):
    """Escape on the focused element, as the page's dialogs listen for it."""
    drv.script("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")


# The application's actions on the session bus: the menu items as the menu bar activates them.
APP_ID = 'app.quillmere.Quillmere.Automation'
APP_PATH = '/' + APP_ID.replace('.', '/')


def gaction(method, *args):
    """Calls a method of org.gtk.Actions on the running application, e.g. ('Activate', 'open-wizard',
    '[]', '{}'), and returns gdbus's answer."""
    r = subprocess.run(['gdbus', 'call', '--session', '--dest', APP_ID, '--object-path', APP_PATH,
                        '--method', 'org.gtk.Actions.' + method, *args], capture_output=True, text=True, timeout=10)
    check(r.returncode == 0, f'{method} {args}: {r.stderr.strip()}')
    return r.stdout.strip()


def finish():
    """Prints the suite's closing line and exits with its status."""
    print(f"{results['passed']} passed, {results['failed']} failed, {results['skipped']} skipped")
    sys.exit(1 if results['failed'] else 0)

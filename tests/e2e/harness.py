"""What every end-to-end suite shares: the application under test, its home folder, the checks and
the case runner with its closing line. A suite is a script named suite_*.py (or e2e.py) that
tests/e2e/run starts with the application's path, each in a fresh home folder."""
import glob
import json
import os
import sys
import time
import traceback

APP = sys.argv[1]
HOME = os.environ['HOME']
TITLE = 'Quillmere'
results = {'passed': 0, 'failed': 0, 'skipped': 0}


class Skip(Exception):
    pass


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def case(name, fn):
    try:
        fn()
        results['passed'] += 1
        print(f'ok      {name}', flush=True)
    except Skip as s:
        results['skipped'] += 1
        print(f'skipped {name}: {s}', flush=True)
    except Exception as e:
        results['failed'] += 1
        print(f'FAILED  {name}: {e}', flush=True)
        traceback.print_exc()


def app_log(last=False):
    """The app.log of the first (or the last) launch that opened a window."""
    texts = []
    for path in sorted(glob.glob(os.path.join(HOME, '.quillmere', 'sessions', '*', 'app.log'))):
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        if 'window main created' in text:
            texts.append(text)
    if not texts:
        return ''
    return texts[-1] if last else texts[0]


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


def element_id(drv, selector):
    """The WebDriver id of the first element matching selector."""
    found = drv.s('POST', '/element', {'using': 'css selector', 'value': selector})
    return next(iter(found.values()))


def write_returning_config():
    """Configuration of a returning user (no wizard) with a usable Local mode."""
    state = os.path.join(HOME, '.quillmere')
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, 'config.json'), 'w') as f:
        json.dump({'subject': 'Tester', 'mode': 'local', 'local_backend': 'ollama',
                   'local_setup_mode': 'verified'}, f)


def finish():
    """Prints the suite's closing line and exits with its status."""
    print(f"{results['passed']} passed, {results['failed']} failed, {results['skipped']} skipped")
    sys.exit(1 if results['failed'] else 0)

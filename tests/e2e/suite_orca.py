"""What the desktop's screen reader says: Debian's Orca runs beside the window (its speech going to
speech-dispatcher's dummy output, so nothing is heard), the window is driven by key presses as a
user makes them (XTEST), and each case reads what Orca's debug log says it spoke. A run's row,
Paused and Completed, a finished chat answer, a save, a row of the call table, and Shift+Tab in a
dialog.

The other suites run without the accessibility bridge (NO_AT_BRIDGE=1); this one turns it on for
the application and for Orca. Orca is slow on a loaded machine: every step waits on its log."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
import x11  # noqa: E402
from harness import APP, HOME, TITLE, Skip, case, check, finish, finished_run, returning_user, wait_script  # noqa: E402

# Orca's speech of one utterance in its debug log.
SPOKEN = re.compile(r"SPEECH OUTPUT: '(.*?)' ?(?:\{|$)", re.MULTILINE)
ORCA_LOG = os.path.join(HOME, 'orca-debug.log')
# How long a step may take on a machine loaded several times over; every wait ends on its state.
PATIENCE = 120.0

env = {k: v for k, v in os.environ.items() if k not in ('NO_AT_BRIDGE', 'QUILLMERE_STANDIN_HANG')}
# A call every few seconds: a run is seen running, paused and resumed before it completes, however
# slowly Orca follows.
env['QUILLMERE_STANDIN_STEP_MS'] = '2500'

JOURNAL = ('# 2026-03-01\nI walked to the river with Ana and we talked about the garden.\n'
           'My sleep was short again, and work felt heavy.\n\n'
           '# 2026-03-02\nAna called about the garden plot; we planned tomatoes.\n')

drv = None
display = None
win = None
orca = None
state = {}


# ------------------------------------------------------------------------------------ Orca itself

def orca_env():
    """Orca's own settings, speech-dispatcher's dummy output and a runtime folder of this suite's
    home, so that no speech server of another session answers."""
    e = dict(env)
    runtime = os.path.join(HOME, 'runtime')
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    e['XDG_RUNTIME_DIR'] = runtime
    speechd = os.path.join(HOME, '.config', 'speech-dispatcher')
    os.makedirs(speechd, exist_ok=True)
    with open(os.path.join(speechd, 'speechd.conf'), 'w') as f:
        f.write('AddModule "dummy" "sd_dummy" ""\nDefaultModule dummy\nAudioOutputMethod "libao"\nTimeout 2\n')
    return e


def start_orca():
    global orca
    if not shutil.which('orca'):
        raise Skip('orca is not installed (scripts/deps installs it)')
    prefs = os.path.join(HOME, 'orca-prefs')
    os.makedirs(prefs, exist_ok=True)
    launcher = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'orca_launch.py')
    orca = subprocess.Popen(['/usr/bin/python3', launcher, ORCA_LOG, '-u', prefs], env=orca_env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    wait_spoken(r'^Screen reader on', 0, 'Orca starting')


def stop_orca():
    if orca and orca.poll() is None:
        os.killpg(orca.pid, signal.SIGTERM)
        try:
            orca.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(orca.pid, signal.SIGKILL)
            orca.wait()


def utterances():
    """Everything Orca spoke so far, in order."""
    try:
        with open(ORCA_LOG, encoding='utf-8', errors='replace') as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [m.group(1) for m in SPOKEN.finditer(text)]


def mark():
    """The place in what Orca spoke from which a step's speech is read."""
    return len(utterances())


def wait_spoken(pattern, since, what, timeout=PATIENCE):
    """Waits until Orca speaks something matching pattern after the mark since; what it spoke."""
    rx = re.compile(pattern)
    deadline = time.time() + timeout
    said = []
    while time.time() < deadline:
        said = utterances()[since:]
        for s in said:
            if rx.search(s):
                return s
        if orca is not None and orca.poll() is not None:
            raise AssertionError(f'Orca ended (status {orca.returncode}) before {what}')
        time.sleep(0.2)
    raise AssertionError(f'{what}: Orca never said {pattern!r}; it said {said[-12:]}')


# ------------------------------------------------------------------------------------ the window

def key(combo, settle=0.2):
    display.key(win, combo, settle)


FOCUSED = "const a = document.activeElement; return !!a && !!a.closest(arguments[0]);"


def focused(selector):
    return drv.script(FOCUSED, selector)


def tab_to(selector, limit=60, back=False):
    for _ in range(limit):
        if focused(selector):
            return True
        key('Shift_L+Tab' if back else 'Tab', 0.1)
    return focused(selector)


def wait(source, what, timeout=PATIENCE, *args):
    return wait_script(drv, source, what, timeout, *args)


def start():
    global drv, display, win
    # Something set up, so that Settings saves what is changed.
    returning_user(subject='Tester', mode='local', local_backend='ollama', local_setup_mode='verified')
    start_orca()
    drv = webdriver.Driver(APP, env=env)
    wait("return !!document.querySelector('.app .runs-pane')", 'the main screen', 60)
    display = x11.Display()
    win = display.wait_window(TITLE)
    check(win is not None, 'no window')


# ----------------------------------------------------------------------------------------- cases

def test_a_runs_row_is_read():
    start()
    path = os.path.join(HOME, 'garden.md')
    with open(path, 'w') as f:
        f.write(JOURNAL)
    r = drv.invoke('run_pipeline', {'paths': [path], 'mode': 'local'})
    check('ok' in r, f'run_pipeline gave {r}')
    state['run'] = r['ok']
    row = f".run-row[data-run-id='{state['run']}']"
    wait(f"return !!document.querySelector(\"{row}.status-running .run-actions button[aria-label=Pause]\")", 'a running run')
    state['short'] = drv.invoke('list_runs')['ok'][0].get('short_id', '')
    at = mark()
    check(tab_to(row), 'Tab never reaches the run row')
    state['row_said'] = wait_spoken(rf"#{re.escape(state['short'])}, garden\b", at, 'the run row focused')


def test_paused_and_completed_are_announced():
    check(state.get('short'), 'no run from the first case')
    row = f".run-row[data-run-id='{state['run']}']"
    check(tab_to(f'{row} button[aria-label=Pause]'), 'Tab never reaches Pause')
    at = mark()
    key('Return')
    said = wait_spoken(rf"Run #{re.escape(state['short'])}: Paused", at, 'the run paused')
    # What the row, which has the focus back, was read as meanwhile.
    state['paused_said'] = [u for u in utterances()[at:] if 'garden' in u or 'Paused' in u]
    check(said.startswith('notification'), f'the pause was said as {said!r}')
    check(tab_to(f'{row} button[aria-label=Resume]'), 'Tab never reaches Resume')
    at = mark()
    key('Return')
    state['completed_said'] = wait_spoken(rf"Run #{re.escape(state['short'])}: Completed", at, 'the run completed', 300)


def test_a_finished_chat_answer_is_announced():
    check(drv is not None, 'no window')
    wait(f"return !!document.querySelector(\".run-row.status-completed[data-run-id='{state.get('run')}']\")",
         'the completed run listed')
    check(tab_to('.chatbot-helper-pill, .chatbot-helper-panel'), 'Tab never reaches the chat')
    if drv.script("return !!document.querySelector('.chatbot-helper-pill')"):
        key('Return')
    wait("return !!document.querySelector('.chatbot-helper-panel textarea')", 'the open chat panel')
    wait("return !!document.querySelector('.chatbot-run-bar .chatbot-picker-toggle')", 'the run in the picker')
    check(tab_to('.chatbot-helper-panel textarea'), 'Tab never reaches the message box')
    drv.script("const t = document.querySelector('.chatbot-helper-panel textarea'); t.focus();")
    for ch in 'garden':
        key(ch, 0.05)
    wait("return document.querySelector('.chatbot-helper-panel textarea').value === 'garden'", 'the question typed')
    at = mark()
    key('Return')
    state['answer_said'] = wait_spoken(r'^(notification )?Answer: ', at, 'the finished answer')


def test_a_save_is_announced():
    check(drv is not None, 'no window')
    at = mark()
    key('Control_L+comma')
    wait("return !!document.querySelector('[role=dialog][aria-label=Settings] input')", 'the Settings form')
    name = "[role=dialog][aria-label=Settings] input"
    check(tab_to(name), 'Tab never reaches the name field')
    key('End')
    key('x', 0.05)
    wait(f"return document.querySelector('{name}').value === 'Testerx'", 'the name typed')
    deadline = time.time() + PATIENCE
    while drv.invoke('get_config').get('ok', {}).get('subject') != 'Testerx':
        check(time.time() < deadline, 'the name was never saved')
        time.sleep(0.3)
    state['save_said'] = wait_spoken(r'Settings saved', at, 'the name saved')


def test_shift_tab_stays_in_the_dialog():
    check(drv is not None, 'no window')
    dialog = '[role=dialog][aria-modal=true]'
    check(focused(dialog), 'the focus is not in Settings')
    stops = drv.script(f"return document.querySelector('{dialog}').querySelectorAll('button, input, select, textarea, [tabindex=\"0\"]').length")
    at = mark()
    for _ in range(stops + 2):
        key('Shift_L+Tab', 0.1)
        check(focused(dialog), 'Shift+Tab left the open dialog')
    said = utterances()[at:]
    wait_spoken(r'\S', at, 'Shift+Tab in Settings')
    heard = utterances()[at:]
    check(not any('grayed' in s or re.search(r'\bframe\b', s) for s in heard),
          f'Shift+Tab reached the window around the page: {heard[-12:]}')
    state['shift_tab_said'] = heard[:8] or said
    key('Escape')
    wait("return !document.querySelector('[role=dialog][aria-modal=true]')", 'Settings closed')


def test_a_call_table_row_is_read_with_its_words():
    check(drv is not None, 'no window')
    row = f".run-row[data-run-id='{state['run']}']"
    if not drv.script(f"return !!document.querySelector(\"{row}.selected\")"):
        check(tab_to(row), 'Tab never reaches the run row')
        key('Return')
    details = 'button[aria-label="Open run details"]'
    wait(f"return !!document.querySelector('{details}')", 'the run opened')
    check(tab_to(details), 'Tab never reaches "Open run details"')
    key('Return')
    wait("return !!document.querySelector('.run-details-modal [role=treegrid] tr[tabindex=\"0\"], .run-details-modal [role=grid] tr[tabindex=\"0\"]')",
         'the call table')
    first = drv.script("const r = document.querySelector('.run-details-modal tr[tabindex=\"0\"]'); return r.dataset.callId")
    at = mark()
    check(tab_to('.run-details-modal tr[role=row][tabindex="0"]'), 'Tab never reaches the call table')
    said = wait_spoken(re.escape(first) + r'.*, ', at, 'a call row focused')
    check(not re.search('[\u25b8\u25be]', said), f'the row is read with a glyph: {said!r}')
    state['call_row_said'] = said
    key('Escape')


try:
    case("a run's row is read by its words", test_a_runs_row_is_read)
    case('Paused and Completed are announced', test_paused_and_completed_are_announced)
    case('a finished chat answer is announced', test_a_finished_chat_answer_is_announced)
    case('a save is announced', test_a_save_is_announced)
    case('Shift+Tab stays in a dialog', test_shift_tab_stays_in_the_dialog)
    case('a call-table row is read with its words', test_a_call_table_row_is_read_with_its_words)
    for k, v in state.items():
        if k.endswith('_said'):
            print(f'  Orca said ({k[:-5]}): {v!r}', flush=True)
finally:
    if drv:
        drv.close()
    stop_orca()
    # Orca's whole log, for a look at a failure: QUILLMERE_ORCA_LOG names where it is kept.
    if os.environ.get('QUILLMERE_ORCA_LOG') and os.path.exists(ORCA_LOG):
        shutil.copy(ORCA_LOG, os.environ['QUILLMERE_ORCA_LOG'])
finish()

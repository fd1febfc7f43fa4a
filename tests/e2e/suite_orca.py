"""What the desktop's screen reader says: Debian's Orca runs beside the window (its speech going to
speech-dispatcher's dummy output, so nothing is heard), the window is driven by key presses as a
user makes them (XTEST), and each case reads what Orca's debug log says it spoke. A run's row,
Paused and Completed, a finished chat answer, a save, a row of the call table, and Shift+Tab in a
dialog. What the page shows is said too: a failed run's reason, a find count, the sentence a
citation lands on, one "Settings saved" for a word typed; a control whose name changed is read by
its new one; the chat's message box is read however the focus reaches it; a conversation picked by
Return is said by the picker, and the resources of an answer are read by name once its conversation
is picked again; the cancel question is said as it opens, with Return held; an export the user skipped
says so; a destructive question of the window opens on its safe button and gives the focus back to the page's control, as a menu left does, with no
bare container read after it; File > Export Selected... keeps Tab in its dialog; the controls of
Private Cloud are named by their stage; a notification leaves the window's tree once the next one
replaces it, and old ones leave it in the end; a launch with the chat left open starts where one with
it closed does. A radio an arrow reaches is read as chosen; the Development tab's switches are read
without its tabs, and its table's rows with their stage; a view opened from the tree is said.

The window runs under a window manager (openbox), as users run the program: it frames the window and
gives the keyboard to the window it activates, a question of the window too. The other suites run
without the accessibility bridge (NO_AT_BRIDGE=1); this one turns it on for the application and for
Orca. Orca is slow on a loaded machine: every step waits on its log."""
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
from harness import APP, HOME, TITLE, Skip, case, check, finish, finished_run, gaction, returning_user, select_focused_run, wait_script  # noqa: E402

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
# A second document of the first run, which the chat's answer about the garden does not cite.
LIBRARY = '# 2026-03-03\nMet Tomas at the library.\nWe read about bees.\n'

drv = None
display = None
win = None
orca = None
wm = None
state = {}
# Files staged when the window opens: the run button's name counts them once the page has read them.
STAGED = 5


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


def window_manager_running():
    return 'window id' in subprocess.run(['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'], capture_output=True,
                                         text=True).stdout


def start_window_manager():
    """openbox on this suite's display, with no session manager, unless the display has a window
    manager already; waits until it manages windows. An openbox that could not open the display
    is started again."""
    global wm
    if window_manager_running():
        return
    if not shutil.which('openbox'):
        raise Skip('openbox is not installed (scripts/deps installs it)')
    deadline = time.time() + PATIENCE
    for attempt in range(3):
        wm = subprocess.Popen(['openbox', '--sm-disable'], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
        while not window_manager_running() and wm.poll() is None:
            check(time.time() < deadline, 'openbox never took the screen')
            time.sleep(0.2)
        if wm.poll() is None:
            return
        time.sleep(0.2)
    check(False, f'openbox ended (status {wm.returncode})')


def stop_window_manager():
    if wm and wm.poll() is None:
        wm.terminate()
        try:
            wm.wait(timeout=20)
        except subprocess.TimeoutExpired:
            wm.kill()
            wm.wait()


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
    raise AssertionError(f'{what}: Orca never said {pattern!r}; it said {said[-12:]}; {orca_at_work()}')


# What Orca's event manager did last with the focus and the windows, a flood, and a slow event.
AT_WORK = re.compile(r'state-changed:focused|Changing locusOfFocus|window:(de)?activate|FLOOD|DELUGE|pruned|'
                     r'Not processing|TOTAL PROCESSING TIME: [1-9]')


def orca_at_work():
    """The last of what Orca's event manager did, as its debug log tells: said with a failure."""
    try:
        with open(ORCA_LOG, encoding='utf-8', errors='replace') as f:
            lines = [line.strip()[:200] for line in f if AT_WORK.search(line)]
    except FileNotFoundError:
        return 'Orca wrote no debug log'
    return 'Orca\'s last events: ' + ' | '.join(lines[-10:])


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


def leave(combo, selector, what):
    """Takes the focus off the control matching selector with the key combo and waits until Orca has
    read where it went. A focus brought back sooner can reach Orca with the step away still waiting:
    Orca then takes only the latest focus, the control it stood on already, and reads nothing."""
    at = mark()
    key(combo)
    wait("return !document.activeElement.matches(arguments[0])", f'{what}: the focus left', PATIENCE, selector)
    reading_to_note(at)


# What Orca says of the window around the page and of the bare web view (an unnamed container).
BARE = re.compile(r'\bframe\b|grayed')
# Orca's echo of a key pressed ("escape ", "tab ").
ECHO = re.compile(r'^\S+( \S+)? $')


def read_after(at):
    """What Orca said after the mark, less its echo of the keys pressed."""
    return [u for u in utterances()[at:] if not ECHO.match(u)]


def settled_reading(at, pattern, what):
    """Waits until Orca says pattern after the mark, then until it says a note the window is given
    after that (what the window told Orca before the note is read by then, whatever window has
    the keyboard); what it read in between."""
    wait_spoken(pattern, at, what)
    return reading_to_note(at)


def reading_to_note(at):
    """What Orca read after the mark up to a note the window is given now: all it was told of
    before, also when that was nothing."""
    state['notes'] = state.get('notes', 0) + 1
    note = f"Reading checked {state['notes']}."
    check('ok' in drv.invoke('announce', {'text': note}), 'the note was not taken')
    wait_spoken(re.escape(note), at, 'the note after the reading')
    return [u for u in read_after(at) if note not in u]


def settle():
    """Waits until Orca has taken every event so far, the focus on a field included. Keys typed
    sooner reach an Orca still reading the page around the field (browse mode), which takes letters
    as its own commands ("g": "No more images.") and never passes them on."""
    reading_to_note(mark())


def wait(source, what, timeout=PATIENCE, *args):
    return wait_script(drv, source, what, timeout, *args)


def start():
    global drv, display, win
    # Something set up, so that Settings saves what is changed, and files staged.
    staged = []
    for i in range(STAGED):
        staged.append(os.path.join(HOME, f'staged-{i}.md'))
        with open(staged[-1], 'w') as f:
            f.write(f'# 2026-02-0{i + 1}\nA staged note.\n')
    returning_user(subject='Tester', mode='local', local_backend='ollama', local_setup_mode='verified', inputs=staged)
    start_window_manager()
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
    library = os.path.join(HOME, 'library.md')
    with open(library, 'w') as f:
        f.write(LIBRARY)
    r = drv.invoke('run_pipeline', {'paths': [path, library], 'mode': 'local'})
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
    # The row, which has the focus back, is read with its new status.
    wait_spoken(rf"#{re.escape(state['short'])}, garden.*\bPaused\b", at, 'the row read as Paused')
    state['paused_said'] = [u for u in utterances()[at:] if 'garden' in u or 'Paused' in u]
    check(said.startswith('notification'), f'the pause was said as {said!r}')
    check(not any(re.search(rf"#{re.escape(state['short'])}, garden.*\bRunning\b", u) for u in utterances()[at:]),
          f"the row was read with its old status: {state['paused_said']}")
    check(tab_to(f'{row} button[aria-label=Resume]'), 'Tab never reaches Resume')
    at = mark()
    key('Return')
    state['completed_said'] = wait_spoken(rf"Run #{re.escape(state['short'])}: Completed", at, 'the run completed', 300)


# From now on, counts the page's questions drawn (the confirm dialog's box added to the document)
# and the repeats of a key held that reach the page (heard on the window, before the page's own
# listeners, which hold the repeats back).
WATCH_QUESTIONS = ("window.__questions = 0; window.__repeats = 0;"
                   " window.__questionWatch = new MutationObserver((rs) => { for (const r of rs) for (const n of r.addedNodes)"
                   "  if (n.nodeType === 1 && (n.matches('.confirm-modal') || n.querySelector('.confirm-modal'))) window.__questions++; });"
                   " window.__questionWatch.observe(document.body, {childList: true, subtree: true});"
                   " window.__released = false; window.__countRepeats = (e) => { if (e.repeat) window.__repeats++; };"
                   " window.__release = (e) => { if (e.key === 'Enter') window.__released = true; };"
                   " window.addEventListener('keydown', window.__countRepeats, true);"
                   " document.addEventListener('keyup', window.__release, true);")
UNWATCH_QUESTIONS = ("if (window.__questionWatch) window.__questionWatch.disconnect();"
                     " if (window.__countRepeats) window.removeEventListener('keydown', window.__countRepeats, true);"
                     " if (window.__release) document.removeEventListener('keyup', window.__release, true);")


def new_run(name):
    """A local run of the journal written to a file of that name: (its id, its row's selector)."""
    path = os.path.join(HOME, name)
    with open(path, 'w') as f:
        f.write(JOURNAL)
    r = drv.invoke('run_pipeline', {'paths': [path], 'mode': 'local'})
    check('ok' in r, f'run_pipeline gave {r}')
    return r['ok'], f".run-row[data-run-id='{r['ok']}']"


def test_the_cancel_question_is_said_as_it_opens():
    check(drv is not None, 'no window')
    run_id, row = new_run('to-cancel.md')
    cancel = f"{row}.status-running .run-actions button[aria-label=Cancel]"
    try:
        wait("return !!document.querySelector(arguments[0])", 'the run running, with its Cancel', PATIENCE, cancel)
        # The list is one Tab stop: Home reaches the new run, listed first; Tab its buttons.
        check(tab_to('.runs-list [role=row][tabindex="0"]'), 'Tab never reaches the runs list')
        key('Home')
        wait("return document.activeElement && document.activeElement.matches(arguments[0])", 'the new run row focused',
             PATIENCE, row)
        check(tab_to(cancel, limit=4), 'Tab never reaches Cancel')
        drv.script(WATCH_QUESTIONS)
        at = mark()
        # Return held until it repeats, as a loaded machine holds a key whose release it delivers
        # late: the repeats reach the question that the press opened.
        display.key_down(win, 'Return')
        try:
            wait("return window.__repeats >= 3", 'Return repeated')
        finally:
            display.key_up('Return')
        wait("return window.__released", 'Return let go')
        drawn = drv.script("return window.__questions")
        shown = drv.script("return !!document.querySelector('.confirm-modal')")
        check(drawn == 1 and shown, f"the question was drawn {drawn} times as it opened, and is {'shown' if shown else 'gone'}")
        # Said as it opens: the question, and the safe button it opens on.
        heard = settled_reading(at, r'No, keep it push button', 'the question read')
        state['cancel_question_said'] = heard
        check(any('Cancel run?' in u for u in heard), f'the question was not said: {heard}')
        check(focused('.confirm-modal .btn-secondary'), 'the question did not open on "No, keep it"')
        key('Escape')
        wait("return !document.querySelector('.confirm-modal')", 'the question closed')
    finally:
        drv.script(UNWATCH_QUESTIONS)
        if drv.script("return !!document.querySelector('.confirm-modal')"):
            key('Escape')
        # The run ended and gone, so that the cases after this one find the list as it was (and
        # start runs of their own). Deleted while it still runs (the delete stops its engine), and
        # asked again while refused. The page is not told of a delete it did not make: it is told
        # to look at the list again, as the backend tells it when a run's progress changes.
        deadline = time.time() + PATIENCE
        deleted = drv.invoke('delete_run', {'runId': run_id})
        while 'ok' not in deleted and time.time() < deadline:
            time.sleep(0.5)
            deleted = drv.invoke('delete_run', {'runId': run_id})
        drv.script("window.__quillmere.__deliver([['pipeline-progress', {}]]);")
        if not drv.wait_for(f"return !document.querySelector(\"{row}\")", timeout=PATIENCE):
            shown = drv.script("const r = document.querySelector(arguments[0]); return r && r.className", row)
            raise AssertionError(f'the run is still listed as {shown!r} (delete answered {deleted})')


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
    settle()
    for ch in 'garden':
        key(ch, 0.05)
    wait("return document.querySelector('.chatbot-helper-panel textarea').value === 'garden'", 'the question typed')
    at = mark()
    key('Return')
    state['answer_said'] = wait_spoken(r'^(notification )?Answer: ', at, 'the finished answer')


# ------------------------------------------------------------ a name that changes while it is shown

# What a control is read by, for a reader that read it before its name changed: the controls whose
# name the page changes as what it counts or can do changes (what the screen shows, what must be read,
# and the role read after it). The launch reads them first while the page is still loading.
RENAMED = [
    ('the run button once the staged files are counted', '.staging-footer .run-btn',
     f'Run with all {STAGED} files', 'push button'),
    ('the Local tab once Local is usable', '.mode-btn-local', 'Local', 'page tab'),
]


def read_as(at, role, what):
    """The last control Orca read with this role after the mark, once it read one (up to a note)."""
    heard = settled_reading(at, rf'\b{role}\b', what)
    read = [u for u in heard if re.search(rf'\b{role}\b', u)]
    return read[-1], heard


def test_a_control_is_read_by_the_name_it_has_now():
    check(drv is not None, 'no window')
    faults = []
    for what, sel, name, role in RENAMED:
        wait("const e = document.querySelector(arguments[0]); return !!e && !e.disabled && e.textContent.trim() === arguments[1]",
             f'{what}: shown as {name!r}', PATIENCE, sel, name)
        # Left first: the reader hears the control reached, not one it stood on already.
        if focused(sel):
            leave('Tab', sel, what)
        at = mark()
        check(tab_to(sel, back=True), f'{what}: Shift+Tab never reaches it')
        said, heard = read_as(at, role, what)
        state.setdefault('renamed_said', []).append(said)
        if not said.startswith(f'{name} {role}'):
            faults.append(f'{what}: read {said!r} while it shows {name!r}')
    check(not faults, '; '.join(faults))


PICKER = '.chatbot-helper-panel .chatbot-picker-toggle[aria-label^="Conversation:"]'


def to_menu_item(item, what):
    """Opens the conversation picker from the keyboard and moves down its menu to the item matching
    item (a selector); what the picker shows."""
    check(tab_to(PICKER, back=True), 'Shift+Tab never reaches the conversation picker')
    key('Return')
    wait("return !!document.querySelector('.chatbot-picker-menu')", 'the conversation menu')
    wait("const a = document.activeElement; return !!a && !!a.closest('.chatbot-picker-menu')", 'the menu focused')
    for _ in range(20):
        if focused(item):
            break
        key('Down', 0.1)
    check(focused(item), f'Down never reaches {what}')
    return drv.script("return document.querySelector(arguments[0]).getAttribute('aria-label')", PICKER)


def pick_conversation(item, what):
    """Picks the item of the conversation menu matching item (a selector) from the keyboard: what
    the picker shows then, and what Orca read of it when the focus came to it."""
    was = to_menu_item(item, what)
    at = mark()
    key('Return')
    # The item is what the case picks, not how: one the key did not reach is clicked.
    try:
        wait("return !document.querySelector('.chatbot-picker-menu')", f'{what}: the menu closed', 10)
    except AssertionError:
        drv.script("const e = document.querySelector(arguments[0]); if (e && document.activeElement === e) e.click();", item)
    shown = wait("const t = document.querySelector(arguments[0]); const a = t && t.getAttribute('aria-label');"
                 " return a && a !== arguments[1] && !document.querySelector('.chatbot-picker-menu') && a",
                 f'{what}: the picker showing it', PATIENCE * 2, PICKER, was)
    # The picker reached again (a pick gives it the focus back: it is left first) is read by what
    # it shows now.
    if focused(PICKER):
        leave('Tab', PICKER, f'{what}: the picker')
    at = mark()
    check(tab_to(PICKER, back=True), 'Shift+Tab never reaches the conversation picker')
    said, _ = read_as(at, 'combo box', f'{what}: the picker read')
    return shown, said


def test_the_conversation_picker_is_read_by_the_conversation_shown():
    check(drv is not None and state.get('answer_said'), 'no answer from the chat case')
    first = drv.script("return document.querySelector(arguments[0]).getAttribute('aria-label')", PICKER)
    faults = []
    try:
        # A new conversation, then back to the one with the answer (the cases after this one cite it).
        for item, what in (('.chatbot-new-convo', 'a new conversation'),
                           ('.chatbot-picker-option[aria-checked=false]', 'the conversation of before')):
            shown, said = pick_conversation(item, what)
            state.setdefault('picker_said', []).append(said)
            if not said.startswith(shown + ' '):
                faults.append(f'{what}: read {said!r} while it shows {shown!r}')
    finally:
        show_again(first)
    check(not faults, '; '.join(faults))


def show_again(shown):
    """The conversation the picker showed (its name then, shown) shown again, whatever a case found."""
    back = ("const t = document.querySelector(arguments[0]); const id = arguments[1].split('#').pop();"
            " if (t.getAttribute('aria-label').endsWith('#' + id)) return true;"
            " const o = [...document.querySelectorAll('.chatbot-picker-option')]"
            ".find((e) => (e.getAttribute('aria-label') || '').endsWith('#' + id));"
            " if (o) o.click(); else if (!document.querySelector('.chatbot-picker-menu')) t.click(); return false;")
    wait(back, 'the conversation with the answer shown again', PATIENCE * 2, PICKER, shown)


def test_a_conversation_picked_by_return_is_said():
    check(drv is not None and state.get('answer_said'), 'no answer from the chat case')
    first = drv.script("return document.querySelector(arguments[0]).getAttribute('aria-label')", PICKER)
    faults = []
    try:
        pick_each_by_return(first, faults)
    finally:
        show_again(first)
    check(not faults, '; '.join(faults))


def pick_each_by_return(first, faults):
    # A new conversation, then back to the one with the answer (the cases after this one cite it).
    before = f".chatbot-picker-option[aria-label$='#{first.split('#').pop()}']"
    for item, what in (('.chatbot-new-convo', 'a new conversation'), (before, 'the conversation of before')):
        was = to_menu_item(item, what)
        at = mark()
        key('Return')
        shown = wait("const t = document.querySelector(arguments[0]); const a = t && t.getAttribute('aria-label');"
                     " return a && a !== arguments[1] && !document.querySelector('.chatbot-picker-menu') && a",
                     f'{what}: the picker showing it', PATIENCE * 2, PICKER, was)
        # Where the focus went, read: the picker, by the conversation it shows now.
        heard = settled_reading(at, r'\S[^ ]$', f'{what}: the focus after the pick')
        state.setdefault('picked_by_return_said', []).append(heard)
        where = drv.script("const a = document.activeElement; return a ? a.outerHTML.slice(0, 80) : null")
        if not focused(PICKER):
            faults.append(f'{what}: the focus went to {where}, Orca said {heard}')
        elif not any(u.startswith(shown + ' ') for u in heard):
            faults.append(f'{what}: the picker showing {shown!r} was not read: {heard}')
        elif any(u.startswith(was + ' ') for u in heard):
            faults.append(f'{what}: the picker was read by the conversation it showed before: {heard}')


# The Rename item of a conversation the chat does not show (the one the cases before made).
RENAME_OTHER = ".chatbot-convo-row:not(.active) .chatbot-convo-action[aria-label^='Rename ']"


def test_a_rename_by_the_keyboard_is_said():
    check(drv is not None and state.get('answer_said'), 'no answer from the chat case')
    faults = []
    try:
        for end, typed in (('Escape', ''), ('Return', 'garden')):
            to_menu_item(RENAME_OTHER, 'the Rename item')
            name = drv.script("return document.activeElement.getAttribute('aria-label')")
            at = mark()
            key('Return')
            wait("const a = document.activeElement; return !!a && a.matches('.chatbot-rename')", 'the name field focused')
            # The field, said by its name as it takes the focus.
            heard = settled_reading(at, rf'^(notification )?{re.escape(name)}\b.*\b(entry|text)\b', f'the field of "{name}"')
            state.setdefault('rename_said', []).append(heard)
            for ch in typed:
                key(ch, 0.05)
            wait("return document.activeElement.value === arguments[0]", 'the name typed', PATIENCE, typed)
            at = mark()
            key(end)
            # Read by its name then or by the new one, once the rename is made.
            now = rf'({re.escape(name)}|Rename {typed})' if typed else re.escape(name)
            where = wait("const a = document.activeElement; return !!a && !a.matches('.chatbot-rename') && a.outerHTML.slice(0, 90)",
                         f'{end}: the field gone')
            if not focused(RENAME_OTHER):
                faults.append(f'{end}: the focus went to {where}')
                continue
            heard = settled_reading(at, rf'^{now}\b', f'{end}: the Rename item read')
            state.setdefault('rename_said', []).append(heard)
            key('Escape')
            wait("return !document.querySelector('.chatbot-picker-menu')", 'the menu closed')
    finally:
        if drv.script("return !!document.querySelector('.chatbot-rename, .chatbot-picker-menu')"):
            key('Escape')
            key('Escape')
    check(not faults, '; '.join(faults))


BOX = '.chatbot-helper-panel textarea'
BOX_READ = r'Talk to your data, or just chat\u2026 entry'
RESOURCE = '.chatbot-helper-panel .chatbot-resource'


def ask_in_chat(question):
    """Asks the chat a question from its message box, as the user types it; waits for the answer."""
    done = drv.script("return document.querySelectorAll('.chatbot-turn-done').length")
    wait("const t = document.querySelector(arguments[0]); return !!t && !t.disabled", 'the message box usable', PATIENCE, BOX)
    check(tab_to(BOX), 'Tab never reaches the message box')
    settle()
    for ch in question:
        key(ch, 0.05)
    wait("return document.querySelector(arguments[0]).value === arguments[1]", 'the question typed', PATIENCE, BOX, question)
    key('Return')
    wait("return document.querySelectorAll('.chatbot-turn-done').length > arguments[0]", 'the answer', PATIENCE, done)


def test_the_resources_are_read_by_name_after_a_switch():
    check(drv is not None and state.get('answer_said'), 'no answer from the chat case')
    # Answers enough to fill the chat: the first ones' resources are out of view once it scrolls
    # to the newest. That conversation left for a new one and picked again: its turns are drawn
    # anew, the first ones out of view.
    while drv.script("const b = document.querySelector('.chatbot-body'); return b.scrollHeight < 3 * b.clientHeight"):
        ask_in_chat('garden')
    for item, what in (('.chatbot-new-convo', 'a new conversation'),
                       ('.chatbot-picker-option[aria-checked=false]', 'the conversation of before')):
        pick_conversation(item, what)
    wait("return document.querySelectorAll(arguments[0]).length > 0", 'the resources shown', PATIENCE, RESOURCE)
    # What each button shows, in the order Shift+Tab reaches them (the last first).
    shown = drv.script("return [...document.querySelectorAll(arguments[0])].map((b) => b.textContent.replace(/\\s+/g, ' ').trim()).reverse()",
                       RESOURCE)
    check(tab_to(BOX), 'Tab never reaches the message box')
    faults = []
    heard_all = []
    for i, words in enumerate(shown):
        at = mark()
        for _ in range(12):
            # Each press waits for the focus to move: on a loaded machine it comes after the
            # settle time, and the button left would be taken for the one reached.
            drv.script('window.__from = document.activeElement;')
            key('Shift_L+Tab', 0.1)
            drv.wait_for('return document.activeElement !== window.__from', timeout=5)
            index = drv.script("return [...document.querySelectorAll(arguments[0])].reverse().indexOf(document.activeElement)",
                               RESOURCE)
            if index >= 0:
                break
        check(index == i, f'Shift+Tab reached resource {index}, not {i}')
        heard = settled_reading(at, r'push button', f'resource {i + 1} read')
        heard_all.append(heard)
        # Read by the words it shows ("[2] chunk · garden" and its date), not as a bare button: the
        # last button read is the one the focus came to.
        said = [u.replace('\u00a0', ' ') for u in heard if 'push button' in u][-1]
        if not said.startswith(words.replace('\u00a0', ' ') + ' push button'):
            faults.append(f'{words!r} was read {said!r}')
    state['resources_said'] = heard_all
    check(not faults, '; '.join(faults))


def box_from(away, back, where):
    """The focus taken off the message box by the key away, then brought back by the key back."""
    def step():
        check(tab_to(BOX), 'Tab never reaches the message box')
        leave(away, BOX, f'{where} the message box')
        at = mark()
        key(back)
        return at
    return step


box_from_before = box_from('Shift_L+Tab', 'Tab', 'before')
box_from_after = box_from('Tab', 'Shift_L+Tab', 'past')


# How the focus comes to the chat's message box after the user typed in it.
TO_THE_BOX = [
    ('Tab from the control before it', box_from_before),
    ('Shift+Tab from the control after it', box_from_after),
]


def test_the_message_box_is_read_however_the_focus_reaches_it():
    check(drv is not None and state.get('answer_said'), 'no answer from the chat case')
    faults = []
    for what, reach in TO_THE_BOX:
        wait("const t = document.querySelector(arguments[0]); return !!t && !t.disabled", 'the message box usable', PATIENCE, BOX)
        # Typed in: the caret moved in the box, as it does for every message written.
        check(tab_to(BOX), 'Tab never reaches the message box')
        settle()
        for ch in 'ab':
            key(ch, 0.05)
        key('BackSpace', 0.05)
        key('BackSpace', 0.05)
        wait("return document.querySelector(arguments[0]).value === ''", 'the box emptied again', PATIENCE, BOX)
        at = reach()
        wait("return document.activeElement === document.querySelector(arguments[0])", f'{what}: the box focused',
             PATIENCE, BOX)
        heard = reading_to_note(at)
        state.setdefault('box_said', []).append(f'{what}: {heard}')
        if not any(re.search(BOX_READ, u) for u in heard):
            faults.append(f'{what}: the box was not read, Orca said {heard}')
    check(not faults, '; '.join(faults))


def test_a_save_is_announced():
    check(drv is not None, 'no window')
    at = mark()
    key('Control_L+comma')
    wait("return !!document.querySelector('[role=dialog][aria-label=Settings] input')", 'the Settings form')
    name = "[role=dialog][aria-label=Settings] input"
    check(tab_to(name), 'Tab never reaches the name field')
    settle()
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



def test_a_citation_followed_reads_its_sentence():
    check(drv is not None and state.get('answer_said'), 'no answer from the chat case')
    check(tab_to('.chatbot-helper-cite'), 'Tab never reaches a citation')
    at = mark()
    key('Return')
    wait("const a = document.activeElement; return !!a && !!a.closest('.md-pane')", 'the focus in the cited document')
    # The sentence itself, not the citation's button (whose name quotes it).
    state['citation_said'] = wait_spoken(r'^(notification )?(# \S+ )?I walked to the river with Ana\b(?!.*push button)', at,
                                         'the cited sentence')
    # The focus stays in the document while the tree follows the document opened.
    check(focused('.md-pane'), 'the focus left the cited document')


def test_a_find_count_is_said():
    check(drv is not None and focused('.md-pane'), 'no document with the focus')
    key('Control_L+f')
    wait("return document.activeElement && document.activeElement.getAttribute('aria-label') === 'Find in document'", 'the find field')
    settle()
    for ch in 'garden':
        key(ch, 0.05)
    at = mark()
    state['find_said'] = wait_spoken(r'Match 1 of \d+', at, 'the find count')
    key('Escape')


def open_settings():
    key('Control_L+comma')
    wait("return !!document.querySelector('[role=dialog][aria-label=Settings] input')", 'the Settings form')


def settings_tab(name):
    """Shows a tab of Settings as a keyboard user does: Tab to the tab list, Right to the tab."""
    shown = "[role=dialog][aria-label=Settings] [role=tab][aria-selected=true]"
    if not tab_to(shown, back=True, limit=30):
        # Reached by the script when the walk misses it (what is read on the way is not this case's).
        drv.script(f"document.querySelector('{shown}').focus()")
    tab = f"[role=dialog][aria-label=Settings] [role=tab][id=settings-tab-{name}]"
    tabs = "[role=dialog][aria-label=Settings] [role=tab]"
    # One arrow at a time, towards the tab: Right while it lies ahead, Left once passed (on a loaded
    # machine a key pressed before the last one took can pass it by, or be lost).
    for _ in range(12):
        if focused(tab):
            break
        ahead = drv.script("const t = [...document.querySelectorAll(arguments[0])];"
                           " const at = t.indexOf(document.activeElement);"
                           " if (at < 0) { document.querySelector(arguments[0] + '[aria-selected=true]').focus(); return null; }"
                           " return at < t.findIndex((e) => e.id === arguments[1]);", tabs, f'settings-tab-{name}')
        if ahead is None:
            continue
        was = drv.script("return document.activeElement ? document.activeElement.id : ''")
        key('Right' if ahead else 'Left')
        deadline = time.time() + 10
        while time.time() < deadline and drv.script("return document.activeElement ? document.activeElement.id : ''") == was:
            time.sleep(0.1)
    wait(f"return document.querySelector('{tab}').getAttribute('aria-selected') === 'true'", f'the {name} tab shown')


def close_settings():
    if drv.script("return !!document.querySelector('[role=dialog][aria-modal=true]')"):
        key('Escape')
    wait("return !document.querySelector('[role=dialog][aria-modal=true]')", 'Settings closed')


def in_settings(fn):
    """A case run in Settings, closed after it whatever the case found."""
    def run():
        try:
            fn()
        finally:
            question = display.find_window('Remove all data?') if display else None
            if question is not None:
                display.key(question, 'Escape')
                display.wait_window('Remove all data?', present=False, timeout=PATIENCE)
            if drv is not None:
                close_settings()
    return run


def test_one_settings_saved_for_a_word():
    check(drv is not None, 'no window')
    at = mark()
    open_settings()
    name = "[role=dialog][aria-label=Settings] input"
    check(tab_to(name), 'Tab never reaches the name field')
    settle()
    key('End')
    typed = 'Testerx'
    # A slow typist: each key is saved before the next is typed. A pause between two keys long
    # enough for a save to settle and stand (SAVE_SETTLE_MS and SAVED_SETTLE_MS of the page, which
    # a loaded machine can make of the wait for the save) ends a word: then a word is typed again.
    for attempt in range(3):
        at = mark()
        paused = False
        last = None
        for ch in 'son':
            if last is not None and time.monotonic() - last >= 1.5:
                paused = True
            last = time.monotonic()
            key(ch, 0.05)
            typed += ch
            deadline = time.time() + PATIENCE
            while drv.invoke('get_config').get('ok', {}).get('subject') != typed:
                check(time.time() < deadline, f'{typed!r} was never saved')
                time.sleep(0.2)
        wait_spoken(r'Settings saved', at, 'the word saved')
        if not paused:
            break
        back = mark()
        for _ in 'son':
            key('BackSpace', 0.05)
        typed = typed[:-3]
        deadline = time.time() + PATIENCE
        while drv.invoke('get_config').get('ok', {}).get('subject') != typed:
            check(time.time() < deadline, f'{typed!r} was never saved')
            time.sleep(0.2)
        wait_spoken(r'Settings saved', back, 'the word taken back')
        time.sleep(2.5)  # a second save of the keys taken back, if the machine split them, is said too
    close_settings()
    said = [u for u in utterances()[at:] if 'Settings saved' in u]
    state['settings_saved_said'] = said
    check(len(said) == 1, f'"Settings saved" was said {len(said)} times for one word: {said}')


def test_private_cloud_controls_are_named_by_stage():
    check(drv is not None, 'no window')
    open_settings()
    settings_tab('tee')
    if not drv.script("return !!document.querySelector('[data-testid=stage-extract-model-select]')"):
        drv.script("document.querySelectorAll('[role=dialog][aria-label=Settings] input[type=radio]')[0].click()")
        wait("return !!document.querySelector('[data-testid=stage-extract-model-select]')", 'the model rows')
    said = {}
    for what, sel in (('picker', '[data-testid=stage-extract-model-select]'),
                      ('switch', '[data-testid=stage-vision-reasoning-toggle]')):
        at = mark()
        check(tab_to(sel), f'Tab never reaches the {what}')
        said[what] = wait_spoken(r'\b(Extract model|Vision reasoning)\b', at, f'the {what} named by its stage')
    state['private_cloud_said'] = said


def dialog_window(title):
    w = display.wait_window(title, timeout=PATIENCE)
    check(w is not None, f'no window "{title}"')
    return w


def test_a_destructive_question_opens_on_its_safe_button():
    check(drv is not None, 'no window')
    open_settings()
    settings_tab('local')
    for _ in range(80):
        if drv.script("const a = document.activeElement; return !!a && a.textContent.includes('Remove all Quillmere data')"):
            break
        key('Tab', 0.1)
    check(drv.script("return document.activeElement.textContent.includes('Remove all Quillmere data')"),
          'Tab never reaches "Remove all Quillmere data…"')
    # Marked before the question opens: the window manager activates it at once, and Orca may read
    # it before the window is found here.
    at = mark()
    key('Return')
    dw = dialog_window('Remove all data?')
    # A key on the question's window, which the window manager gave the keyboard: Orca reads it once
    # the window is active.
    display.key(dw, 'Shift_L')
    # The question's buttons, not its opener's reading that may come late.
    focus_said = wait_spoken(r'^(Cancel|OK|Remove All Data) push button', at, 'the question read')
    heard = utterances()[at:]
    state['destructive_said'] = heard[:6]
    check(any('Remove all data?' in u for u in heard), f'the title was not read: {heard[:6]}')
    check(re.search(r'\bCancel push button', focus_said), f'the question opened on {focus_said!r}')
    at = mark()
    display.key(dw, 'Return')
    display.wait_window('Remove all data?', present=False, timeout=PATIENCE)
    # Return answered no: the settings are still there, and the focus is back on the button.
    heard = settled_reading(at, r'Remove all Quillmere data', 'the focus back on the page')
    state['after_dialog_said'] = heard
    check(drv.invoke('get_config').get('ok', {}).get('subject') == 'Testerxson', 'Return removed the data')
    back = [i for i, u in enumerate(heard) if 'Remove all Quillmere data' in u]
    check('push button' in heard[back[-1]], f'the focus came back as {heard[back[-1]]!r}')
    # The reader lands on the button: nothing of the bare window is read after it, and the view
    # itself is never read. Orca says the window once as it is activated again, before the button.
    check(not any('grayed' in u for u in heard), f'the bare web view was read: {heard}')
    check(not any(BARE.search(u) for u in heard[back[-1]:]), f'the window was read after the button: {heard}')
    check(sum(1 for u in heard if BARE.search(u)) <= 1, f'the window was read more than once: {heard}')


def test_the_focus_comes_back_after_a_menu():
    check(drv is not None, 'no window')
    had = drv.script("const a = document.activeElement; return a && a !== document.body ? a.outerHTML : null")
    check(had, 'no control of the page has the focus')
    at = mark()
    key('Alt_L+f')
    wait_spoken(r'\bmenu\b', at, 'the File menu')
    at = mark()
    key('Escape')
    key('Escape')
    # The control that had the focus is read again, and nothing after it.
    heard = settled_reading(at, r'\S[^ ]$', 'the page read again')
    state['after_menu_said'] = heard
    check(drv.script("return document.activeElement.outerHTML") == had, 'the focus moved off the page\'s control')
    check(not any(BARE.search(u) for u in heard), f'the window around the page was read: {heard}')
    # The next Tab is the page's: it reaches the next control, not the view around it.
    at = mark()
    key('Tab')
    wait("return document.activeElement && document.activeElement.outerHTML !== arguments[0]",
         'Tab moved the focus on', PATIENCE, had)
    heard = settled_reading(at, r'\S[^ ]$', 'the next control read')
    check(not any(BARE.search(u) for u in heard), f'Tab after the menu read the window: {heard}')
    state['after_menu_said'] += heard


def test_export_selected_keeps_tab_in_its_dialog():
    check(drv is not None, 'no window')
    check(tab_to('.runs-pane [role=grid]'), 'Tab never reaches the runs list')
    select_focused_run(drv, key, PATIENCE)
    at = mark()
    key('Alt_L+f')
    wait_spoken(r'\bmenu\b', at, 'the File menu')
    for _ in range(12):
        if utterances() and 'Export Selected' in utterances()[-1]:
            break
        step = mark()
        key('Down')
        wait_spoken(r'\S[^ ]$', step, 'the next menu item')
    check('Export Selected' in utterances()[-1], 'Down never reaches "Export Selected…"')
    at = mark()
    key('Return')
    dialog = '[role=dialog][aria-modal=true]'
    wait(f"return !!document.querySelector('{dialog} input[type=range]')", 'the Export dialog')
    slider = wait_spoken(r'Privacy level', at, 'the dialog opened on its slider')
    stops = drv.script(f"return [...document.querySelector('{dialog}').querySelectorAll('button, input, select, textarea, [tabindex=\"0\"]')]"
                       ".filter(e => !e.disabled && e.offsetParent).length")
    said = [slider]
    drv.script("window.__firstStop = document.activeElement")
    for i in range(stops + 3):
        before = drv.script("return document.activeElement.outerHTML")
        at = mark()
        key('Tab')
        # Each Tab moves the focus in the dialog (the first one too), the last one round to the first.
        wait(f"const a = document.activeElement; return !!a && !!a.closest('{dialog}') && a.outerHTML !== arguments[0]",
             f'Tab {i + 1} moved the focus in the dialog', PATIENCE, before)
        heard = settled_reading(at, r'\S[^ ]$', f'Tab {i + 1} read')
        check(not any(BARE.search(u) for u in heard), f'Tab {i + 1} read the window around the page: {heard}')
        said += heard
        if drv.script("return document.activeElement === window.__firstStop"):
            break
    check(drv.script("return document.activeElement === window.__firstStop"), 'Tab past the last control did not come back to the first')
    state['export_tab_said'] = said
    key('Escape')
    wait(f"return !document.querySelector('{dialog}')", 'the Export dialog closed')


def atspi_notifications():
    """The texts of the application's notifications that are showing (AT-SPI), or None without it."""
    try:
        import gi
        gi.require_version('Atspi', '2.0')
        from gi.repository import Atspi
    except (ImportError, ValueError):
        return None
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or 'quillmere' not in (app.get_name() or '').lower():
            continue
        stack = [app]
        while stack:
            n = stack.pop()
            try:
                if n.get_role() == Atspi.Role.NOTIFICATION and n.get_state_set().contains(Atspi.StateType.SHOWING):
                    out.append(n.get_name())
                if n.get_role() in (Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME):
                    continue
                stack.extend(n.get_child_at_index(k) for k in range(n.get_child_count()))
            except Exception:
                continue
    return out


def test_a_notification_leaves_when_replaced():
    check(drv is not None, 'no window')
    if atspi_notifications() is None:
        raise Skip('no AT-SPI bindings for Python')
    # Two in a row, each given on its own: both are said, the first one too.
    at = mark()
    for text in ('First of two notes.', 'Second of two notes.'):
        check('ok' in drv.invoke('announce', {'text': text}), f'"{text}" was not taken')
    wait_spoken(r'Second of two notes', at, 'the second note')
    wait_spoken(r'First of two notes', at, 'the first note')
    state['two_notes_said'] = [u for u in utterances()[at:] if 'two notes' in u]
    at = mark()
    check('ok' in drv.invoke('announce', {'text': 'A note to replace.'}), 'the note was not taken')
    wait_spoken(r'A note to replace', at, 'the note')
    at = mark()
    check('ok' in drv.invoke('announce', {'text': 'The note replacing it.'}), 'the next note was not taken')
    wait_spoken(r'The note replacing it', at, 'the next note')
    # Once the next note is shown, the one it replaced is no longer shown (whatever time passed).
    shown = atspi_notifications()
    state['replaced_notifications'] = shown
    check(not any('A note to replace' in (t or '') for t in shown), f'the replaced note is still showing: {shown}')
    check(not any('two notes' in (t or '') for t in shown), f'older notes are still showing: {shown}')


def test_a_notification_leaves_the_tree_once_said():
    check(drv is not None, 'no window')
    if atspi_notifications() is None:
        raise Skip('no AT-SPI bindings for Python')
    deadline = time.time() + PATIENCE
    shown = atspi_notifications()
    while time.time() < deadline and any(t for t in shown):
        time.sleep(0.5)
        shown = atspi_notifications()
    state['notifications_left'] = shown
    check(not any(t for t in shown), f'notifications still showing: {shown}')


def restart(extra_env):
    global drv, win
    drv.close()
    drv = None
    e = dict(env)
    e.update(extra_env)
    drv = webdriver.Driver(APP, env=e)
    wait("return !!document.querySelector('.app .runs-pane')", 'the main screen', 60)
    win = display.wait_window(TITLE)
    check(win is not None, 'no window')


def test_launch_focus_with_the_chat_open():
    check(drv is not None, 'no window')
    if not drv.script("return !!document.querySelector('.chatbot-helper-panel')"):
        check(tab_to('.chatbot-helper-pill'), 'Tab never reaches the chat pill')
        key('Return')
        wait("return !!document.querySelector('.chatbot-helper-panel textarea')", 'the open chat panel')
    # Failing runs from here on: the next case runs one.
    restart({'QUILLMERE_STANDIN_FAIL_EXIT': '3', 'QUILLMERE_STANDIN_FAIL_STDERR': 'stand-in failure',
             'QUILLMERE_STANDIN_STEP_MS': '1500'})
    wait("return !!document.querySelector('.chatbot-helper-panel')", 'the chat panel restored open')
    where = wait("const a = document.activeElement;"
                 "return a && a !== document.body ? (a.closest('.chatbot-helper-panel') ? 'chat' : a.closest('[data-focus-home]') ? 'panes' : 'elsewhere') : null",
                 'the launch focus')
    state['launch_focus'] = where
    check(where == 'panes', f'the launch focus is in {where}')


def test_a_failed_run_says_why():
    check(drv is not None, 'no window')
    run_id, row = new_run('fails.md')
    wait(f"return !!document.querySelector(\"{row}\")", 'the failing run listed')
    short = next(x for x in drv.invoke('list_runs')['ok'] if x['run_id'] == run_id).get('short_id', '')
    at = mark()
    # The list is one Tab stop: the arrows reach the new run, listed first.
    check(tab_to('.runs-list [role=row][tabindex="0"]'), 'Tab never reaches the runs list')
    key('Home')
    wait(f"return document.activeElement && document.activeElement.matches(\"{row}\")", 'the new run row focused')
    said = wait_spoken(rf"Run #{re.escape(short)}: Failed\. \S", at, 'the failure and its reason')
    shown = drv.script(f"const e = document.querySelector(\"{row} .run-error\"); return e && e.textContent")
    check(shown and shown in said, f'the reason said {said!r} is not the one shown {shown!r}')
    # The row, which had the focus, is read again with its new status.
    row_said = wait_spoken(rf"#{re.escape(short)}, fails\b.*\bFailed\b", at, 'the row read as Failed')
    state['failed_said'] = [said, row_said]


# ------------------------------------------------ what a control is read as once the focus is on it

# Settings' radios: the one an arrow reaches is read as chosen. The arrow towards the other radio
# of the two, there and back (the web view's own arrows go no further than the group's ends).
RADIO_TABS = ['tee', 'local']


def read_with_state(at, name):
    """The state Orca read a radio with after its name, the first time after the mark it said it."""
    deadline = time.time() + PATIENCE
    while True:
        heard = utterances()[at:]
        named = [i for i, u in enumerate(heard) if re.match(rf'{re.escape(name)}\b', u)]
        states = [u for u in heard[named[0] + 1:] if re.search(r'\bselected radio button', u)] if named else []
        if states:
            return states[0]
        check(time.time() < deadline, f'{name} was never read with its state: {heard[-8:]}')
        time.sleep(0.2)


def test_a_radio_reached_by_an_arrow_is_read_as_chosen():
    check(drv is not None, 'no window')
    open_settings()
    faults = []
    radios = "[role=dialog][aria-label=Settings] [role=radiogroup] input[type=radio]"
    for tab in RADIO_TABS:
        settings_tab(tab)
        check(tab_to(f'{radios}:checked'), 'Tab never reaches the chosen radio')
        for _ in range(2):
            was = drv.script("return document.activeElement.parentElement.textContent.trim()")
            arrow = 'Left' if was == 'Disable' else 'Right'
            at = mark()
            key(arrow)
            wait(f"const a = document.activeElement; return !!a && a.matches('{radios}') && a.checked && a.parentElement.textContent.trim() !== arguments[0]",
                 'the other radio focused and chosen', PATIENCE, was)
            name = drv.script("return document.activeElement.parentElement.textContent.trim()")
            # Orca says the radio's name, then its state and role.
            said = read_with_state(at, name)
            state.setdefault('radio_said', []).append(f'{tab} {arrow}: {said}')
            if re.search(r'\bnot selected\b', said):
                faults.append(f'{arrow} to {name} on {tab} was read {said!r}')
    check(not faults, '; '.join(faults))


def test_the_development_tab_reads_its_own_controls():
    check(drv is not None, 'no window')
    open_settings()
    at = mark()
    settings_tab('dev')
    # The tab reached is read, and all Orca says of the way to it, before the first Tab into its panel.
    settled_reading(at, r'^Development page tab', 'the Development tab read')
    # Its first three switches, then the prompt-logging table from its first row to its second.
    heard = []
    for sel, words in (('[aria-label="enable timing traces"]', r'timing traces'),
                       ('[aria-label="enable tinfoil wire-capture"]', r'wire-capture|Tinfoil HTTP'),
                       ('[aria-label="include release candidates in updates"]', r'release candidates|release-candidate'),
                       ('[aria-label="log input for Vision"]', r'log input'),
                       ('[aria-label="log output for Vision"]', r'log output'),
                       ('[aria-label="log input for Extract"]', r'log input')):
        at = mark()
        key('Tab')
        wait(f"return !!document.activeElement && document.activeElement.matches('{sel}')", f'{sel} focused')
        step = settled_reading(at, words, f'{sel} read')
        heard.append(step)
        check(not any('page tab' in u for u in step), f'{sel} was read with the tabs: {step}')
    state['dev_tab_said'] = heard
    # The row reached is read with its stage.
    check(any(re.search(r'\bExtract\b', u) for u in heard[-1]), f'the second row was read without its stage: {heard[-1]}')


def test_a_view_opened_from_the_tree_is_said():
    check(drv is not None and state.get('run'), 'no finished run')
    row = f".run-row[data-run-id='{state['run']}']"
    wait(f"return !!document.querySelector(\"{row}.selected\") || (document.querySelector(\"{row}\").click(), false)", 'the run selected')
    doc = ".tree-row[data-tree-key='4-insights.md']"
    wait(f"return !!document.querySelector(\"{doc}\")", 'the insights in the tree')
    check(tab_to('.tree-items [role=treeitem][tabindex="0"]'), 'Tab never reaches the tree')
    key('Home')
    for _ in range(20):
        if focused(doc):
            break
        key('Down', 0.1)
    check(focused(doc), 'Down never reaches the insights')
    name = drv.script(f"return document.querySelector(\"{doc} .tree-label\").textContent")
    at = mark()
    key('Return')
    wait("const t = document.querySelector('.md-pane-title'); return !!t && t.textContent === '4-insights'", 'the insights shown')
    # The note after the reading waits for it: a note given at once would take the place of what
    # the page said before Orca reads it.
    try:
        heard = settled_reading(at, re.escape(f'Opened {name}'), 'the view opened')
    except AssertionError:
        heard = read_after(at)
    state['tree_open_said'] = heard
    check(any(f'Opened {name}' in u for u in heard), f'the view opened was not said: {heard}')
    check(focused(doc), 'the focus left the tree')

# ------------------------------------------------------ where the page asks or fails on its own

def focus_export_button():
    """The runs pane's Export button, given the focus as the Tab key would (it is a plain stop)."""
    check(drv.script("const b = [...document.querySelectorAll('.runs-pane button')].find((e) => e.textContent.startsWith('Export ('));"
                     " if (b) b.focus(); return !!b && document.activeElement === b"), 'no Export button for a selected run')


def start_export(press=True):
    """Export from the runs pane by the keyboard, up to Export pressed in the "Privacy Level" dialog
    (or, without press, focused there)."""
    focus_export_button()
    key('Return')
    dialog = '[role=dialog][aria-label="Privacy Level"]'
    wait(f"return !!document.querySelector('{dialog} .modal-actions .btn-primary')", 'the Export dialog')
    check(drv.script(f"const b = document.querySelector('{dialog} .modal-actions .btn-primary'); b.focus(); return document.activeElement === b"),
          'the dialog\'s Export button takes no focus')
    if press:
        key('Return')


def close_success_note():
    wait("return !!document.querySelector('.success-modal')", 'the export-success note')
    key('Escape')
    wait("return !document.querySelector('.success-modal')", 'the export-success note closed')


def exported_folder():
    dest = drv.invoke('get_config').get('ok', {}).get('export_dir') or os.path.join(HOME, 'Documents', 'Quillmere')
    r = drv.invoke('export_target_path', {'runId': state['run'], 'dest': dest, 'label': state['run']})
    check('ok' in r, f'export_target_path gave {r}')
    return dest, r['ok'][0]


def native_question(title, buttons, opened_by):
    """Opens a question of the window and reads it up to its focused button, one of buttons (a
    pattern): (window, what was said, the button's reading)."""
    at = mark()
    opened_by()
    dw = dialog_window(title)
    # A key on the question's window, which the window manager gave the keyboard.
    display.key(dw, 'Shift_L')
    button = wait_spoken(rf'^({buttons}) push button', at, f'"{title}" read')
    return dw, utterances()[at:], button


def answer_by_enter(dw, title):
    """Enter on the question; what the page's reader said once the question was gone."""
    at = mark()
    display.key(dw, 'Return')
    display.wait_window(title, present=False, timeout=PATIENCE)
    return settled_reading(at, r'\S[^ ]$', f'the page after "{title}"')


def test_the_export_question_answered_by_enter_keeps_the_copy():
    check(drv is not None and state.get('run'), 'no finished run')
    row = f".run-row[data-run-id='{state['run']}']"
    wait(f"return !!document.querySelector(\"{row}.selected\") || (document.querySelector(\"{row}\").click(), false)", 'the run selected')
    # A first export writes the copy (its note read by its title, though the dialog that asked for
    # it has gone and Export is disabled while it runs); the user then works in the copy.
    at = mark()
    start_export()
    state['export_success_said'] = wait_spoken(r'Export successful', at, 'the export-success note')
    close_success_note()
    dest, target = exported_folder()
    insights = os.path.join(target, '4-insights.md')
    check(os.path.isfile(insights), f'no exported {insights}')
    with open(insights, 'a') as f:
        f.write('\nMy own line, written after the export.\n')
    with open(os.path.join(target, 'my-notes.md'), 'w') as f:
        f.write('mine\n')
    with open(insights) as f:
        edited = f.read()
    dw, said, button = native_question('Replace existing export?', 'Skip|Replace', start_export)
    state['export_question_said'] = said[:8]
    before = mark()
    heard = answer_by_enter(dw, 'Replace existing export?')
    state['export_question_after_said'] = heard
    # What Enter did, on disk; then what was read and shown: the run skipped, nothing written.
    with open(insights) as f:
        check(f.read() == edited, 'Enter replaced the exported notes: the line added to 4-insights.md is gone')
    check(os.path.isfile(os.path.join(target, 'my-notes.md')), "the user's own file is gone")
    shown = drv.script("const m = document.querySelector('.success-modal, .notice-modal'); return m && m.textContent")
    if shown and 'Export skipped' in shown:
        # Read after its title, as an alert's text is.
        wait_spoken(r'Nothing was written', before, 'the note of the skipped export read')
    if drv.script("return !!document.querySelector('.success-modal')"):
        close_success_note()
    elif shown:
        key('Escape')
        wait("return !document.querySelector('.notice-modal')", 'the note of the skipped export closed')
    after = read_after(before)
    check(not any('Export successful' in u for u in after), f'a skipped export was said as a success: {after}')
    check(shown and 'Export skipped' in shown and 'Nothing was written' in shown,
          f'after Skip the page shows {shown!r}, not that the export was skipped and nothing written')
    check(re.search(r'\bSkip push button', button), f'the question opened on {button!r}')
    asked = [u for u in said if 'already exists' in u]
    check(len(asked) == 1, f'the question itself was read {len(asked)} times: {said[:8]}')


# Orca's note of a key pressed, and of the window active when a key came.
KEY_PRESSED = re.compile(r"^\^+ PROCESS ATSPI_KEY_PRESSED_EVENT: '(\S+)'")
ACTIVE_WINDOW = re.compile(r' - WINDOW: +\[\w[\w ]* \| (.*)\]$')


def orca_log_lines():
    try:
        with open(ORCA_LOG, encoding='utf-8', errors='replace') as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def presses_in_window(key, title, since):
    """How many presses of key Orca was told of while the window of that title was active, after
    the first since lines of its log."""
    active, count = None, 0
    for line in orca_log_lines()[since:]:
        m = ACTIVE_WINDOW.search(line)
        if m:
            active = m.group(1)
            continue
        m = KEY_PRESSED.match(line)
        if m and m.group(1) == key and active == title:
            count += 1
    return count


# From now on, counts the page's "Privacy Level" dialogs drawn.
WATCH_PRIVACY = ("window.__privacy = 0; window.__privacyWatch = new MutationObserver((rs) => { for (const r of rs) for (const n of r.addedNodes)"
                 "  if (n.nodeType === 1 && (n.matches('[aria-label=\"Privacy Level\"]') || n.querySelector('[aria-label=\"Privacy Level\"]')))"
                 "   window.__privacy++; });"
                 " window.__privacyWatch.observe(document.body, {childList: true, subtree: true});")


def test_a_held_return_answers_no_question_of_the_window():
    check(drv is not None and state.get('run'), 'no finished run')
    dest, target = exported_folder()
    insights = os.path.join(target, '4-insights.md')
    check(os.path.isfile(insights), f'no exported {insights}: the export case did not run')
    with open(insights) as f:
        kept = f.read()
    title = 'Replace existing export?'
    start_export(press=False)
    drv.script(WATCH_PRIVACY)
    held = False
    try:
        at = mark()
        since = len(orca_log_lines())
        # Return held on Export: the press asks the question, and the key goes on repeating on it.
        display.key_down(win, 'Return')
        held = True
        dw = dialog_window(title)
        # Held on until the desktop has told Orca of repeats of the key while the question was
        # the active window (a repeat answered it before: the window then went).
        deadline = time.time() + PATIENCE
        while presses_in_window('Return', title, since) < 3:
            check(display.find_window(title) is not None, 'a repeat of the held Return answered the question')
            check(time.time() < deadline, 'the held Return never repeated on the question')
            time.sleep(0.05)
        wait_spoken(r'^Skip push button', at, f'"{title}" read')
        display.key_up('Return')
        held = False
        # The question is still asked: Tab, a key pressed after the repeats, moves its focus on.
        at = mark()
        display.key(dw, 'Tab')
        deadline = time.time() + PATIENCE
        while not any(re.search(r'^Replace push button', u) for u in utterances()[at:]):
            check(display.find_window(title) is not None, 'a repeat of the held Return answered the question')
            check(time.time() < deadline, 'Tab on the question was never read')
            time.sleep(0.2)
        # Answered as the user means it: Escape, its safe answer.
        at = mark()
        display.key(dw, 'Escape')
        display.wait_window(title, present=False, timeout=PATIENCE)
        wait("return !!document.querySelector('.notice-modal')", 'the note of the skipped export')
        wait_spoken(r'Nothing was written', at, 'the note of the skipped export read')
        with open(insights) as f:
            check(f.read() == kept, 'the exported notes were written again')
        drawn = drv.script("return window.__privacy")
        check(drawn == 0, f'the held Return opened the "Privacy Level" dialog again ({drawn} times)')
        key('Escape')
        wait("return !document.querySelector('.notice-modal')", 'the note of the skipped export closed')
    finally:
        if held:
            display.key_up('Return')
        drv.script("if (window.__privacyWatch) window.__privacyWatch.disconnect();")
        w = display.find_window(title)
        if w is not None:
            display.key(w, 'Escape')
            display.wait_window(title, present=False, timeout=PATIENCE)
        for _ in range(3):
            if not drv.script("return !!document.querySelector('[role=dialog], [role=alertdialog]')"):
                break
            key('Escape')


def test_an_error_where_an_alert_was_is_said():
    check(drv is not None and state.get('run'), 'no finished run')
    dest, _ = exported_folder()
    aside = dest + '.aside'
    os.rename(dest, aside)
    try:
        with open(dest, 'w') as f:
            f.write('a plain file where the export folder was\n')
        at = mark()
        start_export()
        said = wait_spoken(r'Export had errors', at, 'the export error')
        state['export_error_said'] = said
        check('destination not a directory' in said or any('destination not a directory' in u for u in utterances()[at:]),
              f'the error line was not said: {said!r}')
        # Dismissed by Enter on its button, the focus goes back to the control that acted.
        at = mark()
        key('Return')
        wait("return !document.querySelector('[role=alertdialog]')", 'the error closed')
        heard = settled_reading(at, r'\bExport\b.*push button', 'the focus back on Export')
        state['export_error_after_said'] = heard
        check(drv.script("return document.activeElement.textContent.startsWith('Export (')"), 'the focus is not back on Export')
        back = [i for i, u in enumerate(heard) if re.search(r'\bExport\b.*push button', u)]
        check(not any(BARE.search(u) for u in heard[back[-1]:]), f'the window was read after the button: {heard}')
    finally:
        # An alert of the web view left open holds the page: closed, and the driver's note of it taken.
        for path in ('/alert/dismiss', ''):
            try:
                drv.s('POST', path) if path else drv.script('return 1')
            except Exception:
                pass
        # So does the page's own report, when the case failed before closing it.
        try:
            if drv.script("return !!document.querySelector('[role=alertdialog]')"):
                key('Escape')
                wait("return !document.querySelector('[role=alertdialog]')", 'the error closed')
        except Exception:
            pass
        os.remove(dest)
        os.rename(aside, dest)


def test_a_citation_followed_with_another_document_open_reads_the_new_one():
    check(drv is not None and state.get('answer_said'), 'no answer from the chat case')
    # The run's other document open in the document pane (picked from the tree).
    row = f".run-row[data-run-id='{state['run']}']"
    wait(f"return !!document.querySelector(\"{row}.selected\") || (document.querySelector(\"{row}\").click(), false)", 'the run selected')
    pick = ("const rows = [...document.querySelectorAll('.tree-row')];"
            " const named = (r) => (r.getAttribute('aria-label') || '') + ' ' + (r.dataset.treeKey || '');"
            " const doc = rows.find((r) => r.classList.contains('tree-file') && named(r).includes('library'));"
            " if (doc) { doc.click(); return 'clicked'; }"
            " const dir = rows.find((r) => r.getAttribute('aria-expanded') === 'false' && named(r).includes('input'));"
            " if (dir) dir.click(); return rows.map(named).join(' | ');")
    deadline = time.time() + PATIENCE
    seen = drv.script(pick)
    while seen != 'clicked' and time.time() < deadline:
        time.sleep(0.3)
        seen = drv.script(pick)
    check(seen == 'clicked', f'library.md not found in the tree: {seen}')
    wait("const d = document.querySelector('.md-pane .md-doc'); return !!d && d.textContent.includes('Met Tomas')", 'library.md shown')
    check(tab_to('.chatbot-helper-cite'), 'Tab never reaches a citation')
    at = mark()
    key('Return')
    wait("const a = document.activeElement; return !!a && !!a.closest('.md-pane') && document.querySelector('.md-pane .md-doc').textContent.includes('I walked')",
         'the focus in the cited document')
    heard = settled_reading(at, r'\S[^ ]$', 'the cited sentence')
    state['citation_other_said'] = heard
    check(any(re.search(r'I walked to the river with Ana\b', u) for u in heard), f'the cited sentence was not read: {heard}')
    check(not any('Met Tomas' in u or 'bees' in u for u in heard), f'the document open before was read: {heard}')
    check(focused('.md-pane'), 'the focus left the cited document')


CATEGORIES = ['admin', 'education', 'family', 'finance', 'health', 'housing', 'legal', 'logistics', 'other',
              'relationships', 'spirituality', 'travel', 'work', 'gardening']

# A question of Settings that resets what the user set: its title, the tab and the button asking it,
# what the user had set, the words of the question, and whether what was set is still there (in
# Settings' form, then in config.json).
RESETS = [
    ('Reset categories?', 'general', '.categories button', {'categories': CATEGORIES}, r'Reset categories to the ship default',
     "return [...document.querySelectorAll('.categories input')].some((i) => i.value === 'gardening')",
     lambda c: 'gardening' in (c.get('categories') or [])),
    ('Reset models to defaults?', 'tee', 'button[title^="Snap every model"]',
     {'stage_models': {'extract': {'model': 'gpt-oss-120b', 'reasoning': False}}}, r'Reset every model',
     "const t = document.querySelector('[data-testid=stage-extract-reasoning-toggle]'); return !!t && !(t.checked || t.getAttribute('aria-checked') === 'true')",
     lambda c: ((c.get('stage_models') or {}).get('extract') or {}).get('reasoning') is False),
]


def test_a_reset_answered_by_enter_keeps_what_was_set():
    check(drv is not None, 'no window')
    faults = []
    for title, tab, button, was_set, words, kept_in_form, kept in RESETS:
        try:
            reset_by_enter(title, tab, button, was_set, words, kept_in_form, kept)
        except AssertionError as e:
            faults.append(str(e))
    check(not faults, '; '.join(faults))


def reset_by_enter(title, tab, button, was_set, words, kept_in_form, kept):
    """One question of RESETS answered by Enter."""
    check('ok' in drv.invoke('update_config', {'patch': was_set}), f'{title}: the setting was not stored')
    open_settings()
    try:
        # The tab shown by a click: the keys of this case are those of the question.
        shown = f"[role=dialog][aria-label=Settings] [role=tab][id=settings-tab-{tab}]"
        drv.script(f"document.querySelector('{shown}').click()")
        wait(f"return document.querySelector('{shown}').getAttribute('aria-selected') === 'true'", f'the {tab} tab shown')
        # Private Cloud chosen until its models show: a choice made before the form had loaded
        # what is stored is drawn over by it, and is made again.
        cloud = ("document.querySelectorAll('[role=dialog][aria-label=Settings] input[type=radio]')[0].click();"
                 if tab == 'tee' else '')
        wait(f"if (document.querySelector('{button}')) return true; {cloud} return false", f'{title}: its button')
        find = "const b = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes('Reset to defaults'));"
        focus = find + " if (!b || b.disabled) return false; b.scrollIntoView({block: 'center'}); b.focus(); return document.activeElement === b"
        on_it = find + " return !!b && !b.disabled && document.activeElement === b"

        def ask():
            # Pressed once the reader is on the button: no key of before is still on its way. A save
            # of what the case set (Private Cloud chosen) disables the button while it runs, and the
            # focus moves on: the button is focused again once the save has ended. Focusing it again
            # while it has the focus is no move the reader hears: it is left first.
            deadline = time.time() + PATIENCE
            first = True
            while True:
                if not first:
                    drv.script(find + " if (b && document.activeElement === b) b.blur();", button)
                first = False
                at = mark()
                wait(focus, f'{title}: its button', PATIENCE, button)
                try:
                    wait_spoken(r'Reset to defaults push button', at, f'{title}: its button focused',
                                max(1.0, min(10.0, deadline - time.time())))
                except AssertionError:
                    if time.time() >= deadline:
                        raise
                    continue
                if drv.script(on_it, button):
                    break
            key('Return')

        dw, said, focus_said = native_question(title, r'OK|Cancel|Keep My \w+|Reset \w+', ask)
        state[f'reset_{tab}_said'] = said[:8]
        heard = answer_by_enter(dw, title)
        state[f'reset_{tab}_after_said'] = heard
        check(drv.script(kept_in_form), f'{title}: Enter reset what was set')
        check(not re.search(r'\b(OK|Reset\w*) push button', focus_said), f'{title}: the question opened on {focus_said!r}')
        asked = [u for u in said if re.search(words, u)]
        check(len(asked) == 1, f'{title}: the question itself was read {len(asked)} times: {said[:8]}')
    finally:
        close_settings()
    check(kept(drv.invoke('get_config').get('ok', {})), f'{title}: config.json lost what was set')


def test_about_closed_gives_the_focus_back():
    check(drv is not None and state.get('run'), 'no window')
    row = f".run-row[data-run-id='{state['run']}']"
    check(tab_to(row), 'Tab never reaches the run row')
    name = drv.script("const a = document.activeElement; return (a.getAttribute('aria-label') || a.textContent).trim().slice(0, 12)")
    at = mark()
    gaction('Activate', 'about', '[]', '{}')
    about = dialog_window('About Quillmere')
    display.key(about, 'Shift_L')
    wait_spoken(r'About Quillmere', at, 'the About box')
    at = mark()
    display.key(about, 'Escape')
    display.wait_window('About Quillmere', present=False, timeout=PATIENCE)
    heard = settled_reading(at, re.escape(name), 'the control that had the focus')
    state['about_closed_said'] = heard
    back = [i for i, u in enumerate(heard) if name in u]
    check(back, f'the control that had the focus was not read: {heard}')
    check(not any(BARE.search(u) for u in heard[back[-1]:]), f'the window was read after the control: {heard}')
    check(focused(row), 'the focus is not back on the run row')


try:
    case("a run's row is read by its words", test_a_runs_row_is_read)
    case('Paused and Completed are announced', test_paused_and_completed_are_announced)
    case('the cancel question is said as it opens', test_the_cancel_question_is_said_as_it_opens)
    case('a finished chat answer is announced', test_a_finished_chat_answer_is_announced)
    case('a control is read by the name it has now', test_a_control_is_read_by_the_name_it_has_now)
    case('the conversation picker is read by the conversation it shows',
         test_the_conversation_picker_is_read_by_the_conversation_shown)
    case('a conversation picked by Return is said', test_a_conversation_picked_by_return_is_said)
    case('a rename of a conversation by the keyboard is said, and gives the focus back', test_a_rename_by_the_keyboard_is_said)
    case('the resources of an answer are read by name after a conversation switch',
         test_the_resources_are_read_by_name_after_a_switch)
    case("the chat's message box is read however the focus reaches it",
         test_the_message_box_is_read_however_the_focus_reaches_it)
    case('a citation followed reads the sentence it lands on', test_a_citation_followed_reads_its_sentence)
    case("find's count is said", test_a_find_count_is_said)
    case('a save is announced', test_a_save_is_announced)
    case('Shift+Tab stays in a dialog', test_shift_tab_stays_in_the_dialog)
    case('one "Settings saved" for a word typed', test_one_settings_saved_for_a_word)
    case("Private Cloud's controls are named by their stage", in_settings(test_private_cloud_controls_are_named_by_stage))
    case('a destructive question opens on its safe button; the focus comes back',
         in_settings(test_a_destructive_question_opens_on_its_safe_button))
    case('the focus comes back to the page after a menu', test_the_focus_comes_back_after_a_menu)
    case('File > Export Selected... keeps Tab in its dialog', test_export_selected_keeps_tab_in_its_dialog)
    case('a notification leaves the tree once the next replaces it', test_a_notification_leaves_when_replaced)
    case('a notification leaves the tree once said', test_a_notification_leaves_the_tree_once_said)
    case('a call-table row is read with its words', test_a_call_table_row_is_read_with_its_words)
    case('the export question answered by Enter keeps the exported copy', test_the_export_question_answered_by_enter_keeps_the_copy)
    case('a held Return answers no question of the window', test_a_held_return_answers_no_question_of_the_window)
    case('an error where an alert was is said, the focus back on Export', test_an_error_where_an_alert_was_is_said)
    case('a citation followed with another document open reads the new one',
         test_a_citation_followed_with_another_document_open_reads_the_new_one)
    case('a reset answered by Enter keeps what was set', test_a_reset_answered_by_enter_keeps_what_was_set)
    case('About closed gives the focus back to the page', test_about_closed_gives_the_focus_back)
    case('the launch focus with the chat left open', test_launch_focus_with_the_chat_open)
    case("a failed run's reason is said, its row read as Failed", test_a_failed_run_says_why)
    case('a radio reached by an arrow is read as chosen', in_settings(test_a_radio_reached_by_an_arrow_is_read_as_chosen))
    case('the Development tab reads its own controls, a row with its stage', in_settings(test_the_development_tab_reads_its_own_controls))
    case('a view opened from the tree is said', test_a_view_opened_from_the_tree_is_said)
    for k, v in state.items():
        if k.endswith('_said'):
            print(f'  Orca said ({k[:-5]}): {v!r}', flush=True)
finally:
    if drv:
        drv.close()
    stop_orca()
    stop_window_manager()
    # Orca's whole log, for a look at a failure: QUILLMERE_ORCA_LOG names where it is kept.
    if os.environ.get('QUILLMERE_ORCA_LOG') and os.path.exists(ORCA_LOG):
        shutil.copy(ORCA_LOG, os.environ['QUILLMERE_ORCA_LOG'])
finish()

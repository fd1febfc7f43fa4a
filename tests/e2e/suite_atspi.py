"""The window as a screen reader reads it: the accessibility tree through AT-SPI (the client of
Debian's gir1.2-atspi-2.0, on the accessibility bus that at-spi2-core starts on the session bus).
On the main screen with a running run, a confirm dialog, the run tree, run details and the chat:
no control without a name, no name carrying a decorative glyph or a click instruction; the run's
progress is a progress bar with a value; a status change is said by a polite live region. Also
the menu bar of a Linux desktop with its mnemonics, and the folder chooser opening at home.

The other suites run without the accessibility bridge (NO_AT_BRIDGE=1); this one turns it on for
the application it starts."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
import x11  # noqa: E402
from harness import APP, HOME, TITLE, Skip, case, check, click_element, escape_key, finish, gaction, returning_user, wait_script  # noqa: E402

try:
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi, GLib
except (ImportError, ValueError) as e:  # pragma: no cover - reported as a skip of every case
    Atspi = None
    ATSPI_MISSING = str(e)

# The bridge on; a run makes a few calls (a second each), then stays running until it is paused
# or cancelled, however slow the machine.
env = {k: v for k, v in os.environ.items() if k != 'NO_AT_BRIDGE'}
env['QUILLMERE_STANDIN_HANG'] = '1'
env['QUILLMERE_STANDIN_STEP_MS'] = '1000'

JOURNAL = ('# 2026-03-01\nI walked to the river with Ana and we talked about the garden.\n'
           'My sleep was short again, and work felt heavy.\n')

# Decorative glyphs a name must not carry (a middle dot between words is punctuation, one that
# leads a name is a bullet), and the instructions of a mouse.
GLYPH = re.compile('[\u25b8\u25be\u25b6\u25bc\u25b2\u25c0\u2715\u00d7\u22ef\u23f8\u26a0\u2713\u258c\u25a0\u2191\u2039\u203a'
                   '\U0001f4c4\U0001f4c1\U0001f512\U0001f9e0]|^\u00b7')
CLICK = re.compile(r'\bclick', re.IGNORECASE)

drv = None
state = {}


# ---------------------------------------------------------------------------------------- AT-SPI

def controls_roles():
    r = Atspi.Role
    return {r.PUSH_BUTTON, r.TOGGLE_BUTTON, r.CHECK_BOX, r.RADIO_BUTTON, r.ENTRY, r.PASSWORD_TEXT, r.COMBO_BOX,
            r.SLIDER, r.SPIN_BUTTON, r.PAGE_TAB, r.LINK, r.MENU_ITEM, r.TREE_ITEM, r.LIST_ITEM, r.PROGRESS_BAR}


def application():
    """The application's accessible, from the desktop of the accessibility bus."""
    deadline = time.time() + 20
    while time.time() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            a = desktop.get_child_at_index(i)
            if a is None:
                continue
            try:
                if a.get_process_id() == drv_app_pid():
                    return a
            except GLib.Error:
                continue
        time.sleep(0.3)
    raise AssertionError('the application is not on the accessibility bus')


def drv_app_pid():
    pid = state.get('pid')
    if pid:
        return pid
    for p in webdriver.process_tree(drv.proc.pid):
        if webdriver.comm(p) == 'quillmere':
            state['pid'] = p
            return p
    return -1


def walk(node, depth=0):
    """Every accessible below node (the web page's nodes too, which live in the web process)."""
    if node is None or depth > 80:
        return
    yield node
    try:
        n = node.get_child_count()
    except GLib.Error:
        return
    for i in range(n):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        yield from walk(child, depth + 1)


def with_role(root, role):
    """The accessibles of that role below root."""
    found = []
    for node in walk(root):
        try:
            if node.get_role() == role:
                found.append(node)
        except GLib.Error:
            continue
    return found


def page_root():
    """The accessible of the web page's document."""
    deadline = time.time() + 20
    while time.time() < deadline:
        documents = with_role(application(), Atspi.Role.DOCUMENT_WEB)
        if documents:
            return documents[0]
        time.sleep(0.5)
    raise AssertionError('no web document in the accessibility tree')


def showing(node):
    try:
        s = node.get_state_set()
        return s.contains(Atspi.StateType.SHOWING) and s.contains(Atspi.StateType.VISIBLE)
    except GLib.Error:
        return False


def describe(node):
    try:
        return f'{node.get_role_name()} {node.get_name()!r}'
    except GLib.Error:
        return '?'


def control_faults(where):
    """The controls in view with no name, or whose name carries a glyph or a click instruction."""
    roles = controls_roles()
    faults, count = [], 0
    for node in walk(page_root()):
        try:
            role = node.get_role()
        except GLib.Error:
            continue
        if role not in roles or not showing(node):
            continue
        count += 1
        name = (node.get_name() or '').strip()
        if not name:
            faults.append(f'no name: {describe(node)} (text {text_of(node)[:40]!r})')
        elif GLYPH.search(name):
            faults.append(f'a glyph in {describe(node)}')
        elif CLICK.search(name):
            faults.append(f'a click instruction in {describe(node)}')
    check(count > 0, f'{where}: no control in the accessibility tree')
    return faults


def text_of(node):
    """The text of a node and its children, as the Text interface gives it."""
    parts = []
    for n in walk(node):
        try:
            t = n.get_text_iface()
            if t is not None:
                parts.append(Atspi.Text.get_text(t, 0, Atspi.Text.get_character_count(t)))
        except GLib.Error:
            continue
    return ' '.join(p for p in parts if p).replace('\ufffc', '')


def attributes(node):
    try:
        return node.get_attributes() or {}
    except GLib.Error:
        return {}


def no_faults(where):
    faults = control_faults(where)
    check(faults == [], f'{where}: ' + '; '.join(faults[:12]))


# How long a state the page reaches through the engine (a pause, a cancel) may take on a machine
# loaded several times its cores, as the whole test run loads it.
PATIENCE = 90.0


def live_regions_saying(pattern, timeout=PATIENCE):
    """The live regions of the page, as (politeness, text), once one of them says pattern."""
    deadline = time.time() + timeout
    found = []
    while time.time() < deadline:
        found = []
        for node in walk(page_root()):
            live = attributes(node).get('live')
            if live in ('polite', 'assertive'):
                found.append((live, text_of(node)))
        if any(re.search(pattern, text) for _, text in found):
            return found
        time.sleep(0.3)
    raise AssertionError(f'no live region says {pattern!r}: {found}')


# ----------------------------------------------------------------------------------------- cases

def needs_atspi():
    if Atspi is None:
        raise Skip(f'no AT-SPI client: {ATSPI_MISSING}')


def test_main_screen_with_a_running_run():
    global drv
    needs_atspi()
    Atspi.init()
    returning_user()
    drv = webdriver.Driver(APP, env=env)
    wait_script(drv, "return !!document.querySelector('.app .runs-pane')", 'the main screen', 20)
    path = os.path.join(HOME, 'garden.md')
    with open(path, 'w') as f:
        f.write(JOURNAL)
    r = drv.invoke('run_pipeline', {'paths': [path], 'mode': 'local'})
    check('ok' in r, f'run_pipeline gave {r}')
    state['run'] = r['ok']
    wait_script(drv, "return !!document.querySelector('.run-row.status-running [role=progressbar]')", 'a running run', 20)
    no_faults('the main screen with a running run')
    bars = with_role(page_root(), Atspi.Role.PROGRESS_BAR)
    check(bars, 'no progress bar in the accessibility tree')
    bar = bars[0]
    check(bar.get_name() == 'Run progress', f'the progress bar is named {bar.get_name()!r}')
    value = bar.get_value_iface()
    check(value is not None, 'the progress bar has no value')
    now, top = Atspi.Value.get_current_value(value), Atspi.Value.get_maximum_value(value)
    check(0 <= now <= top == 100, f'the progress bar reads {now} of {top}')


def test_the_check_finds_planted_faults():
    check(drv is not None, 'no window')
    drv.script("for (const [id, text] of [['qm-nameless', ''], ['qm-glyph', '\u25b8 Inputs'], ['qm-click', 'Click to rename']]) {"
               " const b = document.createElement('button'); b.id = id; b.textContent = text;"
               " b.style.cssText = 'position:fixed;left:10px;top:10px;min-width:20px;min-height:20px;z-index:99999';"
               " document.body.appendChild(b); }")
    try:
        faults = control_faults('planted')
    finally:
        drv.script("for (const id of ['qm-nameless', 'qm-glyph', 'qm-click']) document.getElementById(id).remove();")
    for kind in ('no name', 'a glyph', 'a click instruction'):
        check(any(f.startswith(kind) for f in faults), f'a button with {kind} went unnoticed: {faults}')


def test_a_status_change_is_announced():
    check(state.get('run'), 'no running run from the first case')
    short = drv.invoke('list_runs')['ok'][0].get('short_id', '')
    click_element(drv, f".run-row[data-run-id='{state['run']}'] .run-actions button[aria-label=Pause]")
    pattern = rf'Run #{re.escape(short)}: Paused'
    said = live_regions_saying(pattern)
    check(any(live == 'polite' and re.search(pattern, text) for live, text in said),
          f'the pause is not said politely: {said}')


def test_a_confirm_dialog():
    check(drv is not None, 'no window')
    row = f".run-row[data-run-id='{state['run']}']"
    click_element(drv, row)
    wait_script(drv, "return !!document.querySelector('.run-row.selected .run-actions button[aria-label=Cancel]')",
         'the Cancel button of the paused run', PATIENCE)
    click_element(drv, '.run-row.selected .run-actions button[aria-label=Cancel]')
    wait_script(drv, "return !!document.querySelector('.confirm-modal')", 'the confirm dialog')
    no_faults('the confirm dialog')
    dialogs = [d for d in with_role(page_root(), Atspi.Role.DIALOG) if showing(d)]
    check(dialogs, 'no dialog in the accessibility tree')
    message = drv.script("return document.querySelector('.confirm-modal p').textContent")
    described = [d.get_description() for d in dialogs]
    check(message in described, f'the dialog is described by {described}, not by its message {message!r}')
    # Cancel the run: the rest of the suite reads what it wrote.
    drv.script("document.querySelector('.confirm-modal .btn-danger').click()")
    wait_script(drv, "return !document.querySelector('.confirm-modal')", 'the dialog closed')


def test_run_tree_and_run_details():
    check(drv is not None, 'no window')
    wait_script(drv, f"return !!document.querySelector(\".run-row.status-cancelled[data-run-id='{state['run']}']\")",
                'the run cancelled', PATIENCE)
    row = f".run-row[data-run-id='{state['run']}']"
    if not drv.script(f"return !!document.querySelector(\"{row}.selected\")"):
        click_element(drv, row)
    wait_script(drv, "return !!document.querySelector('.tree-row')", 'the run tree', 20)
    no_faults('the run tree')
    # The document scrolls its last line clear of the chat pill at the bottom right. The run was
    # cancelled early: its input may be the only document, inside the first folder.
    if not drv.script("return !!document.querySelector('.tree-row.tree-file')"):
        click_element(drv, '.tree-row.tree-dir')
        wait_script(drv, "return !!document.querySelector('.tree-row.tree-file')", 'a document in the run tree')
    click_element(drv, '.tree-row.tree-file')
    wait_script(drv, "const c = document.querySelector('.doc-content'); return c && c.textContent.trim().length > 0",
                'an open document')
    gap = drv.script("const pane = document.querySelector('.md-pane'); pane.scrollTop = pane.scrollHeight;"
                     " const last = document.querySelector('.doc-content').lastElementChild.getBoundingClientRect();"
                     " const pill = document.querySelector('.chatbot-helper-pill').getBoundingClientRect();"
                     " return pill.top - last.bottom;")
    check(gap >= 0, f'the last line of the document stays {-gap}px under the chat pill')
    click_element(drv, 'button[aria-label="Open run details"]')
    wait_script(drv, "return !!document.querySelector('.run-details-modal')", 'run details')
    wait_script(drv, "return !document.querySelector('.run-details-modal').textContent.includes('Loading')", 'loaded details')
    no_faults('run details')
    escape_key(drv)
    wait_script(drv, "return !document.querySelector('[role=dialog][aria-modal=true]')", 'run details closed')


def test_chat():
    check(drv is not None, 'no window')
    # At a first launch the panel starts collapsed to its pill, over nothing of the panes.
    check(drv.script("return !!document.querySelector('.chatbot-helper-pill')"
                     " && !document.querySelector('.chatbot-helper-panel')"), 'the chat panel did not start collapsed')
    click_element(drv, '.chatbot-helper-pill')
    wait_script(drv, "return !!document.querySelector('.chatbot-helper-panel textarea')", 'the open chat panel')
    no_faults('the chat panel')


# A long conversation: more turns than the panel shows, each with an answer and its resources.
LONG_TURNS = 40


def long_conversation():
    turns = []
    for i in range(LONG_TURNS):
        turns.append({
            'id': i + 1, 'q': f'Question {i} about the garden?', 'a': f'Answer {i}: Ana talked about the garden [1].',
            'ts': 1767225600000 + i * 60000, 'status': 'done', 'retrieving': False, 'retrievingQuery': '',
            'lookupLog': [], 'durationMs': 1500, 'lookupLogExpanded': False, 'thinking': False, 'runId': None,
            'refused': False, 'resources': [{'index': 1, 'kind': 'chunk', 'record_id': f'garden@{i}', 'label': 'sentence'}],
        })
    return {'open': True, 'turns': turns}


def pick_conversation(short_id, turns):
    """Picks a conversation of the chat's menu by its short id; waits for its turns."""
    wait_script(drv, "const t = document.querySelector('.chatbot-convo-bar .chatbot-picker-toggle');"
                     " if (!t || t.disabled) return false; if (!document.querySelector('.chatbot-convo-row')) t.click();"
                     " const row = [...document.querySelectorAll('.chatbot-convo-row .chatbot-picker-option')]"
                     "  .find((b) => b.title.includes('#' + arguments[0])); if (row) row.click(); return !!row;",
                'the conversation in the menu', PATIENCE, short_id)
    wait_script(drv, "return document.querySelectorAll('.chatbot-turn').length === arguments[0]", 'its turns drawn', PATIENCE, turns)


def test_every_turn_of_a_long_conversation_is_read():
    """A turn out of view has its text and names in the tree, also once its conversation is picked
    again (every turn drawn anew)."""
    check(drv is not None and drv.script("return !!document.querySelector('.chatbot-helper-panel')"), 'no chat panel')
    long = drv.invoke('chatbot_new_conversation')['ok']
    drv.invoke('chatbot_save_conversation', {'id': long['id'], 'state': long_conversation()})
    other = drv.invoke('chatbot_new_conversation')['ok']
    drv.invoke('chatbot_save_conversation', {'id': other['id'], 'state': {'open': True, 'turns': []}})
    for short_id, turns in ((long['short_id'], LONG_TURNS), (other['short_id'], 0), (long['short_id'], LONG_TURNS)):
        pick_conversation(short_id, turns)
    deadline = time.time() + PATIENCE
    while True:
        text = text_of(page_root())
        missing = [i for i in range(LONG_TURNS) if f'Question {i} about' not in text or f'Answer {i}:' not in text]
        if not missing or time.time() > deadline:
            break
        time.sleep(0.5)
    check(not missing, f'the text of turns {missing[:8]}{"…" if len(missing) > 8 else ""} is not in the tree')
    named = [b for b in with_role(page_root(), Atspi.Role.PUSH_BUTTON) if (b.get_name() or '').startswith('[1] chunk')]
    check(len(named) >= LONG_TURNS, f'{len(named)} resources named by their words, of {LONG_TURNS}')


def menu_items(menu):
    return [c.get_name() for c in (menu.get_child_at_index(i) for i in range(menu.get_child_count()))
            if c is not None and c.get_role() != Atspi.Role.SEPARATOR]


def test_menus_of_a_linux_desktop():
    """File ends with Quit, Edit with Preferences, the about box is under Help; Alt+F opens File."""
    check(drv is not None, 'no window')
    bars = with_role(application(), Atspi.Role.MENU_BAR)
    check(bars, 'no menu bar in the accessibility tree')
    bar = bars[0]
    menus = {m.get_name(): m for m in (bar.get_child_at_index(i) for i in range(bar.get_child_count())) if m}
    check(list(menus) == ['File', 'Edit', 'Window', 'Help'], f'the menu bar holds {list(menus)}')
    check(menu_items(menus['File'])[-1] == 'Quit', f"File holds {menu_items(menus['File'])}")
    check(menu_items(menus['Edit'])[-1] == 'Preferences\u2026', f"Edit holds {menu_items(menus['Edit'])}")
    check(menu_items(menus['Help'])[-1] == 'About Quillmere', f"Help holds {menu_items(menus['Help'])}")
    display = x11.Display()
    w = display.wait_window(TITLE)
    check(w is not None, 'no window')
    display.key(w, 'Alt_L+f')
    deadline = time.time() + 5
    opened = False
    while time.time() < deadline and not opened:
        opened = menus['File'].get_state_set().contains(Atspi.StateType.SELECTED) or any(
            showing(menus['File'].get_child_at_index(i)) for i in range(menus['File'].get_child_count()))
        time.sleep(0.1)
    display.key(w, 'Escape')
    check(opened, 'Alt+F did not open the File menu')


def test_add_folder_opens_in_the_home_folder():
    """With no folder stored, "Add Folder…" opens in the home folder, where a typed path can be
    chosen (GTK's "Recent" cannot choose one)."""
    check(drv is not None, 'no window')
    gaction('Activate', 'menu-add-folder', '[]', '{}')
    deadline = time.time() + 15
    chooser = None
    while time.time() < deadline and chooser is None:
        for i in range(application().get_child_count()):
            w = application().get_child_at_index(i)
            if w is not None and w.get_name() == 'Choose Folder':
                chooser = w
        time.sleep(0.2)
    check(chooser is not None, 'no "Choose Folder" window')
    home = os.path.basename(os.path.realpath(HOME))
    shown = [n.get_name() for n in with_role(chooser, Atspi.Role.TOGGLE_BUTTON)
             if n.get_state_set().contains(Atspi.StateType.CHECKED)]
    cancel = [n for n in with_role(chooser, Atspi.Role.PUSH_BUTTON) if n.get_name() == 'Cancel']
    if cancel:
        Atspi.Action.do_action(cancel[0].get_action_iface(), 0)
    check(home in shown, f'the chooser shows {shown}, not the home folder {home}')


case('the main screen with a running run: every control named, the progress bar with a value',
     test_main_screen_with_a_running_run)
case('the check reports a button without a name, with a glyph, with a click instruction',
     test_the_check_finds_planted_faults)
case('a run paused is announced politely', test_a_status_change_is_announced)
case('a confirm dialog: named controls, described by its message', test_a_confirm_dialog)
case('the run tree and run details: every control named', test_run_tree_and_run_details)
case('the chat panel: every control named', test_chat)
case('every turn of a long conversation is read, also once picked again', test_every_turn_of_a_long_conversation_is_read)
case('the menus of a Linux desktop, opened by their mnemonics', test_menus_of_a_linux_desktop)
case('"Add Folder…" opens in the home folder', test_add_folder_opens_in_the_home_folder)
if drv:
    drv.close()
finish()

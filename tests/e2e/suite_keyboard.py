"""The main paths by keyboard alone in the real window, with key presses as a user makes them
(XTEST): open a run, a result, a citation of the chat, and a dialog that keeps the focus until it
closes and then gives it back."""
import os
import time
import sys

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
import x11  # noqa: E402
from harness import APP, TITLE, Skip, case, check, finish, finished_run, returning_user, wait_script  # noqa: E402

env = {k: v for k, v in os.environ.items() if k != 'QUILLMERE_STANDIN_HANG'}
env['QUILLMERE_STANDIN_STEP_MS'] = '0'

JOURNAL = ('# 2026-03-01\nI walked to the river with Ana and we talked about the garden.\n'
           'My sleep was short again, and work felt heavy.\n')
QUESTION = 'What did Ana say about the garden?'

drv = None
display = None
win = None
state = {}

FOCUSED = "const a = document.activeElement; return !!a && !!a.closest(arguments[0]);"


def wait(source, what, timeout=15.0, *args):
    return wait_script(drv, source, what, timeout, *args)


def key(combo):
    display.key(win, combo)


def focused(selector):
    return drv.script(FOCUSED, selector)


def tab_to(selector, limit=60):
    """Presses Tab until the focus is inside selector; false when it never gets there."""
    for _ in range(limit):
        if focused(selector):
            return True
        key('Tab')
    return focused(selector)


def start():
    global drv, display, win
    returning_user()
    drv = webdriver.Driver(APP, env=env)
    display = x11.Display()
    wait("return !!document.querySelector('.app .runs-pane')", 'the main screen', 20)
    win = display.wait_window(TITLE)
    check(win is not None, 'no window')
    state['run'] = finished_run(drv, 'garden.md', JOURNAL)['run_id']
    wait(f"return !!document.querySelector(\".run-row[data-run-id='{state['run']}']\")", 'the run row', 20)


def test_open_a_run():
    start()
    runs = '.runs-pane [role=grid], .runs-pane [role=listbox]'
    if not drv.script("return !!document.querySelector(arguments[0])", runs):
        raise Skip('the runs list has no keyboard path on this branch')
    check(tab_to(runs), 'Tab never reaches the runs list')
    key('Return')
    wait("return !!document.querySelector('.tree-pane .run-tree')", 'the run opened in the tree pane')
    state['opened'] = True


def test_open_a_result():
    if not state.get('opened'):
        raise Skip('no run opened by keyboard')
    if not drv.script("return !!document.querySelector('.tree-pane [role=tree]')"):
        raise Skip('the run tree has no keyboard path on this branch')
    check(tab_to('.tree-pane [role=tree]'), 'Tab never reaches the run tree')
    # Down through the entries until one opens a document.
    for _ in range(12):
        key('Return')
        if drv.script("const c = document.querySelector('.doc-content'); return !!c && c.textContent.trim() !== ''"):
            return
        key('Down')
    raise AssertionError('no tree entry opened a document')


def test_follow_a_citation():
    check(drv is not None, 'no window')
    # The smallest window: the chat panel and the document pane have the least room.
    # The window may still be fitting itself to its menu bar just after it was made: ask again
    # until the size holds.
    sized = False
    for _ in range(5):
        display.resize(win, 1024, 768)
        if display.wait_size(win, 1024, 768, timeout=2.0):
            time.sleep(0.3)
            sized = display.wait_size(win, 1024, 768, timeout=0.5)
            if sized:
                break
    check(sized, 'the window did not take 1024 x 768')
    check(tab_to('.chatbot-helper-pill, .chatbot-helper-panel'), 'Tab never reaches the chat')
    if drv.script("return !!document.querySelector('.chatbot-helper-pill')"):
        key('Return')
    wait("return !!document.querySelector('.chatbot-helper-panel textarea')", 'the open chat panel')
    wait("return !!document.querySelector('.chatbot-run-bar .chatbot-picker-toggle')", 'the run in the picker', 30)
    check(tab_to('.chatbot-helper-panel textarea'), 'Tab never reaches the message box')
    drv.s('POST', f"/element/{next(iter(drv.s('POST', '/element', {'using': 'css selector', 'value': '.chatbot-helper-panel textarea'}).values()))}/value",
          {'text': QUESTION})
    key('Return')
    wait("return !!document.querySelector('.chatbot-turn-done .chatbot-resources-title')", 'a finished answer', 30)
    check(tab_to('.chatbot-helper-cite'), 'Tab never reaches the citation')
    key('Return')
    mark = wait("const m = document.querySelector('.md-pane [id^=\"offset-\"]'); return m && m.id", 'the cited place')
    # Nothing of the chat panel lies over the cited place.
    covered = drv.script(
        "const el = document.getElementById(arguments[0]); el.scrollIntoView({block: 'center'});"
        "const r = el.getBoundingClientRect(); const hit = document.elementFromPoint(r.left + 2, r.top + r.height / 2);"
        "return !!hit && !!hit.closest('.chatbot-helper-panel');", mark)
    check(not covered, 'the chat panel covers the followed citation')


def test_dialog_keeps_and_returns_the_focus():
    check(drv is not None, 'no window')
    drv.script("document.activeElement && document.activeElement.blur()")
    check(tab_to('.settings-btn'), 'Tab never reaches the Settings button')
    key('Return')
    wait("return !!document.querySelector('[role=dialog][aria-label=Settings] input')", 'the Settings form')
    wait(FOCUSED, 'the focus in the dialog', 5, '[role=dialog][aria-modal=true]')
    for _ in range(25):
        key('Tab')
        check(focused('[role=dialog][aria-modal=true]'), 'Tab left the open dialog')
    key('Escape')
    wait("return !document.querySelector('[role=dialog][aria-modal=true]')", 'the dialog closed')
    wait(FOCUSED, 'the focus back on the Settings button', 5, '.settings-btn')


case('open a run by keyboard', test_open_a_run)
case('open a result by keyboard', test_open_a_result)
case('follow a citation of the chat by keyboard, in view', test_follow_a_citation)
case('a dialog keeps the focus and gives it back when it closes', test_dialog_keeps_and_returns_the_focus)
if drv:
    drv.close()
finish()

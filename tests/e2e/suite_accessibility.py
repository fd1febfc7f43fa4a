"""The automated accessibility check in the real window: the main screen with a result open, a
confirm dialog, Settings, the chat panel and run details each pass axe-core with no serious or
critical violation."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
from axe_check import describe, serious_violations  # noqa: E402
from harness import APP, case, check, element_id, finish, finished_run, returning_user, wait_script  # noqa: E402

# Runs here must finish: no hanging engine, no pause between calls.
env = {k: v for k, v in os.environ.items() if k != 'QUILLMERE_STANDIN_HANG'}
env['QUILLMERE_STANDIN_STEP_MS'] = '0'

JOURNAL = ('# 2026-03-01\nI walked to the river with Ana and we talked about the garden.\n'
           'My sleep was short again, and work felt heavy.\n')

drv = None
state = {}


def wait(source, what, timeout=15.0, *args):
    return wait_script(drv, source, what, timeout, *args)


def click(selector):
    drv.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", selector)
    drv.s('POST', f'/element/{element_id(drv, selector)}/click', {})


def escape():
    drv.script("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")


def no_serious(where):
    found = serious_violations(drv)
    check(found == [], f'{where}: {describe(found)}')


def test_main_screen_with_a_result():
    global drv
    returning_user()
    drv = webdriver.Driver(APP, env=env)
    wait("return !!document.querySelector('.app .runs-pane')", 'the main screen', 20)
    state['run'] = finished_run(drv, 'garden.md', JOURNAL)['run_id']
    row = f".run-row[data-run-id='{state['run']}']"
    wait(f"return !!document.querySelector(\"{row}\")", 'the run row', 20)
    click(row)
    wait("return !!document.querySelector('.tree-row.tree-file')", 'the run tree', 20)
    click('.tree-row.tree-file')
    wait("const c = document.querySelector('.doc-content'); return c && c.textContent.trim().length > 0",
         'an open result')
    no_serious('main screen with a result')


def test_the_check_finds_a_planted_fault():
    check(drv is not None, 'no window')
    drv.script("const b = document.createElement('button'); b.id = 'planted'; document.body.appendChild(b);")
    try:
        found = [v['id'] for v in serious_violations(drv)]
    finally:
        drv.script("document.getElementById('planted').remove()")
    check('button-name' in found, f'a button without a name went unnoticed: {found}')


def test_confirm_dialog():
    check(state.get('run'), 'no run from the first case')
    wait("return [...document.querySelectorAll('.runs-pane button')].some((b) => b.textContent.startsWith('Delete'))",
         'the Delete button of the selection')
    drv.script("[...document.querySelectorAll('.runs-pane button')].find((b) => b.textContent.startsWith('Delete'))"
               ".click()")
    wait("return !!document.querySelector('[role=dialog][aria-modal=true]')", 'the confirm dialog')
    no_serious('confirm dialog')
    escape()
    wait("return !document.querySelector('[role=dialog][aria-modal=true]')", 'the dialog closed')


def test_settings():
    click('.settings-btn')
    wait("return !!document.querySelector('[role=dialog][aria-label=Settings] input')", 'the Settings form')
    no_serious('Settings')
    escape()
    wait("return !document.querySelector('[role=dialog][aria-modal=true]')", 'Settings closed')


def test_run_details():
    click('button[aria-label="Open run details"]')
    wait("return !!document.querySelector('.run-details-modal')", 'run details')
    wait("return !document.querySelector('.run-details-modal').textContent.includes('Loading')", 'loaded details')
    no_serious('run details')
    escape()
    wait("return !document.querySelector('[role=dialog][aria-modal=true]')", 'run details closed')


def test_chat():
    if drv.script("return !!document.querySelector('.chatbot-helper-pill')"):
        click('.chatbot-helper-pill')
    wait("return !!document.querySelector('.chatbot-helper-panel textarea')", 'the open chat panel')
    no_serious('chat panel')


case('the main screen with a result open passes the accessibility check', test_main_screen_with_a_result)
case('the check reports a button without a name', test_the_check_finds_a_planted_fault)
case('a confirm dialog passes the accessibility check', test_confirm_dialog)
case('Settings passes the accessibility check', test_settings)
case('run details pass the accessibility check', test_run_details)
case('the chat panel passes the accessibility check', test_chat)
if drv:
    drv.close()
finish()

"""Settings in the real window: edits save by themselves and come back after a restart."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402

from harness import APP, check, case, finish, returning_user, wait_script, element_id  # noqa: E402

drv = None


def wait(source, what, timeout=15.0, *args):
    return wait_script(drv, source, what, timeout, *args)


def element(selector):
    return element_id(drv, selector)


def start():
    global drv
    returning_user()
    drv = webdriver.Driver(APP)
    wait("return document.readyState === 'complete' && !!window.__quillmere", 'the page')


def open_settings():
    drv.s('POST', f'/element/{element(".settings-btn")}/click', {})
    wait("return !!document.querySelector('.settings-tabs')", 'the settings dialog')


def config():
    return drv.invoke('get_config').get('ok') or {}


def test_round_trip():
    start()
    # Something must be set up before the dialog saves: mark Local as verified.
    drv.invoke('update_config', {'patch': {'local_setup_mode': 'verified'}})
    open_settings()
    name = element('input[aria-label="Your name"]')
    # Emptied as an edit of the user's (an input event), so that the form holds it: the driver's
    # clear alone leaves the form's value, which a redraw puts back before the typing.
    drv.script("const i = document.querySelector('input[aria-label=\"Your name\"]');"
               " i.value = ''; i.dispatchEvent(new Event('input', {bubbles: true}));")
    wait("return document.querySelector('input[aria-label=\"Your name\"]').value === ''", 'the name emptied')
    drv.s('POST', f'/element/{name}/value', {'text': 'Robin'})
    drv.script("const s = document.querySelector('select[aria-label=\"Insight + action tone\"]');"
               " s.value = 'critical'; s.dispatchEvent(new Event('change', {bubbles: true}));")
    deadline = time.time() + 10
    while time.time() < deadline and config().get('subject') != 'Robin':
        time.sleep(0.2)
    c = config()
    check(c.get('subject') == 'Robin' and c.get('sentiment_bias') == 'critical', f'stored configuration {c}')
    drv.close()
    start()
    open_settings()
    shown = drv.script("return [document.querySelector('input[aria-label=\"Your name\"]').value,"
                       " document.querySelector('select[aria-label=\"Insight + action tone\"]').value]")
    check(shown == ['Robin', 'critical'], f'after a restart the dialog shows {shown}')
    drv.close()


case('a settings change saves by itself and survives a restart', test_round_trip)
finish()

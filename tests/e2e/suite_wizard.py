"""The onboarding wizard in the real window: a first launch (fresh home) opens it and it cannot be
cancelled; the full form is completed with the stand-in local model (and a key typed, then Private
Cloud skipped), the easy form with a built-in key. Afterwards the main screen takes real clicks, the
key is stored privately and shown only masked, and a restart does not show the wizard again."""
import json
import os
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402

from harness import APP, HOME, STATE, case, check, element_id, finish, gaction, wait_script  # noqa: E402

KEY = 'tk_e2e_WIZARD_SECRET_4321'
ESCAPE = '\ue00c'
NO_BUILT_IN_KEY = dict(os.environ, QUILLMERE_BUILTIN_TINFOIL_KEY='')
drv = None


def wait(source, what, timeout=15.0, *args):
    return wait_script(drv, source, what, timeout, *args)


def element(selector):
    return element_id(drv, selector)


def click(selector):
    """A real click through WebDriver: refused when something covers the element."""
    drv.s('POST', f'/element/{element(selector)}/click', {})


def click_text(selector, text):
    """A real click on the first element matching selector whose text starts with text."""
    ref = drv.script("return [...document.querySelectorAll(arguments[0])]"
                     ".find((e) => e.textContent.trim().startsWith(arguments[1])) || null", selector, text)
    check(ref, f'no {selector} reading {text!r}')
    drv.s('POST', f'/element/{next(iter(ref.values()))}/click', {})


def type_into(selector, text):
    drv.s('POST', f'/element/{element(selector)}/value', {'text': text})


def launch(env):
    global drv
    close()
    drv = webdriver.Driver(APP, env=env)
    wait("return document.readyState === 'complete' && !!document.querySelector('.app .runs-pane')", 'the main screen', 20)


def close():
    """Ends the launch under test, also when a case failed half-way."""
    global drv
    if drv is not None:
        drv.close()
        drv = None


def wizard_shown():
    return wait("return document.querySelector('.wizard-modal input[aria-label=\"Your name\"]') ? 'yes' : null",
                'the wizard', 15)


def app_logs(home):
    texts = []
    for root, _dirs, files in os.walk(os.path.join(home, '.quillmere', 'sessions')):
        for name in files:
            if name == 'app.log':
                with open(os.path.join(root, name), encoding='utf-8', errors='replace') as f:
                    texts.append(f.read())
    return '\n'.join(texts)


def config(home):
    with open(os.path.join(home, '.quillmere', 'config.json'), encoding='utf-8') as f:
        return json.load(f)


def wizard_closed_in(mode):
    """The wizard is gone and the mode's tab is current."""
    wait("return !document.querySelector('.wizard-modal')", 'the wizard to close')
    wait(f"return document.querySelector('.mode-btn-{mode}.active:not([disabled])') ? 'yes' : null",
         f'the {mode} tab to become current', 10)


def main_screen_takes_clicks():
    """A real click reaches the Settings button: nothing covers the main screen."""
    click('.settings-btn')
    wait("return !!document.querySelector('.modal[aria-label=\"Settings\"] input')", 'the settings dialog')
    type_into('.modal[aria-label="Settings"] input', ESCAPE)
    wait("return !document.querySelector('.modal[aria-label=\"Settings\"]')", 'the settings dialog to close')


def test_full_form_on_a_first_launch():
    check(not os.path.exists(os.path.join(STATE, 'config.json')), 'the home is not fresh')
    launch(NO_BUILT_IN_KEY)
    wizard_shown()
    check(drv.script("return document.querySelector('.wizard-modal h2').textContent") == 'Welcome to Quillmere',
          'the full form greets a new user')
    check(not drv.script("return [...document.querySelectorAll('.wizard-modal button')].some((b) => b.textContent === 'Cancel')"),
          'a first-run wizard offers Cancel')
    # Escape and a click beside the dialog leave it open.
    type_into('.wizard-modal input[aria-label="Your name"]', ESCAPE)
    drv.script("document.querySelector('.modal-backdrop').dispatchEvent(new MouseEvent('click', {bubbles: true}))")
    time.sleep(0.3)
    wizard_shown()

    type_into('.wizard-modal input[aria-label="Your name"]', 'Robin Vale')
    check(wait("return document.querySelector('.wizard-gate-hint')?.textContent", 'the gate hint') ==
          'Set up or skip local processing.',
          'the gate hint names the local step')
    type_into('.wizard-modal input[aria-label="API key"]', KEY)
    click_text('.wizard-modal .obs-option label', 'Skip — use Local mode only')
    click_text('.wizard-modal button', 'Download model')
    wait("return [...document.querySelectorAll('.wizard-modal button')].some((b) => b.textContent === 'Downloaded ✓')",
         'the stand-in model download', 30)
    check('✓ Local model ready' in drv.script("return document.querySelector('.wizard-modal').textContent"),
          'the local step does not say ready')
    click_text('.wizard-modal .modal-actions button', 'Finish')
    wizard_closed_in('local')

    c = config(HOME)
    want = {'subject': 'Robin Vale', 'local_setup_mode': 'verified', 'local_backend': 'mlx', 'mode': 'local'}
    check({k: c.get(k) for k in want} == want, f'stored configuration {c}')
    check('tee_provider' not in c, 'Private Cloud was skipped but its provider was stored')
    # The typed key never passed a check (Private Cloud was skipped): it is kept all the same,
    # marked as not verified, so that nothing shows it as verified until a check passes.
    env_file = os.path.join(HOME, '.config', 'Quillmere', '.env')
    stored = open(env_file, encoding='utf-8').read() if os.path.exists(env_file) else ''
    check(f'TINFOIL_API_KEY={KEY}\n' in stored.splitlines(keepends=True), 'the typed key was lost at Finish')
    check(c.get('tinfoil_key_unverified') is True, f'the key stored unverified is not marked so: {c}')
    check(KEY not in app_logs(HOME), 'the key reached the application log')
    main_screen_takes_clicks()
    close()


def test_a_restart_skips_the_wizard_and_the_menu_shows_the_key_masked():
    launch(NO_BUILT_IN_KEY)
    time.sleep(1.5)
    check(not drv.script("return !!document.querySelector('.wizard-modal')"), 'the wizard opened again after a restart')
    check(drv.invoke('needs_wizard') == {'ok': False}, 'needs_wizard after a finished wizard')
    check(drv.invoke('save_settings', {'tinfoilKey': KEY}) == {'ok': None}, 'the key was not saved')
    env_file = os.path.join(HOME, '.config', 'Quillmere', '.env')
    with open(env_file, encoding='utf-8') as f:
        text = f.read()
    check(f'TINFOIL_API_KEY={KEY}\n' in text.splitlines(keepends=True), 'the saved key file holds no key line')
    check(stat.S_IMODE(os.stat(env_file).st_mode) == 0o600, 'the key file is readable by others')
    check(KEY not in app_logs(HOME), 'the key reached the application log')
    gaction('Activate', 'open-wizard', '[]', '{}')
    wait("return document.querySelector('.wizard-modal .masked-key') ? 'yes' : null", 'the wizard from the menu')
    shown = drv.script("return [document.querySelector('.wizard-modal h2').textContent,"
                       " document.querySelector('.wizard-modal input[aria-label=\"Your name\"]').value,"
                       " document.querySelector('.masked-key').textContent, document.body.textContent.includes('SECRET')]")
    check(shown == ['Onboarding Wizard', 'Robin Vale', '••••••••4321', False], f'the wizard from the menu shows {shown}')
    click_text('.wizard-modal .modal-actions button', 'Cancel')
    wizard_closed_in('local')
    main_screen_takes_clicks()
    close()


def test_easy_form_with_a_built_in_key():
    home = os.path.join(HOME, 'second-home')
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
               XDG_DATA_HOME=os.path.join(home, '.local', 'share'), XDG_CACHE_HOME=os.path.join(home, '.cache'),
               QUILLMERE_BUILTIN_TINFOIL_KEY='tk_builtin_e2e')
    launch(env)
    wizard_shown()
    check(drv.script("return !!document.querySelector('.wizard-modal.wizard-modal-easy')"), 'not the easy form')
    check(not drv.script("return [...document.querySelectorAll('.wizard-modal button')].some((b) => b.textContent === 'Cancel')"),
          'a first-run wizard offers Cancel')
    type_into('.wizard-modal input[aria-label="Your name"]', 'Sam\ue007')  # Enter finishes
    wizard_closed_in('tee')
    c = config(home)
    want = {'subject': 'Sam', 'mode': 'tee', 'tee_provider': 'tinfoil'}
    check({k: c.get(k) for k in want} == want, f'stored configuration {c}')
    check(not os.path.exists(os.path.join(home, '.config', 'Quillmere', '.env')), 'the easy form stored a key')
    main_screen_takes_clicks()
    close()
    launch(env)
    time.sleep(1.5)
    check(not drv.script("return !!document.querySelector('.wizard-modal')"), 'the wizard opened again after a restart')
    close()


case('a first launch opens the full wizard, which cannot be cancelled and ends in Local mode', test_full_form_on_a_first_launch)
case('after a restart there is no wizard, and the menu opens it with the key masked', test_a_restart_skips_the_wizard_and_the_menu_shows_the_key_masked)
case('a first launch with a built-in key opens the easy wizard, which ends in Private Cloud', test_easy_form_with_a_built_in_key)
finish()

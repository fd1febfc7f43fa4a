"""The window as a native Wayland client, under a headless compositor the suite starts itself
(tests/e2e/wayland.py): its app id, every control reachable on a 1280 x 720 screen at scale 1
and 2, the minimum on a small screen, and a saved size that survives a small screen and a tiled
(maximized) session. Skips, with its closing line, only where the compositor cannot start.
With QUILLMERE_E2E_SHOTS naming a folder, the screens are saved there as PNG files."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import wayland  # noqa: E402
import webdriver  # noqa: E402

from harness import (APP, HOME, Skip, app_log, case, check, element_id, finish, finished_run, gaction,  # noqa: E402
                     returning_user, wait_log, wait_script)

APP_ID = 'app.quillmere.Quillmere'
SHOTS = os.environ.get('QUILLMERE_E2E_SHOTS')
STATE_FILE = os.path.join(os.environ.get('XDG_CONFIG_HOME', os.path.join(HOME, '.config')), 'Quillmere',
                          '.window-state.json')

# Every control of the element matched by the selector (the whole page without one) that a user
# cannot bring into view and reach: scrolled to as far as a user could scroll (the view and the
# containers that scroll), it must lie inside the window and be what the pointer hits there.
UNREACHABLE = r"""
const root = arguments[0] ? document.querySelector(arguments[0]) : document;
if (!root) return ['no element ' + arguments[0]];
const userScrolls = (n, axis) => {
  let o = getComputedStyle(n)[axis === 'y' ? 'overflowY' : 'overflowX'];
  if (n === document.documentElement) {
    const own = o;
    o = own === 'visible' ? getComputedStyle(document.body)[axis === 'y' ? 'overflowY' : 'overflowX'] : own;
  }
  return o === 'auto' || o === 'scroll';
};
const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
  (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
  (el.getAttribute('aria-label') ? '[' + el.getAttribute('aria-label') + ']' : '') +
  (el.textContent ? ' "' + el.textContent.trim().slice(0, 24) + '"' : '');
const bad = [];
const sel = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';
for (const el of root.querySelectorAll(sel)) {
  const cs = getComputedStyle(el);
  if (cs.visibility === 'hidden' || el.closest('[inert]')) continue;
  let r = el.getBoundingClientRect();
  if (r.width <= 1 || r.height <= 1) continue;  // not shown, or only for screen readers
  el.scrollIntoView({block: 'nearest', inline: 'nearest'});
  r = el.getBoundingClientRect();
  const moved = [];
  for (let n = el.parentElement; n; n = n.parentElement) {
    const scroller = n === document.body ? document.documentElement : n;
    if (scroller.scrollTop && !userScrolls(scroller, 'y')) moved.push('down in ' + name(n));
    if (scroller.scrollLeft && !userScrolls(scroller, 'x')) moved.push('across in ' + name(n));
  }
  const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
  const inside = r.left >= -1 && r.top >= -1 && r.right <= innerWidth + 1 && r.bottom <= innerHeight + 1;
  const hit = inside ? document.elementFromPoint(cx, cy) : null;
  const hits = hit && (hit === el || el.contains(hit) || hit.contains(el));
  if (moved.length || !inside || !hits) {
    bad.push(name(el) + ' at ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',') +
      (moved.length ? ' only by scrolling ' + moved.join(', ') : '') + (inside && !hits && hit ? ' under ' + name(hit) : ''));
  }
}
for (const n of [document.documentElement, ...document.querySelectorAll('*')]) { n.scrollTop = 0; n.scrollLeft = 0; }
return bad;
"""

comp = None
drv = None


def shot(name):
    if SHOTS and comp:
        # Only for the picture: the page has drawn its screen.
        wait_script(drv, "return !!document.querySelector('.app, .modal')", 'the page drawn')
        drv.async_script('requestAnimationFrame(() => requestAnimationFrame(() => done(true)));')
        os.makedirs(SHOTS, exist_ok=True)
        comp.screenshot(os.path.join(SHOTS, name + '.png'))


def launch(env=None):
    global drv
    if drv:
        quit_app()
    drv = webdriver.Driver(APP, env=env or comp.client_env())
    wait_script(drv, "return document.readyState === 'complete' && !!window.__quillmere", 'the page')
    check(wait_log('the page listens', last=True), 'the page never said it listens')
    return comp.wait_window(APP_ID)


def app_pid():
    return next((p for p in webdriver.process_tree(drv.proc.pid) if webdriver.comm(p) == 'quillmere'), None)


def quit_app():
    """Ends the launch as the user's Quit would (the automation session's end), and waits until
    the process is gone, so that its window state is written."""
    global drv
    pid = app_pid()
    drv.close()
    drv = None
    deadline = time.time() + 30
    while pid and time.time() < deadline and os.path.exists(f'/proc/{pid}'):
        time.sleep(0.1)
    check(not pid or not os.path.exists(f'/proc/{pid}'), 'the application did not end')


def saved():
    with open(STATE_FILE, encoding='utf-8') as f:
        return json.load(f)['main']


def seed(entry):
    os.makedirs(os.path.dirname(STATE_FILE), mode=0o700, exist_ok=True)
    with open(STATE_FILE, 'w', encoding='utf-8') as f:
        json.dump({'main': entry}, f)


def within_output(window):
    """Whether the window, its title bar included, is on the screen (the compositor's thin border
    may lie just outside)."""
    out = comp.outputs()[0]['rect']
    r = window['rect']
    b = window.get('current_border_width', 0)
    return (r['x'] >= out['x'] - b and r['y'] >= out['y'] and r['x'] + r['width'] <= out['x'] + out['width'] + b
            and r['y'] + r['height'] <= out['y'] + out['height'] + b), r, out


def check_reachable(where, selector=None):
    bad = drv.script(UNREACHABLE, selector)
    check(not bad, f'{where}: controls out of reach: {bad}')


def test_a_native_wayland_client():
    w = launch()
    check(w is not None, f'no window with the app id {APP_ID}: {[x.get("app_id") for x in comp.windows()]}')
    check(w.get('shell') == 'xdg_shell', f'the window is not a native Wayland client: shell {w.get("shell")}')
    check('window main created' in app_log(last=True), 'the window was not made')


def check_main_screen_and_settings(label):
    """Every control of the main screen and of each settings tab can be reached; the problems of
    all of them are told together."""
    problems = []
    page = tuple(drv.script('return [innerWidth, innerHeight]'))
    fits, r, out = within_output(comp.wait_window(APP_ID))
    if not fits:
        problems.append(f'the window {r} does not fit the screen {out}')
    shot(f'{label}-main')
    problems += [f'main screen {page}: {x}' for x in drv.script(UNREACHABLE, None)]
    drv.s('POST', f'/element/{element_id(drv, ".settings-btn")}/click', {})
    wait_script(drv, "return !!document.querySelector('.settings-tabs')", 'the settings dialog')
    shot(f'{label}-settings')
    tabs = drv.script("return [...document.querySelectorAll('.settings-tab')].map((t) => t.id)")
    check(tabs, 'the settings dialog has no tabs')
    for tab in tabs:
        drv.s('POST', f'/element/{element_id(drv, "#" + tab)}/click', {})
        wait_script(drv, "return document.getElementById(arguments[0]).classList.contains('active')",
                    f'the tab {tab}', 10.0, tab)
        problems += [f'settings tab {tab}: {x}' for x in drv.script(UNREACHABLE, '.modal[aria-label="Settings"]')]
    drv.script("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    wait_script(drv, "return !document.querySelector('.settings-tabs')", 'the settings dialog to close')
    check(not problems, f'{label}: ' + '; '.join(problems))


def ensure_launched():
    if drv is None:
        check(launch() is not None, 'no window')


def test_1280x720_every_control_reachable():
    comp.set_output(1280, 720, 1)
    ensure_launched()
    check_main_screen_and_settings('1280x720')


def test_scale_2_every_control_reachable_and_a_sharp_logo():
    comp.set_output(1280, 720, 2)
    ensure_launched()
    wait_script(drv, 'return devicePixelRatio === 2', 'the page at scale 2')
    check_main_screen_and_settings('1280x720-scale2')
    gaction('Activate', 'about', '[]', '{}')
    check(comp.wait_window(APP_ID, title='About Quillmere') is not None, 'no About box')
    if SHOTS:
        time.sleep(1.0)  # only for the picture: the box draws its first frame
        shot('1280x720-scale2-about')
    comp.msg('[title="About Quillmere"] kill')
    check('about box shown with the application icon (256 px at scale 2)' in app_log(last=True),
          'the About logo was not read at the window\'s scale: '
          + ' | '.join(line for line in app_log(last=True).splitlines() if 'about box' in line))
    comp.set_output(1280, 720, 1)


def test_a_small_screen_keeps_the_window_on_it_and_the_saved_size():
    """On an 800 x 600 screen the window fits (its minimum is the screen), every control can still
    be reached, and the size the user chose elsewhere is what is saved again."""
    if drv:
        quit_app()
    seed({'width': 1196, 'height': 800, 'x': 40, 'y': 60, 'maximized': False})
    comp.set_output(800, 600, 1)
    check(launch() is not None, 'no window')
    shot('800x600-main')
    fits, r, out = within_output(comp.wait_window(APP_ID))
    check(fits, f'the window {r} does not fit the screen {out}')
    check(wait_log('minimum size 800x', last=True), 'the minimum did not follow the screen')
    check_reachable('800x600, the main screen')
    quit_app()
    s = saved()
    check((s['width'], s['height']) == (1196, 800), f'a small screen changed the saved size to {s}')
    # Wayland does not say where a window is: the place from a session that knew it stays.
    check((s.get('x'), s.get('y')) == (40, 60), f'the saved place became {s}')
    comp.set_output(1280, 720, 1)


def tile():
    """Has the compositor tile the window (it then fills the screen) and waits for the page to
    take the tile's size."""
    floating = drv.script('return [innerWidth, innerHeight]')
    comp.msg(f'[app_id="{APP_ID}"] floating disable')
    wait_script(drv, 'return innerWidth !== arguments[0][0] || innerHeight !== arguments[0][1]',
                'the page in the tiled window', 15.0, floating)


def test_a_tiled_session_keeps_the_saved_size():
    """A window the compositor tiles (maximized, in effect) from its first launch on saves the size
    it returns to, never the tile's."""
    os.remove(STATE_FILE)
    check(launch() is not None, 'no window')
    tile()
    quit_app()
    s = saved()
    check((s['width'], s['height']) == (1440, 900), f'the first tiled session saved {s}')
    check('x' not in s and 'y' not in s, f'a place was saved where none is known: {s}')
    seed({'width': 1300, 'height': 850, 'maximized': True})
    check(launch() is not None, 'no window')
    tile()
    quit_app()
    s = saved()
    check((s['width'], s['height']) == (1300, 850), f'a tiled session saved {s} over 1300x850')


JOURNAL = ('# 2026-03-01\nI walked to the river with Ana and we talked about the garden.\n'
           'Ana called about the garden project. We planned to save money for the trip.\n')


def test_the_find_bar_fits_a_1024_px_window():
    """At 1024 px the document pane is narrow: the find bar's last button and its focus ring stay
    inside it (the pane does not scroll sideways to show them)."""
    comp.set_output(1024, 768, 1)
    launch({k: v for k, v in comp.client_env().items() if k != 'QUILLMERE_STANDIN_HANG'})
    run = finished_run(drv, 'journal.md', JOURNAL)
    drv.s('POST', '/refresh', {})
    wait_script(drv, "return [...document.querySelectorAll('.run-row')].some((r) => r.textContent.includes(arguments[0]))",
                'the run listed', 20.0, run['short_id'])
    drv.script("[...document.querySelectorAll('.run-row')].find((r) => r.textContent.includes(arguments[0])).click()",
               run['short_id'])
    wait_script(drv, "return document.querySelectorAll('.run-tree .tree-file').length > 0", 'the run tree')
    drv.script("document.querySelector('.run-tree .tree-file').click()")
    wait_script(drv, "return !!document.querySelector('.md-nav')", 'a document in the pane')
    drv.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}))")
    wait_script(drv, "return !!document.querySelector('.find-bar')", 'the find bar')
    drv.script("document.querySelector('.find-bar button[aria-label=\"Close search\"]').focus()")
    shot('1024x768-find-bar')
    got = drv.script(
        "const pane = document.querySelector('.md-pane'), b = document.querySelector('.find-bar button[aria-label=\"Close search\"]');"
        "const p = pane.getBoundingClientRect(), r = b.getBoundingClientRect(), ring = 3;"
        "return {window: innerWidth, overflow: pane.scrollWidth - pane.clientWidth,"
        " right: Math.round(r.right + ring), inner: Math.round(p.left + pane.clientLeft + pane.clientWidth)};")
    check(got['overflow'] <= 0 and got['right'] <= got['inner'], f'the close button is cut off: {got}')
    quit_app()
    comp.set_output(1280, 720, 1)


def unavailable(why):
    def skip():
        raise Skip(why)
    return skip


returning_user()
try:
    comp = wayland.Compositor(1280, 720, 1)
except wayland.Unavailable as e:
    case('the window under a Wayland compositor', unavailable(str(e)))
    finish()

try:
    case('the window is a native Wayland client with its app id', test_a_native_wayland_client)
    case('at 1280 x 720 every control of the main screen and of Settings can be reached',
         test_1280x720_every_control_reachable)
    case('at scale 2 every control can be reached and the About logo is read at the scale',
         test_scale_2_every_control_reachable_and_a_sharp_logo)
    case('a small screen keeps the window on it and the saved size', test_a_small_screen_keeps_the_window_on_it_and_the_saved_size)
    case('a tiled session keeps the saved size', test_a_tiled_session_keeps_the_saved_size)
    case('the find bar fits a 1024 px window', test_the_find_bar_fits_a_1024_px_window)
finally:
    if drv:
        drv.close()
    comp.stop()
finish()

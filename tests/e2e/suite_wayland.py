"""The window as a native Wayland client, under a headless compositor the suite starts itself
(tests/e2e/wayland.py) with a panel along the top: its app id, every control reachable on a
1280 x 720 screen at scale 1 and 2, the minimum on a small screen, a first window that lies with
its title bar beside the panel, a tiled window that takes its tile, every control of run details,
the chat and the export dialog reachable on an 800 x 600 screen, and a saved size that survives a
small screen and a tiled (maximized) session. Skips, with its closing line, only where the compositor cannot start.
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
  // An element larger than the window (a row of a table that scrolls sideways to its cells, whose
  // controls are checked themselves) is in view as far as a window can show it once it spans it.
  if (r.width > innerWidth) r = new DOMRect(Math.max(r.left, 0), r.top, Math.min(r.right, innerWidth) - Math.max(r.left, 0), r.height);
  if (r.height > innerHeight) r = new DOMRect(r.left, Math.max(r.top, 0), r.width, Math.min(r.bottom, innerHeight) - Math.max(r.top, 0));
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
    check(wait_log('at most: minimum size 7', last=True) or wait_log('at most: minimum size 800x', last=True),
          'the minimum did not follow the screen: '
          + ' | '.join(line for line in app_log(last=True).splitlines() if 'minimum size' in line))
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


def choose_finished_run():
    """Launches the window, runs a journal to its end and chooses its run, whose tree then shows."""
    launch({k: v for k, v in comp.client_env().items() if k != 'QUILLMERE_STANDIN_HANG'})
    run = finished_run(drv, 'journal.md', JOURNAL)
    drv.s('POST', '/refresh', {})
    row = "[...document.querySelectorAll('.run-row')].find((r) => r.textContent.includes(arguments[0]))"
    wait_script(drv, f'return !!{row}', 'the run listed', 20.0, run['short_id'])
    drv.script(f'{row}.click()', run['short_id'])
    wait_script(drv, "return document.querySelectorAll('.run-tree .tree-file').length > 0", 'the run tree')
    return run, row


def find_bar_cut_off(label):
    """Opens the run's first document and its find bar: what of the bar's last button and its focus
    ring lies outside the document pane (the pane does not scroll sideways to show them), if any."""
    drv.script("document.querySelector('.run-tree .tree-file').click()")
    wait_script(drv, "return !!document.querySelector('.md-nav')", 'a document in the pane')
    drv.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', ctrlKey: true, bubbles: true}))")
    wait_script(drv, "return !!document.querySelector('.find-bar')", 'the find bar')
    drv.script("document.querySelector('.find-bar button[aria-label=\"Close search\"]').focus()")
    shot(f'{label}-find-bar')
    got = drv.script(
        "const pane = document.querySelector('.md-pane'), b = document.querySelector('.find-bar button[aria-label=\"Close search\"]');"
        "const p = pane.getBoundingClientRect(), r = b.getBoundingClientRect(), ring = 3;"
        "return {window: innerWidth, pane: Math.round(p.width), overflow: pane.scrollWidth - pane.clientWidth,"
        " right: Math.round(r.right + ring), inner: Math.round(p.left + pane.clientLeft + pane.clientWidth)};")
    return None if got['overflow'] <= 0 and got['right'] <= got['inner'] else f'the close button is cut off: {got}'


def test_the_find_bar_fits_a_1024_px_window():
    """At 1024 px the document pane is narrow: the find bar's last button and its focus ring stay
    inside it."""
    comp.set_output(1024, 768, 1)
    choose_finished_run()
    cut = find_bar_cut_off('1024x768')
    check(not cut, cut)
    quit_app()
    comp.set_output(1280, 720, 1)


PANEL = 30
SIZES = ((1366, 768), (1280, 720), (800, 600))


def test_a_first_floating_window_lies_beside_the_panel():
    """A first launch, the window floating as a stacking desktop shows it, on screens with a
    panel along the top: the window, its title bar included, lies in the room the panel leaves."""
    problems = []
    comp.set_panel(True)
    for width, height in SIZES:
        if drv:
            quit_app()
        if os.path.exists(STATE_FILE):
            os.remove(STATE_FILE)
        comp.set_output(width, height, 1)
        check(launch() is not None, 'no window')
        w = comp.wait_window(APP_ID)
        # The container (the window in its border) and the title bar the compositor draws above it.
        room = comp.usable_area()
        r = dict(w['rect'])
        r['y'] -= w['deco_rect']['height']
        r['height'] += w['deco_rect']['height']
        shot(f'{width}x{height}-panel-floating')
        print(f'  {width}x{height}: the window with its title bar {r["width"]}x{r["height"]} at {r["x"]},{r["y"]}'
              f' in the room {room["width"]}x{room["height"]} at {room["x"]},{room["y"]}', flush=True)
        if not (r['x'] >= room['x'] and r['y'] >= room['y'] and r['x'] + r['width'] <= room['x'] + room['width']
                and r['y'] + r['height'] <= room['y'] + room['height']):
            problems.append(f'{width}x{height}: the window with its title bar {r} is not inside the room {room}')
    quit_app()
    comp.set_output(1280, 720, 1)
    check(not problems, '; '.join(problems))


def test_a_tiled_window_takes_its_tile():
    """Tiled, with the panel and without it, the window is drawn at the size of its tile, not at
    its own minimum: nothing of it is cut off below the tile."""
    problems = []
    for width, height, panel in ((1366, 768, True), (1366, 768, False), (1280, 720, False)):
        if drv:
            quit_app()
        if os.path.exists(STATE_FILE):
            os.remove(STATE_FILE)
        comp.set_panel(panel)
        comp.set_output(width, height, 1)
        check(launch() is not None, 'no window')
        # Floating, the window is drawn at its own size: what it has above the page is its menu bar.
        menu = comp.wait_window(APP_ID)['window_rect']['height'] - drv.script('return innerHeight')
        tile()
        label = f'{width}x{height}' + (' with a panel' if panel else '')

        def drawn():
            t = comp.wait_window(APP_ID)['window_rect']
            page = drv.script('return [innerWidth, innerHeight]')
            return (t['width'], t['height']), (page[0], page[1] + menu)
        deadline = time.time() + 10
        while time.time() < deadline:
            tile_size, window = drawn()
            if window == tile_size:
                break
            time.sleep(0.1)
        shot(f'{label.replace(" ", "-")}-tiled')
        print(f'  {label}: drawn {window[0]}x{window[1]} (the page and a {menu} px menu bar) in a tile of '
              f'{tile_size[0]}x{tile_size[1]}', flush=True)
        if window[0] > tile_size[0] or window[1] > tile_size[1]:
            problems.append(f'{label}: drawn {window[0]}x{window[1]} in a tile of {tile_size[0]}x{tile_size[1]}')
    quit_app()
    comp.set_panel(True)
    comp.set_output(1280, 720, 1)
    check(not problems, '; '.join(problems))


def test_800x600_run_details_chat_and_export_reachable():
    """On an 800 x 600 screen with a panel, with a finished run chosen: every control of the main
    screen, of the export dialog, of run details, of Settings and of the chat panel can be reached,
    and the find bar fits the document pane."""
    if drv:
        quit_app()
    comp.set_panel(True)
    comp.set_output(800, 600, 1)
    run, row = choose_finished_run()
    if not drv.wait_for("return !!document.querySelector('.run-selection-actions')", timeout=3):
        drv.script(f"{row}.dispatchEvent(new MouseEvent('click', {{bubbles: true, metaKey: true, ctrlKey: true}}))",
                   run['short_id'])
    wait_script(drv, "return !!document.querySelector('.run-selection-actions')", 'the selection footer')
    problems = []
    shot('800x600-run')
    problems += [f'main screen: {x}' for x in drv.script(UNREACHABLE, None)]

    escape = "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))"
    # Each view: how it is opened, what shows it is open, how it is closed.
    views = (
        ('export dialog', "[...document.querySelectorAll('.run-selection-actions button')]"
         ".find((b) => b.textContent.trim().startsWith('Export')).click()", '.privacy-modal', escape),
        ('run details', "document.querySelector('[aria-label=\"Open run details\"]').click()",
         '.run-details-modal', escape),
        ('settings', "document.querySelector('.settings-btn').click()", '.modal[aria-label="Settings"]', escape),
        ('chat', "document.querySelector('.chatbot-helper-pill').click()", '.chatbot-helper-panel',
         "document.querySelector('.chatbot-helper-panel [aria-label=\"Collapse chat\"]').click()"),
    )
    for name, open_it, selector, close_it in views:
        drv.script(open_it)
        wait_script(drv, 'return !!document.querySelector(arguments[0])', name, 15.0, selector)
        if name == 'run details':
            wait_script(drv, "return !!document.querySelector('.run-details-call-row')", 'the calls of run details')
        shot(f'800x600-{name.replace(" ", "-")}')
        # The view's own box, its last line included, lies in the page.
        box = drv.script('const r = document.querySelector(arguments[0]).getBoundingClientRect();'
                         'return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight].map(Math.round);', selector)
        if box[0] < 0 or box[1] < 0 or box[2] > box[4] or box[3] > box[5]:
            problems.append(f'{name}: its box {box[:4]} does not fit the page of {box[4]}x{box[5]}')
        problems += [f'{name}: {x}' for x in drv.script(UNREACHABLE, selector)]
        drv.script(close_it)
        wait_script(drv, 'return !document.querySelector(arguments[0])', f'{name} to close', 15.0, selector)
    cut = find_bar_cut_off('800x600')
    if cut:
        problems.append(f'find bar: {cut}')
    quit_app()
    comp.set_output(1280, 720, 1)
    check(not problems, '; '.join(problems))


def gnome_page():
    """The page's size, and the window's below its title bar (which GTK draws itself there)."""
    return tuple(drv.script('return [innerWidth, innerHeight, outerWidth, outerHeight]'))


def day_under_gnome(width, height):
    """An ordinary day under GNOME's compositor (mutter) on a width x height screen, from a first
    start: the window opens normal, inside the screen and no narrower than its minimum; maximized
    and restored it has that page again; quit maximized, the next start is maximized and restores
    to it too (not larger by the window's shadow), and the start after that opens normal with it.
    What is saved is the configured size throughout. What went wrong, as a list of sentences."""
    global drv
    problems = []
    if os.path.exists(STATE_FILE):
        os.remove(STATE_FILE)
    try:
        gnome = wayland.Mutter(width, height)
    except wayland.Unavailable as e:
        return [str(e)]

    def start(when, maximized):
        global drv
        drv = webdriver.Driver(APP, env=gnome.client_env())
        wait_script(drv, "return document.readyState === 'complete' && !!window.__quillmere", 'the page')
        wait_for(lambda: (gnome_page()[2] == width) == maximized, 5)
        if (gnome_page()[2] == width) != maximized:
            problems.append(f'{when}: {"not " if maximized else ""}maximized, the page {gnome_page()[:2]}')

    def restore(when, page):
        drv.s('POST', '/window/rect', {})
        wait_for(lambda: gnome_page() == page, 5)
        if gnome_page() != page:
            problems.append(f'{when}: restored, the page and window are {gnome_page()}, not {page}')

    def quit_saved(when, maximized):
        quit_app()
        if (saved()['width'], saved()['height'], saved().get('maximized')) != (1440, 900, maximized):
            problems.append(f'{when}: saved {saved()}')

    try:
        start('first start', False)
        page = gnome_page()
        if page[0] < 1024 or page[2] > width or page[3] >= height:
            problems.append(f'first start: the page and window are {page} on a {width}x{height} screen')
        drv.s('POST', '/window/maximize', {})
        restore('first start', page)
        drv.s('POST', '/window/maximize', {})
        quit_saved('first start, quit maximized', True)
        start('next start', True)
        restore('next start', page)
        quit_saved('next start, quit restored', False)
        start('the start after', False)
        if gnome_page() != page:
            problems.append(f'the start after: the page and window are {gnome_page()}, not {page}')
        quit_app()
    finally:
        if drv:
            drv.close()
            drv = None
        gnome.stop()
    return problems


def wait_for(cond, timeout):
    """Waits for cond to hold (the caller checks what it sees afterwards)."""
    deadline = time.time() + timeout
    while time.time() < deadline and not cond():
        time.sleep(0.1)


def test_a_day_under_gnome():
    """Under GNOME's compositor on screens of 1366 x 768 and 1600 x 900: the window opens normal,
    and keeps its size through maximize, restore and restarts."""
    problems = []
    for width, height in ((1366, 768), (1600, 900)):
        problems += [f'{width}x{height}: {p}' for p in day_under_gnome(width, height)]
    check(not problems, '; '.join(problems))


def unavailable(why):
    def skip():
        raise Skip(why)
    return skip


returning_user()
try:
    comp = wayland.Compositor(1280, 720, 1, panel=PANEL)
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
    case('with a panel, a first floating window lies with its title bar beside it',
         test_a_first_floating_window_lies_beside_the_panel)
    case('tiled, with and without a panel, the window takes its tile', test_a_tiled_window_takes_its_tile)
    case('at 800 x 600 every control of run details, Settings, the chat and the export dialog can be reached',
         test_800x600_run_details_chat_and_export_reachable)
    case('under GNOME\'s compositor the window opens normal and keeps its size through a day', test_a_day_under_gnome)
finally:
    if drv:
        drv.close()
    comp.stop()
finish()

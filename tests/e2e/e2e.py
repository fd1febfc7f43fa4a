"""End-to-end tests against the real Quillmere window (WebKitWebDriver + XTEST under Xvfb).
Run through tests/e2e/run; prints "N passed, N failed, N skipped" and exits non-zero on failure."""
import glob
import json
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
import x11  # noqa: E402

from harness import (APP, HOME, TITLE, Skip, app_log, case, check, element_id, finish, gaction, results, returning_user,  # noqa: E402,F401
                     wait_log)


class LoopbackServer:
    """An HTTP server on 127.0.0.1 that answers every GET with 200 and open CORS headers, and
    records the paths it was asked for."""

    def __init__(self):
        import http.server
        import threading
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = b'GIF89a\x01\x00\x01\x00\x00\x00\x00;' if self.path.endswith('.gif') else b'answer'
                self.send_response(200)
                self.send_header('Access-Control-Allow-Origin', '*')
                self.send_header('Content-Type', 'image/gif' if self.path.endswith('.gif') else 'text/plain')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.url = f'http://127.0.0.1:{self.server.server_address[1]}'
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


returning_user()
drv = webdriver.Driver(APP)
app_pid = next((p for p in webdriver.child_pids(drv.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
display = x11.Display()
registered = set()


def test_page_loaded():
    check(drv.wait_for("return document.readyState === 'complete' && !!window.__quillmere"), 'page did not load')
    check(drv.script('return document.title') == 'Quillmere', 'document title')
    url = drv.s('GET', '/url')
    check(url.startswith('app://localhost/'), f'page address {url}')
    api = drv.script('return Object.isFrozen(window.__quillmere) && Object.keys(window.__quillmere).sort().join()')
    check(api == 'dialog,invoke,listen,opener,ready', f'script interface {api}')


FORWARDED_MENU_IDS = ['open-settings', 'open-wizard', 'menu-add-file', 'menu-add-folder', 'menu-export-selected']


def menu_item_enabled(action):
    return gaction('Describe', action).startswith('((true,')


def test_export_menu_item_starts_disabled():
    listed = gaction('List')
    for action in FORWARDED_MENU_IDS + ['menu-close']:
        check(f"'{action}'" in listed, f'no menu action {action}: {listed}')
    check(not menu_item_enabled('menu-export-selected'), 'Export Selected\u2026 is enabled at start')
    check(menu_item_enabled('menu-close') and menu_item_enabled('open-settings'), 'other items are disabled')


def test_menu_items_reach_the_page():
    for enabled in (False, True):
        check(drv.invoke('set_export_menu_enabled', {'enabled': enabled}) == {'ok': None}, 'set_export_menu_enabled')
        check(menu_item_enabled('menu-export-selected') == enabled, f'Export Selected\u2026 not enabled={enabled}')
    drv.script("window.__menu = []; for (const n of arguments[0])"
               " window.__quillmere.listen(n, (p, e) => window.__menu.push([e, p]));", FORWARDED_MENU_IDS)
    for action in FORWARDED_MENU_IDS:
        gaction('Activate', action, '[]', '{}')
    got = drv.wait_for(f'return window.__menu.length >= {len(FORWARDED_MENU_IDS)} ? window.__menu : null', timeout=5)
    check(got == [[action, None] for action in FORWARDED_MENU_IDS], f'menu events: {drv.script("return window.__menu")}')
    # The page answers "Add File…" and "Add Folder…" with its pickers: close them again.
    for title in ('Choose Folder', 'Choose File'):
        w = display.wait_window(title, timeout=5)
        check(w is not None, f'the page did not open its picker {title}')
        display.key(w, 'Escape')
        check(display.wait_window(title, present=False), f'Escape did not close {title}')


def test_about_box_shows_the_application_icon():
    gaction('Activate', 'about', '[]', '{}')
    w = display.wait_window('About Quillmere', timeout=10)
    check(w is not None, 'no About window')
    check(wait_log('about box shown with the application icon'), 'the About box has no logo')
    display.key(w, 'Escape')
    check(display.wait_window('About Quillmere', present=False), 'Escape did not close the About box')


def page_size():
    return tuple(drv.script('return [window.innerWidth, window.innerHeight]'))


def menu_bar_height(w):
    """How much taller the window is than the page in it: the menu bar above the page."""
    return display.attributes(w).height - page_size()[1]


def wait_page_size(w, width, height):
    """Waits until the page in window w is width x height and the window that size plus its
    menu bar; raises with both sizes when that does not happen."""
    deadline = time.time() + 5
    while time.time() < deadline:
        a = display.attributes(w)
        if page_size() == (width, height) and (a.width, a.height - height) == (width, menu_bar_height(w)):
            return
        time.sleep(0.1)
    a = display.attributes(w)
    raise AssertionError(f'the page is {page_size()} in a window of {a.width}x{a.height}, not {width}x{height}')


def window_state_path():
    return os.path.join(os.environ.get('XDG_CONFIG_HOME', os.path.join(HOME, '.config')), 'Quillmere',
                        '.window-state.json')


def window_state_saved():
    with open(window_state_path(), encoding='utf-8') as f:
        return json.load(f)['main']


def test_window_size_and_minimum():
    w = display.wait_window(TITLE)
    check(w is not None, 'no window titled Quillmere')
    a = display.attributes(w)
    check(page_size() == (1440, 900), f'the page is {page_size()} in a window of {a.width}x{a.height}')
    menu = menu_bar_height(w)
    check(menu > 0, 'no menu bar above the page')
    check((a.width, a.height) == (1440, 900 + menu), f'window is {a.width}x{a.height} with a menu bar of {menu}')
    hints = display.size_hints(w)
    check(hints.flags & x11.P_MIN_SIZE, 'no minimum size hint')
    # The smallest window, its menu bar included, fits a 1024 x 768 screen.
    check((hints.min_width, hints.min_height) == (1024, 768),
          f'minimum {hints.min_width}x{hints.min_height} with a menu bar of {menu}')
    check(not hints.flags & x11.P_MAX_SIZE, 'the window has a maximum size')


def test_window_state_round_trip():
    """What is saved is the page's size; restoring it gives the page that size again."""
    w = display.wait_window(TITLE)
    check(w is not None, 'no window')
    menu = menu_bar_height(w)
    display.resize(w, 1300, 850 + menu)
    wait_page_size(w, 1300, 850)
    check(drv.invoke('shell:window_state.save') == {'ok': None}, 'window_state.save')
    saved = window_state_saved()
    check((saved['width'], saved['height']) == (1300, 850), f'saved {saved}')
    display.resize(w, 1100, 790 + menu)
    wait_page_size(w, 1100, 790)
    check(drv.invoke('shell:window_state.restore') == {'ok': None}, 'window_state.restore')
    wait_page_size(w, 1300, 850)


def test_invoke_round_trip():
    r = drv.invoke('app_version')
    check(r == {'ok': '0.2.2'}, f'app_version gave {r}')
    w = display.wait_window(TITLE)
    check(w is not None, 'no window')
    display.resize(w, 1200, 800)
    check(display.wait_size(w, 1200, 800), 'the window could not be made smaller')
    check(drv.wait_for('return window.innerWidth === 1200'), 'the page did not follow the smaller window')
    r = drv.invoke('reset_window_size')
    check(r == {'ok': None}, f'reset_window_size gave {r}')
    wait_page_size(w, 1440, 900)
    check(wait_log('reset_window_size: set to 1440x900'), 'reset_window_size did not log')
    r = drv.invoke('list_runs')
    check(isinstance(r.get('ok'), list), f'list_runs gave {r}')


def test_errors_reject():
    r = drv.invoke('no_such_command')
    check(r == {'error': 'Command no_such_command not found', 'isError': True}, f'unknown command gave {r}')
    r = drv.invoke('set_export_menu_enabled', {})
    want = ('invalid args `enabled` for command `set_export_menu_enabled`: '
            'command set_export_menu_enabled missing required key enabled')
    check(r.get('error') == want, f'missing key gave {r}')
    r = drv.invoke('set_export_menu_enabled', {'enabled': True})
    check(r == {'ok': None}, f'set_export_menu_enabled gave {r}')


def test_host_operations_are_checked():
    # A message that does not come through the page's script interface is refused.
    r = drv.async_script("window.webkit.messageHandlers.__quillmere.postMessage("
                         "JSON.stringify({cmd: 'app_version', args: {}})).then((v) => done({ok: v}),"
                         " (e) => done({error: e.message}));")
    check(r == {'error': 'request refused'}, f'a message without the bridge secret gave {r}')
    r = drv.invoke('shell:window.set_size', {'width': 10, 'height': 10})
    check('not allowed' in r.get('error', ''), f'resize through the script interface gave {r}')
    for url in ('file:///etc/passwd', 'ftp://example.com/x', 'javascript:alert(1)'):
        r = drv.async_script("window.__quillmere.opener.openUrl(arguments[0]).then(() => done('opened'),"
                             " (e) => done(e.message));", url)
        check(r != 'opened' and 'Not allowed' in r, f'opening {url} gave {r}')


def test_strict_content_security_policy():
    drv.script("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
               "document.head.appendChild(s);")
    check(drv.script('return window.__inline === undefined'), 'an inline script ran')
    # A loopback server that would answer any origin: only the page's policy keeps the fetch, the
    # image and the frame from reaching it.
    with LoopbackServer() as server:
        base = server.url
        r = drv.async_script("fetch(arguments[0] + '/data').then((x) => x.text()).then((t) => done('fetched ' + t),"
                             " (e) => done('refused'));", base)
        check(r == 'refused', f'a fetch from a server that answers gave {r}')
        r = drv.async_script("const i = new Image(); i.onload = () => done('loaded'); i.onerror = () => done('refused');"
                             " i.src = arguments[0] + '/pixel.gif';", base)
        check(r == 'refused', f'a remote image gave {r}')
        time.sleep(0.3)
        check(server.requests == [], f'the server was reached: {server.requests}')
    r = drv.async_script("fetch('/index.html').then((x) => x.arrayBuffer()).then((b) => done(b.byteLength),"
                         " (e) => done(String(e)));")
    check(r == 395, f'the page document is {r} bytes')
    r = drv.async_script("fetch('/assets/missing.js').then((x) => done(x.status), (e) => done('failed'));")
    check(r in ('failed', 404), f'a missing asset gave {r}')


def test_ctrl_comma_opens_settings():
    drv.script("window.__got = []; window.__quillmere.listen('open-settings', (p, e) => window.__got.push([e, p]));"
               "window.__quillmere.ready();")
    w = display.wait_window(TITLE)
    check(w is not None, 'no window')
    display.key(w, 'Control_L+comma')
    got = drv.wait_for('return window.__got.length ? window.__got : null', timeout=5)
    check(got == [['open-settings', None]], f'events received: {got}')
    if not drv.script("return !!document.getElementById('version')"):
        # The real page answers with its settings dialog.
        check(drv.wait_for("return !!document.querySelector('.modal[aria-label=\"Settings\"]')", timeout=5),
              'the page did not open its settings dialog')


def test_files_dropped_on_the_page():
    """Drops arrive as events with their paths; a path in a folder whose name is not UTF-8 (a home
    named in Latin-1) is sent back by the page as it came, and names the file."""
    files = []
    latin = os.path.join(HOME, os.fsdecode(b'm\xfcller'))
    os.makedirs(latin, exist_ok=True)
    for path in (os.path.join(HOME, 'a.md'), os.path.join(HOME, 'b notes.txt'), os.path.join(latin, 'c.md')):
        with open(path, 'w') as f:
            f.write('x')
        files.append(path)
    drv.script("window.__drag = []; for (const n of ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave'])"
               " window.__quillmere.listen(n, (p, e) => window.__drag.push([e, p]));")
    w = display.wait_window(TITLE)
    check(w is not None, 'no window')
    # The drag's points are the screen's; the window manager put the window somewhere on it.
    ox, oy = display.origin(w)
    answers = x11.drag_files(display, w, files, [(ox + 600, oy + 400), (ox + 610, oy + 420)])
    check('finished' in answers, f'the drop was not finished: {answers}')
    got = drv.wait_for("return window.__drag.some(([e]) => e === 'drag-drop') ? window.__drag : null", timeout=5)
    check(got, f'no drag-drop event: {drv.script("return window.__drag")}')
    names = [e for e, _ in got]
    check(names[0] == 'drag-enter' and names[-1] == 'drag-drop' and 'drag-leave' not in names, f'events {names}')
    drop = got[-1][1]
    check(drop['paths'][:2] == files[:2] and len(drop['paths']) == 3, f'dropped paths {drop["paths"]}')
    # The page sends the paths back to the backend as it got them: each names its file of one byte.
    drv.script("window.__stat = null; const paths = window.__drag.at(-1)[1].paths;"
               " window.__quillmere.invoke('stat_paths', {paths}).then("
               "  (rows) => { window.__stat = rows.map((r, i) => [r.path === paths[i], r.size_bytes]); },"
               "  (e) => { window.__stat = String(e); });")
    stat = drv.wait_for('return window.__stat', timeout=5)
    check(stat == [[True, 1]] * 3, f'the dropped paths sent back: {stat}')
    top = menu_bar_height(w)
    check(drop['position'] == {'x': 610, 'y': 420 - top}, f'drop position {drop["position"]} (menu bar {top})')
    check(got[0][1]['paths'][:2] == files[:2], f'drag-enter paths {got[0][1]}')
    # A drag that leaves again ends with drag-leave and a null payload.
    drv.script('window.__drag = [];')
    x11.drag_files(display, w, files, [(ox + 500, oy + 300)], drop=False)
    got = drv.wait_for("return window.__drag.some(([e]) => e === 'drag-leave') ? window.__drag : null", timeout=5)
    check(got and got[-1] == ['drag-leave', None] and 'drag-drop' not in [e for e, _ in got],
          f'a drag that left gave {drv.script("return window.__drag")}')


def test_dialogs_answer_the_page():
    cases = [('Return', True, "confirm('Replace the folder?', {title: 'Replace?', okLabel: 'Replace', kind: 'warning'})"),
             ('Escape', False, "confirm('Replace the folder?', {title: 'Replace?'})"),
             ('Escape', None, "open({directory: true, title: 'Pick a folder'})")]
    for key, want, call in cases:
        drv.script("window.__answer = undefined; window.__quillmere.dialog." + call +
                   ".then((v) => { window.__answer = {v}; }, (e) => { window.__answer = {e: e.message}; });")
        title = 'Pick a folder' if 'open(' in call else 'Replace?'
        w = display.wait_window(title)
        check(w is not None, f'no dialog titled {title}')
        display.key(w, key)
        check(display.wait_window(title, present=False), f'{key} did not close the dialog {title}')
        answer = drv.wait_for('return window.__answer || null', timeout=5)
        check(answer == {'v': want}, f'{call} with {key} answered {answer}')


def test_navigation_refused():
    handles = drv.s('GET', '/window/handles')
    drv.s('POST', '/timeouts', {'pageLoad': 2000})
    try:
        drv.s('POST', '/url', {'url': 'https://example.com/'}, timeout=15)
    except webdriver.WebDriverError:
        pass  # the load never starts, so the driver reports a time-out
    time.sleep(0.5)
    url = drv.s('GET', '/url')
    check(url.startswith('app://localhost/'), f'navigated to {url}')
    check(wait_log('navigation refused: https://example.com/'), 'no log line for the refused navigation')
    drv.script("location.href = 'https://example.org/';")
    check(wait_log('navigation refused: https://example.org/'), 'the host did not refuse the page\'s own navigation')
    url = drv.s('GET', '/url')
    check(url.startswith('app://localhost/'), f'page navigated itself to {url}')
    # A request for a new window reaches the host only from a click (the page's pop-up blocker
    # stops the others first), so the clicks come through the driver: the host refuses what
    # window.open asks for, and a link that targets a new window.
    # An open dialog (the first-run wizard) makes the rest of the page inert: the probes go
    # inside it then.
    drv.script("const host = document.querySelector('[aria-modal=\"true\"]') || document.body;"
               " for (const [id, tag] of [['qm-open', 'button'], ['qm-link', 'a']]) {"
               " const e = document.createElement(tag); e.id = id; e.textContent = id;"
               " e.style.cssText = 'position:fixed;left:20px;z-index:99999;top:' + (id === 'qm-open' ? 20 : 60) + 'px';"
               " host.appendChild(e); }"
               " document.getElementById('qm-open').addEventListener('click', () => {"
               " window.__opened = window.open('https://example.net/') === null ? 'refused' : 'opened'; });"
               " const a = document.getElementById('qm-link'); a.href = 'ftp://example.net/notes'; a.target = '_blank';")
    drv.s('POST', f"/element/{element_id(drv, '#qm-open')}/click", {})
    check(wait_log('new window refused: https://example.net/'), 'the host did not refuse the new window')
    check(drv.wait_for('return window.__opened') == 'refused', f'window.open gave {drv.script("return window.__opened")}')
    drv.s('POST', f"/element/{element_id(drv, '#qm-link')}/click", {})
    check(wait_log('navigation refused: ftp://example.net/notes'), 'the host did not refuse the link to a new window')
    check(drv.s('GET', '/window/handles') == handles, 'a new window was opened')
    url = drv.s('GET', '/url')
    check(url.startswith('app://localhost/'), f'the link navigated to {url}')
    drv.script("document.getElementById('qm-open').remove(); document.getElementById('qm-link').remove();")


def launch_window(env=None, desk=None):
    """A launch of its own (on the desktop desk, with its environment env, when given): its driver,
    its window and the page's size as a function."""
    launch = webdriver.Driver(APP, env=env)
    try:
        check(launch.wait_for("return document.readyState === 'complete'"), 'page did not load')
        w = desk.wait_client(TITLE) if desk else display.wait_window(TITLE)
        check(w is not None, 'no window')
    except Exception:
        launch.close()
        raise
    return launch, w, lambda: tuple(launch.script('return [window.innerWidth, window.innerHeight]'))


def wait_until(cond, timeout=5):
    """Waits for cond to hold (the caller checks what it sees afterwards)."""
    deadline = time.time() + timeout
    while time.time() < deadline and not cond():
        time.sleep(0.1)


def test_a_new_launch_restores_the_page_size():
    """The first window of a launch is made before its menu bar is filled; the page still gets the
    size saved when the last launch quit."""
    saved = window_state_saved()
    check((saved['width'], saved['height']) == (1280, 820), f'Quit saved {saved}')
    launch, w, size = launch_window()
    try:
        wait_until(lambda: size() == (1280, 820))
        a = display.attributes(w)
        check(size() == (1280, 820), f'the page is {size()} in a window of {a.width}x{a.height}')
        hints = display.size_hints(w)
        check(hints.min_height == 768, f'minimum height {hints.min_height} in {a.height}')
    finally:
        launch.close()


def test_the_configuration_folder_is_private_from_the_start():
    """The first save of the window state makes the configuration folder, which holds the key file
    too: the user's alone at once, so that no launch has to narrow it."""
    folder = os.path.dirname(window_state_path())
    mode = os.stat(folder).st_mode & 0o777
    check(mode == 0o700, f'{folder} was made {oct(mode)}')
    check('folder of the key file' not in app_log(), 'the launch narrowed the configuration folder it made')


def test_a_launch_keeps_what_the_screen_forced_apart_from_the_saved_geometry():
    """A saved page wider than this 1600 px screen and lower than the smallest page: the window
    opens as wide as the screen leaves it beside its frame, with the smallest page (the menu bar
    counted once it is filled), at its saved height on the screen, moved left as far as its frame
    needs; quitting there keeps the user's width and place, not those the screen forced."""
    with open(window_state_path(), 'w', encoding='utf-8') as f:
        json.dump({'main': {'width': 1700, 'height': 700, 'x': 30, 'y': 40}}, f)
    launch, w, size = launch_window()
    pid = next((p for p in webdriver.child_pids(launch.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
    try:
        (fx, fy, fw, fh), _, (left, right, top, bottom) = display.framed_geometry(w)
        wide = 1600 - left - right
        wait_until(lambda: display.attributes(w).height == 768 and display.attributes(w).width == wide)
        (fx, fy, fw, fh), _, _ = display.framed_geometry(w)
        a = display.attributes(w)
        menu = a.height - size()[1]
        check((a.width, a.height) == (wide, 768) and menu > 0,
              f'the window is {a.width}x{a.height} with a page of {size()}, not {wide}x768 with its menu bar')
        check((fx, fy) == (0, 40), f'the window\'s frame is at {fx},{fy}')
    finally:
        launch.close()
    wait_until(lambda: not pid or not os.path.exists(f'/proc/{pid}'), 15)
    saved = window_state_saved()
    check((saved['width'], saved['height']) == (1700, 700), f'the size the screen forced was saved: {saved}')
    check((saved.get('x'), saved.get('y')) == (30, 40), f'the place the screen forced was saved: {saved}')


def test_crashed_web_process_reloads_the_page():
    """In a launch of its own: the automation session ends with the crashed page."""
    global drv, app_pid
    drv = webdriver.Driver(APP)
    app_pid = next((p for p in webdriver.child_pids(drv.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
    check(drv.wait_for("return document.readyState === 'complete' && !!window.__quillmere"), 'page did not load')
    check(wait_log('the page listens', last=True), 'the page never said it listens')
    web = [p for p in webdriver.process_tree(app_pid) if webdriver.comm(p).startswith('WebKitWebProces')]
    check(web, 'no web process found')
    for p in web:
        os.kill(p, 9)
    check(wait_log('web process ended', last=True), 'the web process ending was not noticed')
    check(wait_log('the page listens', count=2, last=True, timeout=15), 'the page was not loaded again')
    check(os.path.exists(f'/proc/{app_pid}'), 'the application ended with its web process')
    os.kill(app_pid, 15)
    check(wait_log('exiting with status 0', last=True), 'SIGTERM did not end the application')
    drv.close()


def test_close_keeps_process_and_second_launch_reopens():
    w = display.wait_window(TITLE)
    check(w is not None, 'no window')
    # The size the window had when it closed comes back with the rebuilt window.
    display.resize(w, 1280, 820 + menu_bar_height(w))
    wait_page_size(w, 1280, 820)
    display.key(w, 'Control_L+w')
    check(display.wait_window(TITLE, present=False), 'Ctrl+W did not close the window')
    time.sleep(1.0)
    check(app_pid and os.path.exists(f'/proc/{app_pid}'), 'the process ended with its window')
    check(wait_log('staying alive without a window'), 'the exit request after the close was not prevented')
    second = subprocess.run([APP, '--automation'], timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(second.returncode == 0, f'second launch exited {second.returncode}')
    check(display.wait_window(TITLE) is not None, 'the second launch did not bring the window back')
    check(wait_log('window main created', count=2), 'the window was not rebuilt')
    # The rebuilt window shows the page afresh, with its script interface.
    handles = drv.s('GET', '/window/handles')
    check(handles, 'the automation session does not see the rebuilt window')
    drv.s('POST', '/window', {'handle': handles[-1]})
    check(drv.wait_for("return document.readyState === 'complete' && !!window.__quillmere"),
          'the rebuilt window did not load the page')
    check(drv.invoke('app_version') == {'ok': '0.2.2'}, 'the rebuilt page cannot invoke')
    wait_page_size(display.wait_window(TITLE), 1280, 820)


def start_hanging_run():
    """Starts a stand-in run and waits until it shows as running; its id."""
    staged = os.path.join(HOME, 'journal.md')
    with open(staged, 'w') as f:
        f.write('# Monday\nI walked to the river with Ana and we talked about the garden.\n' * 50)
    drv.script("window.__progress = []; window.__quillmere.listen('pipeline-progress',"
               " (p) => window.__progress.push(p));")
    r = drv.invoke('run_pipeline', {'paths': [staged], 'mode': 'local'})
    check('ok' in r, f'run_pipeline gave {r}')
    run_id = r['ok']
    # The stand-in engine hangs (QUILLMERE_STANDIN_HANG): the run stays running until Quit.
    deadline = time.time() + 15
    mine = []
    while time.time() < deadline:
        runs = drv.invoke('list_runs').get('ok') or []
        mine = [x for x in runs if isinstance(x, dict) and run_id in json.dumps(x)]
        if mine and '"running"' in json.dumps(mine[0]):
            # The run thread's progress lines reach the page as events.
            check(drv.wait_for('return window.__progress.length > 0', timeout=10),
                  'no pipeline-progress event reached the page')
            return run_id
        time.sleep(0.2)
    raise AssertionError(f'the run {run_id} never showed as running: {mine}')


def paused_flag_text(run_id):
    """The run's "paused.flag" (with the reason it was paused), or None when it has none."""
    for path in glob.glob(os.path.join(HOME, '.quillmere', 'logs', '**', run_id, 'paused.flag'), recursive=True):
        with open(path, encoding='utf-8') as f:
            return f.read()
    return None


def test_quit_runs_cleanup_once():
    w = display.wait_window(TITLE)
    check(w is not None, 'no window')
    run_id = start_hanging_run()
    display.key(w, 'Control_L+q')
    deadline = time.time() + 15
    while time.time() < deadline and app_pid and os.path.exists(f'/proc/{app_pid}'):
        try:
            with open(f'/proc/{app_pid}/stat') as f:
                if f.read().split(') ')[1].startswith('Z'):
                    break
        except OSError:
            break
        time.sleep(0.1)
    log = app_log()
    check(log.count('exiting with status 0') == 1, 'Quit did not end the application once')
    check(log.count('exit request: active runs cleaned up') == 1, 'the exit clean-up did not run once')
    check(log.count('cleanup_active_runs_on_exit: SIGKILL') == 1 and f'run={run_id}' in log,
          'the active run was not stopped exactly once')
    flag = paused_flag_text(run_id)
    check(flag is not None, 'the run is not paused after Quit')
    check('paused because the app was closed mid-run \u2014 resume to continue' in flag,
          f'paused run without its reason: {flag}')


def test_log_file_that_cannot_be_opened_ends_the_start():
    # A usable state folder (so the lock is taken) whose "sessions" is a file: no session
    # folder, so no log file.
    home = os.path.join(HOME, 'no-sessions-home')
    os.makedirs(os.path.join(home, '.quillmere'))
    sessions_file = os.path.join(home, '.quillmere', 'sessions')
    with open(sessions_file, 'w') as f:
        f.write('x')
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'))
    r = subprocess.run([APP], env=env, timeout=30, capture_output=True, text=True)
    check(r.returncode == 101, f'exit status {r.returncode}')
    lines = [line for line in r.stderr.splitlines() if 'log file' in line]
    check(len(lines) == 1 and 'cannot open the log file' in lines[0] and sessions_file in lines[0],
          f'standard error: {r.stderr!r}')


def test_a_web_process_that_keeps_ending_is_reloaded_after_growing_pauses():
    # A launch of its own whose web process cannot start (no GL driver is listed for it): it ends
    # at once, every time.
    home = os.path.join(HOME, 'broken-graphics-home')
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
               __EGL_VENDOR_LIBRARY_FILENAMES=os.path.join(home, 'no-such-driver.json'))
    proc = subprocess.Popen([APP, '--automation'], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    # Read until the fourth ending (however long the machine takes), noting when each came; a
    # launch that never gets there is ended after two minutes.
    endings, out = [], []
    guard = threading.Timer(120, proc.terminate)
    guard.start()
    try:
        for line in proc.stdout:
            out.append(line)
            if 'web process ended' in line:
                endings.append((time.monotonic(), line.rsplit('reloading the page', 1)[-1].strip()))
                if len(endings) == 4:
                    break
    finally:
        guard.cancel()
        proc.terminate()
        rest, _ = proc.communicate(timeout=60)
        out.append(rest)
    # Reloaded at once, then after 1 s, 2 s, 4 s: each pause at least as long as it says, not a loop.
    said = [what for _, what in endings]
    check(said == ['', 'in 1 s', 'in 2 s', 'in 4 s'], f'the reloads said {said}: {"".join(out)[-600:]!r}')
    for (before, what), (after, _) in zip(endings, endings[1:]):
        pause = int(what.split()[1]) if what else 0
        check(after - before >= pause * 0.9, f'a reload {what or "at once"} came after {after - before:.2f} s')
    check(proc.returncode == 0, f'exit status {proc.returncode}')


# --- The window on a desktop with a window manager (x11.Desktop: openbox, a panel) ---

SHOTS = os.environ.get('QUILLMERE_E2E_SHOTS')


def on_desktop(desk):
    """A launch on the desktop (x11.Desktop): its driver, its window once the window manager framed
    it, and the page's size as a function."""
    return launch_window(desk.client_env(), desk)


def end_launch(launch):
    """Ends the launch as Quit would and waits until the process is gone (its state written)."""
    pid = next((p for p in webdriver.process_tree(launch.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
    launch.close()
    wait_until(lambda: not pid or not os.path.exists(f'/proc/{pid}'), 15)


def frame_fits(desk, w):
    """Whether the window with its frame lies inside the work area, and what was seen. Where the
    window manager publishes no work area (i3, whose tiles it keeps off its docks itself), inside
    the screen."""
    (fx, fy, fw, fh), own, extents = desk.framed_geometry(w)
    ax, ay, aw, ah = desk.work_area() or desk.screen()
    fits = fx >= ax and fy >= ay and fx + fw <= ax + aw and fy + fh <= ay + ah
    return fits, (f'the frame {fw}x{fh} at {fx},{fy} (window {own[0]}x{own[1]}, frame extents {extents}) '
                  f'in the work area {aw}x{ah} at {ax},{ay}')


def test_a_first_window_and_its_frame_fit_the_desktop():
    """A first launch on desktops a window manager runs (openbox, with and without a top panel):
    the window with its frame lies in the room the panel leaves, and its minimum with the frame
    fits there too, so that the user cannot be made to hold it larger."""
    problems = []
    # At scale 2 the frame's odd number of pixels is counted whole.
    for width, height, panel, scale in ((1366, 768, 30, 1), (1280, 720, 0, 1), (800, 600, 30, 1),
                                        (2732, 1536, 60, 2)):
        if os.path.exists(window_state_path()):
            os.remove(window_state_path())
        desk = x11.Desktop(width, height, panel)
        try:
            env = desk.client_env()
            if scale != 1:
                env['GDK_SCALE'] = str(scale)
            launch, w, size = launch_window(env, desk)
            try:
                wait_until(lambda: frame_fits(desk, w)[0], 10)
                fits, seen = frame_fits(desk, w)
                hints = desk.size_hints(w)
                _, _, (_, _, top, bottom) = desk.framed_geometry(w)
                room = desk.work_area()[3] - top - bottom
                label = f'{width}x{height}' + (f' with a {panel} px panel' if panel else '') + \
                    (f' at scale {scale}' if scale != 1 else '')
                if SHOTS:
                    os.makedirs(SHOTS, exist_ok=True)
                    x11.save_screen_png(desk, os.path.join(SHOTS, f'openbox-{width}x{height}.png'))
                print(f'  {label}: {seen}; page {size()}; minimum {hints.min_width}x{hints.min_height}', flush=True)
                if not fits:
                    problems.append(f'{label}: {seen}')
                if hints.min_height > room:
                    problems.append(f'{label}: the minimum height {hints.min_height} is more than the {room} px left')
            finally:
                end_launch(launch)
        finally:
            desk.stop()
    check(not problems, '; '.join(problems))


def test_a_maximized_start_returns_to_the_saved_size():
    """Quit maximized, started again: restored, the page has the size saved before, and that
    size is saved again (the menu bar is not taken from it at each launch)."""
    os.makedirs(os.path.dirname(window_state_path()), mode=0o700, exist_ok=True)
    with open(window_state_path(), 'w', encoding='utf-8') as f:
        json.dump({'main': {'width': 1440, 'height': 900, 'maximized': True}}, f)
    desk = x11.Desktop(1600, 1000)
    try:
        launch, w, size = on_desktop(desk)
        try:
            wait_until(lambda: desk.maximized(w), 10)
            check(desk.maximized(w), 'the window did not start maximized')
            desk.set_maximized(w, False)
            wait_until(lambda: not desk.maximized(w) and size() == (1440, 900), 10)
            a = desk.attributes(w)
            check(size() == (1440, 900), f'restored, the page is {size()} in a window of {a.width}x{a.height}')
        finally:
            end_launch(launch)
    finally:
        desk.stop()
    saved = window_state_saved()
    check((saved['width'], saved['height']) == (1440, 900) and not saved.get('maximized'), f'saved {saved}')


def check_under_each(runs, fine):
    """Runs each (label, window manager, run) of runs, where run() tells what went wrong as a list
    of sentences; prints each outcome (fine where nothing went wrong) with its time, and fails with
    every problem found, labelled."""
    problems = []
    for label, wm, run in runs:
        if not shutil.which(wm):
            problems.append(f'{label}: not installed')
            continue
        begun = time.monotonic()
        try:
            found = run()
        except Exception as e:
            found = [str(e)]
        print(f'  {label}: {"; ".join(found) or fine} [{time.monotonic() - begun:.1f} s]', flush=True)
        problems += [f'{label}: {p}' for p in found]
    check(not problems, '; '.join(problems))


# The window managers users have besides openbox, each of which handles a window in its own way:
# xfwm4, fluxbox and icewm frame and maximize as openbox does; i3 tiles it.
WINDOW_MANAGERS = ('openbox', 'xfwm4', 'fluxbox', 'icewm', 'i3')


def geometry_under(wm, page, place):
    """One launch under the window manager wm on a 1440 x 900 desktop with a 60 px panel (room for
    the window at its minimum, not for the file chooser's usual size), with the page size and
    place saved on a larger screen; what went wrong, as a list of sentences."""
    problems = []
    width, height = page
    os.makedirs(os.path.dirname(window_state_path()), mode=0o700, exist_ok=True)
    with open(window_state_path(), 'w', encoding='utf-8') as f:
        json.dump({'main': {'width': width, 'height': height, 'x': place[0], 'y': place[1]}}, f)
    desk = x11.Desktop(1440, 900, 60, wm=wm)
    tiling = wm == 'i3'
    try:
        launch, w, size = on_desktop(desk)
        try:
            # The saved place is brought into the room the panel leaves on this screen.
            wait_until(lambda: frame_fits(desk, w)[0] and (tiling or size() == page), 10)
            fits, seen = frame_fits(desk, w)
            if not fits:
                problems.append(f'opened: {seen}')
            if not tiling and size() != page:
                problems.append(f'opened with a page of {size()}, not {page}')
            # The file chooser fits the screen with its buttons.
            gaction('Activate', 'menu-add-file', '[]', '{}')
            chooser = desk.wait_client('Choose File')
            if chooser is None:
                problems.append('no file chooser')
            else:
                wait_until(lambda: frame_fits(desk, chooser)[0], 5)
                fits, seen = frame_fits(desk, chooser)
                if not fits:
                    problems.append(f'the file chooser: {seen}')
                desk.key(chooser, 'Escape')
                wait_until(lambda: desk.find_client('Choose File') is None, 10)
            if not tiling:
                # Maximized and restored, the page has the user's size again; quit maximized, that
                # size is what is saved.
                for on in (True, False, True):
                    desk.set_maximized(w, on)
                    wait_until(lambda: desk.maximized(w) == on and (on or size() == page), 10)
                    if desk.maximized(w) != on:
                        problems.append(f'the window did not {"maximize" if on else "restore"}')
                    elif not on and size() != page:
                        problems.append(f'restored, the page is {size()}')
                maximized_page = size()
        finally:
            end_launch(launch)
    finally:
        desk.stop()
    saved = window_state_saved()
    if (saved['width'], saved['height']) != page:
        problems.append(f'saved {saved}' + ('' if tiling else f' after a maximized page of {maximized_page}'))
    return problems


def test_a_window_managers_sizes_and_places_are_not_the_users():
    """Under each window manager: a place saved on a larger screen opens inside the work area, the
    file chooser fits it, restored from maximized the page has the user's size, and quitting
    maximized (or tiled) saves that size, not the one the window manager gave."""
    check_under_each([(wm, wm, lambda wm=wm: geometry_under(wm, (1100, 760), (900, 500))) for wm in WINDOW_MANAGERS],
                     'as the user left it')


def next_start_maximized(desk, problems):
    """The launch after a maximized quit, on the desktop desk, as on_desktop gives it once the
    window is maximized; that it is not is added to the problems."""
    launch, w, size = on_desktop(desk)
    wait_until(lambda: desk.maximized(w), 10)
    if not desk.maximized(w):
        problems.append('the next start is not maximized')
    return launch, w, size


# Laptop screens with a panel, whose work area is little taller than the window's smallest size
# with its frame: there the window's minimum is the whole room its normal frame leaves.
LAPTOP_SCREENS = ((1366, 768), (1280, 720))
LAPTOP_PANEL = 27
# Those that maximize (i3 tiles).
RESTORING_WINDOW_MANAGERS = tuple(wm for wm in WINDOW_MANAGERS if wm != 'i3')


def restore_under(wm, width, height):
    """Under the window manager wm on a laptop's screen with a panel, with a size and place saved on
    a larger screen: the window made narrower by hand, maximized and restored, has the page the
    user made, its frame inside the work area; quit maximized, the next start is maximized and
    restores to that page too, and what the second launch saves is that page and the place saved
    on the larger screen, not the one this screen forced. What went wrong, as a list of
    sentences."""
    problems = []
    place = (480, 300)
    os.makedirs(os.path.dirname(window_state_path()), mode=0o700, exist_ok=True)
    with open(window_state_path(), 'w', encoding='utf-8') as f:
        json.dump({'main': {'width': 1440, 'height': 900, 'x': place[0], 'y': place[1]}}, f)
    desk = x11.Desktop(width, height, LAPTOP_PANEL, wm=wm)

    def restore(w, size, page, when):
        desk.set_maximized(w, False)
        wait_until(lambda: not desk.maximized(w) and size() == page and frame_fits(desk, w)[0], 10)
        fits, seen = frame_fits(desk, w)
        if desk.maximized(w):
            problems.append(f'{when}: the window did not restore')
        elif size() != page or not fits:
            problems.append(f'{when}: restored, the page is {size()} (not {page}); {seen}')

    def maximize(w, when):
        desk.set_maximized(w, True)
        wait_until(lambda: desk.maximized(w), 10)
        if not desk.maximized(w):
            problems.append(f'{when}: the window did not maximize')

    try:
        launch, w, size = on_desktop(desk)
        try:
            wait_until(lambda: frame_fits(desk, w)[0], 10)
            # The screen is too short for a lower window than the smallest: the user makes it
            # narrower, and a second later maximizes it (a size the window manager gives just before
            # it maximizes is not taken for the user's).
            page = (1100, size()[1])
            desk.resize(w, 1100, desk.attributes(w).height)
            wait_until(lambda: size() == page, 10)
            if size() != page:
                problems.append(f'made narrower, the page is {size()}')
                page = size()
            time.sleep(1.5)  # the user's pause, not a wait for the window
            maximize(w, 'first start')
            restore(w, size, page, 'first start')
            maximize(w, 'first start, again')
        finally:
            end_launch(launch)
        saved = window_state_saved()
        if (saved['width'], saved['height']) != page or not saved.get('maximized'):
            problems.append(f'quit maximized, saved {saved}')
        launch, w, size = next_start_maximized(desk, problems)
        try:
            if desk.maximized(w):
                restore(w, size, page, 'next start')
        finally:
            end_launch(launch)
        saved = window_state_saved()
        if (saved['width'], saved['height'], saved.get('x'), saved.get('y')) != page + place:
            problems.append(f'quit restored, saved {saved}')
    finally:
        desk.stop()
    return problems


def test_restore_on_a_laptops_screen():
    """Under each window manager, on each laptop screen: a maximized window restores to the size the
    user gave it, inside the work area, in the launch that maximized it and in the next one."""
    check_under_each([(f'{wm} at {width}x{height}', wm, lambda wm=wm, width=width, height=height:
                       restore_under(wm, width, height))
                      for wm in RESTORING_WINDOW_MANAGERS for width, height in LAPTOP_SCREENS],
                     'restored as the user left it')


def place_through_a_maximized_quit(wm):
    """Under the window manager wm on a 1920 x 1080 desktop with a panel, with a place saved: the
    window dragged to another place, maximized a moment later and quit maximized starts maximized,
    and restored it is where the user dragged it; that place is what both launches save. What went
    wrong, as a list of sentences."""
    problems = []
    os.makedirs(os.path.dirname(window_state_path()), mode=0o700, exist_ok=True)
    with open(window_state_path(), 'w', encoding='utf-8') as f:
        json.dump({'main': {'width': 1100, 'height': 760, 'x': 300, 'y': 200}}, f)
    desk = x11.Desktop(1920, 1080, LAPTOP_PANEL, wm=wm)

    def place(w):
        return desk.framed_geometry(w)[0][:2]
    try:
        launch, w, size = on_desktop(desk)
        try:
            wait_until(lambda: place(w) == (300, 200), 10)
            if place(w) != (300, 200):
                problems.append(f'opened at {place(w)}, not at the saved 300,200')
            desk.drag_by_title(w, 400, -50)
            wait_until(lambda: place(w) != (300, 200), 10)
            dragged = place(w)
            if dragged == (300, 200):
                problems.append('the window did not move')
            time.sleep(1.5)  # the user's pause, not a wait for the window
            desk.set_maximized(w, True)
            wait_until(lambda: desk.maximized(w), 10)
            if not desk.maximized(w):
                problems.append('the window did not maximize')
        finally:
            end_launch(launch)
        saved = window_state_saved()
        if (saved['width'], saved['height'], saved.get('x'), saved.get('y')) != (1100, 760) + dragged \
                or not saved.get('maximized'):
            problems.append(f'dragged to {dragged} and quit maximized, saved {saved}')
        launch, w, size = next_start_maximized(desk, problems)
        try:
            desk.set_maximized(w, False)
            wait_until(lambda: not desk.maximized(w) and place(w) == dragged, 10)
            if desk.maximized(w) or place(w) != dragged:
                problems.append(f'the next start restored to {place(w)}, not to {dragged}')
        finally:
            end_launch(launch)
        saved = window_state_saved()
        if (saved['width'], saved['height'], saved.get('x'), saved.get('y')) != (1100, 760) + dragged:
            problems.append(f'quit restored, saved {saved}')
    finally:
        desk.stop()
    return problems


def test_the_place_is_kept_through_a_maximized_quit():
    """Under each window manager that maximizes: a window dragged, then quit maximized, restores to
    where it was dragged at the next start."""
    check_under_each([(wm, wm, lambda wm=wm: place_through_a_maximized_quit(wm)) for wm in RESTORING_WINDOW_MANAGERS],
                     'restored where the user dragged it')


# The screens on which GNOME's window manager (mutter) maximized every new window of the size the
# program chose (most of the work area), each with a panel.
MUTTER_SCREENS = ((1366, 768), (1280, 720), (1440, 900), (1600, 900))


def day_under_mutter(width, height):
    """An ordinary day under mutter on the screen width x height with a panel, from a first start:
    the window opens normal, inside the work area and no smaller than its minimum; maximized and
    restored it has that page again; quit maximized, the next start is maximized and restores to
    it too; a size the user drags is what the next start opens at, normal. What is saved is the
    configured size until the user drags one. What went wrong, as a list of sentences."""
    problems = []
    if os.path.exists(window_state_path()):
        os.remove(window_state_path())
    desk = x11.Desktop(width, height, LAPTOP_PANEL, wm='mutter')

    def normal_inside(w, size, page, when):
        wait_until(lambda: not desk.maximized(w) and frame_fits(desk, w)[0] and (page is None or size() == page), 10)
        fits, seen = frame_fits(desk, w)
        hints = desk.size_hints(w)
        smallest = (hints.min_width, hints.min_height - menu_bar(w, size))
        if desk.maximized(w):
            problems.append(f'{when}: maximized')
        elif not fits or (page is not None and size() != page) or size()[0] < smallest[0] or size()[1] < smallest[1]:
            problems.append(f'{when}: the page is {size()} (smallest {smallest}, wanted {page}); {seen}')
        return size()

    def maximize(w, when):
        desk.set_maximized(w, True)
        wait_until(lambda: desk.maximized(w), 10)
        if not desk.maximized(w):
            problems.append(f'{when}: the window did not maximize')

    def menu_bar(w, size):
        return desk.attributes(w).height - size()[1]

    try:
        launch, w, size = on_desktop(desk)
        try:
            page = normal_inside(w, size, None, 'first start')
            maximize(w, 'first start')
            desk.set_maximized(w, False)
            normal_inside(w, size, page, 'first start, restored')
            maximize(w, 'first start, again')
        finally:
            end_launch(launch)
        saved = window_state_saved()
        if (saved['width'], saved['height']) != (1440, 900) or not saved.get('maximized'):
            problems.append(f'quit maximized, saved {saved}')
        launch, w, size = next_start_maximized(desk, problems)
        try:
            desk.set_maximized(w, False)
            normal_inside(w, size, page, 'next start, restored')
            # The user makes it a little smaller, by its frame, where its minimum lets them.
            hints = desk.size_hints(w)
            bar = menu_bar(w, size)
            own = (max(page[0] - 20, hints.min_width), max(page[1] - 20, hints.min_height - bar))
            if own != page:
                desk.resize(w, own[0], own[1] + bar)
                wait_until(lambda: size() == own, 10)
        finally:
            end_launch(launch)
        saved = window_state_saved()
        if (saved['width'], saved['height']) != (own if own != page else (1440, 900)) or saved.get('maximized'):
            problems.append(f'made {own} and quit, saved {saved}')
        launch, w, size = on_desktop(desk)
        try:
            normal_inside(w, size, own, 'the start after')
        finally:
            end_launch(launch)
    finally:
        desk.stop()
    return problems


def test_a_day_under_mutter():
    """Under GNOME's window manager, on each screen up to 1600 x 900: the window opens normal, and
    keeps the sizes the program and the user gave it through maximize, restore and restarts."""
    check_under_each([(f'mutter at {width}x{height}', 'mutter', lambda width=width, height=height:
                       day_under_mutter(width, height)) for width, height in MUTTER_SCREENS],
                     'normal, inside the work area, at the size it opened or was made')


try:
    case('page loads with the script interface', test_page_loaded)
    case('window size and minimum', test_window_size_and_minimum)
    case('the saved window state is the page\'s size and restores it', test_window_state_round_trip)
    case('the configuration folder is private from the start', test_the_configuration_folder_is_private_from_the_start)
    case('Export Selected\u2026 starts disabled', test_export_menu_item_starts_disabled)
    case('invoke round trip', test_invoke_round_trip)
    case('errors reject the invoke', test_errors_reject)
    case('host operations are checked', test_host_operations_are_checked)
    case('the page runs under a strict Content-Security-Policy', test_strict_content_security_policy)
    case('Ctrl+, delivers open-settings', test_ctrl_comma_opens_settings)
    case('dialogs answer the page', test_dialogs_answer_the_page)
    case('files dropped on the page arrive as events with their paths', test_files_dropped_on_the_page)
    case('navigation to another origin is refused', test_navigation_refused)
    case('menu items reach the page as events', test_menu_items_reach_the_page)
    case('the About box shows the application icon', test_about_box_shows_the_application_icon)
    case('closing keeps the process; a second launch reopens', test_close_keeps_process_and_second_launch_reopens)
    case('Quit ends the application once', test_quit_runs_cleanup_once)
    case('a log file that cannot be opened ends the start', test_log_file_that_cannot_be_opened_ends_the_start)
    case('a web process that keeps ending is reloaded after growing pauses',
         test_a_web_process_that_keeps_ending_is_reloaded_after_growing_pauses)
    drv.close()
    case('a new launch restores the page size', test_a_new_launch_restores_the_page_size)
    case('a launch keeps what the screen forced apart from the saved geometry',
         test_a_launch_keeps_what_the_screen_forced_apart_from_the_saved_geometry)
    case('on desktops with a window manager and a panel a first window fits with its frame',
         test_a_first_window_and_its_frame_fit_the_desktop)
    case('under a window manager a maximized start returns to the saved size',
         test_a_maximized_start_returns_to_the_saved_size)
    case('under each window manager the sizes and places it gives are not saved as the user\'s',
         test_a_window_managers_sizes_and_places_are_not_the_users)
    case('under each window manager a window maximized on a laptop\'s screen restores to the user\'s size',
         test_restore_on_a_laptops_screen)
    case('under each window manager a window dragged and quit maximized restores where it was dragged',
         test_the_place_is_kept_through_a_maximized_quit)
    case('under mutter the window opens normal and keeps its sizes through a day', test_a_day_under_mutter)
    case('a crashed web process reloads the page', test_crashed_web_process_reloads_the_page)
finally:
    drv.close()

finish()

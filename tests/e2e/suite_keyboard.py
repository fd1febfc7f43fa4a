"""The main paths by keyboard alone in the real window, with key presses as a user makes them
(XTEST): open a run, a result, a citation of the chat, and a dialog that keeps the focus until it
closes and then gives it back. Every action that removes, disables or replaces the focused control
hands the focus to its successor, never to the page body; the call table of run details keeps its
focused row in view; and every control the keys reach shows a focus ring of at least 3:1 against
what surrounds it."""
import json
import os
import time
import sys

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
import x11  # noqa: E402
from harness import APP, HOME, TITLE, Skip, case, check, finish, finished_run, returning_user, select_focused_run, wait_script  # noqa: E402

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
# What has the focus, for messages.
ACTIVE = ("const a = document.activeElement; if (!a || a === document.body) return 'the body';"
          " return a.tagName.toLowerCase() + (a.className ? '.' + String(a.className).split(' ').join('.') : '')"
          " + (a.getAttribute('aria-label') ? `[${a.getAttribute('aria-label')}]` : '');")

# The focus ring of the focused control: its outline, at least 2 px wide, at least 3:1 against
# the colour it is drawn on (the control's own surface for a ring drawn inside it, else the
# surface around it). Null when it is good, else what is wrong.
RING = r"""
const el = document.activeElement;
if (!el || el === document.body) return 'nothing has the focus';
const parse = (c) => { const m = c.match(/rgba?\(([^)]+)\)/); if (!m) return [0, 0, 0, 0];
  const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number); return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1]; };
const over = (top, below) => top.slice(0, 3).map((x, i) => x * top[3] + below[i] * (1 - top[3])).concat([1]);
const surface = (n) => { const layers = [];
  for (; n; n = n.parentElement) { const c = parse(getComputedStyle(n).backgroundColor); if (c[3] > 0) { layers.push(c); if (c[3] >= 1) break; } }
  let out = [255, 255, 255, 1]; for (const l of layers.reverse()) out = over(l, out); return out; };
const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const st = getComputedStyle(el);
const width = parseFloat(st.outlineWidth) || 0;
if (st.outlineStyle === 'none' || width < 2) return `no ring (outline ${st.outlineStyle} ${st.outlineWidth})`;
const ground = parseFloat(st.outlineOffset) < 0 ? surface(el) : surface(el.parentElement);
const ring = over(parse(st.outlineColor), ground);
const r = ratio(ring, ground);
return r >= 3 ? null : `ring ${st.outlineColor} on rgb(${ground.slice(0, 3).map(Math.round)}) is ${r.toFixed(2)}:1`;
"""

rings = {}


PAGE_STATE = (
    "const rows = [...document.querySelectorAll('.run-row')].map((r) => `${r.dataset.runId}:${r.className}`);"
    "const said = [...document.querySelectorAll('[role=alert], [role=status], .toast')].map((e) => e.textContent)"
    "  .filter((t) => t && t.trim());"
    "const a = document.activeElement;"
    "return `focus ${a && a.tagName}.${a && a.className}; runs [${rows}]; said [${said}]`;")


def wait(source, what, timeout=15.0, *args):
    try:
        return wait_script(drv, source, what, timeout, *args)
    except AssertionError as e:
        # What the page shows when a wait fails: where the focus is, the runs and their states,
        # and what the page said.
        raise AssertionError(f'{e} ({drv.script(PAGE_STATE)})') from None


# Key releases the page has taken in. A key is pressed once the page has handled the one before,
# so that a check made after a key sees what that key did, however far behind a loaded machine
# leaves the page (two Tabs pressed before the page moved once would pass over a control).
KEYS_SEEN = ("if (window.__keysSeen === undefined) { window.__keysSeen = 0;"
             " window.addEventListener('keyup', () => { window.__keysSeen += 1; }, true); }"
             " return window.__keysSeen;")


def key(combo, settle=0.3):
    seen = drv.script(KEYS_SEEN) if drv else None
    display.key(win, combo, settle)
    if seen is not None:
        # The release may not reach the page when the key takes the focus out of it (Tab past
        # the last control): then the wait ends without it.
        drv.wait_for(f"return (window.__keysSeen || 0) > {seen}", timeout=5.0, interval=0.02)


def focused(selector):
    return drv.script(FOCUSED, selector)


def active():
    return drv.script(ACTIVE)


def ring(kind):
    """Checks the ring of the focused control, a control of this kind."""
    problem = drv.script(RING)
    rings.setdefault(kind, [])
    if problem:
        rings[kind].append(f'{active()}: {problem}')
    else:
        rings[kind].append(None)


def kind_here():
    """The kind of the focused control: its tag, and its type for fields and buttons."""
    return drv.script("const a = document.activeElement; return a.type ? `${a.tagName.toLowerCase()} ${a.type}`"
                      " : a.tagName.toLowerCase()")


def tab_to(selector, limit=60, back=False):
    """Presses Tab (Shift+Tab) until the focus is inside selector; false when it never gets there."""
    for _ in range(limit):
        if focused(selector):
            return True
        key('Shift_L+Tab' if back else 'Tab', 0.1)
    return focused(selector)


FOCUS_LOG = ("if (!window.__focusLog) { window.__focusLog = [];"
             " document.addEventListener('focusin', (e) => { const t = e.target;"
             " window.__focusLog.push(t.tagName.toLowerCase() + '.' + String(t.className).split(' ').join('.')"
             " + (t.dataset && t.dataset.runId ? `#${t.dataset.runId}` : '')); if (window.__focusLog.length > 12) window.__focusLog.shift(); }, true); }")


MODAL = '[role=dialog][aria-modal=true]'


def wraps_both_ways(what):
    """Tab from the focused control of the open dialog all the way round and back to it, then
    Shift+Tab all the way round back to it: every step stays in the dialog, so both directions
    wrap at the ends."""
    check(focused(MODAL), f'{what}: the focus is not in the dialog but on {active()}')
    drv.script("window.__wrapStart = document.activeElement;")
    back_home = "return document.activeElement === window.__wrapStart"
    # Then backwards the same way round (a dialog whose content moves may count its stops
    # differently).
    for combo, name in (('Tab', 'Tab'), ('Shift_L+Tab', 'Shift+Tab')):
        for i in range(80):
            key(combo, 0.1)
            check(focused(MODAL), f'{what}: {name} left the dialog for {active()} (step {i + 1})')
            if drv.script(back_home):
                break
        else:
            raise AssertionError(f'{what}: {name} never came back round to where it started')


def focus_lands(selector, what, timeout=10.0):
    """Waits until the focus is inside selector; the failure names where it is instead, and where
    it went before."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if focused(selector):
            return
        time.sleep(0.1)
    log = drv.script("return window.__focusLog || []")
    raise AssertionError(f'{what}: the focus is on {active()}, not {selector} (it went to {log})')


def sized(width, height):
    # The window may still be fitting itself to its menu bar just after it was made: ask again
    # until the size holds.
    for _ in range(5):
        display.resize(win, width, height)
        if display.wait_size(win, width, height, timeout=2.0):
            time.sleep(0.3)
            if display.wait_size(win, width, height, timeout=0.5):
                return True
    return False


def launch(environment):
    global drv, display, win
    if drv:
        drv.close()
    drv = webdriver.Driver(APP, env=environment)
    display = display or x11.Display()
    wait("return !!document.querySelector('.app .runs-pane, .wizard-modal')", 'the main screen', 20)
    drv.script(FOCUS_LOG)
    win = display.wait_window(TITLE)
    check(win is not None, 'no window')


def start():
    returning_user()
    launch(env)
    state['run'] = finished_run(drv, 'garden.md', JOURNAL)['run_id']
    wait(f"return !!document.querySelector(\".run-row[data-run-id='{state['run']}']\")", 'the run row', 20)


def test_open_a_run():
    start()
    runs = '.runs-pane [role=grid], .runs-pane [role=listbox]'
    if not drv.script("return !!document.querySelector(arguments[0])", runs):
        raise Skip('the runs list has no keyboard path on this branch')
    check(tab_to(runs), 'Tab never reaches the runs list')
    ring('grid row')
    key('Return')
    wait("return !!document.querySelector('.tree-pane .run-tree')", 'the run opened in the tree pane')
    state['opened'] = True


def test_open_a_result():
    if not state.get('opened'):
        raise Skip('no run opened by keyboard')
    # The tree's entries are listed a moment after the run opens.
    if not drv.wait_for("return !!document.querySelector('.tree-pane [role=tree]')"):
        raise Skip('the run tree has no keyboard path on this branch')
    check(tab_to('.tree-pane [role=tree]'), 'Tab never reaches the run tree')
    ring('tree row')
    # Down through the entries until one opens a document.
    for _ in range(12):
        key('Return')
        if drv.script("const c = document.querySelector('.doc-content'); return !!c && c.textContent.trim() !== ''"):
            return
        key('Down')
    raise AssertionError('no tree entry opened a document')


def test_find_gives_the_focus_back():
    check(focused('.tree-pane [role=tree]'), f'the focus left the run tree: {active()}')
    drv.script("window.__findOpener = document.activeElement;")
    key('Control_L+f')
    focus_lands('.find-bar input', 'Ctrl+F')
    ring('text field')
    for ch in 'river':
        key(ch, 0.05)
    wait("const c = document.querySelector('.find-count'); return c && c.textContent !== ''", 'the find counter')
    key('Escape')
    wait("return !document.querySelector('.find-bar')", 'Escape did not close the find bar')
    check(drv.script("return document.activeElement === window.__findOpener"),
          f'Escape in the find bar left the focus on {active()}, not where Ctrl+F was pressed')


# A link from a result to the evidence in its source document.
EVIDENCE = '.md-pane a.md-wikilink[title^="Open "], .md-pane .prov-leaf'


def test_following_a_provenance_link():
    # Through the tree, opening folders, until a page with provenance links is shown.
    check(focused('.tree-pane [role=tree]'), f'the focus left the run tree: {active()}')
    key('Home')
    expanded = "return document.activeElement.getAttribute('aria-expanded')"
    for _ in range(60):
        if drv.script("return !!document.querySelector(arguments[0])", EVIDENCE):
            break
        state_ = drv.script(expanded)
        if state_ == 'false':
            key('Right', 0.1)
        elif state_ is None:
            key('Return', 0.1)
            if drv.wait_for("return !!document.querySelector(arguments[0])".replace('arguments[0]', repr(EVIDENCE)), timeout=1.0):
                break
        key('Down', 0.1)
    else:
        raise AssertionError('no page of the tree shows provenance links')
    check(tab_to(EVIDENCE, limit=120), 'Tab never reaches a provenance link')
    ring('link')
    key('Return')
    wait("return !document.querySelector(arguments[0])", 'the link did not lead to its source', 15, EVIDENCE)
    focus_lands('.md-pane .doc-content', 'after following a provenance link')
    # The cited mark (the flashed one), when it opens its fact, takes the focus itself.
    cited = '.md-pane .doc-content .transient-highlight'
    if drv.wait_for(f"const m = document.querySelector('{cited}'); return !!m && m.matches('[role=link]')", timeout=5.0):
        focus_lands(cited, 'after following a provenance link to a mark that opens its fact')
        ring('document mark link')
    else:
        ring('document')


def test_back_until_it_is_disabled():
    back = '.md-nav button[aria-label=Back]'
    if not drv.script(f"const b = document.querySelector('{back}'); return !!b && !b.disabled"):
        raise Skip('no page to go back to')
    check(tab_to(back, back=True), 'Shift+Tab never reaches Back')
    ring('button')
    # What the pane shows, and whether Back can still go back: the next key is sent only once the
    # last one has taken, or it could land on Forward once the focus has moved there.
    shown = ("const t = document.querySelector('.md-pane-title'), c = document.querySelector('.md-pane .doc-content');"
             f" return JSON.stringify([t && t.textContent, c && c.textContent, document.querySelector('{back}').disabled])")
    for _ in range(10):
        before = drv.script(shown)
        key('Return')
        # ...and once the focus is back on the pane's buttons (the page gives it back after it settles).
        drv.wait_for(f"return ((s) => s !== {json.dumps(before)})((() => {{ {shown} }})())"
                     " && !!document.activeElement && !!document.activeElement.closest('.md-nav')", timeout=15)
        check(active() != 'the body', 'Back left the focus on the body')
        if drv.script(f"return document.querySelector('{back}').disabled"):
            focus_lands('.md-nav button[aria-label=Forward]', 'Back once it is disabled')
            return
    raise AssertionError('Back never became disabled')


def test_follow_a_citation():
    check(drv is not None, 'no window')
    # The smallest window: the chat panel and the document pane have the least room.
    check(sized(1024, 768), 'the window did not take 1024 x 768')
    check(tab_to('.chatbot-helper-pill, .chatbot-helper-panel'), 'Tab never reaches the chat')
    if drv.script("return !!document.querySelector('.chatbot-helper-pill')"):
        ring('chat pill')
        key('Return')
    wait("return !!document.querySelector('.chatbot-helper-panel textarea')", 'the open chat panel')
    wait("return !!document.querySelector('.chatbot-run-bar .chatbot-picker-toggle')", 'the run in the picker', 30)
    check(tab_to('.chatbot-helper-panel textarea'), 'Tab never reaches the message box')
    ring('text area')
    drv.s('POST', f"/element/{next(iter(drv.s('POST', '/element', {'using': 'css selector', 'value': '.chatbot-helper-panel textarea'}).values()))}/value",
          {'text': QUESTION})
    key('Return')
    wait("return !!document.querySelector('.chatbot-turn-done .chatbot-resources-title')", 'a finished answer', 30)
    # The message box, disabled while the answer streamed, has the focus back.
    focus_lands('.chatbot-helper-panel textarea', 'after the answer')
    check(tab_to('.chatbot-helper-cite'), 'Tab never reaches the citation')
    ring('chat citation')
    key('Return')
    mark = wait("const m = document.querySelector('.md-pane [id^=\"offset-\"]'); return m && m.id", 'the cited place')
    # The cited place takes the focus once the document has laid it out; until then a key pressed
    # (the next case's) could be taken from whatever holds the focus when it arrives.
    focus_lands('.md-pane', 'after following a citation of the chat')
    # Nothing of the chat panel lies over the cited place.
    covered = drv.script(
        "const el = document.getElementById(arguments[0]); el.scrollIntoView({block: 'center'});"
        "const r = el.getBoundingClientRect(); const hit = document.elementFromPoint(r.left + 2, r.top + r.height / 2);"
        "return !!hit && !!hit.closest('.chatbot-helper-panel');", mark)
    check(not covered, 'the chat panel covers the followed citation')


def test_collapse_chat_focuses_the_pill():
    if not drv.script("return !!document.querySelector('.chatbot-collapse')"):
        raise Skip('the chat panel is not open')
    check(tab_to('.chatbot-collapse', back=True), 'Shift+Tab never reaches "Collapse chat"')
    ring('chat button')
    drv.script("window.__keyLog = []; for (const t of ['keydown', 'keyup', 'click']) document.addEventListener(t, (e) =>"
               " window.__keyLog.push(`${t} ${e.key || ''} ${e.target.className}`), true);")
    key('Return')
    try:
        wait("return !document.querySelector('.chatbot-helper-panel')", 'the chat did not collapse')
    except AssertionError as e:
        raise AssertionError(f"{e}: the focus is on {active()}; it went to {drv.script('return window.__focusLog || []')};"
                             f" events {drv.script('return window.__keyLog')}")
    focus_lands('.chatbot-helper-pill', '"Collapse chat"')


def test_dialog_keeps_and_returns_the_focus():
    check(drv is not None, 'no window')
    drv.script("document.activeElement && document.activeElement.blur()")
    check(tab_to('.settings-btn'), 'Tab never reaches the Settings button')
    key('Return')
    wait("return !!document.querySelector('[role=dialog][aria-label=Settings] input')", 'the Settings form')
    wait(FOCUSED, 'the focus in the dialog', 5, '[role=dialog][aria-modal=true]')
    wraps_both_ways('Settings')
    for _ in range(25):
        ring(kind_here())
        key('Tab', 0.1)
        check(focused('[role=dialog][aria-modal=true]'), 'Tab left the open dialog')
    # The Private Cloud tab (its radio buttons) and the Development tab (its check boxes).
    for tab in (3, 4):
        settings_tab(tab)
        for _ in range(12):
            key('Tab', 0.1)
            ring(kind_here())
    key('Escape')
    wait("return !document.querySelector('[role=dialog][aria-modal=true]')", 'the dialog closed')
    wait(FOCUSED, 'the focus back on the Settings button', 5, '.settings-btn')


VERIFY = ("[...document.querySelectorAll('[role=dialog] button')]"
          ".find((b) => /Connect & verify|Checking|Reverify/.test(b.textContent))")
# Where the focus is beside "Connect & verify": on it, after it, before it (the top), or the body.
VERIFY_FOCUS = f"""const b = {VERIFY}; const a = document.activeElement;
if (!a || a === document.body) return 'body'; if (!b) return 'no button'; if (a === b) return 'button';
return (b.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING) ? 'after' : 'before';"""


def settings_tab(n):
    """Opens the n-th tab of Settings by keyboard: Tab to it, or arrows along a tab list."""
    nth = f'[role=dialog] [role=tab]:nth-child({n})'
    if not tab_to(nth, limit=40):
        check(tab_to('[role=dialog] [role=tab]', limit=40), 'Tab never reaches the tabs of Settings')
        for _ in range(6):
            if focused(nth):
                break
            key('Right', 0.1)
    check(focused(nth), f'the keys never reach tab {n} of Settings')
    key('Return')


def test_connect_and_verify_keeps_the_focus():
    check(drv is not None, 'no window')
    check(tab_to('.settings-btn'), 'Tab never reaches the Settings button')
    key('Return')
    wait("return !!document.querySelector('[role=dialog][aria-label=Settings] input')", 'the Settings form')
    settings_tab(3)
    field = '[role=dialog] input[aria-label="API key"]'
    if not drv.script("return !!document.querySelector(arguments[0])", field):
        # The provider is off: its radio group's first button turns it on.
        check(tab_to('[role=dialog] input[type=radio]', limit=30), 'Tab never reaches the provider switch')
        for k in ('Up', 'Left', 'space'):
            if drv.script("return !!document.querySelector(arguments[0])", field):
                break
            key(k)
    check(tab_to(field, limit=30), 'Tab never reaches the API key field')
    for ch in 'tkabc':
        key(ch, 0.05)
    drv.script(f"{VERIFY}.dataset.testVerify = '1'")
    check(tab_to('[data-test-verify]', limit=10), 'Tab never reaches "Connect & verify"')
    key('Return')
    seen = []
    deadline = time.time() + 20
    while time.time() < deadline:
        where = drv.script(VERIFY_FOCUS)
        if not seen or seen[-1] != where:
            seen.append(where)
        if drv.script(f"const b = {VERIFY}; return !!b && b.getAttribute('aria-disabled') !== 'true' && !b.disabled"):
            break
        time.sleep(0.05)
    # The button stays where it is while the key is checked, and so does the focus.
    check(seen == ['button'], f'while the key was checked the focus went {seen}')
    focus_lands('[data-test-verify]', 'after the key was checked')
    key('Escape')
    wait("return !document.querySelector('[role=dialog][aria-modal=true]')", 'the dialog closed')


def many_call_run():
    """A finished run with more calls than the call table's box shows at once."""
    paths = []
    for i in range(30):
        path = os.path.join(HOME, f'day-{i:02}.md')
        with open(path, 'w') as f:
            f.write(f'# 2026-02-{i % 28 + 1:02}\nDay {i}: I walked with Ana to the river and slept badly.\n')
        paths.append(path)
    r = drv.invoke('run_pipeline', {'paths': paths, 'mode': 'local'})
    check('ok' in r, f'run_pipeline gave {r}')
    wait(f"return (document.querySelector(\".run-row[data-run-id='{r['ok']}'] .status-badge\") || {{}}).textContent === 'Completed'",
         'the run of 30 files did not complete', 60)
    return r['ok']


ROW_IN_VIEW = """
const tr = document.activeElement;
if (!tr || tr.tagName !== 'TR') return 'the focus is not on a row';
const r = tr.getBoundingClientRect(), cell = tr.cells[0].getBoundingClientRect();
const box = document.querySelector('.run-details-table-wrap').getBoundingClientRect();
const head = document.querySelector('.run-details-call-table thead').getBoundingClientRect();
const modal = document.querySelector('.run-details-modal').getBoundingClientRect();
const out = [];
if (r.top < head.bottom - 1 || r.bottom > box.bottom + 1) out.push(`outside its box (${r.top}-${r.bottom} in ${head.bottom}-${box.bottom})`);
if (r.top < modal.top - 1 || r.bottom > modal.bottom + 1) out.push(`outside the dialog (${r.top}-${r.bottom} in ${modal.top}-${modal.bottom})`);
if (r.bottom > innerHeight + 1) out.push(`below the window (${r.bottom} > ${innerHeight})`);
if (cell.left < box.left - 1 || cell.left > box.right) out.push(`its call column out of view (${cell.left} in ${box.left}-${box.right})`);
return out.length ? out.join('; ') : null;
"""


def test_the_call_table_by_keyboard():
    check(drv is not None, 'no window')
    check(sized(1280, 800), 'the window did not take 1280 x 800')
    run = many_call_run()
    row = f".run-row[data-run-id='{run}']"
    check(tab_to('.runs-pane [role=grid]'), 'Tab never reaches the runs list')
    key('Home')
    focus_lands(row, 'Home in the runs list')
    key('Return')
    wait(f"return !!document.querySelector('.tree-pane .run-tree') && document.querySelector(\"{row}\").classList.contains('current')",
         'the run did not open')
    check(tab_to('.tree-pane button[aria-label="Open run details"]'), 'Tab never reaches the run details button')
    key('Return')
    wait("return document.querySelectorAll('.run-details-call-table tbody tr[data-row-key]').length > 15", 'the call table', 20)
    wraps_both_ways('run details')
    # Both tables are wider than their boxes: the boxes take the focus and scroll sideways.
    for box in ('.run-details-stage-wrap', '.run-details-table-wrap'):
        check(tab_to(box), f'Tab never reaches {box}')
        ring('scroll box')
        if drv.script(f"const b = document.querySelector('{box}'); return b.scrollWidth > b.clientWidth + 1"):
            for _ in range(4):
                key('Right', 0.1)
            wait(f"return document.querySelector('{box}').scrollLeft > 0", f'Right did not scroll {box}', 5)
            # Each Left once the last one has scrolled (a key sent before may be lost to the
            # scroll still under way).
            for _ in range(40):
                left = drv.script(f"return document.querySelector('{box}').scrollLeft")
                if left == 0:
                    break
                key('Left', 0.05)
                drv.wait_for(f"return document.querySelector('{box}').scrollLeft < {left}", timeout=5)
    check(drv.script("return document.querySelector('.run-details-table-wrap').scrollLeft") == 0, 'the table stayed scrolled sideways')
    # The first Tab into the rows does not scroll the table sideways.
    check(tab_to('.run-details-call-table tbody tr'), 'Tab never reaches the call rows')
    time.sleep(0.4)
    left = drv.script("return document.querySelector('.run-details-table-wrap').scrollLeft")
    check(left == 0, f'the first Tab into the table scrolled it sideways by {left} px')
    ring('call row')
    for k in ['Down', 'Down', 'Down', 'End', 'Up', 'Page_Up', 'Home', 'Page_Down', 'Page_Down', 'End']:
        key(k, 0.15)
        time.sleep(0.2)
        problem = drv.script(ROW_IN_VIEW)
        check(problem is None, f'after {k}: the focused row is {problem}')
    check(drv.script("const a = document.activeElement; return a.getAttribute('aria-rowindex') === "
                     "a.closest('table').getAttribute('aria-rowcount')"), 'End did not reach the last row')
    # Through the row's own buttons: the row's first cell and the dialog's title stay in view.
    for _ in range(4):
        key('Tab', 0.1)
        if not focused('.run-details-call-table tbody tr'):
            break
        shifted = drv.script(
            "const m = document.querySelector('.run-details-modal'); const w = document.querySelector('.run-details-table-wrap');"
            " const cell = document.activeElement.closest('tr').firstElementChild.getBoundingClientRect();"
            " const box = w.getBoundingClientRect();"
            " return m.scrollLeft !== 0 ? `the dialog by ${m.scrollLeft} px`"
            " : cell.left < box.left - 1 ? `the first cell by ${box.left - cell.left} px` : null")
        check(shifted is None, f'tabbing through a call row shifted {shifted}')
    key('Escape')
    wait("return !document.querySelector('.run-details-modal')", 'Escape did not close run details')
    check(active() != 'the body', 'closing run details left the focus on the body')


def test_export_dialog_rings():
    # The Export dialog opens with the focus on the privacy slider.
    check(drv is not None, 'no window')
    check(tab_to('.runs-pane [role=grid]'), 'Tab never reaches the runs list')
    select_focused_run(drv, key)
    if not tab_to('.run-selection-actions button:not(.btn-danger):not([title^="Deselect"])'):
        raise AssertionError('Tab never reaches Export')
    key('Return')
    wait("return !!document.querySelector('[role=dialog][aria-modal=true] input[type=range]')", 'the Export dialog')
    focus_lands('[role=dialog] input[type=range]', 'the Export dialog opens')
    wraps_both_ways('Export')
    ring('slider')
    for _ in range(6):
        key('Tab', 0.1)
        ring(kind_here())
    key('Escape')
    wait("return !document.querySelector('[role=dialog][aria-modal=true]')", 'Escape did not close the Export dialog')


def test_every_ring_can_be_seen():
    kinds = {k: [p for p in v if p] for k, v in rings.items()}
    check(rings, 'no control was checked')
    bad = {k: v for k, v in kinds.items() if v}
    check(not bad, f'focus rings that cannot be seen: {bad}')
    for want in ('grid row', 'tree row', 'text field', 'link', 'button', 'text area', 'call row', 'scroll box', 'slider',
                 'input checkbox', 'select', 'input radio'):
        check(any(want in k for k in rings), f'no {want} was checked (checked: {sorted(rings)})')


# --- Run control, with a stand-in engine whose runs keep running until they are stopped. ---

def running_row():
    return wait("const r = document.querySelector('.run-row.status-running'); return r && r.dataset.runId",
                'no running run', 20)


def status_of(sel, text, what):
    wait(f"const b = document.querySelector(\"{sel} .status-badge\"); return !!b && b.textContent === '{text}'", what, 20)


def confirm_by_keyboard(label):
    wait("return !!document.querySelector('.confirm-modal')", 'no confirm dialog')
    focus_lands('.confirm-modal', 'the confirm dialog opens')
    wraps_both_ways('the confirm dialog')
    check(tab_to(f'.confirm-modal .btn-danger', limit=4), f'Tab never reaches "{label}"')
    key('Return')
    wait("return !document.querySelector('.confirm-modal')", f'"{label}" did not close the dialog')


def test_run_control_hands_the_focus_on():
    inputs = []
    for name in ('monday.md', 'tuesday.md'):
        path = os.path.join(HOME, name)
        with open(path, 'w') as f:
            f.write(JOURNAL)
        inputs.append(path)
    returning_user(replace=True, subject='Tester', mode='local', local_backend='ollama', local_setup_mode='verified',
                   inputs=inputs)
    launch(dict(env, QUILLMERE_STANDIN_HANG='1'))
    state['hang'] = True
    wait("return document.querySelectorAll('.input-row').length === 2", 'the staged files')
    # "Run with N files": disabled once the run is listed; the focus goes to the run's row.
    check(tab_to('.staging-footer .run-btn'), 'Tab never reaches the run button')
    key('Return')
    run = running_row()
    sel = f".run-row[data-run-id='{run}']"
    wait("return document.querySelector('.staging-footer .run-btn').disabled", 'the run button stayed enabled')
    focus_lands(sel, 'the run button once disabled')
    # Pause and Resume: the button goes while the run changes; the focus stays in the row.
    for action, status in (('Pause', 'Paused'), ('Resume', 'Running')):
        check(tab_to(f'{sel} button[aria-label={action}]', limit=6), f'Tab never reaches {action}')
        key('Return')
        status_of(sel, status, f'{action} did not take')
        time.sleep(0.5)
        focus_lands(sel, action)
    # Cancel, after its confirm dialog: the button goes with the run's actions.
    check(tab_to(f'{sel} button[aria-label=Cancel]', limit=6), 'Tab never reaches Cancel')
    key('Return')
    confirm_by_keyboard('Yes, cancel')
    status_of(sel, 'Cancelled', 'the run was not cancelled')
    time.sleep(0.5)
    focus_lands(sel, 'Cancel after its confirm dialog')
    state['cancelled'] = run


def test_delete_and_clear_hand_the_focus_on():
    run = state.get('cancelled')
    if not run:
        raise Skip('no run to delete')
    sel = f".run-row[data-run-id='{run}']"
    # Space selects the focused run; Delete, after its confirm dialog, takes it and its footer away.
    check(focused(sel), f'the focus is on {active()}')
    key('space')
    wait("return !!document.querySelector('.run-selection-actions .btn-danger')", 'the selection footer')
    check(tab_to('.run-selection-actions .btn-danger'), 'Tab never reaches Delete')
    key('Return')
    confirm_by_keyboard('Yes, delete')
    wait(f"return !document.querySelector(\"{sel}\")", 'the deleted run is still listed', 20)
    time.sleep(0.5)
    focus_lands('.run-row', 'Delete after its confirm dialog')
    # Clear: the footer goes; the focus goes back to the list.
    key('space')
    wait("return !!document.querySelector('.run-selection-actions')", 'the selection footer')
    check(tab_to('.run-selection-actions button[title^="Deselect"]'), 'Tab never reaches Clear')
    key('Return')
    wait("return !document.querySelector('.run-selection-actions')", 'Clear did not clear')
    time.sleep(0.3)
    focus_lands('.run-row', 'Clear')


def test_run_again_hands_the_focus_to_the_new_run():
    if not state.get('hang'):
        raise Skip('no window with staying runs')
    done = ".run-row.status-completed"
    check(tab_to('.runs-pane [role=grid]'), 'Tab never reaches the runs list')
    for _ in range(10):
        if focused(done):
            break
        key('Down', 0.1)
    check(focused(done), 'no finished run to run again')
    old = drv.script("return document.activeElement.closest('.run-row').dataset.runId")
    key('Return')
    wait(f"return !!document.querySelector(\".run-row.current[data-run-id='{old}']\")", 'the finished run did not open')
    check(tab_to('.tree-pane .run-btn'), 'Tab never reaches the run button of the run tree')
    key('Return')
    new = wait(f"const r = document.querySelector('.run-row.current'); return r && r.dataset.runId !== '{old}' && r.dataset.runId",
               'the re-run did not become current', 20)
    time.sleep(0.5)
    focus_lands(f".run-row[data-run-id='{new}']", '"Run again"')


# --- A first launch: the wizard, finished, gives the focus to the main screen. ---

def test_wizard_finish_gives_the_focus_to_the_main_screen():
    home = os.path.join(HOME, 'first-launch')
    os.makedirs(home)
    launch(dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
                XDG_DATA_HOME=os.path.join(home, '.local', 'share'), XDG_CACHE_HOME=os.path.join(home, '.cache'),
                QUILLMERE_BUILTIN_TINFOIL_KEY='tk_builtin_e2e'))
    wait("return !!document.querySelector('.wizard-modal input[aria-label=\"Your name\"]')", 'the wizard', 20)
    focus_lands('.wizard-modal input', 'the wizard opens')
    wraps_both_ways('the wizard')
    focus_lands('.wizard-modal input', 'the wizard after wrapping')
    for ch in 'sam':
        key(ch, 0.05)
    key('Return')
    wait("return !document.querySelector('.wizard-modal')", 'Enter did not finish the wizard', 20)
    time.sleep(0.5)
    focus_lands('.app .body', 'the wizard finished')


case('open a run by keyboard', test_open_a_run)
case('open a result by keyboard', test_open_a_result)
case('Escape in the find bar gives the focus back where Ctrl+F was pressed', test_find_gives_the_focus_back)
case('following a provenance link gives the focus to the document it leads to', test_following_a_provenance_link)
case('Back, once disabled, hands the focus to Forward', test_back_until_it_is_disabled)
case('follow a citation of the chat by keyboard, in view', test_follow_a_citation)
case('"Collapse chat" gives the focus to the pill', test_collapse_chat_focuses_the_pill)
case('a dialog keeps the focus and gives it back when it closes', test_dialog_keeps_and_returns_the_focus)
case('"Connect & verify" keeps the focus while the key is checked', test_connect_and_verify_keeps_the_focus)
case('the call table keeps its focused row in view, and its boxes scroll by keyboard', test_the_call_table_by_keyboard)
case('the Export dialog shows its rings', test_export_dialog_rings)
case('every control the keys reach shows a ring of 3:1', test_every_ring_can_be_seen)
case('run, pause, resume and cancel hand the focus to the run\'s row', test_run_control_hands_the_focus_on)
case('delete and clear hand the focus back to the runs list', test_delete_and_clear_hand_the_focus_on)
case('"Run again" hands the focus to the new run\'s row', test_run_again_hands_the_focus_to_the_new_run)
case('the wizard\'s Finish gives the focus to the main screen', test_wizard_finish_gives_the_focus_to_the_main_screen)
if drv:
    drv.close()
finish()

"""Chat panel speed in the real window. Run through bench/chat_bench.

open:   a conversation of 200 answered turns (or as many as the second argument says; each with
        three resources) is picked in the conversation menu; the time from the click to the frame
        after all its turns are in the document (load command round trip included).
        Then, where the page lays out the turns out of view for the screen reader after the open
        (`data-laid-out`), the time from the click until every turn is laid out.
stream: the stand-in sidecar streams an answer of 2,000 tokens at one chunk event every 20 ms;
        a probe posts itself through a MessageChannel and records the gaps between its runs. A
        gap is at least the longest task that ran in between, so the largest gap bounds every
        main-thread task while the answer streams."""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402
from bench_mode import sized  # noqa: E402

APP = sys.argv[1]
REPEATS = sized(int(sys.argv[2]) if len(sys.argv) > 2 else 5, 1)
TURNS = sized(int(sys.argv[3]) if len(sys.argv) > 3 else 200, 10)
TOKENS = sized(2000, 20)


def wait(drv, source, timeout=30.0, *args):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            value = drv.script(source, *args)
        except webdriver.WebDriverError:  # the page is being reloaded
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f'timed out: {source}')


def long_conversation():
    turns = []
    for i in range(TURNS):
        turns.append({
            'id': i + 1, 'q': f'Question {i} about the garden and the river walks?',
            'a': ('From your data: Ana talked about the garden project [1]. You walked to the river [2]. '
                  'Sleep was short again [3]. ') * 3,
            'ts': 1767225600000 + i * 60000, 'status': 'done', 'retrieving': False, 'retrievingQuery': '',
            'lookupLog': ['garden'], 'durationMs': 1500, 'lookupLogExpanded': False, 'thinking': False,
            'runId': None, 'refused': False,
            'resources': [{'index': n, 'kind': 'chunk', 'record_id': f'garden@{n * 40}', 'label': f'sentence {n}'}
                          for n in (1, 2, 3)],
        })
    return {'open': True, 'turns': turns}


def bench_open(drv):
    big = drv.invoke('chatbot_new_conversation')['ok']
    drv.invoke('chatbot_save_conversation', {'id': big['id'], 'state': long_conversation()})
    time.sleep(1.1)  # the next conversation gets a later stamp, so it is the one shown at start
    small = drv.invoke('chatbot_new_conversation')['ok']
    drv.invoke('chatbot_save_conversation', {'id': small['id'], 'state': {'open': True, 'turns': []}})
    drv.script('location.reload()')
    wait(drv, "return !!document.querySelector('.chatbot-helper-panel')")
    times, laid_out = [], []
    for _ in range(REPEATS):
        for target, count in ((big, TURNS), (small, 0)):
            wait(drv, "const t = document.querySelector('.chatbot-convo-bar .chatbot-picker-toggle');"
                      "if (!t || t.disabled) return false; t.click(); return true;")
            wait(drv, "return document.querySelectorAll('.chatbot-convo-row').length >= 2")
            ms = drv.async_script(
                "const [id, count] = [arguments[0], arguments[1]];"
                "const row = [...document.querySelectorAll('.chatbot-convo-row .chatbot-picker-option')]"
                "  .find((b) => b.title.includes('#' + arguments[2]));"
                "const t0 = performance.now(); window.__openedAt = t0; row.click();"
                "const check = () => { if (document.querySelectorAll('.chatbot-turn').length === count)"
                "  requestAnimationFrame(() => done(performance.now() - t0)); else requestAnimationFrame(check); };"
                "check();", target['id'], count, target['short_id'])
            if count:
                times.append(ms)
                # Every turn laid out: from the same click (a page that does not mark its
                # turns marks none within a second of the open).
                whole = drv.async_script(
                    "const t0 = window.__openedAt;"
                    "const check = () => { const marked = document.querySelector('.chatbot-body [data-laid-out]');"
                    "  if (marked && !document.querySelector('.chatbot-turn-group:not([data-laid-out])')) done(performance.now() - t0);"
                    "  else if (!marked && performance.now() - t0 > arguments[0] + 1000) done(null);"
                    "  else requestAnimationFrame(check); };"
                    "check();", ms)
                if whole is not None:
                    laid_out.append(whole)
    print(f'open {TURNS} turns: median {statistics.median(times):.1f} ms, max {max(times):.1f} ms over {len(times)}')
    if laid_out:
        print(f'open {TURNS} turns, every turn laid out for the reader: median {statistics.median(laid_out):.1f} ms, '
              f'max {max(laid_out):.1f} ms over {len(laid_out)}')


def bench_stream(drv):
    drv.script("document.querySelector('.chatbot-new-convo') || "
               "document.querySelector('.chatbot-convo-bar .chatbot-picker-toggle').click()")
    wait(drv, "return !!document.querySelector('.chatbot-new-convo')")
    drv.script("document.querySelector('.chatbot-new-convo').click()")
    wait(drv, "return !!document.querySelector('.chatbot-empty')")
    drv.script(
        "window.__gaps = []; window.__probe = true; const ch = new MessageChannel(); let last = performance.now();"
        "ch.port1.onmessage = () => { const now = performance.now(); window.__gaps.push(now - last); last = now;"
        "  if (window.__probe) ch.port2.postMessage(0); };"
        "ch.port2.postMessage(0);")
    box = drv.s('POST', '/element', {'using': 'css selector', 'value': '.chatbot-helper-panel textarea'})
    drv.s('POST', f'/element/{next(iter(box.values()))}/value', {'text': 'Tell me about the garden\ue007'})
    started = time.time()
    wait(drv, "return !!document.querySelector('.chatbot-turn-done')", timeout=TOKENS * 0.02 * 3 + 30)
    elapsed = time.time() - started
    gaps = drv.script("window.__probe = false; return window.__gaps")
    chunks = drv.script("return document.querySelector('.chatbot-turn-done .chatbot-answer-text').textContent"
                        ".split(' more').length - 1")
    gaps.sort()
    over = sum(1 for g in gaps if g > 16)
    p99 = gaps[int(len(gaps) * 0.99)] if gaps else 0
    print(f'stream {chunks} tokens in {elapsed:.1f} s: longest main-thread gap {gaps[-1]:.1f} ms, '
          f'p99 {p99:.2f} ms, gaps over 16 ms: {over} of {len(gaps)}')


def returning_user():
    """A configuration of a returning user, so that the window opens on the main screen: a first
    launch shows the wizard, which holds the rest of the page inert."""
    state = os.path.join(os.environ['HOME'], '.quillmere')
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, 'config.json'), 'w') as f:
        json.dump({'subject': 'Bench', 'mode': 'local', 'local_backend': 'ollama', 'local_setup_mode': 'verified'}, f)


def main():
    returning_user()
    env = dict(os.environ)
    env['QUILLMERE_STANDIN_CHAT_STEP_MS'] = '20'
    env['QUILLMERE_STANDIN_CHAT_ANSWER_TOKENS'] = str(TOKENS)
    drv = webdriver.Driver(APP, env=env)
    try:
        wait(drv, "return document.readyState === 'complete' && !!window.__quillmere")
        bench_open(drv)
        bench_stream(drv)
    finally:
        drv.close()


if __name__ == '__main__':
    main()

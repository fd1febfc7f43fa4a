"""Chat in the real window: ask about a finished stand-in run, follow a citation to the cited
sentence of the input document, and find the conversation again after a restart."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402

from harness import APP, HOME, Skip, check, case, finish, finished_run, returning_user, wait_script, element_id  # noqa: E402

# Runs here must finish: no hanging engine, no pause between calls.
env = {k: v for k, v in os.environ.items() if k != 'QUILLMERE_STANDIN_HANG'}
env['QUILLMERE_STANDIN_STEP_MS'] = '0'

JOURNAL = (
    '# 2026-03-01\n'
    'I walked to the river with Ana and we talked about the garden.\n'
    'My sleep was short again, and work felt heavy.\n\n'
    '# 2026-03-02\n'
    'Ana called about the garden project. I felt better after a long walk.\n'
)
QUESTION = 'What did Ana say about the garden?'

drv = None
state = {}


def wait(source, what, timeout=15.0, *args):
    return wait_script(drv, source, what, timeout, *args)


def element(selector):
    return element_id(drv, selector)


def click(selector):
    """A real click through WebDriver on the first element matching selector."""
    drv.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", selector)
    drv.s('POST', f'/element/{element(selector)}/click', {})


def type_into(selector, text):
    drv.s('POST', f'/element/{element(selector)}/value', {'text': text})


def start():
    global drv
    returning_user()
    drv = webdriver.Driver(APP, env=env)
    wait("return document.readyState === 'complete' && !!window.__quillmere", 'the page')


def test_ask_and_follow_a_citation():
    start()
    state['run'] = finished_run(drv, 'garden.md', JOURNAL)['run_id']
    # A fresh conversation starts with the panel open; otherwise the pill opens it.
    shown = wait("return document.querySelector('.chatbot-helper-panel') ? 'panel' :"
                 " document.querySelector('.chatbot-helper-pill') ? 'pill' : null", 'the chat panel or its pill')
    if shown == 'pill':
        click('.chatbot-helper-pill')
    wait("return !!document.querySelector('.chatbot-helper-panel textarea')", 'the open panel')
    # The run list reloads on "runs-changed": the finished run is the one the sidecar binds to.
    wait("return !!document.querySelector('.chatbot-run-bar .chatbot-picker-toggle')", 'the run in the run picker', 30)
    type_into('.chatbot-helper-panel textarea', QUESTION + '\ue007')
    wait("return !!document.querySelector('.chatbot-turn-done .chatbot-resources-title')", 'a finished answer', 30)
    answer = drv.script("return document.querySelector('.chatbot-turn-done .chatbot-answer-text').textContent")
    check('[1]' in answer and 'garden' in answer, f'unexpected answer {answer!r}')
    # The first reference is a chunk of the input: its label names the document once resolved.
    wait("const r = document.querySelector('.chatbot-resource'); return r && r.textContent.includes('chunk')",
         'the resolved resource label')
    state['asked'] = True
    if drv.script("return document.querySelector('.chatbot-helper-panel').dataset.navigates") != 'yes':
        raise Skip('the main screen does not hand the chat panel its navigation yet')
    click('.chatbot-helper-cite')
    mark = wait("const m = document.querySelector('.md-pane [id^=\"offset-\"]'); return m && m.id",
                'the cited place in the input document')
    text = drv.script("return document.getElementById(arguments[0]).textContent", mark)
    check('Ana' in text and 'garden' in text, f'the citation landed on {text!r}')
    in_view = drv.script(
        "const el = document.getElementById(arguments[0]); const pane = document.querySelector('.md-pane');"
        "const r = el.getBoundingClientRect(), p = pane.getBoundingClientRect();"
        "return r.height > 0 && r.top >= p.top && r.bottom <= p.bottom;", mark)
    check(in_view, 'the cited sentence is not scrolled into view')


def test_conversation_survives_a_restart():
    check(state.get('asked'), 'no question from the first case')
    # The answer is saved when it finishes; give the save a moment before quitting.
    time.sleep(1.0)
    drv.close()
    start()
    # The panel was open at quit, so it opens again with the latest conversation.
    wait("return [...document.querySelectorAll('.chatbot-question')]"
         ".some((e) => e.textContent === arguments[0])", 'the earlier question', 15, QUESTION)
    status = drv.script("return document.querySelector('.chatbot-turn').className")
    check('chatbot-turn-done' in status, f'the restored turn is {status}')
    chats = os.path.join(HOME, '.quillmere', 'chats')
    folders = [d for d in os.listdir(chats) if os.path.isdir(os.path.join(chats, d))]
    check(len(folders) == 1, f'conversation folders: {folders}')
    with open(os.path.join(chats, folders[0], 'transcript.json'), encoding='utf-8') as f:
        stored = json.load(f)
    check(stored['turns'][0]['q'] == QUESTION and stored['turns'][0]['runId'] == state['run'],
          f'stored turn {stored["turns"][0]}')
    drv.close()


case('ask about a finished run and follow a citation to the sentence', test_ask_and_follow_a_citation)
case('the conversation comes back after a restart', test_conversation_survives_a_restart)
finish()

"""Run details in the real window: open the details of a running stand-in run from the run tree
pane, skip a pending call, follow a retry chain with the mouse and the keyboard, see the skip land
in the engine's records, and check that the call table read in ranges lists the calls in the order
the whole statistics give."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402

from harness import APP, HOME, STATE, check, case, element_id, finish, returning_user, wait_script  # noqa: E402

# The run's first call stays pending until it is skipped, however slow the machine; the others
# take a second each.
env = {k: v for k, v in os.environ.items() if k != 'QUILLMERE_STANDIN_HANG'}
env['QUILLMERE_STANDIN_STEP_MS'] = '1000'
env['QUILLMERE_STANDIN_HOLD_CALL'] = '1'
drv = None


def wait(source, what, timeout=15.0, *args):
    return wait_script(drv, source, what, timeout, *args)


def click(selector):
    drv.s('POST', f'/element/{element_id(drv, selector)}/click', {})


def start_run():
    path = os.path.join(HOME, 'journal.md')
    with open(path, 'w') as f:
        f.write('# Monday\nI walked to the river with Ana and we talked about the garden.\n' * 8)
    r = drv.invoke('run_pipeline', {'paths': [path], 'mode': 'local'})
    check('ok' in r, f'run_pipeline gave {r}')
    return r['ok']


def call_records(run_id):
    """The engine's "end" lines of the run's call log, by call id."""
    for root, _dirs, files in os.walk(os.path.join(STATE, 'logs')):
        if os.path.basename(root) == run_id and 'llm-calls.jsonl' in files:
            ends = {}
            with open(os.path.join(root, 'llm-calls.jsonl'), encoding='utf-8') as f:
                for line in f:
                    try:
                        ev = json.loads(line)
                    except ValueError:
                        continue
                    if ev.get('event') == 'end':
                        ends[ev.get('call_id')] = ev
            return ends
    return {}


def chain_order(calls):
    """The table's chains from the whole statistics: every call nothing retries leads a chain back
    to its root; chains by the position of the first leaf of their root, then by leaf id."""
    calls = [c for c in calls if isinstance(c, (dict, list))]
    by_id, retried = {}, set()
    for c in calls:
        if isinstance(c, dict) and isinstance(c.get('call_id'), str):
            by_id[c['call_id']] = c
        if isinstance(c, dict) and isinstance(c.get('retry_of_call_id'), str) and c['retry_of_call_id']:
            retried.add(c['retry_of_call_id'])
    built, first_of_root = [], {}
    for pos, c in enumerate(calls):
        if isinstance(c, dict) and c.get('call_id') in retried:
            continue
        chain = [c]
        while isinstance(chain[-1], dict) and chain[-1].get('retry_of_call_id'):
            nxt = by_id.get(chain[-1]['retry_of_call_id'])
            if nxt is None or any(nxt is x for x in chain):
                break
            chain.append(nxt)
        root = id(chain[-1])
        first_of_root.setdefault(root, pos)
        built.append((first_of_root[root], (c.get('call_id') if isinstance(c, dict) else '') or '', chain))
    built.sort(key=lambda b: (b[0], b[1]))
    return ['>'.join(str(x.get('call_id')) for x in b[2]) for b in built]


def paged_chains(run_id, page):
    """The table's chains read a range of `page` slots at a time, the embeddings group open."""
    out, start = [], 0
    while True:
        r = drv.invoke('read_run_call_table', {'runId': run_id, 'start': start, 'count': page,
                                               'embeddingsOpen': True, 'since': None}).get('ok')
        for slot in r['rows']:
            if 'chain' in slot:
                out.append('>'.join(str(c.get('call_id')) for c in slot['chain']))
        start += page
        if start >= r['slots']:
            return out, r['summary']


def test_details_of_a_running_run_with_a_skip():
    run_id = start_run()
    sel = f".run-row[data-run-id='{run_id}']"
    wait(f"return !!document.querySelector(\"{sel}.status-running\")", 'the run row never showed running', 20)
    click(f'{sel} .run-title')
    wait("return !!document.querySelector('[aria-label=\"Open run details\"]')", 'the run tree pane')
    click('[aria-label="Open run details"]')
    title = wait("const h = document.querySelector('.run-details-modal h2'); return h && h.textContent",
                 'the run details modal')
    check('[RUNNING] · Elapsed: ' in title, f'title {title!r}')

    # A pending call offers a skip; a click shows it skipped at once.
    call_id = wait("const b = document.querySelector('.run-details-call-row button[aria-label=\"Skip this call\"]');"
                   " return b && b.closest('tr').dataset.callId", 'no pending call to skip', 30)
    row = f'.run-details-call-row[data-call-id="{call_id}"]'
    click(f'{row} button[aria-label="Skip this call"]')
    pill = drv.script(f"return document.querySelector('{row} .outcome-pill').textContent")
    check(pill == 'skipped', f'the pill read {pill!r} right after the skip')

    # The engine gives the call up, and the statistics then say so themselves.
    deadline = time.time() + 20
    while time.time() < deadline and call_id not in call_records(run_id):
        time.sleep(0.2)
    ended = call_records(run_id).get(call_id)
    check(ended is not None and (ended.get('error') or {}).get('class') == 'engine_UserSkipped',
          f'the engine did not record the skip: {ended}')
    stats = drv.invoke('read_run_llm_stats', {'runId': run_id}).get('ok') or {}
    outcome = [c.get('outcome') for c in stats.get('calls', []) if c.get('call_id') == call_id]
    check(outcome == ['skipped'], f'the statistics say {outcome}')
    wait(f"const p = document.querySelector('{row} .outcome-pill'); return p && p.textContent === 'skipped'"
         f" && !document.querySelector('{row} button[aria-label=\"Skip this call\"]')",
         'the row did not stay skipped after later reads', 10)

    # A failed first attempt is retried: its chain opens on a click and shows both tries.
    leaf = wait("const r = [...document.querySelectorAll('.run-details-call-row.chain-leaf')]"
                ".find((e) => e.dataset.callId !== '__embeddings_parent__');"
                " return r && r.dataset.callId", 'no retry chain appeared', 45)
    click(f'.run-details-call-row[data-call-id="{leaf}"] td:nth-child(2)')
    wait("return document.querySelectorAll('.run-details-call-row.chain-ancestor').length >= 1",
         'the chain did not open')
    tries = drv.script(f"return document.querySelector('.run-details-call-row[data-call-id=\"{leaf}\"]').textContent")
    check('(try 2)' in tries or '(try 3)' in tries, f'leaf row {tries!r}')
    # The keyboard reaches the same rows: Enter on the focused leaf folds the chain again, and the
    # focus stays on it.
    leaf_row = f'.run-details-call-row[data-call-id="{leaf}"]'
    drv.script(f"document.querySelector('{leaf_row}').focus()")
    drv.s('POST', f'/element/{element_id(drv, leaf_row)}/value', {'text': '\ue007'})
    wait("return document.querySelectorAll('.run-details-call-row.chain-ancestor').length === 0",
         'Enter did not fold the chain')
    focused = drv.script("const a = document.activeElement; return a && a.dataset.callId")
    check(focused == leaf, f'focus went to {focused!r}')
    grid = drv.script("const g = document.querySelector('.run-details-call-table[role=treegrid]'); return g && g.getAttribute('aria-label')")
    check(grid == 'LLM calls', f'grid label {grid!r}')
    stages = drv.script("return [...document.querySelectorAll('.run-details-stage-table tbody tr')]"
                        ".map((r) => r.dataset.stage)")
    check('extract' in stages, f'per-stage rows {stages}')

    # Escape closes the view; the run goes on.
    drv.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
    wait("return !document.querySelector('.run-details-modal')", 'Escape did not close the view')
    drv.invoke('cancel_run', {'runId': run_id})

    # Once the run has stopped, the table read in ranges lists exactly the chains of the whole
    # statistics, in their order.
    deadline = time.time() + 20
    while time.time() < deadline:
        runs = drv.invoke('list_runs', {}).get('ok') or []
        if any(r.get('run_id') == run_id and r.get('status') not in ('running', 'paused') for r in runs):
            break
        time.sleep(0.3)
    stats = drv.invoke('read_run_llm_stats', {'runId': run_id}).get('ok') or {}
    want = chain_order(stats.get('calls', []))
    for page in (1, 7, 500):
        got, summary = paged_chains(run_id, page)
        check(got == want, f'ranges of {page}: {got} != {want}')
    check(summary['calls'] == len(stats.get('calls', [])), f'summary {summary}')


# A returning user (no wizard) with a usable Local mode.
returning_user(mode='local', local_backend='ollama', local_setup_mode='verified')
drv = webdriver.Driver(APP, env=env)
try:
    wait("return !!document.querySelector('.app .runs-pane')", 'the main screen did not load', 20)
    case('run details of a running stand-in run with a skip', test_details_of_a_running_run_with_a_skip)
finally:
    drv.close()
finish()

"""Results in the real window: a finished stand-in run's tree, its result views, following
provenance down to the marked sentence of an input document, and exporting runs at a tier."""
import base64
import glob
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402

from harness import APP, HOME, check, case, finish, finished_run, returning_user, wait_script  # noqa: E402

# Runs here must finish: no hanging engine, no pause between calls.
env = {k: v for k, v in os.environ.items() if k != 'QUILLMERE_STANDIN_HANG'}
env['QUILLMERE_STANDIN_STEP_MS'] = '0'
returning_user()
drv = webdriver.Driver(APP, env=env)

JOURNAL = (
    '# 2026-03-01\n'
    'I walked to the river with Ana and we talked about the garden.\n'
    'My sleep was short again, and work felt heavy.\n\n'
    '# 2026-03-02\n'
    'Ana called about the garden project. I felt better after a long walk.\n'
    'We planned to save money for the trip.\n'
)


def wait(source, what, timeout=15.0, *args):
    return wait_script(drv, source, what, timeout, *args)


def click(selector, text=None):
    """Clicks the first element matching selector (and containing text) through the page."""
    ok = drv.script(
        "const els = [...document.querySelectorAll(arguments[0])]"
        ".filter((e) => arguments[1] === null || e.textContent.includes(arguments[1]));"
        "if (!els.length) return false; els[0].scrollIntoView({block: 'center'}); els[0].click(); return true;",
        selector, text)
    check(ok, f'nothing to click: {selector} {text or ""}')


def in_view(selector):
    """Whether the element is inside the document pane's visible area."""
    return drv.script(
        "const el = document.querySelector(arguments[0]); const pane = document.querySelector('.md-pane');"
        "if (!el || !pane) return false; const r = el.getBoundingClientRect(), p = pane.getBoundingClientRect();"
        "return r.height > 0 && r.top >= p.top && r.bottom <= p.bottom;", selector)


state = {}


def open_run(run):
    click('.run-row', run['short_id'])
    wait("return document.querySelectorAll('.run-tree .tree-row').length > 0", 'the run tree')


def test_fact_topic_and_evidence():
    run = finished_run(drv, 'journal.md', JOURNAL)
    state['run'] = run
    drv.s('POST', '/refresh', {})
    wait("return !!document.querySelector('.run-row')", 'the runs list', 20)
    open_run(run)
    # Facts start open: click the first fact topic.
    click('.run-tree .tree-file', '(')
    wait("return !!document.querySelector('.md-doc section')", 'the facts view')
    heading = drv.script("return document.querySelector('.md-h1').textContent")
    check(heading.endswith(')'), f'facts heading {heading!r}')
    click('.md-doc blockquote a.md-wikilink')
    mark = wait("const m = document.querySelector('mark.fact-source.transient-highlight'); return m && m.id",
                'the flashed evidence span')
    check(mark.startswith('offset-'), f'flashed mark {mark!r}')
    check(in_view(f'mark[id="{mark}"]'), f'the span {mark} is not scrolled into view')
    with open(os.path.join(os.environ.get('QUILLMERE_E2E_SHOTS', HOME), 'results-input.png'), 'wb') as f:
        f.write(base64.b64decode(drv.s('GET', '/screenshot')))
    title = drv.script("return document.querySelector('.md-pane-title').textContent")
    check(title == 'journal', f'pane title {title!r}')


def test_action_down_to_its_fact():
    click('.run-tree .tree-file', 'Actions')
    wait("return document.querySelectorAll('.md-doc section[id^=\"action-\"]').length > 0", 'the actions view')
    fact_row = wait("const r = document.querySelector('.prov-tree .prov-mid'); return r && r.textContent", 'a fact row')
    click('.prov-tree .prov-mid')
    anchor = wait("const s = document.querySelector('.md-doc section.transient-highlight'); return s && s.id",
                  'the flashed fact section')
    check(in_view(f'section[id="{anchor}"]'), f'fact {anchor} not in view')
    check(fact_row.split(' · ')[-1][:20] in drv.script(
        "return document.querySelector('section.transient-highlight h2').textContent"), 'landed on another fact')
    # Back returns to the actions.
    click('button[aria-label="Back"]')
    wait("return document.querySelector('.md-pane-title').textContent === '5-actions'", 'back to the actions')


def vault_files(folder):
    out = {}
    for path in glob.glob(os.path.join(folder, '**', '*'), recursive=True):
        if os.path.isfile(path):
            with open(path, encoding='utf-8') as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def test_export_two_runs_at_facts():
    second = finished_run(drv, 'second.md', JOURNAL)
    dest = os.path.join(HOME, 'exported')
    os.makedirs(dest)
    check('ok' in drv.invoke('update_config', {'patch': {'export_dir': dest, 'privacy_level': 'facts'}}), 'update_config')
    drv.s('POST', '/refresh', {})
    wait("return document.querySelectorAll('.run-row').length >= 2", 'two runs listed', 20)
    click('.run-row', state['run']['short_id'])
    drv.script("const row = [...document.querySelectorAll('.run-row')].find((r) => r.textContent.includes(arguments[0]));"
               "row.dispatchEvent(new MouseEvent('click', {bubbles: true, metaKey: true, ctrlKey: true}));",
               second['short_id'])
    click('button', 'Export')
    wait("return !!document.querySelector('.privacy-modal')", 'the export dialog')
    lead = drv.script("return document.querySelector('.modal-lead').textContent")
    check(lead.endswith('Applies to all 2 selected runs.'), f'lead {lead!r}')
    click('.privacy-modal .btn-primary', 'Export')
    wait("return !!document.querySelector('.success-modal')", 'the success note', 30)
    # The note says where the notes went, beside its "Show in Files".
    said = drv.script("const p = document.querySelector('.success-modal .success-dest'); return p && p.textContent")
    check(said and dest in said, f'the success note says {said!r}, not where the notes went ({dest})')
    check(drv.script("return [...document.querySelectorAll('.success-modal button')].some((b) => b.textContent === 'Show in Files')"),
          'no "Show in Files" in the success note')
    click('.success-modal .btn-primary', 'OK')
    vault_root = os.path.join(HOME, 'Documents', 'Quillmere')
    for run in (state['run'], second):
        got = vault_files(os.path.join(dest, run['run_id']))
        rendered = vault_files(os.path.join(vault_root, run['run_id']))
        check(got, f'nothing exported for {run["run_id"]}')
        check(not any(p.startswith('0-inputs') for p in got), 'raw documents were exported at the facts tier')
        check(any(p.startswith('1-facts/') for p in got) and '4-insights.md' in got and 'index.md' in got,
              f'layers missing: {sorted(got)}')
        rendered = {p: t for p, t in rendered.items() if p != 'README.md'}
        check(got == rendered, 'the export differs from the rendered vault')
        facts = next(t for p, t in got.items() if p.startswith('1-facts/'))
        check('below the privacy cut (not exported)*' in facts, 'source excerpts are not cut at the facts tier')
        check(f'[[{run["run_id"]}/' in got['index.md'], 'links do not start with the run id')


def test_notes_from_an_old_archive():
    """Latin-1 file names from an old archive, in a UTF-8 folder and in a folder named in Latin-1:
    the folders are added, run and exported at the raw tier with a note for each document, named
    with its bytes, whose heading shows U+FFFD for the byte."""
    archive = {os.path.join(HOME, 'archiv-\u00e4'): [b'alt-\xe4.md'],
               os.path.join(HOME, os.fsdecode(b'Archiv-\xe4')): [b'donnerstag \xe4.md', b'm\xe4rz/tag \xfc.md']}
    for folder, names in archive.items():
        for name in names:
            path = os.path.join(os.fsencode(folder), name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(JOURNAL)
    added = drv.invoke('expand_paths', {'paths': list(archive)}).get('ok')
    check(added and len(added) == 3, f'the folders added {added}')
    run_id = drv.invoke('run_pipeline', {'paths': added, 'mode': 'local'}).get('ok')
    check(run_id, 'the run did not start')
    deadline = time.time() + 60
    while not any(r.get('run_id') == run_id and r.get('status') == 'completed'
                  for r in drv.invoke('list_runs').get('ok') or []):
        check(time.time() < deadline, f'run {run_id} did not complete')
        time.sleep(0.3)
    dest = os.path.join(HOME, os.fsdecode(b'exportiert-\xe4'))
    os.makedirs(dest)
    check('ok' in drv.invoke('update_config', {'patch': {'export_dir': dest, 'privacy_level': 'raw'}}), 'update_config')
    drv.s('POST', '/refresh', {})
    wait("return [...document.querySelectorAll('.run-row')].some((r) => r.dataset.runId === arguments[0])",
         'the run listed', 20, run_id)
    drv.script("document.querySelector(`.run-row[data-run-id='${arguments[0]}'] .run-title`).click()", run_id)
    click('button', 'Export')
    wait("return !!document.querySelector('.privacy-modal')", 'the export dialog')
    click('.privacy-modal input[type=checkbox]')  # raw documents leave the machine: "I understand"
    click('.privacy-modal .btn-primary', 'Export')
    try:
        wait("return !!document.querySelector('.success-modal')", 'the success note', 30)
    except AssertionError:
        said = drv.script("return [...document.querySelectorAll('.modal, [role=alert]')].map((e) => e.textContent)")
        raise AssertionError(f'the export did not succeed: {said}')
    click('.success-modal .btn-primary', 'OK')
    inputs = os.path.join(os.fsencode(dest), run_id.encode(), b'0-inputs')
    got = sorted(os.path.relpath(os.path.join(d, n), inputs) for d, _, ns in os.walk(inputs) for n in ns)
    check(got == [b'alt-\xe4.md', b'donnerstag \xe4.md', b'tag \xfc.md'], f'the input notes exported: {got}')
    with open(os.path.join(inputs, b'donnerstag \xe4.md'), 'rb') as f:
        note = f.read().decode('utf-8')
    check('\n# donnerstag \ufffd\n' in note and 'cited_facts: 0' not in note, f'the note: {note[:200]!r}')


def test_damaged_stage_file_fails_the_export_and_keeps_the_notes():
    run = state['run']
    exported = os.path.join(HOME, 'exported', run['run_id'])
    vault = os.path.join(HOME, 'Documents', 'Quillmere', run['run_id'])
    before = (vault_files(exported), vault_files(vault))
    check(before[0] and before[1], 'the run was not exported before')
    # The insights file cut in half, as a failing disk or a sync tool leaves it.
    marker = os.path.join(HOME, '.quillmere', 'logs', run['run_id'], 'stages', '04-insights', 'phase_1_marker.json')
    with open(marker, 'rb') as f:
        data = f.read()
    with open(marker, 'wb') as f:
        f.write(data[:len(data) // 2])
    click('.run-row', run['short_id'])
    click('button', 'Export')
    said = wait("const m = document.querySelector('.notice-modal'); return m && m.textContent", 'the export\'s failure', 30)
    check('Export failed' in said and marker in said, f'the export said {said!r}, not that {marker} could not be read')
    check(not drv.script("return !!document.querySelector('.success-modal')"), 'the export also said it succeeded')
    click('.notice-modal button', 'OK')
    wait("return !document.querySelector('.notice-modal')", 'the failure note closed')
    check((vault_files(exported), vault_files(vault)) == before, 'the notes changed though the export failed')
    with open(marker, 'wb') as f:
        f.write(data)


case('a fact topic, and an evidence link into the marked input document', test_fact_topic_and_evidence)
case('an action followed down to its fact', test_action_down_to_its_fact)
case('two runs exported at the facts tier', test_export_two_runs_at_facts)
case('notes from an old archive, named in Latin-1, added, run and exported', test_notes_from_an_old_archive)


case('a damaged stage file fails the export, and the notes stay', test_damaged_stage_file_fails_the_export_and_keeps_the_notes)
drv.close()
finish()

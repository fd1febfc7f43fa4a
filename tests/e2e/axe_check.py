"""The automated accessibility check of the end-to-end suites: axe-core (a development package of
the page, never part of the bundle) is put into the running page through WebDriver and run over the
whole document; the serious and critical violations are the findings."""
import json
import os

AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'ui', 'node_modules', 'axe-core',
                   'axe.min.js')

_RUN = """
window.axe.run(document, {resultTypes: ['violations']}).then((r) => done(r.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => ({id: v.id, impact: v.impact, help: v.help,
                  nodes: v.nodes.slice(0, 6).map((n) => n.target.join(' ') + ' :: ' + (n.failureSummary || '')
                                                    .replace(/\\s+/g, ' ').slice(0, 160))}))),
  (e) => done([{id: 'axe-error', impact: 'critical', help: String(e), nodes: []}]));
"""


def inject(drv):
    if drv.script('return !!window.axe'):
        return
    with open(AXE, encoding='utf-8') as f:
        source = f.read()
    drv.script(source + '\n;return !!window.axe;')


def serious_violations(drv):
    """The serious and critical violations on the page as it is drawn now."""
    inject(drv)
    return drv.async_script(_RUN, timeout=120)


def describe(violations):
    return json.dumps(violations, indent=1, ensure_ascii=False)

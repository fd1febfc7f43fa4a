"""The attestation badge and dialog in the real window, against the stand-in attestation service:
what a passing and a failing check show, the evidence of each enclave, and the quote details with
their paste-into-terminal script."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402

from harness import APP, case, check, element_id, finish, returning_user, wait_script  # noqa: E402

drv = None


def wait(source, what, timeout=15.0, *args):
    return wait_script(drv, source, what, timeout, *args)


def click(selector):
    drv.s('POST', f'/element/{element_id(drv, selector)}/click', {})


def text(test_id):
    return drv.script('const e = document.querySelector(`[data-testid="${arguments[0]}"]`); return e ? e.textContent : null;',
                      test_id)


def start(scenario):
    """Starts the window in Private Cloud mode (no wizard) with the stand-in service in a scenario."""
    global drv
    returning_user(replace=True, mode='tee', local_setup_mode='skipped')
    env = dict(os.environ, QUILLMERE_STANDIN_ATTEST=scenario, QUILLMERE_BUILTIN_TINFOIL_KEY='')
    drv = webdriver.Driver(APP, env=env)
    wait("return document.readyState === 'complete' && !!window.__quillmere", 'the page')


def stop():
    global drv
    if drv:
        drv.close()
    drv = None


def test_passing_check():
    start('ok')
    try:
        wait("return !!document.querySelector('.att-indicator.att-ok');", 'the badge of a passing check')
        check(drv.script("return document.querySelector('.att-indicator').title;") ==
              'Attestations verified — click for details', 'badge tooltip')
        click('.att-indicator')
        wait("return !!document.querySelector('.attestation-modal');", 'the dialog')
        status = text('attestation-verified')
        check(status.startswith('✓ tinfoil.sh attestation verified via SDK at '), f'status line {status!r}')
        check(text('enclave-health-summary') == '2/2 models up', 'health summary')
        check(text('health-row-gemma4-31b') == '✓ chat (gemma4-31b TEE) — up', f"row {text('health-row-gemma4-31b')!r}")
        titles = drv.script("return [...document.querySelectorAll('.enclave-row > b:first-child')].map((b) => b.textContent);")
        check(titles == ['Router (TDX)', 'gpt-oss-120b TEE (TDX)', 'gemma4-31b TEE (SEV SNP)'], f'rows {titles}')
        check(text('row-router.inference.example-match') == '✓ Measurements match', 'router match line')

        # Recheck runs a new check; the panel shows it is busy until the answer arrives.
        calls = drv.script("return document.querySelectorAll('[data-testid=attestation-checking]').length;")
        check(calls == 0, 'not busy before Recheck')
        click('[data-testid="attestation-recheck"]')
        wait("return !!document.querySelector('[data-testid=attestation-verified]') &&"
             " !document.querySelector('[data-testid=attestation-recheck]').disabled;", 'the recheck answer')
    finally:
        stop()


def test_failing_check_and_quote_details():
    start('mismatch')
    try:
        wait("return !!document.querySelector('.att-indicator.att-fail');", 'the badge of a failed check')
        check(not drv.script("return !!document.querySelector('.attestation-modal');"),
              'the first result does not open the dialog by itself')
        click('.att-indicator')
        wait("return !!document.querySelector('.attestation-modal');", 'the dialog')
        check(text('attestation-failed') == '✗ tinfoil.sh attestation failed', f"status {text('attestation-failed')!r}")
        check(text('enclave-health-summary') == '1/2 models up', 'health summary')
        row = text('health-row-gpt-oss-120b')
        check(row == '✗ extract/insights (gpt-oss-120b TEE) — measurement mismatch', f'health row {row!r}')
        host = 'gpt-oss-120b.inference.example'
        match = text(f'row-{host}-match')
        check(match == "✗ Measurements don't match (measurement mismatch)", f'match line {match!r}')
        check(text('error-summary') == 'measurement mismatch', f"error {text('error-summary')!r}")

        # The details of the TDX enclave: the coloured fields of the raw quote are the values the
        # row shows, and the script reads the same enclave.
        click(f'[data-testid="row-{host}-details"]')
        wait(f"return !!document.querySelector('[data-testid=\"details-modal-{host}\"]');", 'the details modal')
        live = drv.script(f"return document.querySelector('[data-testid=\"row-{host}-live\"] .mono-value').textContent;")
        live2 = drv.script(f"return document.querySelector('[data-testid=\"row-{host}-live2\"] .mono-value').textContent;")
        fields = drv.script("return Object.fromEntries([...document.querySelectorAll('[data-testid^=details-highlight-]')]"
                            ".map((s) => [s.dataset.testid.slice('details-highlight-'.length), s.textContent]));")
        check(fields.get('measurement') == live and fields.get('measurement2') == live2, f'highlighted registers {fields}')
        tls = drv.script("return document.querySelector('[data-testid=details-field-tls-fp] .mono-value').textContent;")
        check(fields.get('tls_key_fp') == tls, 'highlighted TLS key fingerprint')
        script = text('details-script')
        check(script.startswith("python3 <<'PY'\n") and script.endswith('\nPY'), f'script {script!r}')
        check(f'https://{host}/.well-known/tinfoil-attestation' in script, 'the script fetches this enclave')

        # Escape closes the details first, then the dialog.
        drv.s('POST', '/actions', {'actions': [{'type': 'key', 'id': 'k', 'actions': [
            {'type': 'keyDown', 'value': '\ue00c'}, {'type': 'keyUp', 'value': '\ue00c'}]}]})
        wait(f"return !document.querySelector('[data-testid=\"details-modal-{host}\"]');", 'the details closed')
        check(drv.script("return !!document.querySelector('.attestation-modal');"), 'the dialog stays open')
    finally:
        stop()


if __name__ == '__main__':
    case('a passing check in the badge and the dialog', test_passing_check)
    case('a failing check, its enclaves and the quote details', test_failing_check_and_quote_details)
    finish()

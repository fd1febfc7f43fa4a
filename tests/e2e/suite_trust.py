"""End-to-end: the verification and local-model commands answer the page in the real window, and
their events reach its listeners."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import webdriver  # noqa: E402

from harness import APP, HOME, case, check, finish  # noqa: E402

# A short re-check interval, so the page sees "attestation-updated" within the suite.
env = dict(os.environ, QUILLMERE_REATTEST_INTERVAL_SECS='2', QUILLMERE_BUILTIN_TINFOIL_KEY='')
drv = webdriver.Driver(APP, env=env)

# Collects the events the page listens for, from the moment the suite starts.
drv.script("""
window.__trustEvents = [];
for (const name of ['setup-progress', 'model-download-progress', 'attestation-updated'])
  window.__quillmere.listen(name, (payload) => window.__trustEvents.push([name, payload]));
""")


def events(name):
    return [p for n, p in drv.script('return window.__trustEvents;') if n == name]


def test_model_download_status_and_delete():
    r = drv.invoke('local_model_status')
    check(sorted(r['ok']) == ['downloaded', 'model', 'os_supported', 'path', 'size_bytes'], f'status {r}')
    check(r['ok']['downloaded'] is False, 'nothing downloaded yet')
    r = drv.invoke('download_mlx_model', {'model': 'org/e2e'})
    check(r == {'ok': None}, f'download {r}')
    check(any('"pct": 100' in p for p in events('model-download-progress')), 'progress events reach the page')
    check(os.path.isdir(os.path.join(HOME, '.quillmere', 'models', 'org', 'e2e')), 'model folder written')
    r = drv.invoke('delete_mlx_model', {'model': 'org/e2e'})
    check(r == {'ok': None}, f'delete {r}')
    check(not os.path.exists(os.path.join(HOME, '.quillmere', 'models', 'org')), 'model folder removed')
    r = drv.invoke('delete_mlx_model', {'model': '../outside'})
    check(r.get('error', '').startswith('invalid model id'), f'refused id {r}')


def test_setup_check_streams_progress():
    r = drv.invoke('setup_local', {'mode': 'verify'})
    check(r == {'ok': None}, f'setup_local {r}')
    check(any('local setup verified' in p for p in events('setup-progress')), 'setup events reach the page')


def test_attestation_on_request_and_every_interval():
    r = drv.invoke('verify_attestation')
    check(r['ok']['ok'] is True and r['ok']['provider'] == 'tinfoil', f'verify_attestation {r}')
    got = drv.wait_for("return window.__trustEvents.some(([n]) => n === 'attestation-updated');", timeout=30)
    check(got, 'the re-check reaches the page')
    check(len(events('attestation-updated')[0]) == 15, 'the record is the payload')


def test_key_check_without_a_key():
    r = drv.invoke('verify_tinfoil_key', {})
    check(r.get('error') == 'key is empty', f'verify_tinfoil_key {r}')


if __name__ == '__main__':
    case('model download, status and delete', test_model_download_status_and_delete)
    case('setup check streams progress', test_setup_check_streams_progress)
    case('attestation on request and every interval', test_attestation_on_request_and_every_interval)
    case('key check without a key', test_key_check_without_a_key)
    drv.close()
    finish()

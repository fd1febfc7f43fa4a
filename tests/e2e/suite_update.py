"""Self-update end to end: a copy of the real bundle checks, downloads and installs releases from
a loopback release server started here, with archives signed by the minisign tool. Every forged
release is refused with the installed bundle left as it was; the genuine one replaces the bundle,
starts the new bundle's program and ends the running application through its exit path."""
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import release_server  # noqa: E402
import webdriver  # noqa: E402

from harness import APP, HOME, Skip, app_log, case, check, finish, wait_log  # noqa: E402,F401

RUNNING = '0.2.2'
PLATFORM = 'linux-x86_64'
WORK = tempfile.mkdtemp(prefix='qm-update-')


# ---- release server, keys, signatures -----------------------------------------------------------
server = release_server.ReleaseServer()
BASE = server.base


def keypair(name):
    return release_server.keypair(WORK, name)


def sign(data, key, comment):
    return release_server.sign(WORK, data, key, comment)


KEY = keypair('release')
OTHER = keypair('other')

# The new version's program records how it was started and ends. It must be a program for this
# computer (the updater refuses any other), so it is built here with the system's compiler.
NEW_PROGRAM_SOURCE = r'''
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
static const char* env(const char* name) { const char* v = getenv(name); return v && *v ? v : "-"; }
int main(void) {
    char path[4096], exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    snprintf(path, sizeof path, "%s/relaunched.txt", env("HOME"));
    FILE* f = fopen(path, "w");
    if (!f) return 1;
    int lock = atoi(env("QUILLMERE_UPDATE_LOCK_FD"));
    fprintf(f, "%d %s %s %d %s\n", (int)getpid(), env("QUILLMERE_RELAUNCH_WAIT_PID"), env("QUILLMERE_UPDATE_FOLDER"),
            lock > 2 && fcntl(lock, F_GETFD) != -1, exe);
    return fclose(f) == 0 ? 0 : 1;
}
'''


def build_new_program():
    source, program = os.path.join(WORK, 'relaunched.c'), os.path.join(WORK, 'relaunched')
    with open(source, 'w') as f:
        f.write(NEW_PROGRAM_SOURCE)
    subprocess.run(['cc', '-O1', '-o', program, source], check=True, capture_output=True, timeout=120)
    with open(program, 'rb') as f:
        return f.read()


NEW_PROGRAM = build_new_program()


def build(name, source, *flags):
    """A program or library compiled here from C source, as bytes."""
    src, out = os.path.join(WORK, name + '.c'), os.path.join(WORK, name)
    with open(src, 'w') as f:
        f.write(source)
    subprocess.run(['cc', '-o', out, src, '-L', WORK, *flags], check=True, capture_output=True, timeout=120)
    with open(out, 'rb') as f:
        return f.read()


# A program that needs a library this computer lacks (made here, then removed), a shared library,
# and a program that ends with a failure as soon as it starts.
build('libqmgone.so', 'int f(void) { return 1; }\n', '-shared', '-fPIC')
NEEDS_MISSING_LIBRARY = build('needs-gone', 'int f(void);\nint main(void) { return f(); }\n', '-lqmgone')
os.remove(os.path.join(WORK, 'libqmgone.so'))
SHARED_LIBRARY = build('libshared.so', 'int f(void) { return 1; }\n', '-shared', '-fPIC')
FAILS_AT_ONCE = build('fails', 'int main(void) { return 3; }\n')


def for_another_processor(program):
    """The same program with the ELF header naming another processor."""
    e_machine = 18  # offset of e_machine in both ELF header sizes
    ours = int.from_bytes(program[e_machine:e_machine + 2], 'little')
    other = 183 if ours == 62 else 62  # AArch64 for x86-64, else x86-64
    return program[:e_machine] + other.to_bytes(2, 'little') + program[e_machine + 2:]


def archive(extra=(), program=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w:gz') as tar:
        def add(name, data=None, mode=0o644, kind=tarfile.REGTYPE, link=''):
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.linkname = kind, mode, link
            if data is not None:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
        for d in ('Quillmere.app', 'Quillmere.app/Contents', 'Quillmere.app/Contents/MacOS'):
            add(d, kind=tarfile.DIRTYPE, mode=0o755)
        add('Quillmere.app/Contents/MacOS/quillmere', NEW_PROGRAM if program is None else program, 0o755)
        add('Quillmere.app/Contents/VERSION', b'0.3.0\n')
        add('Quillmere.app/Contents/padding', os.urandom(300000))
        for e in extra:
            add(**e)
    return buf.getvalue()


def publish(manifest_name, version, data=None, signature='', notes=None, announce=True):
    name = f'/quillmere-{version}-{len(server.files)}.tar.gz'
    manifest = {'version': version, 'pub_date': '2026-12-01T00:00:00Z',
                'platforms': {PLATFORM: {'url': BASE + name, 'signature': signature}}}
    if notes is not None:
        manifest['notes'] = notes
    server.files['/' + manifest_name] = (json.dumps(manifest).encode(), True)
    if data is not None:
        server.files[name] = (data, announce)


# ---- the installed application ------------------------------------------------------------------
APPS = os.path.join(HOME, 'Applications')
BUNDLE = os.path.join(APPS, 'Quillmere.app')
shutil.copytree(os.path.dirname(os.path.dirname(os.path.dirname(APP))), BUNDLE, symlinks=True)
INSTALLED = os.path.join(BUNDLE, 'Contents', 'MacOS', 'quillmere')


def tree_digest():
    """What lies beside and inside the bundle: names, kinds and file contents."""
    h = hashlib.sha256()
    h.update(repr(sorted(os.listdir(APPS))).encode())
    for root, dirs, files in os.walk(BUNDLE):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(root, name)
            h.update(p.encode())
            if not os.path.islink(p):
                with open(p, 'rb') as f:
                    h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


os.environ['QUILLMERE_UPDATE_ENDPOINT'] = BASE + '/latest.json'
os.environ['QUILLMERE_UPDATE_PUBKEY'] = KEY['line']
drv = webdriver.Driver(INSTALLED)
app_pid = next((p for p in webdriver.child_pids(drv.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
drv.wait_for("return document.readyState === 'complete' && !!window.__quillmere", timeout=30)
drv.script("window.__updates = []; window.__updateKeys = [];"
           "window.__quillmere.listen('update-progress', (p) => {"
           "  window.__updates.push(p); window.__updateKeys.push(Object.keys(p).join()); });")
before = tree_digest()


def install():
    """The command's answer and the progress events it sent."""
    drv.script('window.__updates.length = 0; window.__updateKeys.length = 0;')
    answer = drv.invoke('download_and_install_update')
    time.sleep(0.3)
    return answer, drv.script('return window.__updates.slice();')


def phases(events):
    return [e['phase'] for e in events]


def refused(answer, events, fragment):
    check('error' in answer and fragment in answer['error'], f'answer {answer}')
    check(phases(events)[-2:] == ['downloaded', 'installing'], f'events {phases(events)}')
    check(all(e['phase'] != 'restarting' for e in events), 'restarting after a refusal')
    check(tree_digest() == before, 'the installed bundle or its folder changed')
    check(app_pid and webdriver.comm(app_pid) == 'quillmere', 'the application ended')


def test_no_update():
    publish('latest.json', RUNNING)
    check(drv.invoke('app_version') == {'ok': RUNNING}, 'running version')
    check(drv.invoke('check_update') == {'ok': None}, 'check_update offered the running version')
    answer, events = install()
    check(answer == {'error': 'No update available', 'isError': True}, f'answer {answer}')
    check(events == [], f'events {events}')
    check(wait_log('check_update: no update'), 'no log line')


def test_release_candidate_channel_only():
    publish('latest.json', RUNNING)
    publish('latest-rc.json', '0.3.0-rc.1', notes='Candidate notes')
    check(drv.invoke('check_update') == {'ok': None}, 'stable channel offered the candidate')
    drv.invoke('update_config', {'patch': {'include_release_candidates': True}})
    try:
        info = drv.invoke('check_update')
        # Member order as the page sees it (the WebDriver transport does not keep it).
        keys = drv.async_script("window.__quillmere.invoke('check_update', {}).then("
                                "(v) => done(Object.keys(v).join()), (e) => done(String(e)));")
    finally:
        drv.invoke('update_config', {'patch': {'include_release_candidates': None}})
    check(info == {'ok': {'current_version': RUNNING, 'available_version': '0.3.0-rc.1', 'body': 'Candidate notes'}},
          f'candidate channel: {info}')
    check(keys == 'current_version,available_version,body', f'member order {keys}')
    check(drv.invoke('check_update') == {'ok': None}, 'back on the stable channel')
    publish('latest.json', '0.3.0')
    info = drv.invoke('check_update')
    check(info.get('ok', {}).get('body', 'missing') is None, f'no notes: {info}')


def test_bad_signature():
    data = archive()
    publish('latest.json', '0.3.0', data, sign(data + b'x', KEY, 'version:0.3.0'))
    answer, events = install()
    refused(answer, events, 'does not match')
    downloads = [e for e in events if e['phase'] == 'download']
    check(downloads and downloads[-1] == {'phase': 'download', 'downloaded': len(data), 'total': len(data)},
          f'download events {downloads[-1:]}')
    keys = drv.script('return window.__updateKeys.slice();')
    check(keys[0] == 'phase,downloaded,total' and keys[-1] == 'phase', f'member order {keys[:1]}')


def test_wrong_key_id():
    data = archive()
    publish('latest.json', '0.3.0', data, sign(data, OTHER, 'version:0.3.0'))
    refused(*install(), 'not with the update key')


def test_older_version_signed_with_the_right_key():
    data = archive()
    publish('latest.json', '0.3.0', data, sign(data, KEY, 'version:0.2.1'))
    refused(*install(), 'not for the offered version')
    publish('latest.json', '0.2.1', data, sign(data, KEY, 'version:0.2.1'))
    check(drv.invoke('check_update') == {'ok': None}, 'an older release is offered')


def test_archive_that_escapes_its_folder():
    outside = os.path.join(HOME, 'escaped.txt')
    for extra in ({'name': '../escaped.txt', 'data': b'x'},
                  {'name': 'Quillmere.app/Contents/out', 'kind': tarfile.SYMTYPE, 'link': '../../../'},
                  {'name': 'Quillmere.app/Contents/abs', 'kind': tarfile.SYMTYPE, 'link': '/etc'}):
        data = archive([extra])
        # No Content-Length: progress then has no total.
        publish('latest.json', '0.3.0', data, sign(data, KEY, 'version:0.3.0'), announce=False)
        answer, events = install()
        refused(answer, events, 'refused')
        check(all(e['total'] is None for e in events if e['phase'] == 'download'), 'a total without Content-Length')
        check(not os.path.exists(outside), 'an entry was written outside')


def test_program_for_another_computer():
    for program in (for_another_processor(NEW_PROGRAM), b'#!/bin/sh\nexit 0\n'):
        data = archive(program=program)
        publish('latest.json', '0.3.0', data, sign(data, KEY, 'version:0.3.0'))
        refused(*install(), 'cannot run on this computer')


def test_program_that_cannot_start_here():
    for program, fragment in ((NEEDS_MISSING_LIBRARY, 'needs the library "libqmgone.so"'),
                              (SHARED_LIBRARY, 'is a shared library, not a program')):
        data = archive(program=program)
        publish('latest.json', '0.3.0', data, sign(data, KEY, 'version:0.3.0'))
        answer, events = install()
        refused(answer, events, 'cannot run on this computer')
        check(fragment in answer['error'], f'answer {answer}')


def test_new_version_failing_at_once_is_rolled_back():
    data = archive(program=FAILS_AT_ONCE)
    publish('latest.json', '0.3.0', data, sign(data, KEY, 'version:0.3.0'))
    answer, events = install()
    check(answer.get('error') == 'The update to 0.3.0 was downloaded but its program could not start (exit status 3); '
          'the installed version was kept.', f'answer {answer}')
    check(phases(events)[-1] == 'restarting', f'events {phases(events)}')
    check(tree_digest() == before, 'the installed bundle changed, or a folder was left beside it')
    check(app_pid and webdriver.comm(app_pid) == 'quillmere', 'the application ended')
    check(wait_log('download_and_install_update: the installed version was kept'), 'no log line')


def test_no_update_where_the_folder_cannot_be_written():
    # A read-only mount over the bundle's folder stands for a system-wide copy (it holds for root).
    r = subprocess.run(['mount', '--bind', APPS, APPS], capture_output=True, text=True)
    if r.returncode != 0:
        raise Skip(f'cannot mount here: {r.stderr.strip()}')
    try:
        r = subprocess.run(['mount', '-o', 'remount,bind,ro', APPS], capture_output=True, text=True)
        check(r.returncode == 0, f'remount: {r.stderr}')
        data = archive()
        publish('latest.json', '0.3.0', data, sign(data, KEY, 'version:0.3.0'))
        for command in ('check_update', 'download_and_install_update'):
            answer = drv.invoke(command)
            check('error' in answer and answer['error'].startswith('Updates cannot be installed here: ')
                  and 'Read-only file system' in answer['error'], f'{command}: {answer}')
    finally:
        subprocess.run(['umount', APPS], capture_output=True)
    check(tree_digest() == before, 'the installed bundle or its folder changed')


def test_download_error_status():
    publish('latest.json', '0.3.0', None, sign(archive(), KEY, 'version:0.3.0'))
    answer, events = install()
    check('error' in answer and 'HTTP status 404' in answer['error'], f'answer {answer}')
    check(all(e['phase'] not in ('download', 'downloaded') for e in events), f'events {phases(events)}')
    check(tree_digest() == before, 'the installed bundle or its folder changed')


def test_success_relaunches_and_exits_once():
    data = archive()
    publish('latest.json', '0.3.0', data, sign(data, KEY, 'timestamp:1 version:0.3.0'))
    marker = os.path.join(HOME, 'relaunched.txt')
    # The page goes away with the process: the command is started, not awaited.
    drv.script("window.__quillmere.invoke('download_and_install_update').catch(() => {});")
    deadline = time.time() + 30
    while time.time() < deadline and webdriver.comm(app_pid) == 'quillmere':
        time.sleep(0.1)
    check(webdriver.comm(app_pid) != 'quillmere', 'the old application did not end')
    check(wait_log('exiting with status 0'), 'no orderly exit')
    log = app_log()
    for line in ('download_and_install_update: download finished, installing',
                 'download_and_install_update: install complete, relaunching',
                 'download_and_install_update: relaunched, exiting current process'):
        check(line in log, f'missing log line {line}')
    check(log.count('exit request: active runs cleaned up') == 1, 'the exit clean-up did not run once')
    deadline = time.time() + 10
    while time.time() < deadline and not os.path.exists(marker):
        time.sleep(0.1)
    check(os.path.exists(marker), 'the new bundle\'s program did not start')
    with open(marker) as f:
        _, wait_pid, folder, holds_lock, exe = f.read().split()
    check(int(wait_pid) == app_pid, f'relaunch waits for {wait_pid}, not {app_pid}')
    check(os.path.dirname(folder) == APPS and os.path.basename(folder).startswith('.Quillmere.app.update-'),
          f'update folder {folder}')
    # The new version starts on trial from the updater's folder, holding its lock; the installed
    # bundle stays until the new version's window has loaded the page, which this program never does.
    check(exe == os.path.join(folder, 'unpacked', 'Quillmere.app', 'Contents', 'MacOS', 'quillmere'), f'started {exe}')
    check(holds_lock == '1', 'the new version did not get the update folder\'s lock')
    check(os.path.exists(os.path.join(folder, 'journal')), 'no update journal')
    with open(INSTALLED, 'rb') as f:
        check(f.read() != NEW_PROGRAM, 'a version that never confirmed its start took the installed path')


case('no update', test_no_update)
case('update on the release-candidate channel only', test_release_candidate_channel_only)
case('bad signature installs nothing', test_bad_signature)
case('wrong key id installs nothing', test_wrong_key_id)
case('older version signed with the right key installs nothing', test_older_version_signed_with_the_right_key)
case('archive that escapes its folder installs nothing', test_archive_that_escapes_its_folder)
case('program for another computer installs nothing', test_program_for_another_computer)
case('program that cannot start here installs nothing', test_program_that_cannot_start_here)
case('new version that fails at once is rolled back', test_new_version_failing_at_once_is_rolled_back)
case('no update where the bundle\'s folder cannot be written', test_no_update_where_the_folder_cannot_be_written)
case('download answered with an error status installs nothing', test_download_error_status)
case('signed update installs, relaunches and exits once', test_success_relaunches_and_exits_once)
drv.close()
server.shutdown()
shutil.rmtree(WORK, ignore_errors=True)
finish()

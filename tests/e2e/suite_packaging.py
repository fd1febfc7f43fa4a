"""Packaging end to end, as a maintainer and a user meet it: releases N and N+1 are cut with
scripts/release and a test key, N is installed with scripts/install into a home folder whose path
holds a space, started from its launcher entry, updated to N+1 from a loopback manifest, and
uninstalled. N and N+1 differ only in their version label, so the second build recompiles little;
both build in the one release build folder."""
import contextlib
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import release_server  # noqa: E402
import webdriver  # noqa: E402
import x11  # noqa: E402

from harness import HOME as SUITE_HOME, TITLE, Skip, case, check, finish  # noqa: E402,F401

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP_ID = 'app.quillmere.Quillmere'
N, N1_VERSION, N1 = '0.3.0', '0.3.1', '0.3.1-rc.1'
PLATFORM = 'linux-x86_64'
WORK = tempfile.mkdtemp(prefix='qm-packaging-')

# The user's home folder holds a space; its XDG folders are the defaults inside it. Everything
# started from here (the scripts, gio, the application through WebKitWebDriver) sees it.
USER_HOME = os.path.join(SUITE_HOME, 'a user')
os.makedirs(USER_HOME)
DATA = os.path.join(USER_HOME, '.local', 'share')
os.environ.update(HOME=USER_HOME, XDG_DATA_HOME=DATA, XDG_CONFIG_HOME=os.path.join(USER_HOME, '.config'),
                  XDG_CACHE_HOME=os.path.join(USER_HOME, '.cache'))
os.environ.pop('QUILLMERE_RESOURCES_DIR', None)
# Runs of the installed copy finish.
os.environ.pop('QUILLMERE_STANDIN_HANG', None)
APP_DIR = os.path.join(DATA, 'Quillmere', 'app')
BUNDLE = os.path.join(APP_DIR, 'Quillmere.app')
INSTALLED = os.path.join(BUNDLE, 'Contents', 'MacOS', 'quillmere')
# The launcher entry starts the program through the installer's small launcher beside the bundle.
LAUNCH = os.path.join(APP_DIR, 'launch')
# What the app folder holds once nothing is left of an install or an update.
SETTLED = ['Quillmere.app', 'launch']
ENTRY = os.path.join(DATA, 'applications', APP_ID + '.desktop')
METAINFO = os.path.join(DATA, 'metainfo', APP_ID + '.metainfo.xml')
STATE = os.path.join(USER_HOME, '.quillmere')
NOTES = os.path.join(USER_HOME, 'Documents', 'Quillmere')

# The archives this suite makes from a release (altered, forged) are packed fast: only the
# releases themselves must be packed as scripts/release packs them.
FIXTURE_GZIP_LEVEL = 1

server = release_server.ReleaseServer()
ENDPOINT = server.base + '/latest.json'
KEY = release_server.keypair(WORK, 'release')
releases = {}


def run(argv, timeout=120, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, cwd=ROOT, stdin=subprocess.DEVNULL, **kw)
    check(r.returncode == 0, f'{argv[0]} {argv[1:3]} exited {r.returncode}: {r.stdout[-2000:]} {r.stderr[-3000:]}')
    return r.stdout


def tree(top):
    """Every path under top, relative, with a digest of each file's content."""
    out = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, top)
            if os.path.islink(p):
                out[rel] = 'link ' + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = 'folder'
            else:
                with open(p, 'rb') as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


BEFORE_INSTALL = tree(USER_HOME)
MAINTAINER_HOME = os.path.join(SUITE_HOME, 'maintainer')
os.makedirs(MAINTAINER_HOME, exist_ok=True)
MAINTAINER_ENV = dict(os.environ, HOME=MAINTAINER_HOME, XDG_DATA_HOME=os.path.join(MAINTAINER_HOME, '.local', 'share'),
                      XDG_CONFIG_HOME=os.path.join(MAINTAINER_HOME, '.config'),
                      XDG_CACHE_HOME=os.path.join(MAINTAINER_HOME, '.cache'))


# ---- releases ----------------------------------------------------------------------------------
def test_releases_are_cut_with_one_command():
    for label, version, rc in ((N, N, None), (N1, N1_VERSION, '1')):
        out = os.path.join(WORK, 'release-' + label)
        argv = ['scripts/release', version, '--key', KEY['secret'], '--pubkey', KEY['public'], '--endpoint', ENDPOINT,
                '--out', out]
        if rc:
            argv += ['--rc', rc]
        # The maintainer cuts releases in a home of their own: what the build's tools keep there
        # (npm's cache and logs) is not the user's. The commit is noted: the release is dated by it.
        releases.setdefault('commit', subprocess.run(['git', 'rev-parse', 'HEAD'], cwd=ROOT, capture_output=True,
                                                     text=True, check=True).stdout.strip())
        run(argv, timeout=3600, env=MAINTAINER_ENV)
        manifest_name = 'latest-rc.json' if rc else 'latest.json'
        name = f'Quillmere-{label}-{PLATFORM}.tar.gz'
        check(sorted(os.listdir(out)) == sorted([name, name + '.minisig', manifest_name]), f'{label}: {os.listdir(out)}')
        with open(os.path.join(out, manifest_name)) as f:
            manifest = json.load(f)
        entry = manifest['platforms'][PLATFORM]
        check(manifest['version'] == label and entry['url'] == f'{server.base}/{name}', f'{label}: {manifest}')
        with open(os.path.join(out, name + '.minisig')) as f:
            sig = f.read()
        check(entry['signature'] == sig and f'trusted comment: version:{label} ' in sig, f'{label}: {sig}')
        with open(os.path.join(out, name), 'rb') as f:
            data = f.read()
        check(data[4:8] == b'\0\0\0\0', f'{label}: the gzip header carries a time')
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            members = tar.getmembers()
        names = [m.name for m in members]
        check(names == sorted(names) and all(n == 'Quillmere.app' or n.startswith('Quillmere.app/') for n in names),
              f'{label}: archive names {names[:5]}')
        check(not [m.name for m in members if m.issym() or m.islnk()], f'{label}: the archive holds links')
        check(len({(m.uid, m.gid, m.mtime) for m in members}) == 1, f'{label}: owners or times differ')
        for part in ('Contents/MacOS/quillmere', 'Contents/Resources/python/bin/python3',
                     'Contents/Resources/python/engine/__pycache__', 'Contents/Resources/install/installer',
                     f'Contents/Resources/icons/hicolor/512x512/apps/{APP_ID}.png'):
            check('Quillmere.app/' + part in names, f'{label}: no {part}')
        check(not [n for n in names if n.endswith('.icns')], f'{label}: a macOS icon file')
        releases[label] = {'name': name, 'data': data, 'manifest': manifest_name, 'sig': sig,
                           'manifest_bytes': json.dumps(manifest).encode()}


# ---- install ------------------------------------------------------------------------------------
BUILD = os.path.join(ROOT, 'build', 'bundle')
ASIDE = BUILD + '.aside'


def test_install_into_a_home_with_a_space():
    if N not in releases:
        raise Skip('no release N')
    # The build tree is out of the way while the installed copy runs: it reads nothing from it.
    if os.path.isdir(BUILD):
        # What an earlier run set aside goes first: a folder is not renamed over a full one.
        shutil.rmtree(ASIDE, ignore_errors=True)
        os.rename(BUILD, ASIDE)
    archive = os.path.join(WORK, 'release-' + N, releases[N]['name'])
    said = run(['scripts/install', '--pubkey', KEY['public'], archive])
    check(BUNDLE in said and ENTRY in said, f'install said {said}')
    check(os.access(INSTALLED, os.X_OK), 'no installed program')
    links = [p for p, kind in tree(BUNDLE).items() if kind.startswith('link')]
    check(not links, f'links in the installed bundle: {links[:3]}')
    with open(ENTRY) as f:
        entry = f.read()
    check(f'Exec="{LAUNCH}"\n' in entry and f'TryExec={LAUNCH}\n' in entry, f'entry {entry}')
    check(f'StartupWMClass={APP_ID}\n' in entry, 'StartupWMClass')
    run(['desktop-file-validate', ENTRY])
    run(['appstreamcli', 'validate', '--no-net', METAINFO])
    with open(METAINFO) as f:
        check(f'<release version="{N}"' in f.read(), 'metainfo release')


def test_icon_and_entry_resolve_through_the_desktop():
    if not os.path.exists(ENTRY):
        raise Skip('not installed')
    import gi
    gi.require_version('Gtk', '3.0')
    from gi.repository import Gio, GLib, Gtk
    theme = Gtk.IconTheme.new()
    for size in (16, 48, 512):
        info = theme.lookup_icon(APP_ID, size, 0)
        check(info is not None, f'the icon theme does not find {APP_ID} at {size}')
        path = info.get_filename()
        check(path == os.path.join(DATA, 'icons', 'hicolor', f'{size}x{size}', 'apps', APP_ID + '.png'), path)
    app = Gio.DesktopAppInfo.new(APP_ID + '.desktop')
    check(app is not None, 'the launcher does not find the entry by its id')
    argv = GLib.shell_parse_argv(app.get_commandline())[1]
    check(app.get_filename() == ENTRY and argv == [LAUNCH], f'{app.get_filename()} {argv}')
    check(app.get_icon().to_string() == APP_ID and app.get_startup_wm_class() == APP_ID, 'icon or window class')


def window_pid(display, w):
    out = subprocess.run(['xprop', '-id', str(w), '_NET_WM_PID'], capture_output=True, text=True).stdout
    return int(out.split('=')[1]) if '=' in out else None


def xprop(w, name):
    return subprocess.run(['xprop', '-id', str(w), name], capture_output=True, text=True).stdout.strip()


def exe_of(pid):
    try:
        return os.readlink(f'/proc/{pid}/exe')
    except OSError:
        return None


def quillmere_pids():
    """The processes of the installed program (not those of other builds on this machine)."""
    out = []
    for entry in os.listdir('/proc'):
        if entry.isdigit() and webdriver.comm(int(entry)) == 'quillmere' and exe_of(int(entry)) == INSTALLED:
            out.append(int(entry))
    return out


def end(pid, timeout=30):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.time() + timeout
    while time.time() < deadline and webdriver.comm(pid) == 'quillmere':
        time.sleep(0.1)
    check(webdriver.comm(pid) != 'quillmere', f'{pid} did not end')


def launch():
    """Starts the entry as a launcher does. The application outlives gio and keeps its output
    streams, so these are not pipes waited on."""
    r = subprocess.run(['gio', 'launch', ENTRY], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    check(r.returncode == 0, f'gio launch exited {r.returncode}')


def seed_config(**config):
    os.makedirs(STATE, exist_ok=True)
    with open(os.path.join(STATE, 'config.json'), 'w') as f:
        json.dump({'subject': 'Tester', **config}, f)


display = x11.Display()
launched = {}


def test_the_entry_starts_the_application_with_its_identity():
    if not os.path.exists(ENTRY):
        raise Skip('not installed')
    seed_config(include_release_candidates=True)
    launch()
    w = display.wait_window(TITLE, timeout=60)
    check(w is not None, 'no window from the launcher entry')
    pid = window_pid(display, w)
    check(pid and exe_of(pid) == INSTALLED, f'window of {pid} runs {exe_of(pid) if pid else None}')
    check(xprop(w, 'WM_CLASS') == f'WM_CLASS(STRING) = "{APP_ID}", "{APP_ID}"', xprop(w, 'WM_CLASS'))
    check(xprop(w, '_GTK_APPLICATION_ID') == f'_GTK_APPLICATION_ID(UTF8_STRING) = "{APP_ID}"',
          xprop(w, '_GTK_APPLICATION_ID'))
    launched['pid'] = pid


def test_a_second_launch_reopens_the_first_window():
    pid = launched.get('pid')
    if not pid:
        raise Skip('not started')
    # The window closed, the application keeps running; the launcher's second start opens it again.
    subprocess.run(['gdbus', 'call', '--session', '--dest', APP_ID, '--object-path', '/' + APP_ID.replace('.', '/'),
                    '--method', 'org.gtk.Actions.Activate', 'menu-close', '[]', '{}'], capture_output=True, timeout=10)
    check(display.wait_window(TITLE, present=False, timeout=15), 'the window did not close')
    check(webdriver.comm(pid) == 'quillmere', 'closing the window ended the application')
    launch()
    w = display.wait_window(TITLE, timeout=30)
    check(w is not None and window_pid(display, w) == pid, 'the first instance did not reopen its window')
    # The second launch hands over to the first and ends.
    deadline = time.time() + 15
    while time.time() < deadline and quillmere_pids() != [pid]:
        time.sleep(0.2)
    check(quillmere_pids() == [pid], f'processes {quillmere_pids()}')
    end(pid)


# ---- the installed copy at work and its updates ----------------------------------------------
drv = {}


def bundle_state():
    return tree(APP_DIR)


def test_the_bundled_runtime_runs_the_engine_and_writes_nothing_into_the_bundle():
    if not os.path.exists(INSTALLED):
        raise Skip('not installed')
    for pid in quillmere_pids():  # one owner of the state folder at a time
        end(pid)
    before = bundle_state()
    d = webdriver.Driver(INSTALLED)
    drv['d'] = d
    d.wait_for("return document.readyState === 'complete' && !!window.__quillmere", timeout=60)
    check(d.invoke('app_version') == {'ok': N}, f'version {d.invoke("app_version")}')
    complete_a_run(d)
    check(bundle_state() == before, 'the bundle changed while it ran (byte code written?)')


def complete_a_run(d, what='the run'):
    """Stages a journal entry, runs the engine on it through the running copy and waits for the
    run to complete."""
    source = os.path.join(USER_HOME, 'journal entry.md')
    with open(source, 'w') as f:
        f.write('# Monday\n\nI met Ada Lovelace at the library. We planned to write the notes by Friday.\n')
    r = d.invoke('run_pipeline', {'paths': [source], 'mode': 'local'})
    check('ok' in r, f'{what}: run_pipeline {r}')
    deadline, row = time.time() + 300, None
    while time.time() < deadline:
        rows = d.invoke('list_runs').get('ok') or []
        row = next((x for x in rows if isinstance(x, dict) and x.get('run_id') == r['ok']), None)
        if row and row.get('status') in ('completed', 'failed'):
            break
        time.sleep(0.3)
    check(row and row.get('status') == 'completed', f'{what} did not complete: {row}')


def program_needing_a_missing_library(data):
    """N+1's archive with its program naming a library no computer has (one of its own, renamed)."""
    src = tarfile.open(fileobj=io.BytesIO(data))
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode='w:gz', compresslevel=FIXTURE_GZIP_LEVEL) as tar:
        for m in src.getmembers():
            body = src.extractfile(m).read() if m.isfile() else None
            if m.name == 'Quillmere.app/Contents/MacOS/quillmere':
                program = os.path.join(WORK, 'program')
                with open(program, 'wb') as f:
                    f.write(body)
                needed = subprocess.run(['readelf', '-d', '-W', program], capture_output=True, text=True).stdout
                lib = next(line.split('[')[1].split(']')[0] for line in needed.splitlines()
                           if '(NEEDED)' in line and 'libfmt' in line)
                gone = 'qmx' + lib[3:]
                body = body.replace(lib.encode() + b'\0', gone.encode() + b'\0')
                releases['gone'] = gone
            tar.addfile(m, io.BytesIO(body) if body is not None else None)
    return out.getvalue()


def test_an_update_that_cannot_start_here_is_refused():
    d = drv.get('d')
    if not d or N1 not in releases:
        raise Skip('no running copy or no release N+1')
    data = program_needing_a_missing_library(releases[N1]['data'])
    sig = release_server.sign(WORK, data, KEY, f'version:{N1}')
    name = f'/Quillmere-{N1}-gone.tar.gz'
    server.files['/latest-rc.json'] = (json.dumps(
        {'version': N1, 'platforms': {PLATFORM: {'url': server.base + name, 'signature': sig}}}).encode(), True)
    server.files[name] = (data, True)
    before = bundle_state()
    answer = d.invoke('download_and_install_update')
    check('error' in answer and 'cannot run on this computer' in answer['error']
          and f'needs the library "{releases["gone"]}"' in answer['error'], f'answer {answer}')
    check(bundle_state() == before, 'the installed bundle or its folder changed')
    check(d.invoke('app_version') == {'ok': N}, 'the running copy is gone')


def click_as_found(d, xpath):
    """A click through the driver on the element as the page lays it out: the driver scrolls it into
    view itself and refuses a button another element covers."""
    found = d.s('POST', '/element', {'using': 'xpath', 'value': xpath})
    d.s('POST', f'/element/{next(iter(found.values()))}/click', {})


def test_the_update_to_n1_installs_and_relaunches_from_the_same_path():
    d = drv.get('d')
    if not d or N1 not in releases:
        raise Skip('no running copy or no release N+1')
    rel = releases[N1]
    server.files['/latest-rc.json'] = (rel['manifest_bytes'], True)
    server.files['/' + rel['name']] = (rel['data'], True)
    check(d.invoke('check_update').get('ok', {}).get('available_version') == N1, 'N+1 is not offered')
    old = next((p for p in webdriver.child_pids(d.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
    # As a user does it, at the window's default size: Settings, "Check for updates", "Update now",
    # each clicked through the driver as it finds the button (no scrolling by script).
    click_as_found(d, "//button[contains(@class, 'settings-btn')]")
    d.wait_for("return !!document.querySelector('.settings-tabs')", timeout=30)
    click_as_found(d, "//button[normalize-space()='Check for updates']")
    d.wait_for("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Update now')",
               timeout=60)
    click_as_found(d, "//button[normalize-space()='Update now']")
    deadline = time.time() + 120
    while time.time() < deadline and webdriver.comm(old) == 'quillmere':
        time.sleep(0.2)
    check(webdriver.comm(old) != 'quillmere', 'the old version did not end')
    d.close()
    drv.pop('d')
    w = display.wait_window(TITLE, timeout=60)
    check(w is not None, 'the new version opened no window')
    pid = window_pid(display, w)
    # Once its window has loaded the page, the new version takes the installed path and removes the
    # folder it ran from on trial.
    deadline = time.time() + 300
    while time.time() < deadline and sorted(os.listdir(APP_DIR)) != SETTLED:
        time.sleep(0.2)
    check(sorted(os.listdir(APP_DIR)) == SETTLED, f'left beside the bundle: {os.listdir(APP_DIR)}')
    check(pid and exe_of(pid) == INSTALLED, f'the new version runs from {exe_of(pid) if pid else None}')
    with tarfile.open(fileobj=io.BytesIO(rel['data'])) as tar:
        program = tar.extractfile('Quillmere.app/Contents/MacOS/quillmere').read()
    with open(INSTALLED, 'rb') as f:
        check(f.read() == program, 'the installed program is not N+1\'s')
    with open(METAINFO) as f:
        check(f'<release version="{N1}"' in f.read(), 'the launcher files were not refreshed from N+1')
    end(pid)


# ---- updates cut short -----------------------------------------------------------------------------
# Every step of an update is logged, and a process whose QUILLMERE_UPDATE_STOP_AT names a step stops
# itself there; the test then kills every process of the installed copy at once (a power cut, a
# logout) and starts the application from its launcher entry, which must open a working window of
# the version the update had confirmed by then, with nothing left beside the bundle.

# The opening of a stand-in program's main: self, the path of the real program beside it (its own
# name with "-real" added).
REAL_PROGRAM_BESIDE = r"""int main(int argc, char** argv) {
    (void)argc;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 8);
    if (n <= 0) return 2;
    self[n] = 0;
    strcat(self, "-real");
"""
WRAPPER_SOURCE = r"""
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
""" + REAL_PROGRAM_BESIDE + r"""    sleep(1);
    /* The real program, unable to open its window. */
    setenv("DISPLAY", ":4711", 1);
    unsetenv("WAYLAND_DISPLAY");
    execv(self, argv);
    return 3;
}
"""
FAILS_SOURCE = 'int main(void) { return 3; }\n'


def compiled(name, source):
    src, out = os.path.join(WORK, name + '.c'), os.path.join(WORK, name)
    with open(src, 'w') as f:
        f.write(source)
    subprocess.run(['cc', '-O1', '-o', out, src], check=True, capture_output=True, timeout=120)
    with open(out, 'rb') as f:
        return f.read()


def variant_of_n1(program=None, keep_real_as=None):
    """N+1's archive with its program replaced (the real one kept under another name when asked)."""
    src = tarfile.open(fileobj=io.BytesIO(releases[N1]['data']))
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode='w:gz', compresslevel=FIXTURE_GZIP_LEVEL) as tar:
        for m in src.getmembers():
            body = src.extractfile(m).read() if m.isfile() else None
            if m.name == 'Quillmere.app/Contents/MacOS/quillmere' and program is not None:
                if keep_real_as:
                    real = tarfile.TarInfo(m.name + keep_real_as)
                    real.mode, real.size, real.mtime = m.mode, len(body), m.mtime
                    tar.addfile(real, io.BytesIO(body))
                body = program
                m = tarfile.TarInfo(m.name)
                m.mode, m.size, m.mtime = 0o755, len(body), src.getmember('Quillmere.app').mtime
            tar.addfile(m, io.BytesIO(body) if body is not None else None)
    return out.getvalue()


def publish_n1(data, tag):
    sig = release_server.sign(WORK, data, KEY, f'version:{N1}')
    name = f'/Quillmere-{N1}-{tag}.tar.gz'
    server.files['/latest-rc.json'] = (json.dumps(
        {'version': N1, 'platforms': {PLATFORM: {'url': server.base + name, 'signature': sig}}}).encode(), True)
    server.files[name] = (data, True)


def program_of(label):
    with tarfile.open(fileobj=io.BytesIO(releases[label]['data'])) as tar:
        return tar.extractfile('Quillmere.app/Contents/MacOS/quillmere').read()


def copy_pids():
    """Every process that runs a program of the installed copy, the new version on trial included."""
    out = []
    for entry in os.listdir('/proc'):
        exe = exe_of(int(entry)) if entry.isdigit() else None
        if exe and exe.startswith(APP_DIR + '/'):
            out.append(int(entry))
    return out


def wait_until(predicate, what, timeout=300):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    check(False, f'timed out waiting for {what}')


def kill_the_copy():
    """Ends every process of the installed copy at once, as a power cut does."""
    killed = copy_pids()
    for pid in killed:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_copy_gone('the copy to end', 60, killed)


def wait_copy_gone(what, timeout, seen=()):
    """Waits until no process of the copy runs and none holds what the next launch needs (the state
    folder's lock): one whose first thread has ended no longer shows its program, so each seen is
    kept and waited for whole."""
    seen = set(seen)

    def gone():
        seen.update(copy_pids())
        return not webdriver.holding(seen)
    wait_until(gone, what, timeout)


PRISTINE = os.path.join(WORK, 'pristine')


def reinstall_n():
    """The installed copy back at N, as the suite installed it, with N's launcher files."""
    kill_the_copy()
    if not os.path.isdir(PRISTINE):
        with tarfile.open(fileobj=io.BytesIO(releases[N]['data'])) as tar:
            tar.extractall(PRISTINE)
    shutil.rmtree(APP_DIR)
    os.makedirs(APP_DIR)
    shutil.copytree(os.path.join(PRISTINE, 'Quillmere.app'), BUNDLE, symlinks=True)
    run([os.path.join(BUNDLE, 'Contents', 'Resources', 'install', 'installer'), 'refresh', BUNDLE])


def session_logs():
    """The log of every launch that made one (a launch that only reopens the first makes none)."""
    sessions = os.path.join(STATE, 'sessions')
    logs = [os.path.join(sessions, d, 'app.log') for d in (os.listdir(sessions) if os.path.isdir(sessions) else ())]
    return sorted(p for p in logs if os.path.exists(p))


def page_loaded_since(logs_before):
    """Whether a launch after logs_before was taken has loaded its page."""
    for log in set(session_logs()) - logs_before:
        with open(log, errors='replace') as f:
            if 'the page listens for events' in f.read():
                return True
    return False


def start_update(env_extra):
    """N running under the driver (its environment extended) starts the update to what is published."""
    d = webdriver.Driver(INSTALLED, env=dict(os.environ, **env_extra))

    def page_ready():
        # On a loaded machine one call can outlast the client's own limit while the page loads.
        try:
            return d.script("return document.readyState === 'complete' && !!window.__quillmere")
        except (OSError, webdriver.WebDriverError):
            return False
    try:
        wait_until(page_ready, 'the running version\'s page', 300)
        # Started once the script has answered: a process told to stop at an early step of the
        # update stops whole, and would otherwise leave the driver's call unanswered.
        d.script("setTimeout(() => window.__quillmere.invoke('download_and_install_update').catch(() => {}), 0);")
    except Exception:
        d.close()
        raise
    return d


# Where a version on trial that gave its update up leaves why, for the next start.
NOT_INSTALLED = os.path.join(STATE, 'update-not-installed.log')


def trial_logs():
    """What a version on trial logs before its session log opens: in the updater's folder while it
    waits, in the state folder once it has given its update up."""
    folders = [os.path.join(APP_DIR, n) for n in os.listdir(APP_DIR) if n.startswith('.Quillmere.app.update-')] \
        if os.path.isdir(APP_DIR) else []
    return sorted(p for p in [os.path.join(f, 'app.log') for f in folders] + [NOT_INSTALLED] if os.path.exists(p))


def what_the_copy_did(logs_before):
    """The copy's processes with their states, and what the launches after logs_before logged of
    the update and of their failures (a version on trial's words before its session log included):
    said when a step is never reached."""
    lines = []
    for log in sorted(set(session_logs()) - logs_before) + trial_logs():
        with open(log, errors='replace') as f:
            all_lines = [line.rstrip() for line in f]
        said = [line for line in all_lines if 'update' in line or 'relaunch' in line or 'WARN' in line.upper()
                or 'ERROR' in line.upper() or 'not started' in line]
        # Where it was when the wait gave up: its last lines, whatever they say.
        said += [line for line in all_lines[-3:] if line not in said[-12:]]
        lines.append(f'{os.path.relpath(log, USER_HOME)}: ' + ' | '.join(said[-15:]))
    procs = [f'{p} {webdriver.process_state(p)} ({waits_of(p)}){stack_of(p)}' for p in copy_pids()]
    return (f'processes {procs}; the name {APP_ID} on the bus: {name_owner()}; the state folder\'s lock file open in '
            f'{lock_file_holders()}; logs: ' + ' // '.join(lines))


def lock_file_holders():
    """Every process that has the state folder's lock file open (whoever took the lock), with its
    parent: a start refused as "already using the state folder" says who that is."""
    lock = os.path.realpath(os.path.join(USER_HOME, '.quillmere', 'instance.lock'))
    holders = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            fds = os.listdir(f'/proc/{entry}/fd')
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f'/proc/{entry}/fd/{fd}') == lock:
                    with open(f'/proc/{entry}/stat') as f:
                        ppid = f.read().rsplit(')', 1)[1].split()[1]
                    holders.append(f'{entry} {webdriver.comm(int(entry))} {webdriver.process_state(int(entry))} '
                                   f'{exe_of(int(entry))} (parent {ppid} {webdriver.comm(int(ppid))})')
                    break
            except OSError:
                continue
    return holders


def waits_of(pid):
    """Where the threads of the process pid wait in the kernel, each with its name (a process that
    never gets on says where it is stuck)."""
    waits = []
    try:
        for tid in sorted(os.listdir(f'/proc/{pid}/task'), key=int):
            with open(f'/proc/{pid}/task/{tid}/comm') as c, open(f'/proc/{pid}/task/{tid}/wchan') as w:
                waits.append(f'{c.read().strip()}: {w.read().strip() or "running"}')
    except OSError:
        pass
    return ', '.join(waits) or 'gone'


def stack_of(pid):
    """The functions each thread of the process pid is in, where a debugger is at hand."""
    if not shutil.which('gdb') or webdriver.process_state(pid) in (None, 'Z'):
        return ''
    r = subprocess.run(['gdb', '-p', str(pid), '-batch', '-nx', '-ex', 'thread apply all bt 12'], capture_output=True,
                       text=True, timeout=120, stdin=subprocess.DEVNULL)
    frames = re.findall(r'^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+)', r.stdout, re.M)
    return f' [stacks: {" < ".join(frames)}]' if frames else ''


def name_owner():
    """The process that owns the application's name on the session bus, if any."""
    r = subprocess.run(['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
                        '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', APP_ID],
                       capture_output=True, text=True, timeout=30)
    m = re.search(r'uint32 (\d+)', r.stdout)
    if not m:
        return 'none'
    pid = int(m.group(1))
    return f'pid {pid} {webdriver.process_state(pid)} {exe_of(pid)}'


@contextlib.contextmanager
def failures_told(told):
    """A failure inside is told again as told(its text) gives it."""
    try:
        yield
    except AssertionError as e:
        raise AssertionError(told(str(e))) from None


def telling_what_the_copy_did(logs_before):
    """A failure inside says what the copy's processes and launches did (what_the_copy_did)."""
    return failures_told(lambda e: f'{e}: {what_the_copy_did(logs_before)}')


def at_step(step):
    """A failure inside names the step of the update the copy was killed at."""
    return failures_told(lambda e: f'after a kill at {step}: {e}')


def wait_for_a_stop(step, logs_before):
    with telling_what_the_copy_did(logs_before):
        wait_until(lambda: [p for p in copy_pids() if webdriver.process_state(p) == 'T'], f'a stop at {step}')


def update_killed_at(step):
    """N, installed afresh, updates to what is published until a process stops at the step, and
    every process of the copy is killed there."""
    reinstall_n()
    logs_before = set(session_logs())
    d = start_update({'QUILLMERE_UPDATE_STOP_AT': step})
    try:
        wait_for_a_stop(step, logs_before)
        kill_the_copy()
    finally:
        d.close()


def launch_and_check(version, stop_at=None):
    """Starts the entry; its window must load the page, from the installed path, running `version`,
    with nothing left beside the bundle and the launcher files of that version."""
    logs_before = set(session_logs())
    env = dict(os.environ, QUILLMERE_UPDATE_STOP_AT=stop_at) if stop_at else None
    # The launched program's error output (a refusal to start says why there) is kept.
    said = os.path.join(WORK, 'launch.err')
    with open(said, 'wb') as err:
        r = subprocess.run(['gio', 'launch', ENTRY], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=err, timeout=60, env=env)
    check(r.returncode == 0, f'gio launch exited {r.returncode}')
    if stop_at:
        wait_for_a_stop(stop_at, logs_before)
        kill_the_copy()
        return
    seen = []
    def installed_window():
        w = display.find_window(TITLE)
        pid = window_pid(display, w) if w is not None else None
        seen[:] = [f'a window of pid {pid} ({exe_of(pid) if pid else None})'] if w is not None else []
        return pid if pid and exe_of(pid) == INSTALLED else None
    def with_what_the_launch_showed(e):
        with open(said, errors='replace') as f:
            return f'{e} (seen: {seen or "no window of its title"}; the launch said: {f.read()[-600:].strip()!r})'
    # A launch that never shows its window, or whose page never loads, says what it did.
    with telling_what_the_copy_did(logs_before), failures_told(with_what_the_launch_showed):
        pid = wait_until(installed_window, 'a window of the installed program from the launcher entry', 120)
        wait_until(lambda: page_loaded_since(logs_before), 'the page to load in the launched window', 120)
    with open(INSTALLED, 'rb') as f:
        check(f.read() == program_of(version), f'the installed program is not {version}\'s')
    wait_until(lambda: sorted(os.listdir(APP_DIR)) == SETTLED, f'no folder beside the bundle: {os.listdir(APP_DIR)}',
               120)
    with open(METAINFO) as f:
        check(f'<release version="{version}"' in f.read(), f'the launcher files are not {version}\'s')
    end(pid)


# The steps of an update and of its undoing, in order, and the version a launch finds after a kill
# at each: N until the new version has confirmed its start by taking the installed path.
UPDATE_STEPS = (('downloaded', N), ('unpacked', N), ('recorded-trial', N), ('trial-started', N),
                ('trial-waiting', N), ('trial-running', N), ('confirming', N), ('confirmed', N1),
                ('recorded-installed', N1), ('refreshed', N1))


def test_a_kill_at_each_step_of_an_update_leaves_a_working_version():
    if not os.path.exists(ENTRY) or N1 not in releases:
        raise Skip('not installed, or no release N+1')
    publish_n1(releases[N1]['data'], 'steps')
    for step, version in UPDATE_STEPS:
        with at_step(step):
            update_killed_at(step)
            launch_and_check(version)


def test_a_kill_while_a_launch_finishes_or_undoes_an_update():
    if not os.path.exists(ENTRY) or N1 not in releases:
        raise Skip('not installed, or no release N+1')
    publish_n1(releases[N1]['data'], 'steps')
    for step, version in (('confirming', N), ('confirmed', N1)):
        with at_step(step):
            update_killed_at(step)
            # The launch that would put things right is killed as it does so; the next one does it.
            launch_and_check(version, stop_at='leftover-found')
            launch_and_check(version)


def test_a_kill_while_an_update_that_failed_at_once_is_undone():
    if not os.path.exists(ENTRY) or N1 not in releases:
        raise Skip('not installed, or no release N+1')
    publish_n1(variant_of_n1(compiled('fails', FAILS_SOURCE)), 'fails')
    for step in ('trial-started', 'rolling-back'):
        with at_step(step):
            update_killed_at(step)
            launch_and_check(N)


def test_a_new_version_whose_window_fails_after_a_second_is_rolled_back():
    if not os.path.exists(ENTRY) or N1 not in releases:
        raise Skip('not installed, or no release N+1')
    publish_n1(variant_of_n1(compiled('late-failure', WRAPPER_SOURCE), keep_real_as='-real'), 'late')
    reinstall_n()
    d = start_update({})
    try:
        old = next((p for p in webdriver.child_pids(d.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
        # The running version hands over and ends; the new one fails a second later, building its window.
        wait_until(lambda: webdriver.comm(old) != 'quillmere', 'the running version to end')
        wait_copy_gone('the new version to fail', 300)
    finally:
        d.close()
    with open(INSTALLED, 'rb') as f:
        check(f.read() == program_of(N), 'the failed version took the installed path')
    launch_and_check(N)


# The real program, whose web processes are stopped as they start: its window opens and its page
# never loads. (It runs in place of N+1's program, which it starts under another name.)
PAGE_NEVER_LOADS_SOURCE = r"""
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
/* The real program, whose web processes are stopped as they start: its window opens, its page
   never loads. */
static int descends_from(pid_t pid, pid_t root) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == root) return 1;
        char path[64], buf[512];
        snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
        FILE* f = fopen(path, "r");
        if (!f) return 0;
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        char* close = strrchr(buf, ')');
        if (!close) return 0;
        char state;
        int ppid;
        if (sscanf(close + 2, "%c %d", &state, &ppid) != 2) return 0;
        pid = ppid;
    }
    return 0;
}
static pid_t stopped[1024];
static int stopped_count;
static int is_web_process(pid_t pid) {
    char path[64], comm[64] = "";
    snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
    fclose(f);
    return strncmp(comm, "WebKitWebProces", 15) == 0;
}
static void stop_web_processes(pid_t root) {
    DIR* d = opendir("/proc");
    if (!d) return;
    struct dirent* e;
    while ((e = readdir(d))) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 1) continue;
        if (!is_web_process(pid) || !descends_from(pid, root)) continue;
        int known = 0;
        for (int i = 0; i < stopped_count; ++i) known |= stopped[i] == pid;
        if (!known && stopped_count < 1024) stopped[stopped_count++] = pid;
        kill(pid, SIGSTOP);
    }
    closedir(d);
}
""" + REAL_PROGRAM_BESIDE + r"""    pid_t child = fork();
    if (child == 0) {
        execv(self, argv);
        _exit(3);
    }
    for (;;) {
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            /* The web processes it left end with it. */
            for (int i = 0; i < stopped_count; ++i)
                if (is_web_process(stopped[i])) kill(stopped[i], SIGKILL);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        stop_web_processes(child);
        usleep(20000);
    }
}
"""


TRIAL_SECONDS = 5


def test_a_new_version_whose_page_never_loads_ends_its_trial():
    if not os.path.exists(ENTRY) or N1 not in releases:
        raise Skip('not installed, or no release N+1')
    publish_n1(variant_of_n1(compiled('page-never-loads', PAGE_NEVER_LOADS_SOURCE), keep_real_as='-real'), 'no-page')
    reinstall_n()
    logs_before = set(session_logs())
    # Its web processes never run, so any limit runs out: a short one, as the trial's whole length
    # is waited for. It counts from once the running version has ended.
    d = start_update({'QUILLMERE_UPDATE_TRIAL_SECONDS': str(TRIAL_SECONDS)})
    try:
        old = next((p for p in webdriver.child_pids(d.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
        wait_until(lambda: webdriver.comm(old) != 'quillmere', 'the running version to end')
        wait_copy_gone('the new version to end its trial', 300)
    finally:
        d.close()

    def said_so():
        for log in set(session_logs()) - logs_before:
            with open(log, errors='replace') as f:
                if f'update: version {N1} has not loaded its page within {TRIAL_SECONDS} s' in f.read():
                    return True
        return False
    check(said_so(), 'the trial did not log why it ended')
    with open(INSTALLED, 'rb') as f:
        check(f.read() == program_of(N), 'the version on trial took the installed path')
    launch_and_check(N)


def swap_cut_short_between_its_renames():
    """What a kill between the two renames of a swap leaves where the file system cannot exchange
    two folders in one step: N+1 on trial stopped as it confirms and every process of the copy
    killed, with N moved into the updater's folder as the swap's first rename moves it. Beside it,
    sorted first, lies another updater's folder that is not this update's, with a bundle of its own
    set aside (whose program fails at once) and no journal."""
    update_killed_at('confirming')
    folder = next(os.path.join(APP_DIR, n) for n in os.listdir(APP_DIR) if n.startswith('.Quillmere.app.update-'))
    os.rename(BUNDLE, os.path.join(folder, 'previous.app'))
    stale = os.path.join(APP_DIR, '.Quillmere.app.update-000000', 'previous.app', 'Contents', 'MacOS')
    os.makedirs(stale)
    with open(os.path.join(stale, 'quillmere'), 'w') as f:
        f.write('#!/bin/sh\nexit 3\n')
    os.chmod(os.path.join(stale, 'quillmere'), 0o755)


def test_a_kill_between_the_renames_of_a_swap_leaves_a_working_entry():
    if not os.path.exists(ENTRY) or N1 not in releases:
        raise Skip('not installed, or no release N+1')
    publish_n1(releases[N1]['data'], 'steps')
    # The launcher entry puts N back before it starts it (not the other folder's bundle), and its
    # start removes both folders.
    swap_cut_short_between_its_renames()
    launch_and_check(N)
    # So does an install, which then installs over it (checked with the key N carries).
    swap_cut_short_between_its_renames()
    run(['scripts/install', archive_n()])
    launch_and_check(N)


# A stand-in for a version started from the launcher entry: it owns the application's name on the
# session bus (the name the new version takes) until its standard input closes.
NAME_HOLDER = r"""
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
reply = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
                      GLib.Variant('(su)', (sys.argv[1], 4)), GLib.VariantType('(u)'), 0, -1, None)
print(reply.unpack()[0], flush=True)
sys.stdin.read()
"""
# Longer than the 30 s a new version once waited for the one it replaces before going on regardless.
LINGER_SECONDS = 35


def hold_the_bus_name():
    holder = subprocess.Popen([sys.executable, '-c', NAME_HOLDER, APP_ID], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    check(holder.stdout.readline().strip() == '1', 'the stand-in did not get the application\'s name')
    return holder


def let_go(holder):
    if holder.poll() is None:
        holder.stdin.close()
        holder.wait(timeout=60)


def let_the_old_version_go(holder, old):
    """The stand-in gives the name up, and the old version goes on from its stop and ends."""
    let_go(holder)
    os.kill(old, signal.SIGCONT)
    wait_until(lambda: webdriver.comm(old) != 'quillmere', 'the old version to end')


def start_an_update_the_old_version_lingers_in(env_extra):
    """N, installed afresh, starts the update to what is published and stops itself once it has
    started the new version (it holds the state folder), while a stand-in holds the application's
    name on the session bus; the old version's pid."""
    reinstall_n()
    logs_before = set(session_logs())
    holder = hold_the_bus_name()
    d = start_update(dict(env_extra, QUILLMERE_UPDATE_STOP_AT='trial-started'))
    try:
        wait_for_a_stop('trial-started', logs_before)
    except BaseException:
        d.close()
        let_go(holder)
        raise
    old = next(p for p in copy_pids() if webdriver.process_state(p) == 'T')
    return d, holder, old, logs_before


def test_an_update_waits_for_a_version_that_lingers_and_comes_up():
    if not os.path.exists(ENTRY) or N1 not in releases:
        raise Skip('not installed, or no release N+1')
    publish_n1(releases[N1]['data'], 'linger')
    d, holder, old, logs_before = start_an_update_the_old_version_lingers_in({})
    try:
        with telling_what_the_copy_did(logs_before):
            wait_until(lambda: [p for p in copy_pids() if '/.Quillmere.app.update-' in (exe_of(p) or '')],
                       'the new version to start', 120)
            # Both keep what the new version needs past the time it once waited.
            time.sleep(LINGER_SECONDS)
            let_the_old_version_go(holder, old)
    finally:
        d.close()
        let_go(holder)

    def installed_window():
        w = display.find_window(TITLE)
        pid = window_pid(display, w) if w is not None else None
        return pid if pid and sorted(os.listdir(APP_DIR)) == SETTLED and exe_of(pid) == INSTALLED else None
    with telling_what_the_copy_did(logs_before):
        pid = wait_until(installed_window, 'the new version\'s window, installed', 300)
    with open(INSTALLED, 'rb') as f:
        check(f.read() == program_of(N1), 'the installed program is not N+1\'s')
    # One version ran at a time: the new one never refused to start, and its session log holds
    # what it said while it waited.
    new_logs = set(session_logs()) - logs_before
    said = ''.join(open(p, errors='replace').read() for p in new_logs)
    check('update: waiting until the version it replaces' in said and 'let go after' in said,
          f'the wait is not in the session log: {what_the_copy_did(logs_before)}')
    check('is already using the state folder' not in said, f'a refusal: {what_the_copy_did(logs_before)}')
    end(pid)


def test_an_update_whose_old_version_never_goes_keeps_the_installed_one_and_says_why():
    if not os.path.exists(ENTRY) or N1 not in releases:
        raise Skip('not installed, or no release N+1')
    publish_n1(releases[N1]['data'], 'held')
    # The new version waits at most 5 s here; the old one and the stand-in hold on until it gave up.
    d, holder, old, logs_before = start_an_update_the_old_version_lingers_in({'QUILLMERE_UPDATE_HANDOVER_SECONDS': '5'})
    try:
        with telling_what_the_copy_did(logs_before):
            wait_until(lambda: os.path.exists(NOT_INSTALLED) and copy_pids() == [old], 'the new version to give up', 120)
        check(sorted(os.listdir(APP_DIR)) == SETTLED, f'left beside the bundle: {os.listdir(APP_DIR)}')
        with open(NOT_INSTALLED, errors='replace') as f:
            reason = f.readline().strip()
        check(reason.startswith(f'The update to {N1} was not installed: the version running before it did not end '
                                'within 5 s'), f'the reason kept: {reason}')
        let_the_old_version_go(holder, old)
    finally:
        d.close()
        let_go(holder)
    # The installed version starts from the entry and says why the update did not complete.
    launch_logs = set(session_logs())
    r = subprocess.run(['gio', 'launch', ENTRY], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    check(r.returncode == 0, f'gio launch exited {r.returncode}')
    told = display.wait_window('The update was not installed', timeout=120)
    check(told is not None, f'the start did not say why: {what_the_copy_did(launch_logs)}')
    pid = window_pid(display, told)
    check(pid and exe_of(pid) == INSTALLED, f'told by {exe_of(pid) if pid else None}')
    said = ''.join(open(p, errors='replace').read() for p in set(session_logs()) - launch_logs)
    check(f'the last update did not complete: {reason}' in said and 'update step: trial-given-up' in said,
          f'the session log: {what_the_copy_did(launch_logs)}')
    check(not os.path.exists(NOT_INSTALLED), 'the reason is kept for another start')
    with open(INSTALLED, 'rb') as f:
        check(f.read() == program_of(N), 'the installed program is not N\'s')
    end(pid)


def test_two_updates_at_once_install_one():
    if not os.path.exists(ENTRY) or N1 not in releases:
        raise Skip('not installed, or no release N+1')
    publish_n1(releases[N1]['data'], 'twice')
    reinstall_n()
    d = webdriver.Driver(INSTALLED)
    try:
        wait_until(lambda: d.script("return document.readyState === 'complete' && !!window.__quillmere"),
                   'the running version\'s page', 300)
        # "Update now" pressed twice at once: the second answers at once, the first goes on.
        d.script("window.__answers = []; for (let i = 0; i < 2; i++) window.__quillmere.invoke("
                 "'download_and_install_update').then(() => __answers.push('ok'), (e) => __answers.push(String(e)));")
        old = next((p for p in webdriver.child_pids(d.proc.pid) if webdriver.comm(p) == 'quillmere'), None)
        answer = wait_until(lambda: d.script("return window.__answers[0] || null"), 'the second request\'s answer', 120)
        check('An update is already in progress.' in answer, f'the second request answered {answer}')
        # The first hands over to N+1 and ends.
        wait_until(lambda: webdriver.comm(old) != 'quillmere', 'the running version to end')
    finally:
        d.close()
    # One update: N+1 confirms its start and takes the installed path, and nothing is left beside it.
    wait_until(lambda: os.path.exists(INSTALLED) and open(INSTALLED, 'rb').read() == program_of(N1),
               'N+1 to take the installed path')
    wait_until(lambda: sorted(os.listdir(APP_DIR)) == SETTLED, f'nothing beside the bundle: {os.listdir(APP_DIR)}')
    kill_the_copy()


def test_the_web_view_keeps_its_data_in_the_resolved_xdg_folders():
    """A relative XDG_DATA_HOME or XDG_CACHE_HOME is ignored, as the installer and uninstall ignore it."""
    if not os.path.exists(INSTALLED):
        raise Skip('not installed')
    kill_the_copy()
    cwd = os.path.join(WORK, 'working folder')
    os.makedirs(cwd)
    env = dict(os.environ, XDG_DATA_HOME='reldata', XDG_CACHE_HOME='relcache')
    logs_before = set(session_logs())
    proc = subprocess.Popen([INSTALLED], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: page_loaded_since(logs_before), 'the page to load', 120)
        webview = (os.path.join(DATA, 'Quillmere', 'webview'), os.path.join(USER_HOME, '.cache', 'Quillmere', 'webview'))
        wait_until(lambda: any(os.path.isdir(p) for p in webview), 'the web view\'s folders', 60)
        check(os.listdir(cwd) == [], f'written into the working folder: {os.listdir(cwd)}')
    finally:
        # A child of this process: it ends once it is waited for (until then it stays a zombie that
        # still bears its name).
        proc.terminate()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            check(False, f'{proc.pid} did not end')


# ---- install and uninstall under a running copy -------------------------------------------------
def archive_n():
    return os.path.join(WORK, 'release-' + N, releases[N]['name'])


def wait_for_only_the_bundle(what):
    """The installer removes a replaced copy once its last process has ended."""
    deadline = time.time() + 120
    while time.time() < deadline and (sorted(os.listdir(APP_DIR)) if os.path.isdir(APP_DIR) else None) != SETTLED:
        time.sleep(0.2)
    left = sorted(os.listdir(APP_DIR)) if os.path.isdir(APP_DIR) else None
    check(left == SETTLED, f'{what}: left beside the bundle: {left}')


def test_install_and_uninstall_keep_a_running_copy_working():
    if not os.path.exists(INSTALLED) or N not in releases:
        raise Skip('not installed')
    for pid in quillmere_pids():
        end(pid)
    d = webdriver.Driver(INSTALLED)
    try:
        d.wait_for("return document.readyState === 'complete' && !!window.__quillmere", timeout=60)
        # Without --pubkey the archive is checked with the key the installed copy carries.
        said = run(['scripts/install', archive_n()])
        check('keeps its version until it ends' in said, f'install under a running copy said {said}')
        complete_a_run(d, 'a run after an install under the running copy')
        said = run(['scripts/uninstall'])
        check('removed when it ends' in said and not os.path.exists(ENTRY), f'uninstall said {said}')
        complete_a_run(d, 'a run after an uninstall under the running copy')
    finally:
        d.close()
    deadline = time.time() + 120
    while time.time() < deadline and os.path.exists(APP_DIR):
        time.sleep(0.2)
    check(not os.path.exists(APP_DIR), 'the uninstalled copy was not removed once it ended')
    run(['scripts/install', '--pubkey', KEY['public'], archive_n()])
    wait_for_only_the_bundle('after installing again')


def test_a_refused_archive_leaves_the_installed_copy_byte_for_byte():
    if not os.path.exists(INSTALLED) or N not in releases:
        raise Skip('not installed')
    other = release_server.keypair(WORK, 'other')
    forged = os.path.join(WORK, 'forged', releases[N]['name'])
    os.makedirs(os.path.dirname(forged), exist_ok=True)
    with open(forged, 'wb') as f:
        f.write(releases[N]['data'])
    with open(forged + '.minisig', 'w') as f:
        f.write(release_server.sign(WORK, releases[N]['data'], other, f'version:{N}'))
    fifo = os.path.join(WORK, 'fifo', releases[N]['name'])
    os.makedirs(os.path.dirname(fifo), exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(releases[N]['data'])) as src, \
            tarfile.open(fifo, 'w:gz', compresslevel=FIXTURE_GZIP_LEVEL) as tar:
        for m in src.getmembers():
            tar.addfile(m, src.extractfile(m) if m.isfile() else None)
        pipe = tarfile.TarInfo('Quillmere.app/Contents/Resources/pipe')
        pipe.type = tarfile.FIFOTYPE
        tar.addfile(pipe)
    with open(fifo, 'rb') as f:
        signature = release_server.sign(WORK, f.read(), KEY, f'version:{N}')
    with open(fifo + '.minisig', 'w') as f:
        f.write(signature)
    # "X" climbs three folders from "Y", a link 13 folders deep that points up to Contents: read as
    # text it stays inside, resolved as the system resolves it, it leaves the bundle.
    climbing = os.path.join(WORK, 'climbing', releases[N]['name'])
    os.makedirs(os.path.dirname(climbing), exist_ok=True)
    deep = '/'.join(f'd{i}' for i in range(13))
    with tarfile.open(fileobj=io.BytesIO(releases[N]['data'])) as src, \
            tarfile.open(climbing, 'w:gz', compresslevel=FIXTURE_GZIP_LEVEL) as tar:
        for m in src.getmembers():
            tar.addfile(m, src.extractfile(m) if m.isfile() else None)
        for name, target in ((f'Contents/{deep}/Y', '../' * 13), ('Contents/X', f'{deep}/Y/../../..')):
            link = tarfile.TarInfo('Quillmere.app/' + name)
            link.type, link.linkname = tarfile.SYMTYPE, target
            tar.addfile(link)
    with open(climbing, 'rb') as f:
        signature = release_server.sign(WORK, f.read(), KEY, f'version:{N}')
    with open(climbing + '.minisig', 'w') as f:
        f.write(signature)
    before = tree(DATA)
    for archive, says in ((forged, 'does not verify'), (fifo, 'a FIFO'), (climbing, 'link that leaves it')):
        r = subprocess.run(['scripts/install', archive], capture_output=True, text=True, timeout=300, cwd=ROOT,
                           stdin=subprocess.DEVNULL)
        check(r.returncode == 1 and says in r.stderr, f'{archive}: exit {r.returncode}, {r.stderr}')
        check(tree(DATA) == before, f'{archive}: the installed copy changed')


# ---- uninstall ------------------------------------------------------------------------------------
USER_DATA = ('.quillmere', '.config/Quillmere', '.local/share/Quillmere', '.cache', 'Documents', 'journal entry.md')
# What the desktop's own libraries keep in a home folder (GLib, GTK, fonts), not the installer's.
DESKTOP_OWN = ('.local/share/recently-used.xbel', '.local/share/gvfs-metadata', '.config/dconf', '.config/pulse',
               '.config/gtk-3.0')
# The XDG base folders themselves.
BASE_FOLDERS = ('.local', '.local/share', '.config')


def left_outside(allowed):
    return sorted(p for p in tree(USER_HOME) if p not in BEFORE_INSTALL and p not in BASE_FOLDERS and not any(
        p == a or p.startswith(a + '/') for a in allowed))


def test_uninstall_leaves_nothing_outside_the_users_data():
    if not os.path.exists(ENTRY):
        raise Skip('not installed')
    os.makedirs(NOTES, exist_ok=True)
    with open(os.path.join(NOTES, 'kept.md'), 'w') as f:
        f.write('an exported note\n')
    said = run(['scripts/uninstall'])
    check(ENTRY in said and APP_DIR in said, f'uninstall said {said}')
    check(not os.path.exists(APP_DIR) and not os.path.exists(ENTRY) and not os.path.exists(METAINFO), 'left behind')
    left = left_outside(USER_DATA + DESKTOP_OWN)
    check(not left, f'left outside the user\'s data: {left}')
    check(os.path.isdir(STATE), 'uninstall removed the state folder')
    said = run(['scripts/uninstall', '--purge'])
    check(STATE in said, f'uninstall --purge said {said}')
    for gone in (STATE, os.path.join(USER_HOME, '.config', 'Quillmere'), os.path.join(DATA, 'Quillmere')):
        check(not os.path.exists(gone), f'{gone} is still there')
    check(os.path.exists(os.path.join(NOTES, 'kept.md')), 'the notes were removed')


# ---- reproducible releases ---------------------------------------------------------------------
CLONE = os.path.join(ROOT, 'build', 'another clone')


# The commands of the cut again run in one child of this process, started right after the first
# cut and waited for only by the case that checks the result: the cut compiles while the update
# cases wait on the installed copy, and its CPU is counted in its own case. Each command's output
# goes to files beside the result.
SEQUENCE = r"""
import json, subprocess, sys, time
start, failed = time.monotonic(), None
for i, (argv, env, timeout) in enumerate(json.load(sys.stdin)):
    with open(f'{sys.argv[1]}.{i}.out', 'w') as out, open(f'{sys.argv[1]}.{i}.err', 'w') as err:
        try:
            rc = subprocess.run(argv, env=env, cwd=sys.argv[2], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            rc = 'timed out'
    if rc != 0:
        failed = [i, rc]
        break
print(json.dumps({'failed': failed, 'seconds': time.monotonic() - start}))
sys.exit(1 if failed else 0)
"""
STALE_KEY = 'stale-builtin-key-0123456789'
again = {}


def start_the_cut_again():
    """Prepares another clone of N's commit and starts its cut a day later, in the background."""
    if N not in releases:
        return

    def prepare():
        try:
            steps = clone_for_the_cut_again()
            logs = os.path.join(WORK, 'release-again-log')
            proc = subprocess.Popen([sys.executable, '-c', SEQUENCE, logs, ROOT], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, start_new_session=True)
            again.update(proc=proc, steps=steps, logs=logs)
            proc.stdin.write(json.dumps(steps))
            proc.stdin.close()
        except BaseException as e:  # reported by the case
            again['error'] = e
    again['thread'] = threading.Thread(target=prepare, daemon=True)
    again['thread'].start()


def clone_for_the_cut_again():
    """Another clone of the commit N was cut from, holding what this checkout holds; the commands
    that configure its release build folder and cut N there a day later (argv, environment, limit)."""
    shutil.rmtree(CLONE, ignore_errors=True)
    # Another clone of the same commit, holding what this checkout holds.
    run(['git', 'clone', '--quiet', '--no-checkout', '--shared', ROOT, CLONE])
    # The commit N was cut from, even when the checkout has moved on since.
    run(['git', '-C', CLONE, 'update-ref', 'HEAD', releases['commit']])
    listed = subprocess.run(['git', 'ls-files', '-z', '--cached', '--others', '--exclude-standard'], cwd=ROOT,
                            capture_output=True, check=True).stdout
    for rel in filter(None, os.fsdecode(listed).split('\0')):
        source = os.path.join(ROOT, rel)
        if os.path.lexists(source):
            os.makedirs(os.path.dirname(os.path.join(CLONE, rel)), exist_ok=True)
            shutil.copy2(source, os.path.join(CLONE, rel), follow_symlinks=False)
    # A day later by the clock, in another time zone; the release is dated by its commit.
    fake = os.path.join(WORK, 'a day later')
    os.makedirs(fake, exist_ok=True)
    with open(os.path.join(fake, 'date'), 'w') as f:
        f.write('#!/bin/sh\nexec /usr/bin/date -d "@$(( $(/usr/bin/date +%s) + 86400 ))" "$@"\n')
    os.chmod(os.path.join(fake, 'date'), 0o755)
    env = dict(MAINTAINER_ENV, PATH=fake + os.pathsep + os.environ['PATH'], TZ='Pacific/Kiritimati')
    env.pop('SOURCE_DATE_EPOCH', None)
    check(subprocess.run(['date', '-u', '+%F'], env=env, capture_output=True, text=True).stdout !=
          subprocess.run(['date', '-u', '+%F'], capture_output=True, text=True).stdout, 'the clock did not move')
    # Its release build folder was once configured with a built-in key, which stays in its cache.
    return [(['cmake', '-S', CLONE, '-B', os.path.join(CLONE, 'build', 'bundle'), '-G', 'Ninja',
              '-DQUILLMERE_BUILD_HOST=ON', '-DQUILLMERE_BUILD_TESTS=OFF', '-DQUILLMERE_RELEASE_BUNDLE=ON',
              '-DQUILLMERE_BUILTIN_TINFOIL_KEY=' + STALE_KEY], MAINTAINER_ENV, 600),
            ([os.path.join(CLONE, 'scripts', 'release'), N, '--key', KEY['secret'], '--pubkey', KEY['public'],
              '--endpoint', ENDPOINT, '--out', os.path.join(WORK, 'release-again')], env, 3600)]


def stop_the_cut_again():
    # A suite that ends early may still be preparing the clone: the cut it would start is ended too.
    if 'thread' in again:
        again['thread'].join()
    proc = again.get('proc')
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def test_the_same_commit_cut_in_another_folder_a_day_later_gives_the_same_archive():
    if 'thread' not in again:
        raise Skip('no release N')
    again['thread'].join()
    if 'error' in again:
        raise again['error']
    proc = again['proc']
    said = proc.stdout.read()
    proc.wait()
    said = json.loads(said) if said.strip() else {'failed': [len(again['steps']) - 1, proc.returncode]}
    if 'seconds' in said:
        print(f'        the cut again took {said["seconds"]:.1f} s, beside the cases before this one', flush=True)
    if said['failed'] or proc.returncode != 0:
        step, rc = said['failed'] or (len(again['steps']) - 1, proc.returncode)
        argv = again['steps'][step][0]
        with open(f'{again["logs"]}.{step}.out', errors='replace') as f, \
                open(f'{again["logs"]}.{step}.err', errors='replace') as g:
            check(False, f'{argv[0]} {argv[1:3]} exited {rc}: {f.read()[-2000:]} {g.read()[-3000:]}')
    with open(os.path.join(WORK, 'release-again', releases[N]['name']), 'rb') as f:
        again_data = f.read()
    if again_data != releases[N]['data']:
        first, second = ({m.name: (m.mode, m.mtime, m.uid, m.gid, m.uname, m.gname,
                                   src.extractfile(m).read() if m.isfile() else m.linkname)
                          for m in src.getmembers()}
                         for src in (tarfile.open(fileobj=io.BytesIO(b)) for b in (releases[N]['data'], again_data)))
        differ = sorted(n for n in set(first) | set(second) if first.get(n) != second.get(n))
        check(False, f'the two cuts differ in {len(differ)} entries: {differ[:8]} (or only in how they are packed)')
    with tarfile.open(fileobj=io.BytesIO(again_data)) as tar:
        program = tar.extractfile('Quillmere.app/Contents/MacOS/quillmere').read()
    check(STALE_KEY.encode() not in program, 'the built-in key left in the build cache reached the release')


try:
    case('releases N and N+1 are cut with one command each', test_releases_are_cut_with_one_command)
    start_the_cut_again()
    case('N installs into a home whose path holds a space', test_install_into_a_home_with_a_space)
    case('the icon and the entry resolve through the desktop', test_icon_and_entry_resolve_through_the_desktop)
    case('the entry starts the application with the entry\'s class and id',
         test_the_entry_starts_the_application_with_its_identity)
    case('a second launch reopens the first instance\'s window', test_a_second_launch_reopens_the_first_window)
    case('install and uninstall under a running copy leave it working',
         test_install_and_uninstall_keep_a_running_copy_working)
    case('a refused archive leaves the installed copy byte for byte',
         test_a_refused_archive_leaves_the_installed_copy_byte_for_byte)
    case('the bundled runtime runs the engine and writes nothing into the bundle',
         test_the_bundled_runtime_runs_the_engine_and_writes_nothing_into_the_bundle)
    case('an update whose program needs a missing library is refused',
         test_an_update_that_cannot_start_here_is_refused)
    case('the update to N+1 installs and relaunches N+1 from the same path',
         test_the_update_to_n1_installs_and_relaunches_from_the_same_path)
    case('a kill at each step of an update leaves a working version at the entry',
         test_a_kill_at_each_step_of_an_update_leaves_a_working_version)
    case('a kill while a launch finishes or undoes an update is put right by the next launch',
         test_a_kill_while_a_launch_finishes_or_undoes_an_update)
    case('a kill while an update that failed at once is undone leaves N',
         test_a_kill_while_an_update_that_failed_at_once_is_undone)
    case('a new version whose window fails after a second is rolled back',
         test_a_new_version_whose_window_fails_after_a_second_is_rolled_back)
    case('a new version whose page never loads ends its trial, and the entry starts N',
         test_a_new_version_whose_page_never_loads_ends_its_trial)
    case('a kill between the renames of a swap without exchange leaves a working entry',
         test_a_kill_between_the_renames_of_a_swap_leaves_a_working_entry)
    case('an update waits for an old version that lingers past the new one\'s start, and comes up',
         test_an_update_waits_for_a_version_that_lingers_and_comes_up)
    case('an update whose old version never goes keeps the installed one, which says why at its start',
         test_an_update_whose_old_version_never_goes_keeps_the_installed_one_and_says_why)
    case('two updates at once install one, and the second says one is in progress',
         test_two_updates_at_once_install_one)
    case('the web view keeps its data in the resolved XDG folders',
         test_the_web_view_keeps_its_data_in_the_resolved_xdg_folders)
    case('uninstall leaves nothing outside the user\'s data', test_uninstall_leaves_nothing_outside_the_users_data)
    case('the same commit cut in another folder a day later gives the same archive',
         test_the_same_commit_cut_in_another_folder_a_day_later_gives_the_same_archive)
finally:
    stop_the_cut_again()
    if 'd' in drv:
        drv['d'].close()
    for pid in quillmere_pids():
        os.kill(pid, signal.SIGKILL)
    if os.path.isdir(ASIDE) and not os.path.exists(BUILD):
        os.rename(ASIDE, BUILD)
    server.shutdown()
    shutil.rmtree(WORK, ignore_errors=True)
    shutil.rmtree(CLONE, ignore_errors=True)
finish()

"""A small WebDriver client (standard library only) that drives the application's own window
through WebKitWebDriver."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, app, args=('--automation',), env=None):
        self.port = free_port()
        self.proc = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}'], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_up()
        self.launched_at = time.time()
        caps = {'capabilities': {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': app, 'args': list(args)}}}}
        value = self.call('POST', '/session', caps, timeout=60)
        self.session = f"/session/{value['sessionId']}"

    def _wait_up(self):
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                with socket.create_connection(('127.0.0.1', self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise WebDriverError('WebKitWebDriver did not start')

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f'http://127.0.0.1:{self.port}{path}', method=method, data=data,
                                     headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.load(r)['value']
        except urllib.error.HTTPError as e:
            try:
                value = json.load(e)['value']
            except Exception:
                value = {'error': str(e)}
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None

    def s(self, method, path='', body=None, timeout=30):
        return self.call(method, self.session + path, body, timeout)

    def script(self, source, *args):
        return self.s('POST', '/execute/sync', {'script': source, 'args': list(args)})

    def async_script(self, source, *args, timeout=30):
        """source calls `done(value)` (the last argument) when it has its answer."""
        wrapped = 'const done = arguments[arguments.length - 1];\n' + source
        return self.s('POST', '/execute/async', {'script': wrapped, 'args': list(args)}, timeout=timeout)

    def invoke(self, cmd, args=None):
        """{'ok': value} or {'error': text} from window.__quillmere.invoke."""
        return self.async_script(
            "window.__quillmere.invoke(arguments[0], arguments[1]).then("
            "(v) => done({ok: v}), (e) => done({error: e instanceof Error ? e.message : String(e), "
            "isError: e instanceof Error}));", cmd, args if args is not None else {})

    def wait_for(self, source, timeout=10.0, interval=0.1):
        deadline = time.time() + timeout
        value = None
        while time.time() < deadline:
            value = self.script(source)
            if value:
                return value
            time.sleep(interval)
        return value

    def close(self):
        apps = [p for p in process_tree(self.proc.pid) if comm(p) == 'quillmere']
        try:
            self.s('DELETE', timeout=10)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        wait_let_go(apps, 10)


def wait_let_go(pids, timeout):
    """Waits until the processes pids have ended and no file lock they took is held any more: the
    next launch needs what they held (the state folder's lock), and a child one was starting as it
    ended keeps that until the child's program runs. Whether that happened in time."""
    deadline = time.time() + timeout
    while holding(pids):
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def process_state(pid):
    """The state letter of the process pid (R, S, T, Z, ...), or None once it is gone."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rfind(')') + 2:].split()[0]


def running(pid):
    """Whether a thread of the process pid still runs: a process whose first thread has ended reads
    as a zombie while its other threads (one in a slow write, say) still hold all it has open."""
    if process_state(pid) not in (None, 'Z'):
        return True
    try:
        return len(os.listdir(f'/proc/{pid}/task')) > 1
    except OSError:
        return False


def holding(pids):
    """Those of the processes pids that still run or whose file locks are still held (by them, or by
    a child that copied them): what the next launch waits for."""
    with open('/proc/locks', encoding='ascii', errors='replace') as f:
        # "1: FLOCK  ADVISORY  WRITE 1234 08:02:131090 0 EOF"; a waiter's line has "->" second.
        takers = {w[4] for w in map(str.split, f) if len(w) > 4 and w[1] == 'FLOCK'}
    return [p for p in pids if running(p) or str(p) in takers]


def child_pids(pid):
    """Direct children of pid."""
    out = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(')') + 2:].split()
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def process_tree(pid):
    tree = [pid]
    for c in child_pids(pid):
        tree.extend(process_tree(c))
    return tree


def comm(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return ''

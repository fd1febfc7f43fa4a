"""A headless Wayland compositor (sway on its headless backend) for a suite: started and stopped by
the suite, as an unprivileged user (sway refuses to run as root) with a runtime folder of its
own. The application connects to it as a native Wayland client; grim takes screenshots."""
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time


class Unavailable(Exception):
    """The compositor cannot start here (missing programs, no unprivileged user)."""


def _unprivileged_ids():
    """(uid, gid) to run the compositor as: this process's own when it is not root, else the
    'nobody' account."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    try:
        nobody = pwd.getpwnam('nobody')
    except KeyError:
        raise Unavailable('no unprivileged user to run the compositor as') from None
    return nobody.pw_uid, nobody.pw_gid


class Compositor:
    def __init__(self, width=1280, height=720, scale=1, floating=True, panel=0):
        for tool in ('sway', 'swaymsg', 'grim', 'setpriv'):
            if not shutil.which(tool):
                raise Unavailable(f'{tool} is not installed')
        self.uid, self.gid = _unprivileged_ids()
        self.dir = tempfile.mkdtemp(prefix='qm-wayland-')
        os.chmod(self.dir, 0o755)
        self.runtime = os.path.join(self.dir, 'run')
        os.mkdir(self.runtime, 0o700)
        os.chown(self.runtime, self.uid, self.gid)
        config = os.path.join(self.dir, 'config')
        lines = [f'output HEADLESS-1 mode {width * scale}x{height * scale} scale {scale}',
                 'focus_follows_mouse no']
        if floating:
            # The window as a desktop with a stacking window manager shows it: at its own size.
            lines.append('for_window [app_id=".*"] floating enable')
        if panel:
            # A panel along the top, as a desktop has one: the compositor's own bar, whose room
            # the compositor keeps free of windows (it tells its clients nothing of it).
            lines += ['bar {', '  position top', f'  height {panel}', '}']
        with open(config, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        os.chmod(config, 0o644)
        env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': self.runtime,
               'XDG_RUNTIME_DIR': self.runtime, 'WLR_BACKENDS': 'headless', 'WLR_RENDERER': 'pixman',
               'WLR_LIBINPUT_NO_DEVICES': '1', 'WLR_HEADLESS_OUTPUTS': '1'}
        self.log_path = os.path.join(self.dir, 'sway.log')
        cmd = ['sway', '-c', config]
        if os.geteuid() == 0:
            cmd = ['setpriv', f'--reuid={self.uid}', f'--regid={self.gid}', '--clear-groups', '--'] + cmd
        with open(self.log_path, 'w') as log:
            self.proc = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        self.socket = os.path.join(self.runtime, 'wayland-1')
        self.ipc = None
        deadline = time.time() + 30
        while time.time() < deadline and self.proc.poll() is None:
            ipc = [n for n in os.listdir(self.runtime) if n.startswith('sway-ipc.')]
            if ipc and os.path.exists(self.socket):
                self.ipc = os.path.join(self.runtime, ipc[0])
                try:
                    self.outputs()
                    break
                except (subprocess.CalledProcessError, ValueError):
                    pass
            time.sleep(0.1)
        if self.ipc is None or self.proc.poll() is not None:
            self.stop()
            with open(self.log_path, errors='replace') as f:
                tail = f.read()[-800:]
            raise Unavailable(f'sway did not start: {tail}')

    def client_env(self, base=None):
        """The environment of a Wayland client of this compositor, with no X display to fall back
        to. Clients get a runtime folder of their own (GTK needs one) that links to the socket."""
        client_runtime = os.path.join(self.dir, 'client')
        if not os.path.isdir(client_runtime):
            os.mkdir(client_runtime, 0o700)
            os.symlink(self.socket, os.path.join(client_runtime, 'wayland-1'))
        env = dict(base if base is not None else os.environ)
        env.pop('DISPLAY', None)
        env.pop('XAUTHORITY', None)
        env['XDG_RUNTIME_DIR'] = client_runtime
        env['WAYLAND_DISPLAY'] = 'wayland-1'
        env['GDK_BACKEND'] = 'wayland'
        return env

    def msg(self, *args):
        out = subprocess.run(['swaymsg', '-s', self.ipc, *args], capture_output=True, text=True, timeout=20,
                             check=True)
        return out.stdout

    def query(self, kind):
        return json.loads(self.msg('-r', '-t', kind))

    def outputs(self):
        return self.query('get_outputs')

    def set_output(self, width, height, scale=1):
        """Sets the output's mode (in logical pixels) and scale, and waits until it has them."""
        self.msg(f'output HEADLESS-1 mode {width * scale}x{height * scale} scale {scale}')
        deadline = time.time() + 10
        while time.time() < deadline:
            out = self.outputs()[0]
            if (out['rect']['width'], out['rect']['height'], out['scale']) == (width, height, scale):
                return out
            time.sleep(0.1)
        raise AssertionError(f'the output did not become {width}x{height} at scale {scale}: {self.outputs()}')

    def usable_area(self):
        """The room the compositor leaves windows on its output: the workspace's rectangle (the
        output less the panel)."""
        return next(w for w in self.query('get_workspaces') if w['focused'])['rect']

    def set_panel(self, shown):
        """Shows the panel (when the compositor was started with one) or hides it, and waits until
        the room left for windows follows."""
        self.msg(f'bar bar-0 mode {"dock" if shown else "invisible"}')
        out = self.outputs()[0]['rect']
        deadline = time.time() + 10
        while time.time() < deadline:
            if (self.usable_area()['height'] < out['height']) == shown:
                return
            time.sleep(0.1)
        raise AssertionError(f'the panel did not {"take" if shown else "leave"} its room: {self.usable_area()}')

    def windows(self):
        """Every client window (view) in the tree."""
        found = []

        def walk(node):
            if node.get('type') in ('con', 'floating_con') and node.get('pid'):
                found.append(node)
            for child in node.get('nodes', []) + node.get('floating_nodes', []):
                walk(child)
        walk(self.query('get_tree'))
        return found

    def wait_window(self, app_id, timeout=30.0, title=None):
        """The first window of the application (with that title, when given) once it is shown."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for w in self.windows():
                if w.get('app_id') == app_id and (title is None or w.get('name') == title):
                    return w
            time.sleep(0.1)
        return None

    def screenshot(self, path):
        subprocess.run(['grim', '-o', 'HEADLESS-1', path], env=self.client_env(), check=True, timeout=30,
                       capture_output=True)

    def stop(self):
        if getattr(self, 'proc', None) and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Mutter(Compositor):
    """GNOME's compositor (mutter) on its headless backend with one virtual monitor of width x
    height, with its settings as they come (it maximizes a new window that covers most of the work
    area). It needs a session bus (the suite's); clients connect as to the sway compositor."""

    def __init__(self, width, height):
        if not shutil.which('mutter'):
            raise Unavailable('mutter is not installed')
        self.dir = tempfile.mkdtemp(prefix='qm-mutter-')
        os.chmod(self.dir, 0o755)
        self.runtime = os.path.join(self.dir, 'run')
        os.mkdir(self.runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        env.pop('DISPLAY', None)
        env.pop('WAYLAND_DISPLAY', None)
        self.log_path = os.path.join(self.dir, 'mutter.log')
        with open(self.log_path, 'w') as log:
            self.proc = subprocess.Popen(['mutter', '--headless', '--wayland', '--no-x11', '--virtual-monitor',
                                          f'{width}x{height}', '--wayland-display=wayland-1'], env=env, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        self.socket = os.path.join(self.runtime, 'wayland-1')
        deadline = time.time() + 30
        while time.time() < deadline and self.proc.poll() is None and not os.path.exists(self.socket):
            time.sleep(0.1)
        if self.proc.poll() is not None or not os.path.exists(self.socket):
            self.stop()
            raise Unavailable('mutter did not start')

"""A little of Xlib and XTEST through ctypes: find the application's window, read its geometry and
size hints, and press keys as a user would (XTEST, not XSendEvent, so GTK treats them as real)."""
import ctypes
import ctypes.util
import os
import time
import urllib.parse

_x = ctypes.cdll.LoadLibrary(ctypes.util.find_library('X11') or 'libX11.so.6')
_xt = ctypes.cdll.LoadLibrary(ctypes.util.find_library('Xtst') or 'libXtst.so.6')

Window = ctypes.c_ulong
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = Window
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                          ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XKeysymToKeycode.restype = ctypes.c_ubyte
_x.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x.XStringToKeysym.restype = ctypes.c_ulong
_x.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XRaiseWindow.argtypes = [ctypes.c_void_p, Window]
_x.XResizeWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_uint, ctypes.c_uint]
_xt.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xt.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_xt.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p),
                ('root', Window), ('klass', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int),
                ('backing_planes', ctypes.c_ulong), ('backing_pixel', ctypes.c_ulong),
                ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong), ('map_installed', ctypes.c_int),
                ('map_state', ctypes.c_int), ('all_event_masks', ctypes.c_long),
                ('your_event_mask', ctypes.c_long), ('do_not_propagate_mask', ctypes.c_long),
                ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]


class XSizeHints(ctypes.Structure):
    _fields_ = [('flags', ctypes.c_long), ('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int),
                ('height', ctypes.c_int), ('min_width', ctypes.c_int), ('min_height', ctypes.c_int),
                ('max_width', ctypes.c_int), ('max_height', ctypes.c_int), ('width_inc', ctypes.c_int),
                ('height_inc', ctypes.c_int), ('min_aspect_x', ctypes.c_int), ('min_aspect_y', ctypes.c_int),
                ('max_aspect_x', ctypes.c_int), ('max_aspect_y', ctypes.c_int), ('base_width', ctypes.c_int),
                ('base_height', ctypes.c_int), ('win_gravity', ctypes.c_int)]


_x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]
_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
_x.XGetWMNormalHints.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XSizeHints), ctypes.POINTER(ctypes.c_long)]

# Windows come and go while we look at them; an error about one that vanished is not fatal.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
_x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
_x.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))

P_MIN_SIZE = 1 << 4
P_MAX_SIZE = 1 << 5
IS_VIEWABLE = 2


class Display:
    def __init__(self):
        self.dpy = _x.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError('cannot open the X display')
        self.root = _x.XDefaultRootWindow(self.dpy)

    def _children(self, w):
        r, p = Window(), Window()
        kids = ctypes.POINTER(Window)()
        n = ctypes.c_uint()
        if not _x.XQueryTree(self.dpy, w, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n)):
            return []
        out = [kids[i] for i in range(n.value)]
        if kids:
            _x.XFree(kids)
        return out

    def name(self, w):
        s = ctypes.c_char_p()
        if _x.XFetchName(self.dpy, w, ctypes.byref(s)) and s.value is not None:
            v = s.value.decode('utf-8', 'replace')
            return v
        return None

    def attributes(self, w):
        a = XWindowAttributes()
        _x.XGetWindowAttributes(self.dpy, w, ctypes.byref(a))
        return a

    def find_window(self, title):
        """The mapped client window with this title, or None. A reparenting window manager puts the
        client inside a frame of its own (and sometimes a frame within that), so the whole tree is
        walked, not only the root's children."""
        _x.XSync(self.dpy, 0)
        pending = list(reversed(self._children(self.root)))
        while pending:
            w = pending.pop()
            if self.attributes(w).map_state != IS_VIEWABLE:
                continue
            if self.name(w) == title:
                return w
            pending.extend(reversed(self._children(w)))
        return None

    def wait_window(self, title, present=True, timeout=15.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            w = self.find_window(title)
            if (w is not None) == present:
                return w if present else True
            time.sleep(0.1)
        return None if present else False

    def resize(self, w, width, height):
        """Resizes the window as a user would by its frame."""
        _x.XResizeWindow(self.dpy, w, width, height)
        _x.XSync(self.dpy, 0)

    def wait_size(self, w, width, height, timeout=5.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            _x.XSync(self.dpy, 0)
            a = self.attributes(w)
            if (a.width, a.height) == (width, height):
                return True
            time.sleep(0.1)
        return False

    def size_hints(self, w):
        h = XSizeHints()
        supplied = ctypes.c_long()
        _x.XGetWMNormalHints(self.dpy, w, ctypes.byref(h), ctypes.byref(supplied))
        return h

    def origin(self, w):
        """Where the window's top left corner is on the screen. Its own x and y are relative to its
        parent, which is a window manager's frame when one runs."""
        x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
        _x.XTranslateCoordinates(self.dpy, w, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
        return x.value, y.value

    def atom(self, name):
        return _x.XInternAtom(self.dpy, name.encode(), 0)

    def cardinals(self, w, name):
        """A 32-bit property of the window as a list of numbers (empty when it is not set)."""
        _x.XSync(self.dpy, 0)
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        if _x.XGetWindowProperty(self.dpy, w, self.atom(name), 0, 64, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                 ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0 or not data:
            return []
        values = [ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[i] for i in range(count.value)] \
            if fmt.value == 32 else []
        _x.XFree(data)
        return values

    def screen(self):
        """(x, y, width, height) of the whole screen."""
        a = self.attributes(self.root)
        return (0, 0, a.width, a.height)

    def work_area(self):
        """(x, y, width, height) of the room the window manager leaves windows."""
        v = self.cardinals(self.root, '_NET_WORKAREA')
        return tuple(v[:4]) if len(v) >= 4 else None

    def framed_geometry(self, w):
        """The window on the screen with the frame the window manager drew around it:
        (x, y, width, height) of the frame, the window's own (width, height), and the frame's
        (left, right, top, bottom)."""
        a = self.attributes(w)
        x, y = self.origin(w)
        left, right, top, bottom = (self.cardinals(w, '_NET_FRAME_EXTENTS') + [0, 0, 0, 0])[:4]
        return (x - left, y - top, a.width + left + right, a.height + top + bottom), \
            (a.width, a.height), (left, right, top, bottom)

    def key(self, w, combo, settle=0.3):
        """Focuses the window and presses a combination like 'Control_L+comma', after letting the
        window settle for that many seconds. The press and the release reach the server in one
        go: a release the client sent after the server's repeat delay (a loaded machine's) would
        have the key typed again by the server's repeat."""
        self._focus(w, settle)
        codes = self._codes(combo)
        for c in codes:
            _xt.XTestFakeKeyEvent(self.dpy, c, 1, 0)
        for c in reversed(codes):
            _xt.XTestFakeKeyEvent(self.dpy, c, 0, 0)
        _x.XSync(self.dpy, 0)

    def key_down(self, w, combo, settle=0.3):
        """Focuses the window and presses a combination down, keeping it down (the server repeats
        it, as it does a key held) until key_up."""
        self._focus(w, settle)
        for c in self._codes(combo):
            _xt.XTestFakeKeyEvent(self.dpy, c, 1, 0)
            _x.XSync(self.dpy, 0)

    def key_up(self, combo):
        """Lets a combination that key_down pressed go."""
        for c in reversed(self._codes(combo)):
            _xt.XTestFakeKeyEvent(self.dpy, c, 0, 0)
            _x.XSync(self.dpy, 0)

    def _focus(self, w, settle):
        a = self.attributes(w)
        x, y = self.origin(w)
        _x.XRaiseWindow(self.dpy, w)
        _xt.XTestFakeMotionEvent(self.dpy, -1, x + a.width // 2, y + a.height // 2, 0)
        _x.XSetInputFocus(self.dpy, w, 2, 0)
        _x.XSync(self.dpy, 0)
        time.sleep(settle)

    def _codes(self, combo):
        return [_x.XKeysymToKeycode(self.dpy, _x.XStringToKeysym(k.encode())) for k in combo.split('+')]


class _XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.POINTER(ctypes.c_ubyte)), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int),
                ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]


_x.XGetImage.restype = ctypes.POINTER(_XImage)
_x.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                         ctypes.c_ulong, ctypes.c_int]


def save_screen_png(display, path):
    """The whole screen as a PNG file (for looking at a failed test)."""
    import struct
    import zlib
    a = display.attributes(display.root)
    img = _x.XGetImage(display.dpy, display.root, 0, 0, a.width, a.height, 0xFFFFFFFF, 2)
    im = img.contents
    raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    rows = []
    for yy in range(im.height):
        line = raw[yy * im.bytes_per_line: yy * im.bytes_per_line + im.width * 4]
        rgb = bytearray(im.width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows.append(b'\x00' + bytes(rgb))

    def chunk(tag, data):
        return struct.pack('>I', len(data)) + tag + data + struct.pack('>I', zlib.crc32(tag + data) & 0xffffffff)
    png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', im.width, im.height, 8, 2, 0, 0, 0))
           + chunk(b'IDAT', zlib.compress(b''.join(rows), 6)) + chunk(b'IEND', b''))
    with open(path, 'wb') as f:
        f.write(png)


# --- Dragging files onto a window, as a file manager does (the XDND protocol, version 5) ---

class _ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', Window), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('l', ctypes.c_long * 5)]


class _SelectionRequest(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('owner', Window), ('requestor', Window),
                ('selection', ctypes.c_ulong), ('target', ctypes.c_ulong), ('property', ctypes.c_ulong),
                ('time', ctypes.c_ulong)]


class _Selection(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('requestor', Window), ('selection', ctypes.c_ulong),
                ('target', ctypes.c_ulong), ('property', ctypes.c_ulong), ('time', ctypes.c_ulong)]


class _XEvent(ctypes.Union):
    _fields_ = [('type', ctypes.c_int), ('client', _ClientMessage), ('request', _SelectionRequest),
                ('selection', _Selection), ('pad', ctypes.c_long * 24)]


_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XCreateSimpleWindow.restype = Window
_x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, Window, ctypes.c_ulong]
_x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
_x.XPending.argtypes = [ctypes.c_void_p]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
_x.XChangeProperty.argtypes = [ctypes.c_void_p, Window, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                               ctypes.c_char_p, ctypes.c_int]
_x.XDestroyWindow.argtypes = [ctypes.c_void_p, Window]

_CLIENT_MESSAGE, _SELECTION_REQUEST, _SELECTION_NOTIFY = 33, 30, 31


def drag_files(display, target, paths, points, timeout=10.0, drop=True):
    """Drags the files over target through the given root-window points, then drops them at
    the last one (or leaves without dropping). Returns the names of the XDND messages the target
    answered with."""
    dpy = display.dpy
    atom = lambda name: _x.XInternAtom(dpy, name.encode(), 0)
    uri_list, selection = atom('text/uri-list'), atom('XdndSelection')
    src = _x.XCreateSimpleWindow(dpy, display.root, 0, 0, 1, 1, 0, 0, 0)
    _x.XSetSelectionOwner(dpy, selection, src, 0)
    # Each path as its bytes, escaped as a URI's are (a folder whose name is not UTF-8 included).
    data = b''.join(b'file://' + urllib.parse.quote_from_bytes(os.fsencode(p)).encode() + b'\r\n' for p in paths)
    answers = []

    def send(kind, *longs):
        ev = _XEvent()
        ev.client.type = _CLIENT_MESSAGE
        ev.client.window = target
        ev.client.message_type = atom(kind)
        ev.client.format = 32
        for i, v in enumerate(longs):
            ev.client.l[i] = v
        _x.XSendEvent(dpy, target, 0, 0, ctypes.byref(ev))
        _x.XSync(dpy, 0)

    def pump(until, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            while _x.XPending(dpy):
                ev = _XEvent()
                _x.XNextEvent(dpy, ctypes.byref(ev))
                if ev.type == _SELECTION_REQUEST:
                    r = ev.request
                    ok = r.target == uri_list
                    if ok:
                        _x.XChangeProperty(dpy, r.requestor, r.property, uri_list, 8, 0, data, len(data))
                    reply = _XEvent()
                    reply.selection.type = _SELECTION_NOTIFY
                    reply.selection.requestor = r.requestor
                    reply.selection.selection = r.selection
                    reply.selection.target = r.target
                    reply.selection.property = r.property if ok else 0
                    reply.selection.time = r.time
                    _x.XSendEvent(dpy, r.requestor, 0, 0, ctypes.byref(reply))
                    _x.XSync(dpy, 0)
                elif ev.type == _CLIENT_MESSAGE:
                    names = {atom('XdndStatus'): 'status', atom('XdndFinished'): 'finished'}
                    name = names.get(ev.client.message_type)
                    if name:
                        answers.append(name)
                        if name == until:
                            return True
            time.sleep(0.01)
        return False

    send('XdndEnter', src, 5 << 24, uri_list, 0, 0)
    for x, y in points:
        send('XdndPosition', src, 0, (x << 16) | y, 0, atom('XdndActionCopy'))
        pump('status', 2.0)
    if drop:
        send('XdndDrop', src, 0, 0)
        pump('finished', timeout)
    else:
        send('XdndLeave', src, 0)
        pump(None, 0.5)
    _x.XDestroyWindow(dpy, src)
    _x.XSync(dpy, 0)
    return answers


# --- A desktop of its own: an X server of a given size with a window manager and a panel ---

_x.XMapWindow.argtypes = [ctypes.c_void_p, Window]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                  ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                  ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                  ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]

_SUBSTRUCTURE = (1 << 19) | (1 << 20)


# How each window manager starts on a desktop of its own, with settings of its own where its usual
# ones would add a panel or ask the user something first. A window manager that publishes no work
# area (i3) is ready once it names itself on the root window.
_I3_CONFIG = 'font pango:DejaVu Sans 8\nfocus_follows_mouse no\n'
_FLUXBOX_INIT = 'session.screen0.toolbar.visible: false\nsession.screen0.slit.autoHide: true\n'
_ICEWM_PREFERENCES = 'ShowTaskBar=0\nTaskBarAtTop=0\n'


def _wm_command(wm, folder):
    import os

    def write(name, text):
        path = os.path.join(folder, name)
        with open(path, 'w') as f:
            f.write(text)
        return path
    if wm == 'openbox':
        return ['openbox', '--sm-disable']
    if wm == 'xfwm4':
        return ['xfwm4', '--compositor=off', '--sm-client-disable']
    if wm == 'i3':
        return ['i3', '-c', write('i3.config', _I3_CONFIG)]
    if wm == 'fluxbox':
        return ['fluxbox', '-rc', write('fluxbox.init', _FLUXBOX_INIT)]
    if wm == 'icewm':
        return ['icewm', '--config', write('icewm.preferences', _ICEWM_PREFERENCES)]
    if wm == 'mutter':
        # GNOME's window manager on X11, with its settings as they come (it maximizes a new window
        # that covers most of the work area); it needs the session bus of the suite.
        return ['mutter', '--x11', '--replace', '--sm-disable']
    raise ValueError(f'no such window manager: {wm}')


class Desktop(Display):
    """An X server of its own, width x height, with a window manager (openbox, the one users have,
    unless another is named: xfwm4, i3, fluxbox, icewm, mutter) and, when panel is given, a panel that many
    pixels high along the top that keeps its room (a dock window with a strut), as a desktop has
    one. Clients of it get client_env(); the window manager frames their windows and keeps them out
    of the panel's room when it places them."""

    def __init__(self, width, height, panel=0, wm='openbox'):
        import os
        import shutil
        import subprocess
        import tempfile
        for tool in ('Xvfb', wm):
            if not shutil.which(tool):
                raise RuntimeError(f'{tool} is not installed')
        self.wm = wm
        self.procs = []
        self.folder = tempfile.mkdtemp(prefix='desktop-')
        # A display the server said was ready that cannot be opened (seen once in many runs, with
        # several servers starting at once) gets a new server.
        for attempt in range(3):
            read, write = os.pipe()
            # No authority file: only clients of this host reach the server, through its socket.
            xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', f'{width}x{height}x24',
                                     '-nolisten', 'tcp'], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            self.procs = [xvfb]
            os.close(write)
            with os.fdopen(read) as f:
                number = f.readline().strip()
            if not number.isdigit():
                self.stop()
                raise RuntimeError('Xvfb did not start')
            self.name = f':{number}'
            self.dpy = _x.XOpenDisplay(self.name.encode())
            if self.dpy:
                break
            folder, self.folder = self.folder, None
            self.stop()
            self.folder = folder
        if not self.dpy:
            self.stop()
            raise RuntimeError(f'cannot open the display {self.name}')
        self.root = _x.XDefaultRootWindow(self.dpy)
        if panel:
            # Mapped before the window manager starts, which takes every window it finds then.
            self._panel(width, panel)
        # The window manager's own files (fluxbox and icewm write some) stay in the desktop's folder.
        env = self.client_env()
        env['HOME'] = self.folder
        env['XDG_CONFIG_HOME'] = os.path.join(self.folder, '.config')
        self.procs.append(subprocess.Popen(_wm_command(wm, self.folder), env=env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True))

        # The work area is the last thing openbox sets up before it manages windows.
        def ready():
            if not self.cardinals(self.root, '_NET_SUPPORTING_WM_CHECK'):
                return False
            if wm == 'i3':
                return True
            area = self.work_area()
            return bool(area) and area[1] == panel
        if not self._wait(ready):
            area = self.work_area()
            self.stop()
            raise RuntimeError(f'{wm} did not start with the panel in its work area: {area}')

    @staticmethod
    def _wait(cond, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if cond():
                return True
            time.sleep(0.05)
        return False

    def client_env(self, base=None):
        import os
        env = dict(base if base is not None else os.environ)
        env['DISPLAY'] = self.name
        env.pop('XAUTHORITY', None)
        env.pop('WAYLAND_DISPLAY', None)
        env['GDK_BACKEND'] = 'x11'
        return env

    def _panel(self, width, height):
        w = _x.XCreateSimpleWindow(self.dpy, self.root, 0, 0, width, height, 0, 0, 0x303030)

        def put(name, kind, values):
            arr = (ctypes.c_long * len(values))(*values)
            _x.XChangeProperty(self.dpy, w, self.atom(name), self.atom(kind), 32, 0,
                               ctypes.cast(arr, ctypes.c_char_p), len(values))
        put('_NET_WM_WINDOW_TYPE', 'ATOM', [self.atom('_NET_WM_WINDOW_TYPE_DOCK')])
        put('_NET_WM_STRUT', 'CARDINAL', [0, 0, height, 0])
        put('_NET_WM_STRUT_PARTIAL', 'CARDINAL', [0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0])
        _x.XMapWindow(self.dpy, w)
        _x.XSync(self.dpy, 0)

    def find_client(self, title):
        """The application's mapped window with this title, wherever the window manager put it."""
        _x.XSync(self.dpy, 0)
        found = []

        def walk(w):
            if self.name_of(w) == title and self.attributes(w).map_state == IS_VIEWABLE:
                found.append(w)
                return
            for c in self._children(w):
                walk(c)
        walk(self.root)
        return found[0] if found else None

    def name_of(self, w):
        return Display.name(self, w)

    def wait_client(self, title, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            w = self.find_client(title)
            # Managed: framed, or under i3, which tells no frame, given its state.
            if w is not None and self.cardinals(w, '_NET_FRAME_EXTENTS' if self.wm != 'i3' else 'WM_STATE'):
                return w
            time.sleep(0.1)
        return None

    def set_maximized(self, w, on):
        """Asks the window manager to maximize the window, or to restore it (as its title bar's
        button would)."""
        ev = _XEvent()
        ev.client.type = _CLIENT_MESSAGE
        ev.client.window = w
        ev.client.message_type = self.atom('_NET_WM_STATE')
        ev.client.format = 32
        for i, v in enumerate([1 if on else 0, self.atom('_NET_WM_STATE_MAXIMIZED_VERT'),
                               self.atom('_NET_WM_STATE_MAXIMIZED_HORZ'), 1]):
            ev.client.l[i] = v
        _x.XSendEvent(self.dpy, self.root, 0, _SUBSTRUCTURE, ctypes.byref(ev))
        _x.XSync(self.dpy, 0)

    def drag_by_title(self, w, dx, dy):
        """Drags the window by its title bar with the mouse, dx and dy pixels, as the user would
        (the window manager may leave it short of that)."""
        (fx, fy, fw, _), _, (_, _, top, _) = self.framed_geometry(w)
        x, y = fx + fw // 2, fy + max(top // 2, 1)
        _xt.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        _xt.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        _x.XSync(self.dpy, 0)
        steps = 10
        for i in range(1, steps + 1):
            time.sleep(0.02)  # pointer steps a window manager sees one by one, as a hand's
            _xt.XTestFakeMotionEvent(self.dpy, -1, x + dx * i // steps, y + dy * i // steps, 0)
            _x.XSync(self.dpy, 0)
        # Let go once the frame followed the pointer. fluxbox leaves it where the step before the
        # last took it.
        self._wait(lambda: self.framed_geometry(w)[0][:2] == (fx + dx, fy + dy), 5.0)
        _xt.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        _x.XSync(self.dpy, 0)

    def maximized(self, w):
        states = set(self.cardinals(w, '_NET_WM_STATE'))
        return {self.atom('_NET_WM_STATE_MAXIMIZED_VERT'), self.atom('_NET_WM_STATE_MAXIMIZED_HORZ')} <= states

    def stop(self):
        if getattr(self, 'dpy', None):
            _x.XCloseDisplay(self.dpy)
            self.dpy = None
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except Exception:
                    p.kill()
                    p.wait()
        self.procs = []
        if getattr(self, 'folder', None):
            import shutil
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

"""What the installer cannot do safely with the shell's own tools: read a release archive's entries
before anything is unpacked, check a bundle folder's entries, and move folders in one step.
The installer runs it with Debian's own interpreter (python3 -I), never with a bundle's.

    bundle_files.py check-archive ARCHIVE   every entry is a file, a folder or a link that stays
                                           inside the one Quillmere.app folder, resolved as the
                                           system resolves it (through the other links)
    bundle_files.py check-tree BUNDLE      the same for a bundle folder on disk
    bundle_files.py exchange A B           A and B trade places in one step (both must exist)
    bundle_files.py place A B              A takes the name B, which must not exist
    bundle_files.py folders                the home, data, configuration and cache folders, as the
                                           application resolves them, each ended by a NUL (the
                                           application's rule, kept in step with it by a test that
                                           runs both on the same layouts)
    bundle_files.py own-folders [--make] TOP [SUB...]
                                           no other user can change TOP or any TOP/SUB, as the
                                           application judges a path (the folders above TOP may
                                           be root's), and no folder on their way, links
                                           resolved, is open to every user's writes but with
                                           the sticky bit;
                                           --make makes the missing ones, one at a time, and
                                           names them, each ended by a NUL

A refusal is one line on standard error and exit status 1."""
import ctypes
import os
import pwd
import stat
import sys
import tarfile

BUNDLE = 'Quillmere.app'
RENAME_NOREPLACE = 1 << 0
RENAME_EXCHANGE = 1 << 1
AT_FDCWD = -100


class Refused(Exception):
    pass


def parts_of(path):
    return [p for p in path.split('/') if p not in ('', '.')]


# How many links one path may go through before it counts as a loop, as the system counts them.
MOST_LINK_STEPS = 40


def resolve(folder_parts, target, links):
    """The parts target reaches from folder_parts, each link on the way followed as the system
    follows it (links: parts of each link -> its target), or None when it climbs above the root at
    any step. A path through too many links is refused."""
    at = list(folder_parts)
    todo = parts_of(target)
    steps = 0
    while todo:
        part = todo.pop(0)
        if part == '..':
            if not at:
                return None
            at.pop()
            continue
        at.append(part)
        through = links.get(tuple(at))
        if through is None:
            continue
        steps += 1
        if steps > MOST_LINK_STEPS:
            raise Refused(f'the bundle holds a link that goes through too many links: {"/".join(folder_parts)}')
        at.pop()
        if through.startswith('/'):
            return None
        todo[:0] = parts_of(through)
    return at


def check_links(links, root=BUNDLE):
    """Every link, resolved where it lies through the links it meets, stays inside the bundle."""
    for where, target in sorted(links.items()):
        shown = '/'.join(where)
        if target.startswith('/'):
            raise Refused(f'the bundle holds an absolute link: {shown} -> {target}')
        # The link lies where its folder, itself reached through the links, is.
        folder = resolve([], '/'.join(where[:-1]), links)
        resolved = None if folder is None else resolve(folder, target, links)
        if resolved is None or resolved[:1] != [root] or len(resolved) < 2:
            raise Refused(f'the bundle holds a link that leaves it: {shown} -> {target}')


def special(kind):
    return {
        'block': 'a block device', 'char': 'a character device', 'fifo': 'a FIFO', 'socket': 'a socket'
    }.get(kind, 'a special file')


def check_archive(path):
    try:
        tar = tarfile.open(path, 'r:gz')
    except (tarfile.TarError, OSError, EOFError) as e:
        raise Refused(f'{path} is not a release archive ({e})')
    tops = set()
    links = {}
    hard_links = []
    with tar:
        try:
            members = tar.getmembers()
        except (tarfile.TarError, OSError, EOFError) as e:
            raise Refused(f'{path} is not a release archive ({e})')
    if not members:
        raise Refused(f'{path} is empty')
    for m in members:
        if m.name.startswith('/') or '..' in m.name.split('/'):
            raise Refused(f'the archive holds an entry outside its folder: {m.name}')
        where = parts_of(m.name)
        if not where:
            raise Refused(f'the archive holds an entry without a name: {m.name!r}')
        tops.add(where[0])
        if m.isblk() or m.ischr() or m.isfifo():
            kind = 'block' if m.isblk() else 'char' if m.ischr() else 'fifo'
            raise Refused(f'the archive holds {special(kind)}, which a bundle never holds: {m.name}')
        if m.issym():
            links[tuple(where)] = m.linkname
        elif m.islnk():
            hard_links.append(m)
        elif not (m.isreg() or m.isdir()):
            raise Refused(f'the archive holds an entry that is neither a file, a folder nor a link: {m.name}')
    if tops != {BUNDLE}:
        raise Refused(f'{path} does not hold exactly one {BUNDLE} bundle')
    check_links(links)
    # A hard link is made to the path its target names, the folders on the way reached through the
    # links as the system reaches them; its last name is not followed, so a hard link to a link
    # would be that link again somewhere else.
    for m in hard_links:
        target = parts_of(m.linkname)
        folder = None if m.linkname.startswith('/') or not target else resolve([], '/'.join(target[:-1]), links)
        at = None if folder is None or target[-1] == '..' else folder + [target[-1]]
        if at is None or at[:1] != [BUNDLE] or len(at) < 2:
            raise Refused(f'the bundle holds a hard link that leaves it: {m.name} -> {m.linkname}')
        if tuple(at) in links:
            raise Refused(f'the bundle holds a hard link to a link: {m.name} -> {m.linkname}')


def check_tree(bundle):
    bundle = bundle.rstrip('/') or '/'
    links = {}
    for root, dirs, files in os.walk(bundle):
        for name in dirs + files:
            full = os.path.join(root, name)
            where = [BUNDLE] + parts_of(os.path.relpath(full, bundle))
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                links[tuple(where)] = os.readlink(full)
            elif not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
                kind = ('block' if stat.S_ISBLK(st.st_mode) else 'char' if stat.S_ISCHR(st.st_mode) else
                        'fifo' if stat.S_ISFIFO(st.st_mode) else 'socket' if stat.S_ISSOCK(st.st_mode) else '')
                raise Refused(f'the bundle holds {special(kind)}, which a bundle never holds: {full}')
    check_links(links)


def rename(a, b, flags):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if libc.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), flags) != 0:
        err = ctypes.get_errno()
        raise Refused(f'cannot move {a} to {b}: {os.strerror(err)}')


def trusted_user(uid):
    """Root and the user can change anything of the user's anyway."""
    return uid in (os.geteuid(), 0)


def names_in(path):
    return [n for n in path.split(b'/') if n not in (b'', b'.')]


def hold_on(path, trusted=None, own_end=True):
    """(uid, on_the_way) of another user who can change what path (bytes) names, or None; judged
    as the system resolves it, name by name, each link followed from the folder it lies in: a
    folder of another user's on the way (they may rename what lies in it), an entry of another
    user's in a folder others may write (a link they made in a shared folder with the sticky bit),
    or, with own_end, what the path names being no folder of the user's. A link another user owns
    in a folder they cannot write is only followed. The way to trusted (the home folder, its links
    resolved) is the one the home folder was judged by. A name not there yet, in a folder no other
    user keeps, counts as the user's.
    The application judges a path in the same way."""
    todo = names_in(path)[::-1]
    at = b'/'
    links = 0
    found = None
    while todo:
        name = todo.pop()
        if name == b'..':
            at = os.path.dirname(at)
            continue
        nxt = os.path.join(at, name)
        try:
            folder = os.lstat(at)
        except OSError:
            return found
        try:
            entry = os.lstat(nxt)
        except OSError:
            entry = None
        if trusted is None or names_in(trusted)[:len(names_in(nxt))] != names_in(nxt):
            if not trusted_user(folder.st_uid):
                found = found or (folder.st_uid, True)
            elif entry and folder.st_mode & 0o022 and not trusted_user(entry.st_uid):
                found = found or (entry.st_uid, bool(todo))
        if entry is None:
            return found
        if stat.S_ISLNK(entry.st_mode):
            links += 1
            target = os.readlink(nxt)
            if not target or links > 40:
                return found
            todo.extend(names_in(target)[::-1])
            if target.startswith(b'/'):
                at = b'/'
            continue
        if not stat.S_ISDIR(entry.st_mode) and todo:
            return found
        at = nxt
    try:
        uid = os.lstat(at).st_uid
    except OSError:
        return found
    if own_end and uid != os.geteuid():
        found = found or (uid, False)
    return found


def user_of(uid):
    try:
        return f'{pwd.getpwuid(uid).pw_name}, uid {uid}'
    except KeyError:
        return f'uid {uid}'


def hold_text(hold):
    return ('lies in a folder of another user' if hold[1] else 'belongs to another user') + f' ({user_of(hold[0])})'


def shown(path):
    return path.decode('utf-8', 'replace')


def resolved(path):
    try:
        return os.path.realpath(path, strict=True)
    except OSError:
        return None


def choose_home():
    """The home folder as the application chooses it, why HOME is not it (or ''), whether that is
    because another user can change it, and why there is none although the user has one (or ''):
    the password database's home folder is the system's word, used unless it is a folder of
    another user's, whatever bytes its path holds; HOME is used when it is an absolute path in
    UTF-8 that no other user can change, or names that folder in other bytes."""
    listed = listed_owner = None
    try:
        listed = os.fsencode(pwd.getpwuid(os.geteuid()).pw_dir)
    except KeyError:
        pass
    if listed is not None and not listed.startswith(b'/'):
        listed = None
    if listed is not None:
        try:
            listed_owner = os.stat(listed).st_uid
        except OSError:
            pass
    usable = listed is not None and listed_owner in (None, os.geteuid())
    raw = os.environb.get(b'HOME')
    other = False
    try:
        text = raw.decode('utf-8') if raw is not None else None
    except UnicodeDecodeError:
        text = None
    if raw is None:
        why = 'HOME is not set'
    elif raw == b'':
        why = 'HOME is empty'
    elif text is None:
        if raw.startswith(b'/') and usable and names_in(raw) == names_in(listed):
            return raw, '', False, ''
        why = 'HOME is not valid UTF-8'
    elif not raw.startswith(b'/'):
        why = f'HOME "{text}" is no absolute path'
    else:
        hold = hold_on(raw, resolved(listed) if usable else None)
        if hold is None:
            return raw, '', False, ''
        why = f'HOME "{text}" {hold_text(hold)}'
        other = True
    home = listed if usable else None
    refusal = ''
    if listed is not None and not usable:
        refusal = (f'the home folder "{shown(listed)}" belongs to another user ({user_of(listed_owner)}), and {why}: '
                   f'Quillmere keeps the user\'s data, key and notes only in folders of the user\'s own. Start '
                   f'Quillmere with HOME set to a folder of your own, or ask an administrator for a home folder of '
                   f'your own')
    note = ''
    if raw is not None or home is not None:
        note = why + ': using ' + (f'the home folder the password database gives, "{shown(home)}"' if home else
                                   'the shared fallback folders, as with no home folder at all')
    return home, note, other, refusal


def xdg_folder(name, default, home):
    """The folder an XDG variable names when the application uses it, else the default in the
    home, and why the variable was passed over (or '')."""
    raw = os.environb.get(name.encode(), b'')
    fallback = os.path.join(home, default)
    if raw == b'':
        return fallback, ''
    try:
        text = raw.decode('utf-8')
    except UnicodeDecodeError:
        return fallback, f'{name} is not valid UTF-8'
    if not raw.startswith(b'/'):
        return fallback, f'{name} "{text}" is no absolute path'
    hold = hold_on(raw, resolved(home))
    if hold is not None:
        return fallback, f'{name} "{text}" {hold_text(hold)}'
    return raw, ''


def folders():
    """The folders the application itself uses (see choose_home and xdg_folder); a HOME or an
    XDG variable passed over because another user can change it is said on standard error."""
    home, note, other, refusal = choose_home()
    if refusal:
        raise Refused(refusal)
    if home is None:
        raise Refused('your home folder cannot be found: HOME is not an absolute path and the password '
                      'database names none for your user')
    if other:
        print(f'installer: {note}', file=sys.stderr)
    found = [home]
    for var, default in (('XDG_DATA_HOME', b'.local/share'), ('XDG_CONFIG_HOME', b'.config'),
                         ('XDG_CACHE_HOME', b'.cache')):
        folder, why = xdg_folder(var, default, home)
        if 'another user' in why:
            print(f'installer: {why}: using the default folder in the home folder "{shown(home)}"', file=sys.stderr)
        found.append(folder)
    sys.stdout.buffer.write(b''.join(f + b'\0' for f in found))


def check_folder(path, home, above_top):
    """No other user can change what path names (see hold_on; a folder above the top folder may be
    root's), and no folder on its way, links resolved, is open to every user's writes but with the
    sticky bit (where nobody can rename or remove what another user made)."""
    hold = hold_on(os.fsencode(path), resolved(home) if home else None, own_end=not above_top)
    if hold is not None:
        raise Refused(f'{path} {hold_text(hold)}: Quillmere keeps its files only in folders of your own')
    real = os.path.realpath(path)
    on_the_way = ['/'] + ['/' + '/'.join(parts_of(real)[:i + 1]) for i in range(len(parts_of(real)))]
    for folder in on_the_way:
        st = os.lstat(folder)
        if not stat.S_ISDIR(st.st_mode):
            raise Refused(f'{path} is not a folder')
        if st.st_mode & stat.S_IWOTH and not st.st_mode & stat.S_ISVTX:
            fix = (f'"chmod o-w {folder}" makes it yours alone' if st.st_uid == os.geteuid() else
                   'ask its owner or an administrator to close it')
            raise Refused(f'{folder} can be written by every user (mode {stat.S_IMODE(st.st_mode):04o}): Quillmere '
                          f'keeps its files only in folders others cannot change; {fix}, then try again')


def own_folders(args):
    make = args[:1] == ['--make']
    if make:
        args = args[1:]
    if not args or not args[0].startswith('/'):
        raise Refused('usage: own-folders [--make] TOP [SUB...]')
    top = args[0]
    home = choose_home()[0]
    wanted = [top] + [os.path.join(top, sub) for sub in args[1:]]
    for folder in wanted:
        parts = parts_of(folder)
        for i in range(len(parts)):
            at = '/' + '/'.join(parts[:i + 1])
            if not os.path.lexists(at):
                if not make:
                    break
                try:
                    os.mkdir(at)
                    # Named at once: a refusal further on leaves the caller what to remove.
                    sys.stdout.buffer.write(os.fsencode(at) + b'\0')
                    sys.stdout.buffer.flush()
                except FileExistsError:
                    pass
                except OSError as e:
                    raise Refused(f'cannot make the folder {at}: {e.strerror}')
            try:
                check_folder(at, home, i + 1 < len(parts_of(top)))
            except OSError as e:
                raise Refused(f'the folder {at} cannot be reached: {e.strerror}')


def main(argv):
    commands = {
        'check-archive': (1, lambda a: check_archive(a[0])),
        'check-tree': (1, lambda a: check_tree(a[0])),
        'exchange': (2, lambda a: rename(a[0], a[1], RENAME_EXCHANGE)),
        'place': (2, lambda a: rename(a[0], a[1], RENAME_NOREPLACE)),
        'folders': (0, lambda a: folders()),
        'own-folders': (None, own_folders),
    }
    if (len(argv) < 1 or argv[0] not in commands or
            commands[argv[0]][0] is not None and len(argv) - 1 != commands[argv[0]][0]):
        print('usage: bundle_files.py check-archive ARCHIVE | check-tree BUNDLE | exchange A B | place A B | folders '
              '| own-folders [--make] TOP [SUB...]', file=sys.stderr)
        return 2
    try:
        commands[argv[0]][1](argv[1:])
    except Refused as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

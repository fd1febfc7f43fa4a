"""scripts/install and scripts/uninstall on a small made-up bundle (a real program's place held by
/bin/true, or by /bin/sleep where a copy must keep running), in home folders whose paths hold the
characters a launcher entry must escape."""
import fcntl
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
APP_ID = 'app.quillmere.Quillmere'
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def make_bundle(parent, program='/bin/true', pubkey=None, marker='one'):
    """A bundle with what the installer reads: the program, the launcher files, the icons, the
    release key when given, and a resource file that tells copies apart."""
    app = Path(parent) / 'Quillmere.app'
    (app / 'Contents' / 'MacOS').mkdir(parents=True)
    shutil.copy(program, app / 'Contents' / 'MacOS' / 'quillmere')
    install = app / 'Contents' / 'Resources' / 'install'
    install.mkdir(parents=True)
    (app / 'Contents' / 'Resources' / 'marker').write_text(marker)
    for script in ('installer', 'launcher', 'bundle_files.py'):
        shutil.copy(ROOT / 'packaging' / script, install / script)
    if pubkey:
        shutil.copy(pubkey, install / 'minisign.pub')
    shutil.copy(ROOT / 'packaging' / f'{APP_ID}.desktop.in', install)
    (install / f'{APP_ID}.metainfo.xml').write_text(f'<component>{marker}</component>\n')
    for size in SIZES:
        icons = app / 'Contents' / 'Resources' / 'icons' / 'hicolor' / f'{size}x{size}' / 'apps'
        icons.mkdir(parents=True)
        (icons / f'{APP_ID}.png').write_bytes(b'png')
    return app


def archive_of(folder, out, extra=None, key=None):
    """The bundle packed as a release is, with the entry or entries extra after it, signed with
    key when given."""
    with tarfile.open(out, 'w:gz') as tar:
        tar.add(folder, arcname='Quillmere.app')
        for entry in extra if isinstance(extra, list) else [extra] if extra else []:
            tar.addfile(entry)
    if os.path.exists(out + '.minisig'):
        os.remove(out + '.minisig')
    if key:
        sign(out, key)
    return out


def minisign(*args):
    subprocess.run(['minisign', *args], check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)


def keypair(folder, name):
    pub, sec = os.path.join(folder, name + '.pub'), os.path.join(folder, name + '.key')
    minisign('-G', '-W', '-f', '-p', pub, '-s', sec)
    return {'public': pub, 'secret': sec}


def sign(path, key):
    minisign('-S', '-s', key['secret'], '-m', path, '-x', path + '.minisig', '-t', 'version:0.0.1')


def snapshot(top):
    """Every entry under top with its kind, mode and content: equal snapshots mean byte for byte."""
    out = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                out[os.path.relpath(p, top)] = ('link', os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                with open(p, 'rb') as f:
                    out[os.path.relpath(p, top)] = (oct(st.st_mode), hashlib.sha256(f.read()).hexdigest())
            else:
                out[os.path.relpath(p, top)] = (oct(st.st_mode),)
    return out


def write_journal(update, installed, fresh, bundle='Quillmere.app'):
    """The journal the updater writes in its folder before the new version starts on trial: the
    installed bundle's name and the identities of the bundle it replaces and of the new one."""
    def identity(path):
        st = os.lstat(path)
        return {'device': st.st_dev, 'inode': st.st_ino}
    Path(update, 'journal').write_text(json.dumps({
        'bundle': bundle, 'fresh': identity(fresh), 'from': '0.3.0', 'installed': identity(installed),
        'step': 'trial', 'to': '0.3.1'}, indent=2) + '\n')


def wait_until(what, predicate, limit=120):
    """Waits for a state another process reaches (a detached clean-up); the limit only ends a hang."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f'{what}: not reached')
        time.sleep(0.1)


def reapers_of(home):
    """The installer's detached clean-ups working in home (each names its folder in its arguments)."""
    count = 0
    for pid in os.listdir('/proc'):
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                argv = f.read().split(b'\0')
        except OSError:
            continue
        if len(argv) > 4 and argv[0] == b'bash' and argv[3] == b'reap' and argv[4].startswith(home.encode() + b'/'):
            count += 1
    return count


def waits_for_a_lock(pid):
    """Whether the script with process id pid waits in flock (a child of its own)."""
    for child in os.listdir('/proc'):
        try:
            with open(f'/proc/{child}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            with open(f'/proc/{child}/comm') as f:
                name = f.read().strip()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid and name == 'flock':
            return True
    return False


def expected_seconds(seconds):
    """About how long the test takes on one core: tests/scripts/run starts the longest first."""
    def mark(test):
        test.expected_seconds = seconds
        return test
    return mark


def launcher_argv(entry):
    """The command line GLib's launcher makes of the entry (string escapes, then quoting)."""
    try:
        import gi
        gi.require_version('Gio', '2.0')
        from gi.repository import Gio, GLib
    except (ImportError, ValueError):
        raise unittest.SkipTest('GLib\'s Python binding (python3-gi) is missing: run scripts/deps')
    app = Gio.DesktopAppInfo.new_from_filename(entry)
    return GLib.shell_parse_argv(app.get_commandline())[1]


class InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys_dir = tempfile.mkdtemp()
        cls.key = keypair(cls.keys_dir, 'release')
        cls.other_key = keypair(cls.keys_dir, 'other')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys_dir, True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.src = make_bundle(os.path.join(self.tmp, 'src'), pubkey=self.key['public'])

    def env(self, home, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith('XDG_')}
        env.update(HOME=home, **extra)
        return env

    def run_script(self, home, *args, ok=True, **extra):
        r = subprocess.run([str(ROOT / 'scripts' / args[0]), *args[1:]], env=self.env(home, **extra),
                           capture_output=True, text=True, timeout=120)
        if ok:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def new_home(self, name):
        home = os.path.join(self.tmp, name)
        os.makedirs(home)
        return home

    @staticmethod
    def paths(home):
        data = os.path.join(home, '.local', 'share')
        app = os.path.join(data, 'Quillmere', 'app')
        return {'data': data, 'app': app, 'bundle': os.path.join(app, 'Quillmere.app'),
                'entry': os.path.join(data, 'applications', APP_ID + '.desktop'),
                'launch': os.path.join(app, 'launch'),
                'metainfo': os.path.join(data, 'metainfo', APP_ID + '.metainfo.xml')}

    def refresh_as_a_start_does(self, home):
        """What the installed program runs as it starts: its own installer's refresh."""
        bundle = self.paths(home)['bundle']
        installer = os.path.join(bundle, 'Contents', 'Resources', 'install', 'installer')
        r = subprocess.run([installer, 'refresh', bundle], env=self.env(home), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def assert_launcher_files_of_the_installed_copy(self, home):
        """The entry starts the installed program through the launcher script, and every launcher
        file is the installed bundle's, with no temporary file of an install left anywhere."""
        paths = self.paths(home)
        self.assertEqual(launcher_argv(paths['entry']), [paths['launch']])
        self.assertEqual(Path(paths['launch']).read_bytes(), (ROOT / 'packaging' / 'launcher').read_bytes())
        self.assertEqual(stat.S_IMODE(os.stat(paths['launch']).st_mode), 0o755)
        res = Path(paths['bundle']) / 'Contents' / 'Resources'
        self.assertEqual(Path(paths['metainfo']).read_text(),
                         (res / 'install' / f'{APP_ID}.metainfo.xml').read_text())
        for size in SIZES:
            icon = Path(paths['data']) / 'icons' / 'hicolor' / f'{size}x{size}' / 'apps' / f'{APP_ID}.png'
            self.assertEqual(icon.read_bytes(), (res / 'icons' / 'hicolor' / f'{size}x{size}' / 'apps' /
                                                 f'{APP_ID}.png').read_bytes())
        temporaries = [str(p) for p in Path(paths['data']).rglob(f'.{APP_ID}.*')]
        self.assertEqual(temporaries, [])

    @expected_seconds(30)
    def test_install_refresh_uninstall_purge(self):
        # (A "%" is escaped too, but GLib's launcher looks for the program before it expands the
        # escape, so it is left out here.)
        for name in ('plain', 'with space', 'dollar$ "quote" back\\slash `tick`'):
            with self.subTest(home=name):
                home = self.new_home(name)
                data = os.path.join(home, '.local', 'share')
                archive = archive_of(self.src, os.path.join(self.tmp, 'a.tar.gz'), key=self.key)
                said = self.run_script(home, 'install', '--pubkey', self.key['public'], archive).stdout
                bundle = os.path.join(data, 'Quillmere', 'app', 'Quillmere.app')
                exe = os.path.join(bundle, 'Contents', 'MacOS', 'quillmere')
                entry = os.path.join(data, 'applications', APP_ID + '.desktop')
                self.assertIn(bundle, said)
                self.assertNotIn('not verified', said)
                self.assertTrue(os.access(exe, os.X_OK))
                lines = Path(entry).read_text().splitlines()
                launch = os.path.join(data, 'Quillmere', 'app', 'launch')
                self.assertEqual(launcher_argv(entry), [launch])
                self.assertIn('TryExec=' + launch.replace('\\', '\\\\'), lines)
                # The entry's command starts the installed program.
                r = subprocess.run(launcher_argv(entry), capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                for size in SIZES:
                    icon = os.path.join(data, 'icons', 'hicolor', f'{size}x{size}', 'apps', APP_ID + '.png')
                    self.assertEqual(stat.S_IMODE(os.stat(icon).st_mode), 0o644)
                self.assertTrue(os.path.exists(os.path.join(data, 'metainfo', APP_ID + '.metainfo.xml')))
                self.assertEqual(stat.S_IMODE(os.stat(entry).st_mode), 0o644)
                # Nothing of the install's own is left beside what it installed.
                self.assertEqual(sorted(os.listdir(os.path.join(data, 'Quillmere', 'app'))), ['Quillmere.app', 'launch'])
                self.assertEqual(os.listdir(os.path.join(data, 'applications')), [APP_ID + '.desktop'])

                # The updater and every start refresh the installed copy's files where they differ
                # (an entry lost is written again), and nothing for another bundle.
                installer = os.path.join(bundle, 'Contents', 'Resources', 'install', 'installer')
                self.assertIn('up to date', self.refresh_as_a_start_does(home))
                os.remove(entry)
                self.assertIn('Refreshed', self.refresh_as_a_start_does(home))
                self.assert_launcher_files_of_the_installed_copy(home)
                self.run_script(home, 'install', str(self.src))  # again, from the folder
                r = subprocess.run([installer, 'refresh', str(self.src)], env=self.env(home), capture_output=True,
                                   text=True)
                self.assertIn('nothing refreshed', r.stdout)
                self.assertIn('up to date', self.refresh_as_a_start_does(home))

                kept = ('.quillmere', '.config/Quillmere', '.local/share/Quillmere/webview', '.cache/Quillmere/webview')
                for folder in kept + ('Documents/Quillmere',):
                    os.makedirs(os.path.join(home, folder))
                said = self.run_script(home, 'uninstall').stdout
                self.assertIn(entry, said)
                kept_lines = said.split('Kept your data')[1].splitlines()[1:len(kept) + 1]
                self.assertEqual(kept_lines, ['  ' + os.path.join(home, k) for k in kept])
                left = sorted(str(p.relative_to(home)) for p in Path(home).rglob('*'))
                self.assertEqual(left, ['.cache', '.cache/Quillmere', '.cache/Quillmere/webview', '.config',
                                        '.config/Quillmere', '.local', '.local/share', '.local/share/Quillmere',
                                        '.local/share/Quillmere/webview', '.quillmere', 'Documents',
                                        'Documents/Quillmere'])
                said = self.run_script(home, 'uninstall', '--purge').stdout
                self.assertIn(os.path.join(home, '.quillmere'), said)
                self.assertNotIn('Kept', said)
                left = sorted(str(p.relative_to(home)) for p in Path(home).rglob('*'))
                self.assertEqual(left, ['.cache', '.config', '.local', '.local/share', 'Documents',
                                        'Documents/Quillmere'])

    def test_xdg_folders_are_honoured(self):
        home = os.path.join(self.tmp, 'home')
        data = os.path.join(self.tmp, 'elsewhere', 'data')
        os.makedirs(home)
        self.run_script(home, 'install', str(self.src), XDG_DATA_HOME=data, XDG_CONFIG_HOME='relative/ignored')
        self.assertTrue(os.path.exists(os.path.join(data, 'Quillmere', 'app', 'Quillmere.app')))
        self.assertTrue(os.path.exists(os.path.join(data, 'applications', APP_ID + '.desktop')))
        self.assertFalse(os.path.exists(os.path.join(home, '.local')))
        os.makedirs(os.path.join(home, '.config', 'Quillmere'))
        self.run_script(home, 'uninstall', '--purge', XDG_DATA_HOME=data, XDG_CONFIG_HOME='relative/ignored')
        self.assertFalse(os.path.exists(os.path.join(data, 'Quillmere')))
        self.assertFalse(os.path.exists(os.path.join(home, '.config', 'Quillmere')))

    @expected_seconds(12)
    def test_purge_keeps_a_configured_vault_inside_the_state_folder(self):
        """The vault config.json names is the user's notes wherever it lies: --purge removes all
        else of the state folder around it and says where it is; settings that are there but cannot
        be read remove nothing."""
        cases = [
            # (name, obsidian_vault_path given the home, what stays of .quillmere)
            ('inside, with blanks', lambda h: f'  {h}/.quillmere/my vault \n', ['.quillmere', '.quillmere/my vault',
                                                                                '.quillmere/my vault/note.md']),
            ('deeper, through a link', lambda h: f'{h}/link/notes/v', ['.quillmere', '.quillmere/notes',
                                                                       '.quillmere/notes/v',
                                                                       '.quillmere/notes/v/note.md']),
            ('outside', lambda h: f'{h}/Documents/Vault', []),
        ]
        for name, vault_of, stays in cases:
            with self.subTest(name):
                home = self.new_home(name)
                self.run_script(home, 'install', str(self.src))
                os.symlink(os.path.join(home, '.quillmere'), os.path.join(home, 'link'))
                vault = vault_of(home)
                real = os.path.realpath(vault.strip())
                os.makedirs(real)
                Path(real, 'note.md').write_text('mine')
                Path(home, '.quillmere', 'logs', 'r').mkdir(parents=True)
                Path(home, '.quillmere', 'config.json').write_text(json.dumps({'obsidian_vault_path': vault}))
                said = self.run_script(home, 'uninstall', '--purge').stdout
                self.assertIn('Your vault is at: ' + real, said)
                self.assertEqual(Path(real, 'note.md').read_text(), 'mine')
                left = sorted(str(p.relative_to(home)) for p in Path(home, '.quillmere').rglob('*'))
                self.assertEqual(left, stays[1:])
                self.assertEqual(os.path.exists(os.path.join(home, '.quillmere')), bool(stays))

        home = self.new_home('unreadable')
        self.run_script(home, 'install', str(self.src))
        os.makedirs(os.path.join(home, '.quillmere', 'config.json'))
        before = snapshot(home)
        r = self.run_script(home, 'uninstall', '--purge', ok=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('could not be read; nothing was removed', r.stderr)
        self.assertEqual(snapshot(home), before)

    def test_a_bundle_folder_named_through_a_link_installs(self):
        home = self.new_home('home')
        link = os.path.join(self.tmp, 'link to the bundle')
        os.symlink(self.src, link)
        self.run_script(home, 'install', link)
        installed = self.paths(home)['bundle']
        self.assertFalse(os.path.islink(installed))
        self.assertEqual(snapshot(installed), snapshot(self.src))

    def refused_cases(self):
        """(name, what install is given, what the refusal says)."""
        link = tarfile.TarInfo('Quillmere.app/Contents/escape')
        link.type, link.linkname = tarfile.SYMTYPE, '/etc'
        leaving = tarfile.TarInfo('Quillmere.app/Contents/up')
        leaving.type, leaving.linkname = tarfile.SYMTYPE, '../../..'
        other = tarfile.TarInfo('README')
        other.size = 0
        fifo = tarfile.TarInfo('Quillmere.app/Contents/Resources/pipe')
        fifo.type = tarfile.FIFOTYPE
        cases = []
        for extra, says in ((link, 'absolute link'), (leaving, 'link that leaves it'),
                            (other, 'exactly one Quillmere.app'), (fifo, 'a FIFO')):
            cases.append((says, archive_of(self.src, os.path.join(self.tmp, f'{len(cases)}.tar.gz'), extra,
                                           key=self.key), says))
        # A link that stays inside when read as text but leaves through another link: "X" climbs
        # three folders from "Y", which lies 13 folders deep but points up to Contents.
        climbing = make_bundle(os.path.join(self.tmp, 'climbing'), pubkey=self.key['public'])
        deep = climbing / 'Contents' / '/'.join(f'd{i}' for i in range(13))
        deep.mkdir(parents=True)
        os.symlink('../' * 13, deep / 'Y')
        os.symlink(str((deep / 'Y').relative_to(climbing / 'Contents')) + '/../../..', climbing / 'Contents' / 'X')
        cases.append(('link through a link, archive',
                      archive_of(climbing, os.path.join(self.tmp, f'{len(cases)}.tar.gz'), key=self.key),
                      'link that leaves it'))
        cases.append(('link through a link, folder', str(climbing), 'link that leaves it'))
        # Hard links whose target leaves the bundle through a link inside it, or is a link (a hard
        # link to a link is that link again, resolved from where the hard link lies): "up" lies five
        # folders deep and points to Contents.
        for name, target, says in (
                ('hard link through a link', 'Quillmere.app/Contents/Resources/a/b/up/../../../../x',
                 'hard link that leaves it'),
                ('hard link to a link', 'Quillmere.app/Contents/Resources/a/b/up', 'hard link to a link')):
            up = tarfile.TarInfo('Quillmere.app/Contents/Resources/a/b/up')
            up.type, up.linkname = tarfile.SYMTYPE, '../../..'
            hard = tarfile.TarInfo('Quillmere.app/h')
            hard.type, hard.linkname = tarfile.LNKTYPE, target
            archive = archive_of(self.src, os.path.join(self.tmp, f'{len(cases)}.tar.gz'), [up, hard], key=self.key)
            cases.append((name, archive, says))
        if os.geteuid() == 0:  # devices are made only by root
            for kind, says in ((tarfile.CHRTYPE, 'a character device'), (tarfile.BLKTYPE, 'a block device')):
                device = tarfile.TarInfo('Quillmere.app/Contents/Resources/device')
                device.type, device.devmajor, device.devminor = kind, 1, 3
                cases.append((says, archive_of(self.src, os.path.join(self.tmp, f'{len(cases)}.tar.gz'), device,
                                               key=self.key), says))
        # Bundle folders.
        piped = make_bundle(os.path.join(self.tmp, 'piped'))
        os.mkfifo(piped / 'Contents' / 'Resources' / 'pipe')
        cases.append(('folder with a FIFO', str(piped), 'a FIFO'))
        if os.geteuid() == 0:
            device = make_bundle(os.path.join(self.tmp, 'device'))
            os.mknod(device / 'Contents' / 'Resources' / 'null', 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            cases.append(('folder with a device', str(device), 'a character device'))
        for missing, says in (('Contents/Resources/install', 'carries no launcher entry'),
                              ('Contents/Resources/icons/hicolor/48x48', 'no 48x48 launcher icon')):
            broken = make_bundle(os.path.join(self.tmp, 'broken-' + str(len(cases))), pubkey=self.key['public'])
            shutil.rmtree(broken / missing)
            cases.append(('archive without ' + missing,
                          archive_of(broken, os.path.join(self.tmp, f'{len(cases)}.tar.gz'), key=self.key), says))
        return cases

    @expected_seconds(35)
    def test_a_refused_bundle_leaves_the_installed_copy_byte_for_byte(self):
        for name, given, says in self.refused_cases():
            with self.subTest(name):
                home = self.new_home('h-' + name.replace(' ', '-').replace('/', '-'))
                self.run_script(home, 'install', str(self.src))
                before = snapshot(home)
                r = self.run_script(home, 'install', '--pubkey', self.key['public'], given, ok=False)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertEqual(snapshot(home), before)
                # Nothing of Quillmere's is left in a fresh home either: no empty folder of the bundle.
                fresh = self.new_home('f-' + name.replace(' ', '-').replace('/', '-'))
                self.run_script(fresh, 'install', '--pubkey', self.key['public'], given, ok=False)
                self.assertEqual(sorted(snapshot(fresh)), [])

    def test_a_data_folder_whose_path_holds_a_line_break_is_refused_before_anything_is_written(self):
        home = self.new_home('home')
        data = os.path.join(self.tmp, 'line\nbreak')
        r = self.run_script(home, 'install', str(self.src), ok=False, XDG_DATA_HOME=data)
        self.assertEqual(r.returncode, 1)
        self.assertIn('line break', r.stderr)
        self.assertFalse(os.path.exists(data))

    @expected_seconds(10)
    def test_signatures(self):
        """(case, what is done to the archive, the install's arguments, refusal text or None)."""
        installed_home = self.new_home('installed')
        self.run_script(installed_home, 'install', str(self.src))  # carries the release key
        good = archive_of(self.src, os.path.join(self.tmp, 'good.tar.gz'), key=self.key)
        forged = archive_of(self.src, os.path.join(self.tmp, 'forged.tar.gz'), key=self.other_key)
        unsigned = archive_of(self.src, os.path.join(self.tmp, 'unsigned.tar.gz'))
        changed = archive_of(self.src, os.path.join(self.tmp, 'changed.tar.gz'), key=self.key)
        with open(changed, 'ab') as f:
            f.write(b'\0')
        key = ['--pubkey', self.key['public']]
        cases = (
            ('good with --pubkey', None, good, key, None),
            ('good with the installed key', installed_home, good, [], None),
            ('signed by another key, --pubkey', None, forged, key, 'does not verify'),
            ('signed by another key, installed key', installed_home, forged, [], 'does not verify'),
            ('changed after signing', installed_home, changed, [], 'does not verify'),
            ('no signature', None, unsigned, key, 'has no signature'),
            ('no key at all', None, good, [], '--no-verify'),
            ('--no-verify', None, unsigned, ['--no-verify'], None),
        )
        for name, home, archive, args, refusal in cases:
            with self.subTest(name):
                if home is None:
                    home = self.new_home('s-' + name.replace(' ', '-'))
                before = snapshot(home)
                r = self.run_script(home, 'install', *args, archive, ok=refusal is None)
                if refusal:
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(refusal, r.stderr)
                    self.assertIn('nothing was installed', r.stderr)
                    self.assertEqual(sorted(p for p in snapshot(home) if p not in before), [])
                    for path, digest in before.items():
                        self.assertEqual(snapshot(home).get(path), digest, path)
                else:
                    self.assertEqual('--no-verify' in args, 'was not verified' in r.stdout, r.stdout)
                    self.assertTrue(os.path.exists(self.paths(home)['entry']))

    @expected_seconds(10)
    def test_links_planted_at_the_launcher_files_are_not_followed(self):
        for planted in (f'applications/{APP_ID}.desktop.tmp', f'applications/{APP_ID}.desktop',
                        f'metainfo/{APP_ID}.metainfo.xml', f'icons/hicolor/16x16/apps/{APP_ID}.png'):
            with self.subTest(planted):
                home = self.new_home(planted.replace('/', '-'))
                victim = os.path.join(home, '.ssh', 'authorized_keys')
                os.makedirs(os.path.dirname(victim))
                with open(victim, 'w') as f:
                    f.write('ssh-ed25519 AAAA the user\'s own key\n')
                os.chmod(victim, 0o600)
                at = os.path.join(self.paths(home)['data'], planted)
                os.makedirs(os.path.dirname(at))
                os.symlink(victim, at)
                self.run_script(home, 'install', str(self.src))
                with open(victim) as f:
                    self.assertEqual(f.read(), 'ssh-ed25519 AAAA the user\'s own key\n')
                self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)

    def start_copy(self, home):
        """The installed program kept running (a copy of sleep), as the window would be."""
        exe = os.path.join(self.paths(home)['bundle'], 'Contents', 'MacOS', 'quillmere')
        proc = subprocess.Popen([exe, '3600'])
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        return proc

    def running_resource(self, proc):
        """The running copy's resource file, found as the program finds it: through its own path."""
        exe = os.readlink(f'/proc/{proc.pid}/exe')
        bundle = Path(exe).parents[2]
        return (bundle / 'Contents' / 'Resources' / 'marker').read_text()

    @expected_seconds(12)
    def test_install_and_uninstall_leave_a_running_copy_working(self):
        sleeper = make_bundle(os.path.join(self.tmp, 'sleeper'), program='/bin/sleep', marker='old')
        newer = make_bundle(os.path.join(self.tmp, 'newer'), program='/bin/sleep', marker='new')
        home = self.new_home('home')
        paths = self.paths(home)
        self.run_script(home, 'install', str(sleeper))
        proc = self.start_copy(home)
        said = self.run_script(home, 'install', str(newer)).stdout
        self.assertIn('keeps its version until it ends', said)
        self.assertEqual(self.running_resource(proc), 'old')
        self.assertEqual((Path(paths['bundle']) / 'Contents' / 'Resources' / 'marker').read_text(), 'new')
        # A later install keeps what still runs.
        self.run_script(home, 'install', str(newer))
        self.assertEqual(self.running_resource(proc), 'old')
        proc.kill()
        proc.wait()
        wait_until('the replaced copy removed once it ended',
                   lambda: sorted(os.listdir(paths['app'])) == ['Quillmere.app', 'launch'])

        proc = self.start_copy(home)
        said = self.run_script(home, 'uninstall').stdout
        self.assertIn('removed when it ends', said)
        self.assertFalse(os.path.exists(paths['bundle']) or os.path.exists(paths['entry']))
        self.assertEqual(self.running_resource(proc), 'new')
        # Installing again while the uninstalled copy still runs takes the bundle's place.
        self.run_script(home, 'install', str(sleeper))
        self.assertEqual(self.running_resource(proc), 'new')
        self.run_script(home, 'uninstall')
        proc.kill()
        proc.wait()
        wait_until('the uninstalled copy removed once it ended',
                   lambda: not os.path.exists(os.path.join(paths['data'], 'Quillmere')))

    @expected_seconds(29)
    def test_installing_again_after_an_uninstall_under_a_running_copy_races_no_reaper(self):
        """An install and an uninstall under one running copy each leave a reaper for the same
        folder. Installing again as the copy ends must find its folder whole, whichever of the
        reapers and the install takes the app folder first: the test holds the app folder's lock
        while the copy ends (the reapers and the install queue up behind it), or installs at once."""
        sleeper = make_bundle(os.path.join(self.tmp, 'sleeper'), program='/bin/sleep', marker='old')
        newer = make_bundle(os.path.join(self.tmp, 'newer'), program='/bin/sleep', marker='new')
        for hold_the_lock in (False, True, False, True):
            with self.subTest(hold_the_lock=hold_the_lock):
                home = self.new_home(f'home-{len(os.listdir(self.tmp))}')
                paths = self.paths(home)
                self.run_script(home, 'install', str(sleeper))
                proc = self.start_copy(home)
                self.run_script(home, 'install', str(newer))
                self.run_script(home, 'uninstall')
                aside = [n for n in os.listdir(paths['app']) if n.startswith('.install-')]
                self.assertEqual(len(aside), 1, os.listdir(paths['app']))
                held = None
                if hold_the_lock:
                    held = os.open(paths['app'], os.O_RDONLY | os.O_DIRECTORY)
                    fcntl.flock(held, fcntl.LOCK_EX)
                proc.kill()
                proc.wait()
                install = subprocess.Popen([str(ROOT / 'scripts' / 'install'), str(sleeper)], env=self.env(home),
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                if held is not None:
                    wait_until('the reapers waiting for the app folder', lambda: reapers_of(home) == 2)
                    os.close(held)
                out, err = install.communicate(timeout=120)
                self.assertEqual(install.returncode, 0, err)
                wait_until('every reaper ended', lambda: reapers_of(home) == 0)
                self.assertEqual(sorted(os.listdir(paths['app'])), ['Quillmere.app', 'launch'])
                self.assertEqual((Path(paths['bundle']) / 'Contents' / 'Resources' / 'marker').read_text(), 'old')

    def test_leftovers_of_an_install_cut_short_are_cleared_by_the_next(self):
        home = self.new_home('home')
        paths = self.paths(home)
        self.run_script(home, 'install', str(self.src))
        # What a kill right after the swap leaves: the previous copy in the install's folder and a
        # launcher file not yet renamed into place.
        left = os.path.join(paths['app'], '.install-Ab12Cd')
        make_bundle(left)
        temp = os.path.join(paths['data'], 'applications', f'.{APP_ID}.Zx81Qq')
        Path(temp).write_text('[Desktop Entry]\n')
        # A copy still running from another leftover keeps it.
        running = os.path.join(paths['app'], '.install-Run999')
        make_bundle(running, program='/bin/sleep')
        proc = subprocess.Popen([os.path.join(running, 'Quillmere.app', 'Contents', 'MacOS', 'quillmere'), '3600'])
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        self.run_script(home, 'install', str(self.src))
        self.assertEqual(sorted(os.listdir(paths['app'])), ['.install-Run999', 'Quillmere.app', 'launch'])
        self.assertEqual(os.listdir(os.path.dirname(temp)), [APP_ID + '.desktop'])

    def set_aside_by_an_update_cut_short(self, home):
        """What a kill between the two renames of an update's swap leaves where the file system
        cannot exchange two folders in one step: no bundle at the installed path, the installed one
        set aside in the updater's folder beside the new one."""
        paths = self.paths(home)
        self.run_script(home, 'install', str(make_bundle(os.path.join(self.tmp, home + '-old'), marker='old')))
        update = os.path.join(paths['app'], '.Quillmere.app.update-Qx81Zz')
        fresh = make_bundle(os.path.join(update, 'unpacked'), marker='new')
        write_journal(update, installed=paths['bundle'], fresh=fresh)
        os.rename(paths['bundle'], os.path.join(update, 'previous.app'))
        return update

    def stale_update_folders(self, home):
        """Updaters' folders beside a cut update that hold a bundle of their own set aside, each
        sorted before the cut update's folder, none of them an update of the installed bundle: one
        whose journal was never written, one whose journal names a bundle that is no longer there
        (an update whose folder an earlier start would have removed), one whose journal names
        another bundle's name."""
        app = self.paths(home)['app']
        other = make_bundle(os.path.join(self.tmp, home + '-elsewhere'), marker='stale')
        folders = []
        for name, journal in (('A-none', None), ('B-gone', 'gone'), ('C-name', 'name')):
            folder = os.path.join(app, '.Quillmere.app.update-' + name)
            aside = make_bundle(os.path.join(folder, 'set-aside'), marker='stale')
            if journal == 'gone':
                write_journal(folder, installed=other, fresh=other)
            elif journal == 'name':
                write_journal(folder, installed=aside, fresh=other, bundle='Other.app')
            os.rename(aside, os.path.join(folder, 'previous.app'))
            os.rmdir(os.path.join(folder, 'set-aside'))
            folders.append(folder)
        return folders

    def installed_marker(self, home):
        return (Path(self.paths(home)['bundle']) / 'Contents' / 'Resources' / 'marker').read_text()

    @expected_seconds(25)
    def test_a_bundle_an_update_left_set_aside_is_put_back_by_what_starts_next(self):
        """Only the bundle set aside in the folder whose journal names the installed bundle goes
        back, whatever other updaters' folders lie beside it with a bundle of their own."""
        for stale in (False, True):
            with self.subTest(stale_folders_beside=stale):
                # The launcher entry: its command puts the installed version back, then starts it.
                home = self.new_home(f'entry-{stale}')
                update = self.set_aside_by_an_update_cut_short(home)
                others = self.stale_update_folders(home) if stale else []
                r = subprocess.run(launcher_argv(self.paths(home)['entry']), capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.installed_marker(home), 'old')
                self.assertFalse(os.path.exists(os.path.join(update, 'previous.app')))
                for other in others:
                    self.assertEqual((Path(other) / 'previous.app' / 'Contents' / 'Resources' / 'marker').read_text(),
                                     'stale', other)

                # The installer: the set-aside copy is the installed one, which the new install replaces.
                home = self.new_home(f'install-{stale}')
                update = self.set_aside_by_an_update_cut_short(home)
                others = self.stale_update_folders(home) if stale else []
                self.run_script(home, 'install', str(self.src))
                self.assertEqual(self.installed_marker(home), 'one')
                self.assertFalse(os.path.exists(os.path.join(update, 'previous.app')))
                self.assertEqual(sorted(os.listdir(self.paths(home)['app'])),
                                 sorted(['.Quillmere.app.update-Qx81Zz', 'Quillmere.app', 'launch'] +
                                        [os.path.basename(o) for o in others]))
                for other in others:
                    self.assertTrue(os.path.isdir(os.path.join(other, 'previous.app')), other)

        # An update still at work holds its folder's lock: what it set aside is its own to put back.
        # A start waits for it, and says so when the update does not finish in time.
        home = self.new_home('locked')
        paths = self.paths(home)
        update = self.set_aside_by_an_update_cut_short(home)
        others = self.stale_update_folders(home)
        held = os.open(update, os.O_RDONLY)
        fcntl.flock(held, fcntl.LOCK_EX)
        r = subprocess.run(launcher_argv(paths['entry']), capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertIn('an update of Quillmere is being finished', r.stderr)
        self.assertTrue(os.path.isdir(os.path.join(update, 'previous.app')))
        self.assertFalse(os.path.exists(paths['bundle']))
        for other in others:
            self.assertTrue(os.path.isdir(os.path.join(other, 'previous.app')), other)
        # The update makes its second rename while a start waits: the start runs the new version.
        start = subprocess.Popen(launcher_argv(paths['entry']), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        wait_until('the start waiting for the update', lambda: waits_for_a_lock(start.pid))
        os.rename(os.path.join(update, 'unpacked', 'Quillmere.app'), paths['bundle'])
        os.close(held)
        out, err = start.communicate(timeout=120)
        self.assertEqual(start.returncode, 0, err)
        self.assertEqual(self.installed_marker(home), 'new')
        self.assertTrue(os.path.isdir(os.path.join(update, 'previous.app')))

    def installer_of(self, home):
        return os.path.join(self.paths(home)['bundle'], 'Contents', 'Resources', 'install', 'installer')

    def launcher_files_left(self, home):
        data = self.paths(home)['data']
        return sorted(str(p.relative_to(data)) for p in Path(data).rglob(f'*{APP_ID}*'))

    @expected_seconds(20)
    def test_an_uninstall_at_once_with_a_start_or_an_install_ends_in_one_of_them_whole(self):
        """An uninstall queued behind the app folder's lock (held here as an install at work holds
        it) with a start's refresh or an install queued too: the uninstall removes nothing before it
        holds the lock, and whichever of the two takes the lock first, the end is one of them whole:
        nothing of Quillmere left, or the install complete with its launcher entry."""
        newer = make_bundle(os.path.join(self.tmp, 'newer'), marker='new')
        for other in ('refresh', 'install', 'refresh', 'install'):
            with self.subTest(other=other):
                home = self.new_home(f'{other}-{len(os.listdir(self.tmp))}')
                paths = self.paths(home)
                self.run_script(home, 'install', str(self.src))
                if other == 'refresh':
                    # The start finds a launcher file missing: it writes them all again.
                    os.remove(paths['metainfo'])
                    argv = [self.installer_of(home), 'refresh', paths['bundle']]
                else:
                    argv = [str(ROOT / 'scripts' / 'install'), str(newer)]
                held = os.open(paths['app'], os.O_RDONLY | os.O_DIRECTORY)
                fcntl.flock(held, fcntl.LOCK_EX)
                first = subprocess.Popen(argv, env=self.env(home), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True)
                wait_until(f'the {other} waiting for the app folder', lambda: waits_for_a_lock(first.pid))
                uninstall = subprocess.Popen([str(ROOT / 'scripts' / 'uninstall')], env=self.env(home),
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                wait_until('the uninstall waiting for the app folder', lambda: waits_for_a_lock(uninstall.pid))
                self.assertTrue(os.path.exists(paths['entry']), 'the uninstall removed the entry before the lock')
                os.close(held)
                for proc in (first, uninstall):
                    out, err = proc.communicate(timeout=120)
                    self.assertEqual(proc.returncode, 0, err)
                if os.path.exists(paths['bundle']):
                    self.assertEqual(other, 'install', 'the refresh brought back the uninstalled app folder')
                    self.assertEqual(self.installed_marker(home), 'new')
                    self.assert_launcher_files_of_the_installed_copy(home)
                    self.assertEqual(sorted(os.listdir(paths['app'])), ['Quillmere.app', 'launch'])
                else:
                    self.assertEqual(self.launcher_files_left(home), [])
                    self.assertFalse(os.path.exists(paths['app']))

    @expected_seconds(10)
    def test_a_refresh_whose_bundle_an_uninstall_took_first_ends_with_nothing_refreshed(self):
        """A start's refresh waiting for the app folder's lock while an uninstall holding it removes
        the app folder, the refreshing bundle (and the installer's own helpers in it) included: once
        the lock is free the refresh finds nothing to refresh and says so, as a success."""
        home = self.new_home('refresh-after-uninstall')
        paths = self.paths(home)
        self.run_script(home, 'install', str(self.src))
        os.remove(paths['metainfo'])
        held = os.open(paths['app'], os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(held, fcntl.LOCK_EX)
        refresh = subprocess.Popen([self.installer_of(home), 'refresh', paths['bundle']], env=self.env(home),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_until('the refresh waiting for the app folder', lambda: waits_for_a_lock(refresh.pid))
            shutil.rmtree(paths['app'])
        finally:
            os.close(held)
        out, err = refresh.communicate(timeout=60)
        self.assertEqual(refresh.returncode, 0, err)
        self.assertIn('is no longer installed; nothing refreshed', out)
        self.assertFalse(os.path.exists(paths['app']), 'the refresh brought back the uninstalled app folder')

    def as_other_user(self, *argv, **kw):
        """argv run as another user of the machine (an unprivileged uid of its own)."""
        if os.geteuid() != 0:
            raise unittest.SkipTest('playing another user needs root')
        return subprocess.run(['setpriv', '--reuid', '65534', '--regid', '65534', '--clear-groups', *argv],
                              check=True, capture_output=True, timeout=60, **kw)

    @expected_seconds(12)
    def test_a_data_folder_of_another_users_is_refused(self):
        """A shared data folder where another user made the folders the install writes into first:
        the install and the uninstall are refused and write nothing there."""
        cases = (
            # (name, the folders the other user made, mode of the last)
            ('Quillmere', ['Quillmere'], 0o777),
            ('Quillmere/app', ['Quillmere', 'Quillmere/app'], 0o777),
            ('applications', ['applications'], 0o777),
            ('an icon folder', ['icons', 'icons/hicolor', 'icons/hicolor/48x48', 'icons/hicolor/48x48/apps'], 0o777),
        )
        os.chmod(self.tmp, 0o755)
        for name, made, mode in cases:
            with self.subTest(name):
                home = self.new_home('home-' + name.replace(' ', '-').replace('/', '-'))
                shared = os.path.join(self.tmp, 'shared-' + name.replace(' ', '-').replace('/', '-'))
                os.makedirs(shared)
                os.chmod(shared, 0o1777)
                for folder in made:
                    self.as_other_user('mkdir', '-m', oct(mode)[2:], os.path.join(shared, folder))
                before = snapshot(shared)
                for command in ('install', 'uninstall'):
                    r = self.run_script(home, command, *([str(self.src)] if command == 'install' else []), ok=False,
                                        XDG_DATA_HOME=shared)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn('belongs to another user', r.stderr)
                    self.assertEqual(snapshot(shared), before)
                    self.assertEqual(os.listdir(home), [])

    @expected_seconds(12)
    def test_a_data_folder_another_user_can_change_is_passed_over_as_the_application_does(self):
        """An XDG_DATA_HOME another user can change (their folder, or a link they made in a shared
        folder with the sticky bit to a folder of the user's own, which they may point elsewhere
        while the install works) is passed over for the default in the home, as the application
        passes it over, and said: nothing goes into it or through it. A link of theirs inside a
        shared data folder is refused."""
        os.chmod(self.tmp, 0o755)
        shared = os.path.join(self.tmp, 'shared')
        mine = os.path.join(self.tmp, 'mine')
        os.makedirs(shared)
        os.makedirs(mine)
        os.chmod(shared, 0o1777)
        self.as_other_user('ln', '-s', mine, os.path.join(shared, 'data'))
        self.as_other_user('mkdir', '-m', '1777', os.path.join(shared, 'theirs'))
        for name, data in (('a link another user made', 'data'), ('a folder of another user', 'theirs')):
            with self.subTest(name):
                data = os.path.join(shared, data)
                home = self.new_home(name.replace(' ', '-'))
                r = self.run_script(home, 'install', str(self.src), XDG_DATA_HOME=data)
                self.assertIn(f'XDG_DATA_HOME "{data}" belongs to another user', r.stderr)
                self.assertIn(self.paths(home)['bundle'], r.stdout)
                self.assertEqual(os.listdir(mine) + os.listdir(os.path.join(shared, 'theirs')), [])
                self.run_script(home, 'uninstall', XDG_DATA_HOME=data)
                self.assertFalse(os.path.exists(self.paths(home)['bundle']))

        data = os.path.join(self.tmp, 'shared-data')
        os.makedirs(data)
        os.chmod(data, 0o1777)
        self.as_other_user('ln', '-s', mine, os.path.join(data, 'Quillmere'))
        home = self.new_home('inside')
        for command in ('install', 'uninstall'):
            r = self.run_script(home, command, *([str(self.src)] if command == 'install' else []), ok=False,
                                XDG_DATA_HOME=data)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn(os.path.join(data, 'Quillmere') + ' belongs to another user', r.stderr)
            self.assertEqual(os.listdir(mine), [])

    @expected_seconds(8)
    def test_a_home_every_user_can_write_is_refused_with_the_fix(self):
        """With the home open to every user's writes (mode 0777), who could rename the launcher's
        folders, an install, a start's refresh and an uninstall are refused, each naming the fix."""
        home = self.new_home('open')
        self.run_script(home, 'install', str(self.src))
        os.chmod(home, 0o777)
        installer = os.path.join(self.paths(home)['bundle'], 'Contents', 'Resources', 'install', 'installer')
        for argv in ([str(ROOT / 'scripts' / 'install'), str(self.src)], [installer, 'refresh', self.paths(home)['bundle']],
                     [str(ROOT / 'scripts' / 'uninstall')]):
            with self.subTest(argv[-1]):
                r = subprocess.run(argv, env=self.env(home), capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(f'{home} can be written by every user (mode 0777)', r.stderr)
                self.assertIn(f'"chmod o-w {home}" makes it yours alone', r.stderr)
        os.chmod(home, 0o755)
        self.run_script(home, 'uninstall')
        self.assertFalse(os.path.exists(self.paths(home)['bundle']))

    @expected_seconds(10)
    def test_a_home_of_another_user_is_passed_over_for_the_password_databases(self):
        """HOME left naming another user's home (su without -): the install and the uninstall work
        in the home the password database gives, as the application does, say why, and touch
        nothing of the other user's."""
        os.chmod(self.tmp, 0o755)
        theirs = os.path.join(self.tmp, 'theirs')
        os.makedirs(theirs)
        if os.geteuid() == 0:
            os.chown(theirs, 65534, 65534)
        before = snapshot(theirs)
        env = {k: v for k, v in os.environ.items() if not k.startswith('XDG_')}
        self.in_a_home_of_its_own(r"""
said=$("$ROOT/scripts/install" "$SRC" 2>&1)
[[ $said == *"$PW_HOME/.local/share/Quillmere/app/Quillmere.app"* ]] || { echo "installed elsewhere: $said" >&2; exit 1; }
[[ $said == *"HOME \"$HOME\" belongs to another user"* ]] || { echo "not said: $said" >&2; exit 1; }
"$ROOT/scripts/uninstall" >/dev/null
[[ ! -e $PW_HOME/.local/share/Quillmere/app/Quillmere.app ]] || { echo "not uninstalled" >&2; exit 1; }
""", dict(env, HOME=theirs))
        self.assertEqual(snapshot(theirs), before)
        self.assertEqual(os.listdir(theirs), [])

    @expected_seconds(10)
    def test_a_home_whose_path_is_not_utf8_is_the_users(self):
        """The password database gives the user a home whose path is Latin-1: with HOME unset or
        naming it, the install and the uninstall work there, as the application does."""
        if os.geteuid() != 0:
            raise unittest.SkipTest('a user of the password database with such a home needs root')
        os.chmod(self.tmp, 0o755)
        script = r"""
e=$(printf '\351')
home="$TMPD/h$e"
mkdir "$home"
chown 4243:4243 "$home"
cp /etc/passwd "$TMPD/passwd"
printf 'latin:x:4243:4243::%s:/bin/sh\n' "$home" >>"$TMPD/passwd"
mount --bind "$TMPD/passwd" /etc/passwd
for how in unset named; do
  if [[ $how == unset ]]; then set -- -u HOME; else set -- "HOME=$home"; fi
  env "$@" setpriv --reuid 4243 --regid 4243 --clear-groups "$ROOT/scripts/install" "$SRC" >/dev/null
  [[ -d $home/.local/share/Quillmere/app/Quillmere.app ]] || { echo "not installed in the home, HOME $how" >&2; exit 1; }
  env "$@" setpriv --reuid 4243 --regid 4243 --clear-groups "$ROOT/scripts/uninstall" >/dev/null
  [[ ! -e $home/.local/share/Quillmere/app/Quillmere.app ]] || { echo "not uninstalled, HOME $how" >&2; exit 1; }
done
"""
        env = {k: v for k, v in os.environ.items() if k != 'HOME' and not k.startswith('XDG_')}
        r = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'bash', '-euc', script],
                           env=dict(env, ROOT=str(ROOT), SRC=str(self.src), TMPD=self.tmp), capture_output=True,
                           timeout=600)
        if r.returncode != 0 and b'mount' in r.stderr and b'Operation not permitted' in r.stderr:
            raise unittest.SkipTest('no private mount namespace here')
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors='replace'))

    def in_a_home_of_its_own(self, script, env):
        """The bash script run with env, a private empty folder mounted over the home the password
        database gives this user (so nothing of the machine's is touched) as PW_HOME."""
        if os.geteuid() != 0:
            raise unittest.SkipTest('mounting a private home needs root')
        import pwd
        pw_home = pwd.getpwuid(os.geteuid()).pw_dir
        r = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'bash', '-euc',
                            'mount -t tmpfs -o mode=0700 none "$PW_HOME"\n' + script],
                           env=dict(env, PW_HOME=pw_home, ROOT=str(ROOT), SRC=str(self.src)),
                           capture_output=True, timeout=600)  # an install, a refresh and an uninstall
        if r.returncode != 0 and b'mount' in r.stderr and b'Operation not permitted' in r.stderr:
            raise unittest.SkipTest('no private mount namespace here')
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors='replace'))

    @expected_seconds(15)
    def test_a_home_that_is_not_an_absolute_utf8_path_is_the_password_databases(self):
        """HOME unset, empty, relative or not UTF-8, started in a working folder where another user
        made the tree that HOME would name, with a link to where the bundle will be: the install, a
        start's refresh and the uninstall work in the home the password database gives, as the
        application does, and touch nothing of the other user's tree."""
        os.chmod(self.tmp, 0o755)
        for name, home in (('relative', b'rel'), ('not UTF-8', b'/h\xff'), ('empty', b''), ('unset', None)):
            with self.subTest(name):
                cwd = os.path.join(self.tmp, 'cwd-' + name.replace(' ', '-'))
                os.makedirs(cwd)
                os.chmod(cwd, 0o1777)
                if home and home.startswith(b'/'):
                    home = os.fsencode(cwd) + home
                theirs = os.path.join(os.fsencode(cwd), home or b'')
                app = os.path.join(theirs, b'.local/share/Quillmere/app')
                self.as_other_user('mkdir', '-p', '-m', '777', app, os.path.join(theirs, b'.local/share/applications'),
                                   os.path.join(theirs, b'.local/share/metainfo'))
                # Where the bundle lies in the password database's home: a start's refresh of the
                # other user's tree is a refresh of the installed copy.
                import pwd
                bundle = os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, '.local/share/Quillmere/app/Quillmere.app')
                self.as_other_user('ln', '-s', bundle, os.path.join(app, b'Quillmere.app'))
                before = snapshot(cwd)
                env = {k: v for k, v in os.environ.items() if k != 'HOME' and not k.startswith('XDG_')}
                if home is not None:
                    env['HOME'] = home
                self.in_a_home_of_its_own(r"""
cd "$CWD"
said=$("$ROOT/scripts/install" "$SRC")
bundle=$PW_HOME/.local/share/Quillmere/app/Quillmere.app
[[ $said == *"$bundle"* ]] || { echo "installed elsewhere: $said" >&2; exit 1; }
rm "$PW_HOME/.local/share/metainfo/app.quillmere.Quillmere.metainfo.xml"
"$bundle/Contents/Resources/install/installer" refresh "$THEIRS/.local/share/Quillmere/app/Quillmere.app"
[[ -f $PW_HOME/.local/share/metainfo/app.quillmere.Quillmere.metainfo.xml ]] || { echo "not refreshed" >&2; exit 1; }
"$ROOT/scripts/uninstall" >/dev/null
[[ ! -e $bundle && ! -e $PW_HOME/.local/share/applications/app.quillmere.Quillmere.desktop ]] ||
  { echo "not uninstalled" >&2; exit 1; }
""", dict(env, CWD=cwd, THEIRS=theirs))
                self.assertEqual(snapshot(cwd), before)

    def kill_at_each_step(self, over):
        """The installer killed before each of its steps (the copy, the move into place, the first,
        a middle and the last launcher file renamed into place, the launchers' notice), installing
        afresh (over False) or over an installed copy. The next start (the installed copy's
        refresh) leaves the launcher files of whatever bundle is installed, and the next install a
        whole install."""
        hook = os.path.join(self.tmp, 'kill-hook.sh')
        Path(hook).write_text('set -T\n'
                              'trap \'[[ $BASH_COMMAND == "$QM_KILL_AT"* ]] && { qm_seen=$((${qm_seen:-0} + 1)); '
                              '((qm_seen == QM_KILL_NTH)) && kill -9 $$; }\' DEBUG\n')
        newer = make_bundle(os.path.join(self.tmp, 'newer'), marker='new')
        older = make_bundle(os.path.join(self.tmp, 'older'), marker='old')
        steps = (('cp -a', 1), ('bundle_files place', 1), ('bundle_files exchange', 1), ('mv -fT', 1),
                 ('mv -fT', 6), ('mv -fT', 11), ('touch', 1))
        for command, nth in steps:
            if command.endswith('place') and over or command.endswith('exchange') and not over:
                continue
            with self.subTest(over_an_installed_copy=over, before=f'{command} #{nth}'):
                home = self.new_home(f'k-{over}-{command.replace(" ", "-")}-{nth}')
                paths = self.paths(home)
                if over:
                    self.run_script(home, 'install', str(older))
                r = self.run_script(home, 'install', str(newer), ok=False, BASH_ENV=hook, QM_KILL_AT=command,
                                    QM_KILL_NTH=str(nth))
                self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
                if os.path.isdir(paths['bundle']):
                    self.refresh_as_a_start_does(home)
                    self.assert_launcher_files_of_the_installed_copy(home)
                self.run_script(home, 'install', str(newer))
                self.assertEqual(self.installed_marker(home), 'new')
                self.assert_launcher_files_of_the_installed_copy(home)
                self.assertEqual(sorted(os.listdir(paths['app'])), ['Quillmere.app', 'launch'])

    @expected_seconds(22)
    def test_a_kill_at_each_step_of_a_fresh_install_is_put_right_by_the_next_start_and_install(self):
        self.kill_at_each_step(over=False)

    @expected_seconds(30)
    def test_a_kill_at_each_step_of_an_install_over_a_copy_is_put_right_by_the_next_start_and_install(self):
        self.kill_at_each_step(over=True)


class ParentOfTest(unittest.TestCase):
    def test_names_the_folder_as_dirname_does(self):
        """The launcher's parent_of, which the installer uses for every launcher file's folder."""
        paths = ['/', '//', '///a', '/a', 'a', 'a/', 'a//', 'a/b', 'a//b/', '/a/b//c/', '//a//b//', '.', '..', './a',
                 '', 'with space/and $dollar', 'line\nbreak/x', '-n/x', '-e']
        script = 'source "$1"; shift; for p; do parent_of "$p"; printf "%s\\0" "$REPLY"; done'
        r = subprocess.run(['bash', '-c', script, 'bash', str(ROOT / 'packaging' / 'launcher'), *paths],
                           capture_output=True, check=True)
        ours = r.stdout.split(b'\0')[:-1]
        for path, got in zip(paths, ours, strict=True):
            with self.subTest(path=path):
                want = subprocess.run(['dirname', '-z', '--', path], capture_output=True, check=True).stdout
                self.assertEqual(got + b'\0', want)

if __name__ == '__main__':
    unittest.main()

"""scripts/install and scripts/uninstall on a small made-up bundle (a real program's place held by
/bin/true), in home folders whose paths hold the characters a launcher entry must escape."""
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
APP_ID = 'app.quillmere.Quillmere'
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def make_bundle(parent):
    """A bundle with what the installer reads: the program, the launcher files and the icons."""
    app = Path(parent) / 'Quillmere.app'
    (app / 'Contents' / 'MacOS').mkdir(parents=True)
    shutil.copy('/bin/true', app / 'Contents' / 'MacOS' / 'quillmere')
    install = app / 'Contents' / 'Resources' / 'install'
    install.mkdir(parents=True)
    shutil.copy(ROOT / 'packaging' / 'installer', install / 'installer')
    shutil.copy(ROOT / 'packaging' / f'{APP_ID}.desktop.in', install)
    (install / f'{APP_ID}.metainfo.xml').write_text('<component/>\n')
    for size in SIZES:
        icons = app / 'Contents' / 'Resources' / 'icons' / 'hicolor' / f'{size}x{size}' / 'apps'
        icons.mkdir(parents=True)
        (icons / f'{APP_ID}.png').write_bytes(b'png')
    return app


def archive_of(folder, out, extra=None):
    with tarfile.open(out, 'w:gz') as tar:
        tar.add(folder, arcname='Quillmere.app')
        if extra:
            tar.addfile(extra)
    return out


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
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.src = make_bundle(os.path.join(self.tmp, 'src'))

    def env(self, home, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith('XDG_')}
        env.update(HOME=home, **extra)
        return env

    def run_script(self, home, *args, ok=True, **extra):
        r = subprocess.run([str(ROOT / 'scripts' / args[0]), *args[1:]], env=self.env(home, **extra),
                           capture_output=True, text=True, timeout=60)
        if ok:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_install_refresh_uninstall_purge(self):
        # (A "%" is escaped too, but GLib's launcher looks for the program before it expands the
        # escape, so it is left out here.)
        for name in ('plain', 'with space', 'dollar$ "quote" back\\slash `tick`'):
            with self.subTest(home=name):
                home = os.path.join(self.tmp, name)
                os.makedirs(home)
                data = os.path.join(home, '.local', 'share')
                archive = archive_of(self.src, os.path.join(self.tmp, 'a.tar.gz'))
                said = self.run_script(home, 'install', archive).stdout
                bundle = os.path.join(data, 'Quillmere', 'app', 'Quillmere.app')
                exe = os.path.join(bundle, 'Contents', 'MacOS', 'quillmere')
                entry = os.path.join(data, 'applications', APP_ID + '.desktop')
                self.assertIn(bundle, said)
                self.assertTrue(os.access(exe, os.X_OK))
                lines = Path(entry).read_text().splitlines()
                self.assertEqual(launcher_argv(entry), [exe])
                self.assertIn('TryExec=' + exe.replace('\\', '\\\\'), lines)
                for size in SIZES:
                    self.assertTrue(os.path.exists(os.path.join(data, 'icons', 'hicolor', f'{size}x{size}', 'apps',
                                                                APP_ID + '.png')))
                self.assertTrue(os.path.exists(os.path.join(data, 'metainfo', APP_ID + '.metainfo.xml')))

                # The updater refreshes the installed copy's files, and nothing for another bundle.
                os.remove(entry)
                installer = os.path.join(bundle, 'Contents', 'Resources', 'install', 'installer')
                r = subprocess.run([installer, 'refresh', bundle], env=self.env(home), capture_output=True, text=True)
                self.assertIn('nothing refreshed', r.stdout)
                self.run_script(home, 'install', str(self.src))  # again, from the folder
                r = subprocess.run([installer, 'refresh', str(self.src)], env=self.env(home), capture_output=True,
                                   text=True)
                self.assertIn('nothing refreshed', r.stdout)
                r = subprocess.run([installer, 'refresh', bundle], env=self.env(home), capture_output=True, text=True)
                self.assertIn('Refreshed', r.stdout)

                for kept in ('.quillmere', '.config/Quillmere', '.local/share/Quillmere/webview', 'Documents/Quillmere'):
                    os.makedirs(os.path.join(home, kept))
                said = self.run_script(home, 'uninstall').stdout
                self.assertIn(entry, said)
                left = sorted(str(p.relative_to(home)) for p in Path(home).rglob('*'))
                self.assertEqual(left, ['.config', '.config/Quillmere', '.local', '.local/share',
                                        '.local/share/Quillmere', '.local/share/Quillmere/webview', '.quillmere',
                                        'Documents', 'Documents/Quillmere'])
                said = self.run_script(home, 'uninstall', '--purge').stdout
                self.assertIn(os.path.join(home, '.quillmere'), said)
                left = sorted(str(p.relative_to(home)) for p in Path(home).rglob('*'))
                self.assertEqual(left, ['.config', '.local', '.local/share', 'Documents', 'Documents/Quillmere'])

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

    def test_archives_that_are_not_one_self_contained_bundle_are_refused(self):
        link = tarfile.TarInfo('Quillmere.app/Contents/escape')
        link.type, link.linkname = tarfile.SYMTYPE, '/etc'
        other = tarfile.TarInfo('README')
        other.size = 0
        for extra, says in ((link, 'absolute link'), (other, 'exactly one Quillmere.app')):
            with self.subTest(says=says):
                home = os.path.join(self.tmp, 'h-' + says.replace(' ', '-'))
                os.makedirs(home)
                archive = archive_of(self.src, os.path.join(self.tmp, 'bad.tar.gz'), extra)
                r = self.run_script(home, 'install', archive, ok=False)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(says, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(home, '.local', 'share', 'applications')))
                self.assertEqual(os.listdir(os.path.join(home, '.local', 'share', 'Quillmere', 'app')), [])


if __name__ == '__main__':
    unittest.main()

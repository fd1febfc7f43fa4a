"""tests/scripts/run: the test methods of a folder QUILLMERE_JOBS at a time, the longest first, each
failure printed whole, and a failing status for a failed test, a module that cannot be loaded or a
run that finds no test."""
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Each test notes its name in the log as it starts; "meet" waits until the other one has started
# too (the limit only ends a hang).
HELPERS = '''
import os, time, unittest
LOG = os.environ['RUN_TEST_LOG']
def note(name):
    with open(LOG, 'a') as f:
        f.write(name + '\\n')
def meet(me, other):
    note(me)
    deadline = time.monotonic() + 60
    while other not in open(LOG).read().split():
        assert time.monotonic() < deadline, other + ' never ran beside ' + me
        time.sleep(0.05)
def expected_seconds(seconds):
    def mark(test):
        test.expected_seconds = seconds
        return test
    return mark
'''


class RunnerTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top, True)
        self.folder = Path(self.top, 'fx')
        self.folder.mkdir()
        (self.folder / '__init__.py').write_text('')
        (self.folder / 'helpers.py').write_text(HELPERS)
        self.log = Path(self.top, 'log')

    def module(self, name, body):
        (self.folder / name).write_text('from fx.helpers import *\n' + textwrap.dedent(body))

    def run_runner(self, jobs):
        # No cached bytecode: a module rewritten within the second it was cached in is read again.
        env = dict(os.environ, QUILLMERE_JOBS=str(jobs), RUN_TEST_LOG=str(self.log), PYTHONDONTWRITEBYTECODE='1')
        return subprocess.run([str(ROOT / 'tests' / 'scripts' / 'run'), str(self.folder), self.top], env=env,
                              capture_output=True, text=True, timeout=600)

    def test_methods_run_side_by_side_the_longest_first(self):
        self.module('test_a.py', '''
            class A(unittest.TestCase):
                def test_short(self):
                    note('short')
                @expected_seconds(50)
                def test_long(self):
                    note('long')
                @expected_seconds(9)
                def test_middle(self):
                    note('middle')
            ''')
        r = self.run_runner(1)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.log.read_text().split(), ['long', 'middle', 'short'])
        self.assertIn('Ran 3 tests', r.stdout)

        self.log.unlink()
        self.module('test_b.py', '''
            class B(unittest.TestCase):
                def test_one(self):
                    meet('one', 'two')
                def test_two(self):
                    meet('two', 'one')
            ''')
        r = self.run_runner(2)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('Ran 5 tests', r.stdout)

    def test_what_fails_the_run(self):
        cases = (
            # (name, modules, what the runner says)
            ('a failing test among passing ones', {'test_a.py': '''
                class A(unittest.TestCase):
                    def test_fine(self):
                        pass
                    def test_broken(self):
                        print('first line of its own output')
                        self.assertEqual(1, 2, 'the last words of the failure')
                '''}, ['FAILED: fx.test_a.A.test_broken', 'first line of its own output', 'Traceback',
                       'the last words of the failure', 'FAILED (1 of 2 methods)']),
            ('a module that cannot be loaded', {'test_a.py': '''
                class A(unittest.TestCase):
                    def test_fine(self):
                        pass
                ''', 'test_b.py': 'import no_such_module_here\n'}, ['no_such_module_here', 'could not be loaded']),
            ('no test at all', {'test_a.py': 'X = 1\n'}, ['no test of']),
        )
        for name, modules, says in cases:
            with self.subTest(name):
                for old in self.folder.glob('test_*.py'):
                    old.unlink()
                for module, body in modules.items():
                    self.module(module, body)
                r = self.run_runner(2)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                for words in says:
                    self.assertIn(words, r.stderr)


if __name__ == '__main__':
    unittest.main()

"""Starts Debian's Orca for a test: its debug log written line by line (Orca keeps it in a buffer,
so a test reading it would see what was spoken only much later), and beside any Orca of another
session of the same user (Orca refuses to start while one runs, and its --replace would end them).
Every other part of Orca runs as installed.

    orca_launch.py DEBUG_LOG ORCA_ARGS..."""
import builtins
import sys

ORCA = '/usr/bin/orca'
debug_log = sys.argv[1]
_open = builtins.open


def _line_buffered(file, mode='r', buffering=-1, *args, **kwargs):
    if file == debug_log and 'w' in mode:
        buffering = 1
    return _open(file, mode, buffering, *args, **kwargs)


builtins.open = _line_buffered
namespace = {'__name__': 'orca_under_test', '__file__': ORCA}
with _open(ORCA, encoding='utf-8') as f:
    exec(compile(f.read(), ORCA, 'exec'), namespace)
# Each test session has a bus of its own; an Orca of another session is no concern of this one.
namespace['otherOrcas'] = lambda: []
sys.argv = ['orca', '--debug-file', debug_log] + sys.argv[2:]
sys.exit(namespace['main']())

"""Shared by the stand-in helper modules that report progress (`engine.setup_local`,
`engine.download_model`): one JSON object per standard-output line, and the test switches that
make a run fail the ways the application must handle.

Test switches (environment):
    QUILLMERE_STANDIN_PROGRESS_EXIT=N          exit with status N after the normal output
    QUILLMERE_STANDIN_PROGRESS_STDERR_LINES=N  write N numbered lines to standard error first
    QUILLMERE_STANDIN_PROGRESS_SIGNAL=N        end by signal N after the normal output
    QUILLMERE_STANDIN_PROGRESS_BAD_UTF8=1      print a line that is not UTF-8 after the first line, then
                                               nothing more
    QUILLMERE_STANDIN_PROGRESS_NOT_JSON=1      print a line that is not JSON before the others
    QUILLMERE_STANDIN_PROGRESS_SILENT=1        print nothing at all
    QUILLMERE_STANDIN_PROGRESS_STEP_MS=N       pause between lines
    QUILLMERE_STANDIN_PROGRESS_STDERR_PAD=N    at the end, write N bytes of "x" to standard error, then
    QUILLMERE_STANDIN_PROGRESS_STDERR_TAIL=T   T and a line feed (no line feed without T)
"""

import json
import os
import signal
import sys
import time


STATE_ROOT_MISSING = "the application did not hand over its state folder (QUILLMERE_STATE_ROOT)"


def state_root():
    """The application's state folder, as the application hands it to every child in
    QUILLMERE_STATE_ROOT; None without an absolute path there. No helper works one out for itself
    (from HOME or otherwise): the application alone decides which folder is the user's own."""
    root = os.environ.get("QUILLMERE_STATE_ROOT", "")
    return root if os.path.isabs(root) else None


def _int_env(name):
    value = os.environ.get(name, "").strip()
    try:
        return int(value) if value else None
    except ValueError:
        return None


def write_padded(stream, size, tail):
    """size bytes of "x" in pieces of at most 1 MB, then tail and a line feed when tail is set."""
    while size > 0:
        piece = min(size, 1 << 20)
        stream.write(b"x" * piece)
        size -= piece
    if tail is not None:
        stream.write(tail.encode("utf-8") + b"\n")
    stream.flush()


class Progress:
    """Writes progress lines and applies the test switches."""

    def __init__(self):
        self.silent = os.environ.get("QUILLMERE_STANDIN_PROGRESS_SILENT") == "1"
        self.bad_utf8 = os.environ.get("QUILLMERE_STANDIN_PROGRESS_BAD_UTF8") == "1"
        self.step_ms = _int_env("QUILLMERE_STANDIN_PROGRESS_STEP_MS") or 0
        self.lines = 0
        if os.environ.get("QUILLMERE_STANDIN_PROGRESS_NOT_JSON") == "1":
            self.raw(b"stand-in: this line is not JSON")

    def raw(self, data):
        if self.silent:
            return
        sys.stdout.buffer.write(data + b"\n")
        sys.stdout.buffer.flush()

    def emit(self, **fields):
        if self.silent:
            return
        self.raw(json.dumps(fields).encode("utf-8"))
        self.lines += 1
        if self.lines == 1 and self.bad_utf8:
            self.raw(b"\xff\xfe not utf-8")
            self.silent = True  # the reader stops here; writing on would only meet a closed pipe
        if self.step_ms:
            time.sleep(self.step_ms / 1000.0)

    def finish(self):
        """Ends the run as the switches say; returns normally for a successful run."""
        count = _int_env("QUILLMERE_STANDIN_PROGRESS_STDERR_LINES") or 0
        for i in range(1, count + 1):
            sys.stderr.write("stand-in stderr line %d\n" % i)
        sys.stderr.flush()
        pad = _int_env("QUILLMERE_STANDIN_PROGRESS_STDERR_PAD") or 0
        if pad > 0:
            write_padded(sys.stderr.buffer, pad, os.environ.get("QUILLMERE_STANDIN_PROGRESS_STDERR_TAIL"))
        sig = _int_env("QUILLMERE_STANDIN_PROGRESS_SIGNAL")
        if sig:
            os.kill(os.getpid(), sig)
            time.sleep(5)
        code = _int_env("QUILLMERE_STANDIN_PROGRESS_EXIT")
        if code:
            sys.exit(code)


def fail(progress, step, message, code=1):
    """Reports an error line and exits unsuccessfully."""
    progress.emit(status="error", step=step, message=message)
    sys.stderr.write("%s\n" % message)
    sys.exit(code)

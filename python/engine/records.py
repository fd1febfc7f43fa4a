"""Small file and output helpers shared by the engine's modules.

Everything the application reads while the engine runs is written here: the state sidecar
(whole, through a temporary file and a rename), the event log "llm-calls.jsonl" (one compact JSON
object per line, each appended whole or not at all) and the JSON lines on standard output.
"""

import datetime
import errno
import fcntl
import json
import os
import stat
import sys
import threading
import time

EVENT_SCHEMA = "llm-calls/v1"


def iso_now():
    """The current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ."""
    now = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % (int(now * 1000) % 1000)


def iso_date_plus_days(date_text, days):
    """YYYY-MM-DD shifted by a number of days, or None when the text is no date."""
    try:
        day = datetime.date.fromisoformat(date_text)
    except (TypeError, ValueError):
        return None
    return (day + datetime.timedelta(days=days)).isoformat()


def is_plain_component(name):
    """True when the text can be joined into a path as exactly one component (a backslash is an
    ordinary file-name character)."""
    return bool(name) and name not in (".", "..") and not any(c in name for c in "/\0")


def json_text(value, **layout):
    """The value as JSON text that encodes to UTF-8.

    A path that is not UTF-8 (a home folder named in Latin-1) reaches Python with each stray byte
    as a lone surrogate U+DC80..U+DCFF (surrogateescape); such characters are written as their
    escapes ("\\udcfc"), which the application reads back as the bytes they stand for, as
    json.loads does. Text without them is written as it always was.
    """
    text = json.dumps(value, ensure_ascii=False, **layout)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        # Outside strings JSON text is ASCII: every character replaced here lies in a string.
        text = text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text


def compact(value):
    return json_text(value, separators=(",", ":"))


def write_bytes_atomic(path, data):
    """Writes a file through a sibling temporary file, flushed to disk, then renamed into place.

    The temporary name carries the process id, so two writers never share one. When any step
    fails (a full disk, most often) the temporary file is removed and the error raised.
    """
    tmp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        try:
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def write_json_atomic(path, value):
    write_bytes_atomic(path, (json_text(value, indent=2) + "\n").encode("utf-8"))


def write_text_atomic(path, text):
    write_bytes_atomic(path, text.encode("utf-8"))


def read_json(path):
    """The parsed file, or None when it is missing or not JSON."""
    try:
        with open(path, "rb") as handle:
            return json.loads(handle.read().decode("utf-8"))
    except (OSError, ValueError):
        return None


def read_json_lines(path):
    """The JSON objects of a JSON-lines file; unreadable or partial lines are skipped."""
    try:
        with open(path, "rb") as handle:
            text = handle.read().decode("utf-8", errors="replace")
    except OSError:
        return []
    values = []
    for line in text.split("\n"):
        line = line.strip()
        if not line:
            continue
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict):
            values.append(value)
    return values


def append_line(path, value):
    """Appends one compact JSON line to a log that other processes append to as well.

    The line starts on a line boundary (a line feed goes first when an earlier writer left the
    file without one) and lands whole or not at all: short writes are continued, and when a write
    fails the file is cut back to its old length and the error raised. Appenders hold an advisory
    lock on the file for the length of their append (the application takes the same lock).
    """
    data = (compact(value) + "\n").encode("utf-8")
    # A link in the log's place is never followed (ELOOP), nor is anything but a regular file
    # written to.
    fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o644)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        fcntl.flock(fd, fcntl.LOCK_EX)
        size = os.fstat(fd).st_size
        if size > 0 and os.pread(fd, 1, size - 1) != b"\n":
            data = b"\n" + data
        try:
            _write_all(fd, data)
        except BaseException:
            try:
                os.ftruncate(fd, size)
            except OSError:
                pass  # what is left ends without a line feed: the next append starts a new line
            raise
    finally:
        os.close(fd)


class EventLog:
    """The run's "llm-calls.jsonl": every line carries "event", "ts", its fields and "schema"."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()

    def touch(self):
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        os.close(fd)

    def append(self, event, **fields):
        line = {"event": event, "ts": iso_now()}
        line.update(fields)
        line["schema"] = EVENT_SCHEMA
        with self._lock:
            append_line(self.path, line)
        return line


class Console:
    """JSON-object lines on standard output, each flushed as soon as it is written.

    A closed pipe (the application went away) silences the console instead of failing the run.
    """

    def __init__(self, stream=None):
        self._stream = stream or sys.stdout
        self._lock = threading.Lock()
        self._closed = False

    def emit(self, value):
        self.write_line(compact(value))

    def write_line(self, text):
        if self._closed:
            return
        with self._lock:
            try:
                self._stream.write(text + "\n")
                self._stream.flush()
            except (BrokenPipeError, OSError, ValueError):
                self._closed = True

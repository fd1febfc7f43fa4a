"""The engine's file writers when a write fails part-way (a disk that fills): appended lines land
whole or not at all, on a line boundary, and atomic writes leave no temporary file behind."""

import errno
import os
import shutil
import sqlite3
import tempfile
import unittest
from unittest import mock

from . import harness  # noqa: F401  (puts python/ on the path)
from engine import records  # noqa: E402
from engine import stages  # noqa: E402

REAL_WRITE = os.write


def write_then_run_out_of_space(room):
    """An os.write that takes `room` more bytes in all, then fails as a full disk does."""
    left = [room]

    def write(fd, data):
        if left[0] == 0:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        taken = REAL_WRITE(fd, bytes(data[:left[0]]))
        left[0] -= taken
        return taken
    return write


class RecordsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="records-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "llm-calls.jsonl")

    def read(self, path):
        with open(path, "rb") as handle:
            return handle.read()

    def test_an_append_starts_on_a_line_boundary(self):
        for before, after in [(b"", b'{"a":1}\n'),
                              (b'{"x":0}\n', b'{"x":0}\n{"a":1}\n'),
                              (b'{"x":0}\n{"event":"cycle_end","ts":"2026-12-13T06',
                               b'{"x":0}\n{"event":"cycle_end","ts":"2026-12-13T06\n{"a":1}\n')]:
            with self.subTest(before=before):
                with open(self.log, "wb") as handle:
                    handle.write(before)
                records.append_line(self.log, {"a": 1})
                self.assertEqual(self.read(self.log), after)

    def test_an_append_that_runs_out_of_space_leaves_the_log_as_it_was(self):
        before = b'{"event":"cycle_start"}\n'
        with open(self.log, "wb") as handle:
            handle.write(before)
        # Part of the line fits (a short write), the rest does not.
        with mock.patch("os.write", write_then_run_out_of_space(10)):
            with self.assertRaises(OSError) as caught:
                records.EventLog(self.log).append("cycle_end", reason="completed")
        self.assertEqual(caught.exception.errno, errno.ENOSPC)
        self.assertEqual(self.read(self.log), before)

    def test_a_failed_atomic_write_leaves_the_old_file_and_no_temporary_file(self):
        target = os.path.join(self.dir, "run.json")
        records.write_json_atomic(target, {"status": "running"})
        before = self.read(target)
        with mock.patch("os.write", write_then_run_out_of_space(5)):
            with self.assertRaises(OSError):
                records.write_json_atomic(target, {"status": "completed", "pad": "x" * 100})
        self.assertEqual(self.read(target), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["run.json"])

    def test_a_vector_store_the_disk_has_no_room_for_leaves_the_old_one_and_no_temporary_file(self):
        target = os.path.join(self.dir, "vectors.db")
        stages.write_vectors(target, stages.FactBook())
        before = self.read(target)
        real_connect = sqlite3.connect

        def connect_to_a_full_disk(path):
            # SQLite's own refusal of a page more (SQLITE_FULL), as on a disk without room.
            conn = real_connect(path)
            conn.execute("PRAGMA max_page_count = 1")
            return conn
        with mock.patch("sqlite3.connect", connect_to_a_full_disk):
            with self.assertRaises(sqlite3.OperationalError) as caught:
                stages.write_vectors(target, stages.FactBook())
        self.assertEqual(str(caught.exception), "database or disk is full")
        self.assertEqual(self.read(target), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["vectors.db"])


if __name__ == "__main__":
    unittest.main()

"""Run control: SIGTERM, resume, skipped calls, the test switches and the diagnostic mode."""

import json
import os
import signal
import time
import unittest

from . import harness


def ends(engine, run):
    return [e for e in engine.events(run) if e["event"] == "end"]


def snapshot(folder):
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            info = os.stat(path)
            found[os.path.relpath(path, folder)] = (info.st_size, info.st_mtime_ns)
    return found


class EngineTestCase(unittest.TestCase):
    def setUp(self):
        self.engine = harness.Engine()
        self.addCleanup(self.engine.cleanup)

    def wait_for_ends(self, run, count, proc=None):
        done = harness.wait_for(lambda: len(ends(self.engine, run)) >= count
                                or (proc is not None and proc.poll() is not None))
        self.assertTrue(done)
        return done


class StopAndResumeTest(EngineTestCase):
    def test_sigterm_closes_the_cycle_and_resume_does_not_redo_finished_calls(self):
        first = self.engine.start("resumable", QUILLMERE_STANDIN_STEP_MS="120")
        self.wait_for_ends("resumable", 3)
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(timeout=5), 128 + signal.SIGTERM)
        events = self.engine.events("resumable")
        self.assertEqual(events[-1]["event"], "cycle_end")
        self.assertFalse(os.path.exists(self.engine.file("resumable", "stages", "06-embeddings",
                                                         "phase_1_marker.json")))
        created = self.engine.json("resumable", "run.json")["created_at"]
        finished_before = {e["call_id"] for e in events if e["event"] == "end" and e["success"]}
        begun_before = {e["call_id"] for e in events if e["event"] == "begin"}
        cut_off = begun_before - {e["call_id"] for e in events if e["event"] == "end"}

        second = self.engine.run("resumable", args=["--mode", "local", "--resume-run-id", "resumable",
                                                    "--paths"] + self.engine.paths)
        self.assertEqual(second.returncode, 0, harness.stderr_bytes(second))
        events = self.engine.events("resumable")
        starts = [e for e in events if e["event"] == "cycle_start"]
        self.assertEqual([s["cycle_seq"] for s in starts], [1, 2])
        self.assertEqual(starts[1]["pid"], second.pid)
        begun = [e["call_id"] for e in events if e["event"] == "begin"]
        self.assertEqual(len(begun), len(set(begun)))
        later = events[events.index(starts[1]):]
        self.assertFalse(finished_before & {e["call_id"] for e in later if e["event"] == "begin"})
        retried = {e.get("retry_of_call_id") for e in later if e["event"] == "begin"}
        self.assertTrue(cut_off <= retried, (cut_off, retried))
        sidecar = self.engine.json("resumable", "run.json")
        self.assertEqual(sidecar["created_at"], created)
        self.assertEqual(sidecar["status"], "completed")
        self.assertEqual(sidecar["pid"], second.pid)
        self.assertTrue(os.path.exists(self.engine.file("resumable", "stages", "06-embeddings",
                                                        "phase_1_marker.json")))

    def test_resume_takes_the_inputs_from_the_sidecar_when_none_are_given(self):
        first = self.engine.start("again", QUILLMERE_STANDIN_STEP_MS="120")
        self.wait_for_ends("again", 1)
        first.send_signal(signal.SIGTERM)
        first.wait(timeout=5)
        second = self.engine.run("again", args=["--mode", "local", "--resume-run-id", "again"])
        self.assertEqual(second.returncode, 0)
        docs = os.listdir(self.engine.file("again", "stages", "00-ingestion", "documents"))
        self.assertEqual(len(docs), 3)

    def test_ignored_sigterm_leaves_the_engine_to_sigkill(self):
        proc = self.engine.start("stubborn", QUILLMERE_STANDIN_IGNORE_SIGTERM="1", QUILLMERE_STANDIN_HANG="1")
        self.wait_for_ends("stubborn", 2)
        proc.send_signal(signal.SIGTERM)
        harness.wait_for(lambda: proc.poll() is not None, limit=1.0)
        self.assertIsNone(proc.poll())
        proc.kill()
        self.assertEqual(proc.wait(timeout=5), -signal.SIGKILL)
        self.assertNotEqual(self.engine.events("stubborn")[-1]["event"], "cycle_end")


class SkippedCallsTest(EngineTestCase):
    def test_a_call_marked_before_it_starts_is_never_begun(self):
        doc = harness.stages.Document("notes", "", "")
        call_id = "extract-" + harness.stages.short_hash(doc.doc_id, length=10)
        markers = self.engine.file("skips", "skipped_calls")
        os.makedirs(markers)
        open(os.path.join(markers, call_id), "w").close()
        proc = self.engine.run("skips")
        self.assertEqual(proc.returncode, 0)
        begun = {e["call_id"] for e in self.engine.events("skips") if e["event"] == "begin"}
        self.assertNotIn(call_id, begun)
        self.assertTrue(any(b.startswith("extract-") for b in begun))

    def test_a_call_marked_while_it_streams_is_abandoned(self):
        proc = self.engine.start("skips", QUILLMERE_STANDIN_STEP_MS="1500")
        begin = harness.wait_for(lambda: next((e for e in self.engine.events("skips") if e["event"] == "begin"), None))
        markers = self.engine.file("skips", "skipped_calls")
        os.makedirs(markers, exist_ok=True)
        open(os.path.join(markers, begin["call_id"]), "w").close()
        self.wait_for_ends("skips", 1, proc)
        end = ends(self.engine, "skips")[0]
        self.assertEqual(end["call_id"], begin["call_id"])
        self.assertFalse(end["success"])
        self.assertEqual(end["error"]["class"], "engine_UserSkipped")
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=5)
        resumed = self.engine.run("skips", args=["--mode", "local", "--resume-run-id", "skips"])
        self.assertEqual(resumed.returncode, 0)
        begins = [e for e in self.engine.events("skips") if e["event"] == "begin"]
        self.assertEqual([b["call_id"] for b in begins].count(begin["call_id"]), 1)
        self.assertFalse(any(b.get("retry_of_call_id") == begin["call_id"] for b in begins))


    def test_a_held_call_stays_pending_until_it_is_skipped(self):
        # How long a whole run takes without the switch (in a home of its own, so that its answers
        # are not cached for the held run): the held call must still be pending well after that.
        free = harness.Engine()
        try:
            started = time.monotonic()
            self.assertEqual(free.run("free", QUILLMERE_STANDIN_STEP_MS="0").returncode, 0)
            whole_run = time.monotonic() - started
        finally:
            free.cleanup()
        proc = self.engine.start("held", QUILLMERE_STANDIN_HOLD_CALL="2", QUILLMERE_STANDIN_STEP_MS="0")

        def second_begin():
            begins = [e for e in self.engine.events("held") if e["event"] == "begin"]
            return begins[1] if len(begins) > 1 else None

        held = harness.wait_for(second_begin)
        self.assertTrue(held, "the second call never began")
        harness.wait_for(lambda: proc.poll() is not None, limit=max(2.0, 2 * whole_run))
        self.assertIsNone(proc.poll(), "the run finished with its held call pending")
        self.assertNotIn(held["call_id"], {e["call_id"] for e in ends(self.engine, "held")})
        markers = self.engine.file("held", "skipped_calls")
        os.makedirs(markers, exist_ok=True)
        open(os.path.join(markers, held["call_id"]), "w").close()
        self.assertEqual(proc.wait(timeout=120), 0)
        end = next(e for e in ends(self.engine, "held") if e["call_id"] == held["call_id"])
        self.assertEqual(end["error"]["class"], "engine_UserSkipped")


class SwitchesTest(EngineTestCase):
    def test_fail_exit_writes_the_given_lines_after_some_calls(self):
        for label, text, expected in [
            ("default text", None, b"stand-in failure\n"),
            ("several lines", "Traceback (most recent call last):\nValueError: boom", 
             b"Traceback (most recent call last):\nValueError: boom\n"),
        ]:
            with self.subTest(label):
                env = {"QUILLMERE_STANDIN_FAIL_EXIT": "3"}
                if text is not None:
                    env["QUILLMERE_STANDIN_FAIL_STDERR"] = text
                proc = self.engine.run("fail-" + label.replace(" ", "-"), **env)
                self.assertEqual(proc.returncode, 3)
                self.assertEqual(harness.stderr_bytes(proc), expected)
                events = self.engine.events("fail-" + label.replace(" ", "-"))
                kinds = [e["event"] for e in events]
                self.assertIn("end", kinds)
                self.assertFalse({"cycle_end", "cycle_error"} & set(kinds))
                self.assertEqual(self.engine.json("fail-" + label.replace(" ", "-"), "run.json")["status"], "running")

    def test_sigkill_self_dies_mid_run(self):
        proc = self.engine.run("killed", QUILLMERE_STANDIN_SIGKILL_SELF="1")
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        kinds = [e["event"] for e in self.engine.events("killed")]
        self.assertIn("end", kinds)
        self.assertNotIn("cycle_end", kinds)

    def test_hang_keeps_running_until_sigterm(self):
        # How long the same run takes from start to finish without the switch: a hanging engine must
        # still be there well after that (twice as long), and a working one would long have exited.
        started = time.monotonic()
        self.assertEqual(self.engine.run("free", QUILLMERE_STANDIN_STEP_MS="0").returncode, 0)
        whole_run = time.monotonic() - started
        proc = self.engine.start("hung", QUILLMERE_STANDIN_HANG="1", QUILLMERE_STANDIN_STEP_MS="0")
        hanging = harness.wait_for(lambda: [l for l in harness.stdout_lines(proc) if '"hanging"' in l])
        self.assertTrue(hanging, "the engine never said that it hangs")
        harness.wait_for(lambda: proc.poll() is not None, limit=max(2.0, 2 * whole_run))
        self.assertIsNone(proc.poll(), "the engine went on after the trigger")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=5), 128 + signal.SIGTERM)
        events = self.engine.events("hung")
        # The trigger fires once two calls have succeeded (a failed try before its retry does not count).
        self.assertEqual(len([e for e in events if e["event"] == "end" and e.get("success") is True]), 2)
        self.assertEqual(events[-1]["event"], "cycle_end")

    def test_hold_file_holds_the_run_until_it_is_removed(self):
        hold = self.engine.state_root + "-hold"
        with open(hold, "w"):
            pass
        self.addCleanup(lambda: os.path.exists(hold) and os.remove(hold))
        proc = self.engine.start("held", QUILLMERE_STANDIN_HOLD_FILE=hold, QUILLMERE_STANDIN_STEP_MS="0")
        self.assertTrue(harness.wait_for(lambda: os.path.exists(hold + ".holding")), "the engine never held")
        self.assertIsNone(proc.poll(), "the engine went on while the file was there")
        ended = [e for e in self.engine.events("held") if e["event"] == "end" and e.get("success") is True]
        self.assertEqual(len(ended), 2)
        os.remove(hold)
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertTrue(os.path.exists(self.engine.file("held", "stages", "06-embeddings", "phase_1_marker.json")))

    def test_no_marker_finishes_without_the_completion_marker(self):
        proc = self.engine.run("unmarked", QUILLMERE_STANDIN_NO_MARKER="1")
        self.assertEqual(proc.returncode, 0)
        self.assertFalse(os.path.exists(self.engine.file("unmarked", "stages", "06-embeddings",
                                                         "phase_1_marker.json")))
        self.assertTrue(os.path.exists(self.engine.file("unmarked", "stages", "06-embeddings", "vectors.db")))
        self.assertEqual(self.engine.events("unmarked")[-1]["event"], "cycle_end")

    def test_exit_before_folder_creates_nothing(self):
        proc = self.engine.run("early", QUILLMERE_STANDIN_EXIT_BEFORE_FOLDER="4")
        self.assertEqual(proc.returncode, 4)
        self.assertFalse(os.path.exists(self.engine.state_root))

    def test_stderr_burst_comes_before_any_stdout_and_the_run_goes_on(self):
        # Both streams into one file: the whole burst stands before the first line of standard output.
        proc = self.engine.run("burst", merged=True, QUILLMERE_STANDIN_STDERR_BURST="300000")
        self.assertEqual(proc.returncode, 0)
        out = harness.output_bytes(proc)
        burst, rest = out[:300000], out[300000:]
        self.assertEqual(set(burst.splitlines()), {b"stand-in stderr burst " + b"." * 77})
        lines = rest.decode("utf-8").split("\n")[:-1]
        self.assertTrue(lines)
        self.assertTrue(all(json.loads(line) for line in lines))
        self.assertTrue(any('"run_completed"' in line for line in lines))

    def test_slow_steps_stream_live_tokens_before_the_call_ends(self):
        proc = self.engine.start("slow", QUILLMERE_STANDIN_STEP_MS="6000")
        harness.wait_for(lambda: len([l for l in harness.stdout_lines(proc) if "live_tokens" in l]) >= 2)
        live = [json.loads(l) for l in harness.stdout_lines(proc) if "live_tokens" in l]
        self.assertGreaterEqual(len(live), 2)
        self.assertEqual(live[0]["call_id"], live[1]["call_id"])
        self.assertLess(live[0]["completion_tokens"], live[1]["completion_tokens"])
        self.assertEqual(ends(self.engine, "slow"), [])
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=5), 128 + signal.SIGTERM)


class DiagnosticTest(EngineTestCase):
    def test_writes_one_report_into_the_run_folder_and_nothing_else(self):
        self.assertEqual(self.engine.run("diag").returncode, 0)
        folder = self.engine.run_dir("diag")
        before = snapshot(self.engine.home)
        proc = self.engine.run("diag", args=["--emit-run-diagnostic", folder])
        self.assertEqual(proc.returncode, 0)
        after = snapshot(self.engine.home)
        report_name = os.path.relpath(os.path.join(folder, "run-diagnostic.json"), self.engine.home)
        added = {k for k in after if k not in before}
        self.assertEqual({k for k in added if not k.startswith("diag-")}, {report_name})
        self.assertEqual({k: v for k, v in after.items() if k in before}, before)
        report = self.engine.json("diag", "run-diagnostic.json")
        self.assertEqual(report["run_id"], "diag")
        self.assertTrue(report["completed"])
        self.assertEqual(report["calls"]["unfinished"], [])

    def test_refuses_a_folder_that_is_no_run_folder(self):
        folder = os.path.join(self.engine.home, "inputs")
        before = snapshot(folder)
        proc = self.engine.run("x", args=["--emit-run-diagnostic", folder])
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(snapshot(folder), before)


if __name__ == "__main__":
    unittest.main()

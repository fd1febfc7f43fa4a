"""What the application relies on from a completed run: folder, sidecar, event log, stdout, cache."""

import errno
import hashlib
import json
import os
import unittest
from unittest import mock

from . import harness
from engine import calls, chatbot_sidecar, records, runner  # noqa: E402  (harness puts python/ on the path)

CYCLE_EVENTS = {"cycle_start", "cycle_end"}


class CompletedRunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = harness.Engine()
        cls.proc = cls.engine.run("2026-03-04T05-06-07Z-ab12")
        cls.run_name = "2026-03-04T05-06-07Z-ab12"
        cls.events = cls.engine.events(cls.run_name)
        cls.stdout = harness.stdout_lines(cls.proc)

    @classmethod
    def tearDownClass(cls):
        cls.engine.cleanup()

    def test_exits_zero_with_completion_marker_and_vector_store(self):
        self.assertEqual(self.proc.returncode, 0, harness.stderr_bytes(self.proc))
        self.assertTrue(os.path.isfile(self.engine.file(self.run_name, "stages", "06-embeddings",
                                                        "phase_1_marker.json")))
        vectors = self.engine.file(self.run_name, "stages", "06-embeddings", "vectors.db")
        self.assertGreater(os.path.getsize(vectors), 0)

    def test_sidecar_holds_the_keys_the_application_reads(self):
        sidecar = self.engine.json(self.run_name, "run.json")
        self.assertEqual(sidecar["agent"], "app")
        self.assertEqual(sidecar["run_id"], self.run_name)
        self.assertEqual(sidecar["short_id"], "ab12")
        self.assertEqual(sidecar["mode"], "local")
        self.assertEqual(sidecar["inputs"], self.engine.paths)
        self.assertEqual(sidecar["pid"], self.proc.pid)
        self.assertEqual(sidecar["status"], "completed")
        self.assertIsInstance(sidecar["created_at"], str)
        self.assertIsInstance(sidecar["progress"], dict)
        self.assertIsInstance(sidecar["run_config"], dict)
        self.assertEqual(sidecar["vault_dir"],
                         os.path.join(self.engine.home, "Documents", "Quillmere", self.run_name))
        leftovers = [n for n in os.listdir(self.engine.run_dir(self.run_name)) if n.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_every_log_line_is_stamped_and_the_cycle_is_closed(self):
        for line in self.events:
            self.assertIsInstance(line["event"], str)
            self.assertIsInstance(line["ts"], str)
            self.assertEqual(line["schema"], "llm-calls/v1")
        first, last = self.events[0], self.events[-1]
        self.assertEqual(first["event"], "cycle_start")
        self.assertEqual(first["pid"], self.proc.pid)
        self.assertEqual(first["cycle_seq"], 1)
        self.assertEqual(last["event"], "cycle_end")
        kinds = {line["event"] for line in self.events}
        for kind in ("progress_tick", "entities_decision", "begin", "end", "counts", "stream_progress"):
            self.assertIn(kind, kinds)
        decision = next(e for e in self.events if e["event"] == "entities_decision")
        self.assertIsNotNone(decision["subject_resolution"])
        self.assertIsInstance(decision["bundle_mode"], bool)
        ticks = [e for e in self.events if e["event"] == "progress_tick"]
        self.assertTrue(all(isinstance(t["total"], int) and t["total"] >= 0 for t in ticks))
        self.assertEqual(ticks[-1]["bar_position"], 1.0)

    def test_every_begun_call_ends_once_with_counts(self):
        begun = [e["call_id"] for e in self.events if e["event"] == "begin"]
        ended = [e["call_id"] for e in self.events if e["event"] == "end"]
        counted = [e["call_id"] for e in self.events if e["event"] == "counts"]
        self.assertEqual(len(begun), len(set(begun)))
        self.assertEqual(sorted(begun), sorted(ended))
        self.assertEqual(sorted(begun), sorted(counted))
        for end in (e for e in self.events if e["event"] == "end"):
            if end["success"]:
                self.assertIsNone(end["error"])
            else:
                self.assertIsInstance(end["error"]["class"], str)
                self.assertIsInstance(end["error"]["message"], str)

    def test_failed_attempts_are_retried_under_ids_that_name_them(self):
        ends = {e["call_id"]: e for e in self.events if e["event"] == "end"}
        retries = [e for e in self.events if e["event"] == "begin" and "retry_of_call_id" in e]
        self.assertTrue(retries)
        for retry in retries:
            self.assertFalse(ends[retry["retry_of_call_id"]]["success"])
            self.assertGreater(retry["attempt"], 1)
        classes = {e["error"]["class"] for e in ends.values() if not e["success"]}
        self.assertGreaterEqual(len(classes), 3, classes)

    def test_a_cache_key_is_shared_and_its_answer_is_on_disk(self):
        keyed = [e for e in self.events if e["event"] == "end" and e.get("cache_key")]
        by_key = {}
        for end in keyed:
            by_key.setdefault(end["cache_key"], []).append(end)
        shared = [ends for ends in by_key.values() if len(ends) > 1]
        self.assertTrue(shared)
        self.assertEqual([e["cached"] for e in shared[0]], [False, True])
        stages_of = {e["call_id"]: e["stage"] for e in self.events if e["event"] == "begin"}
        for end in keyed:
            path = os.path.join(self.engine.state_root, "cache", stages_of[end["call_id"]],
                                end["cache_key"] + ".json")
            with open(path, encoding="utf-8") as handle:
                self.assertIn("response", json.load(handle))

    def test_stdout_is_json_objects_with_live_token_counters(self):
        values = [json.loads(line) for line in self.stdout]
        self.assertTrue(all(isinstance(v, dict) for v in values))
        live = [v for v in values if v.get("event") == "live_tokens"]
        self.assertTrue(live)
        begun = {e["call_id"] for e in self.events if e["event"] == "begin"}
        for line in live:
            self.assertIn(line["call_id"], begun)
            for key in ("completion_tokens", "reasoning_tokens", "content_tokens", "last_token_ms"):
                self.assertIsInstance(line[key], int)

    def test_payload_file_only_when_wire_capture_is_on(self):
        self.assertFalse(os.path.exists(self.engine.file(self.run_name, "llm-payloads.jsonl")))
        self.assertNotIn("full_io", {e["event"] for e in self.events})


class WireCaptureTest(unittest.TestCase):
    def test_full_prompts_and_answers_are_logged(self):
        engine = harness.Engine()
        self.addCleanup(engine.cleanup)
        proc = engine.run("wire", QUILLMERE_DEV_WIRE_CAPTURE="1")
        self.assertEqual(proc.returncode, 0)
        payloads = harness.read_lines(engine.file("wire", "llm-payloads.jsonl"))
        begun = [e["call_id"] for e in engine.events("wire") if e["event"] == "begin"]
        self.assertEqual([p["call_id"] for p in payloads], begun)
        for payload in payloads:
            self.assertNotIn("event", payload)
            self.assertEqual([m["role"] for m in payload["full_prompt"]], ["system", "user"])
            self.assertTrue(all(isinstance(m["content"], str) for m in payload["full_prompt"]))
        full_io = [e for e in engine.events("wire") if e["event"] == "full_io"]
        self.assertEqual(len(full_io), len(begun))


class LaunchTraceTest(unittest.TestCase):
    def test_trace_lines_only_with_dev_tracing(self):
        engine = harness.Engine()
        self.addCleanup(engine.cleanup)
        proc = engine.run("traced", QUILLMERE_DEV_TRACING="1")
        self.assertEqual(proc.returncode, 0)
        lines = harness.stdout_lines(proc)
        traces = [line for line in lines if line.startswith("[LAUNCH_TRACE]")]
        self.assertEqual(len(traces), 2)
        self.assertTrue(traces[0].startswith("[LAUNCH_TRACE] runner_main pid="))
        for line in lines:
            if line not in traces:
                self.assertIsInstance(json.loads(line), dict)


class UsageTest(unittest.TestCase):
    CASES = [
        ("unknown mode", {"args": ["--mode", "cloud"]}, {}),
        ("run name with a slash", {"args": ["--mode", "local"]}, {"run_name": "../escape"}),
        ("empty run name", {"args": ["--mode", "local"]}, {"run_name": ""}),
        ("resume of a missing run", {"args": ["--mode", "local", "--resume-run-id", "nope"]}, {}),
    ]

    def test_bad_command_lines_create_nothing(self):
        for label, kwargs, extra in self.CASES:
            with self.subTest(label):
                engine = harness.Engine()
                self.addCleanup(engine.cleanup)
                proc = engine.run(extra.get("run_name", "run-1"), **kwargs)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(b"engine.runner:", harness.stderr_bytes(proc))
                # "../escape" would name a folder beside the logs folder, in the state root.
                self.assertFalse(os.path.exists(os.path.join(engine.logs_root, "..", "escape")))
                self.assertFalse(os.path.exists(os.path.join(engine.state_root, "escape")))
                self.assertEqual(os.listdir(engine.logs_root) if os.path.isdir(engine.logs_root) else [], [])


class NonUtf8HomeTest(unittest.TestCase):
    """A home folder whose path is Latin-1 (the byte 0xFC): the run completes, and every path the
    records hold reads back as the bytes it names, as "\\udcXX" escapes in UTF-8 JSON."""

    RUN = "2026-03-04T05-06-07Z-cd34"

    def test_a_run_completes_with_its_paths_kept_as_bytes(self):
        engine = harness.Engine(home_prefix=os.fsdecode(b"engine-test-m\xfcller-"))
        self.addCleanup(engine.cleanup)
        proc = engine.run(self.RUN)
        self.assertEqual(proc.returncode, 0, harness.stderr_bytes(proc))
        with open(engine.file(self.RUN, "run.json"), "rb") as handle:
            raw = handle.read()
        raw.decode("utf-8")  # the record stays UTF-8 text
        self.assertIn(b"m\\udcfcller", raw)
        sidecar = json.loads(raw)
        self.assertEqual(sidecar["status"], "completed")
        vault = os.path.join(engine.home, "Documents", "Quillmere", self.RUN)
        self.assertEqual(os.fsencode(sidecar["vault_dir"]), os.fsencode(vault))
        self.assertEqual([os.fsencode(p) for p in sidecar["inputs"]], [os.fsencode(p) for p in engine.paths])
        self.assertTrue(os.path.isfile(engine.file(self.RUN, "stages", "06-embeddings", "phase_1_marker.json")))

    def test_ordinary_paths_are_written_as_before(self):
        value = {"vault_dir": "/home/zo\u00e9/Documents/Quillmere/r", "inputs": ["/a/\U0001F3C3.md"]}
        self.assertEqual(records.compact(value), json.dumps(value, ensure_ascii=False, separators=(",", ":")))
        self.assertEqual(records.json_text(value, indent=2), json.dumps(value, ensure_ascii=False, indent=2))


class DocumentNamedInOtherBytesTest(unittest.TestCase):
    """Files whose names are not UTF-8 (Latin-1 names from an old archive), staged alone and inside
    a staged folder, run beside UTF-8 ones: each document keeps its name's bytes in its id, the
    file of its text, its facts' evidence and the vector store; UTF-8 names give what they gave."""

    RUN = "2026-03-04T05-06-07Z-ef56"
    TEXT = "2026-03-05\nMet Ana at the station and we talked about work and the project deadline.\n"

    def test_the_run_completes_and_every_record_names_the_documents_bytes(self):
        alone, inner = os.fsdecode(b"donnerstag \xe4.md"), os.fsdecode(b"m\xe4rz/tag \xfc.md")
        engine = harness.Engine(files={"montag.md": harness.FIXTURES["monday.md"], alone: self.TEXT,
                                       os.path.join(os.fsdecode(b"archiv-\xe4"), inner): self.TEXT})
        self.addCleanup(engine.cleanup)
        folder = os.path.join(engine.inputs, os.fsdecode(b"archiv-\xe4"))
        proc = engine.run(self.RUN, paths=[os.path.join(engine.inputs, "montag.md"),
                                           os.path.join(engine.inputs, alone), folder])
        self.assertEqual(proc.returncode, 0, harness.stderr_bytes(proc))
        self.assertEqual(engine.json(self.RUN, "run.json")["status"], "completed")
        docs = engine.file(self.RUN, "stages", "00-ingestion", "documents")
        ids = [b"donnerstag \xe4", b"montag", b"m\xe4rz/tag \xfc"]
        self.assertEqual(sorted(os.path.relpath(os.fsencode(os.path.join(d, n)), os.fsencode(docs))
                                for d, _, names in os.walk(docs) for n in names),
                         [i + b".md" for i in ids])
        facts = engine.file(self.RUN, "stages", "01-extraction", "facts")
        spans = [s for name in os.listdir(facts) for fact in harness.read_lines(os.path.join(facts, name))
                 for s in fact["evidence"]]
        self.assertEqual(sorted({os.fsencode(s["file_path"]) for s in spans}), sorted(ids))
        # The call of each document is named after its bytes; a UTF-8 name's is what it always was.
        extracts = {e["call_id"][:len("extract-") + 10] for e in engine.events(self.RUN)
                    if e["event"] == "begin" and e["call_id"].startswith("extract-")}
        self.assertEqual(extracts, {"extract-" + hashlib.sha256(i).hexdigest()[:10] for i in ids})
        store = chatbot_sidecar.Binding(self.RUN, engine.file(self.RUN, "stages", "06-embeddings", "vectors.db"), "")
        found = {os.fsencode(row[3]) for row in store.search("station Ana work project deadline")}
        self.assertLessEqual({b"donnerstag \xe4", b"m\xe4rz/tag \xfc"}, found)


class FailedStartTest(unittest.TestCase):
    """A run whose record cannot be written leaves no folder the run list would not show; a resumed
    run's folder is kept."""

    def test_a_new_run_that_cannot_record_itself_leaves_nothing(self):
        for resume in (False, True):
            with self.subTest(resume=resume):
                engine = harness.Engine()
                self.addCleanup(engine.cleanup)
                if resume:
                    os.makedirs(engine.run_dir("run-1"))
                args = runner.parse_args(["--mode", "local"] + (["--resume-run-id", "run-1"] if resume else []))
                run = runner.Run(args, engine.env("run-1"), runner.Scenario({}), records.Console(), calls.Control())
                full = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                with mock.patch.object(records, "write_json_atomic", side_effect=full):
                    with self.assertRaises(OSError):
                        run.open_folder()
                self.assertEqual(os.path.isdir(engine.run_dir("run-1")), resume)


if __name__ == "__main__":
    unittest.main()

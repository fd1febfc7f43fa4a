"""The stand-in chat sidecar: its line protocol, citations into the run's inputs, and its switches."""

import json
import os
import subprocess
import time
import unittest

from . import harness
from .test_outputs import utf16_slice


class Sidecar:
    """One sidecar child bound to a run of the engine fixture."""

    def __init__(self, engine, run_name=None, source="user", **switches):
        env = dict(os.environ)
        env["QUILLMERE_LOGS_ROOT"] = engine.logs_root
        for key in [k for k in env if k.startswith("QUILLMERE_CHATBOT_") or k.startswith("QUILLMERE_STANDIN_CHAT_")]:
            del env[key]
        if run_name:
            env["QUILLMERE_CHATBOT_RUN_ID"] = run_name
            env["QUILLMERE_CHATBOT_STORE_PATH"] = engine.file(run_name, "stages", "06-embeddings", "vectors.db")
            env["QUILLMERE_CHATBOT_BIND_SOURCE"] = source
        for name, value in switches.items():
            env["QUILLMERE_STANDIN_CHAT_" + name.upper()] = str(value)
        self.proc = subprocess.Popen([harness.INTERPRETER, "-m", "engine.chatbot_sidecar"], cwd=harness.PYTHON_ROOT,
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)

    def send(self, payload):
        self.proc.stdin.write((json.dumps(payload) + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def lines_until(self, predicate, limit=30.0):
        """Raw stdout lines up to and including the first JSON value the predicate accepts."""
        lines = []
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            raw = self.proc.stdout.readline()
            if not raw:
                break
            text = raw.decode("utf-8").rstrip("\n")
            lines.append(text)
            try:
                value = json.loads(text)
            except ValueError:
                continue
            if predicate(value):
                return lines
        raise AssertionError("no matching event; got %r" % lines)

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=30)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


def is_done(value):
    return isinstance(value, dict) and value.get("event") == "chatbot_done"


class ChatbotSidecarTest(unittest.TestCase):
    RUN = "chat-run"

    @classmethod
    def setUpClass(cls):
        cls.engine = harness.Engine()
        cls.engine.run(cls.RUN)

    @classmethod
    def tearDownClass(cls):
        cls.engine.cleanup()

    def document(self, doc_id):
        path = self.engine.file(self.RUN, "stages", "00-ingestion", "documents", doc_id + ".md")
        with open(path, encoding="utf-8", newline="") as handle:
            return handle.read()

    def test_answer_streams_with_citations_into_the_inputs(self):
        sidecar = Sidecar(self.engine, self.RUN)
        try:
            sidecar.send({"kind": "turn", "query": "What about Ana and Lisbon?", "history": [], "turn_id": 7})
            events = [json.loads(line) for line in sidecar.lines_until(is_done)]
        finally:
            self.assertEqual(sidecar.close(), 0, "ends when its stdin closes")
        self.assertEqual(events[0], {"event": "chatbot_bound", "run": self.RUN, "source": "user"})
        answer = events[1:]
        self.assertEqual([e["event"] for e in answer[:2]], ["chatbot_thinking", "chatbot_retrieving"])
        self.assertTrue(all(e["turn_id"] == 7 for e in answer))
        chunks = [e["delta"] for e in answer if e["event"] == "chatbot_chunk"]
        self.assertGreater(len(chunks), 3, "streamed in several events")
        done = answer[-1]
        self.assertEqual((done["run"], done["refused"]), (self.RUN, False))
        text = "".join(chunks)
        cited = [r for r in done["resources"] if r["kind"] == "chunk"]
        self.assertTrue(cited)
        for resource in cited:
            self.assertIn("[%d]" % resource["index"], text)
            doc_id, _, offset = resource["record_id"].rpartition("@")
            sentence = utf16_slice(self.document(doc_id), int(offset), resource["chunk_len"])
            self.assertEqual(sentence, resource["label"], "the chunk is the cited sentence of the input")
        facts = [r for r in done["resources"] if r["kind"] == "fact"]
        self.assertEqual(len(facts), 1)
        topic, _, index = facts[0]["record_id"].rpartition(":")
        self.assertTrue(topic and index.isdigit())
        self.assertNotIn("[%d]" % facts[0]["index"], text, "listed, not cited")

    def test_unbound_and_unmatched_questions_answer_without_resources(self):
        for run_name, query in [(None, "Ana"), (self.RUN, "zzzz qqqq")]:
            with self.subTest(run=run_name, query=query):
                sidecar = Sidecar(self.engine, run_name)
                try:
                    sidecar.send({"kind": "turn", "query": query, "history": [], "turn_id": 1})
                    done = json.loads(sidecar.lines_until(is_done)[-1])
                finally:
                    sidecar.close()
                self.assertEqual(done["resources"], [])

    def test_run_available_rebinds_a_default_binding_only(self):
        for source, rebinds in [("default", True), ("user", False)]:
            with self.subTest(source=source):
                sidecar = Sidecar(self.engine, self.RUN, source=source)
                try:
                    sidecar.lines_until(lambda v: v.get("event") == "chatbot_bound")
                    sidecar.send({"kind": "run_available", "run_id": "other", "store_path": "/nonexistent",
                                  "selection": "default"})
                    sidecar.send({"kind": "turn", "query": "Ana", "history": [], "turn_id": 2})
                    done = json.loads(sidecar.lines_until(is_done)[-1])
                finally:
                    sidecar.close()
                self.assertEqual(done["run"], "other" if rebinds else self.RUN)

    def test_failure_switches(self):
        # Crash on the first turn: the process ends with status 3 before the answer is done.
        sidecar = Sidecar(self.engine, self.RUN, crash_on_turn=1)
        sidecar.send({"kind": "turn", "query": "Ana", "history": [], "turn_id": 1})
        self.assertEqual(sidecar.proc.wait(timeout=30), 3)
        sidecar.kill()

        # Crash while idle.
        sidecar = Sidecar(self.engine, self.RUN, crash_idle_ms=100)
        self.assertEqual(sidecar.proc.wait(timeout=30), 3)
        sidecar.kill()

        # Non-JSON lines between events.
        sidecar = Sidecar(self.engine, self.RUN, garbage=1)
        sidecar.send({"kind": "turn", "query": "Ana", "history": [], "turn_id": 1})
        lines = sidecar.lines_until(is_done)
        sidecar.close()
        self.assertTrue(any(line.startswith("stand-in chatter") for line in lines))

        # A closed stdin (closed before it says it is bound): writing to it breaks, and the process
        # keeps running.
        sidecar = Sidecar(self.engine, self.RUN, close_stdin=1)
        sidecar.lines_until(lambda v: v.get("event") == "chatbot_bound")
        with self.assertRaises(BrokenPipeError):
            sidecar.send({"kind": "turn", "query": "Ana", "history": [], "turn_id": 1})
        self.assertIsNone(sidecar.proc.poll())
        sidecar.proc.terminate()
        sidecar.proc.wait(timeout=30)
        sidecar.proc.stdout.close()
        sidecar.proc.stderr.close()

    def test_ignore_sigterm_and_environment_snapshot(self):
        path = os.path.join(self.engine.home, "env.json")
        sidecar = Sidecar(self.engine, self.RUN, ignore_sigterm=1, env_file=path)
        sidecar.lines_until(lambda v: v.get("event") == "chatbot_bound")
        sidecar.proc.terminate()
        # The signal reaches the process before it can read the next turn: it answers that turn
        # only when it survived the signal.
        sidecar.send({"kind": "turn", "query": "Ana", "history": [], "turn_id": 1})
        sidecar.lines_until(is_done)
        self.assertIsNone(sidecar.proc.poll(), "SIGTERM ignored")
        sidecar.kill()
        with open(path, encoding="utf-8") as handle:
            seen = json.load(handle)
        self.assertEqual(seen["QUILLMERE_CHATBOT_RUN_ID"], self.RUN)
        self.assertEqual(seen["QUILLMERE_CHATBOT_BIND_SOURCE"], "user")


class NonUtf8StorePathTest(unittest.TestCase):
    """A run in a home folder whose path is Latin-1: its store, named in the environment or in a
    "run_available" message (where the stray byte is a "\\udcXX" escape), is found and cited."""

    RUN = "chat-run"

    def test_the_store_is_found_however_it_is_named(self):
        engine = harness.Engine(home_prefix=os.fsdecode(b"engine-test-m\xfcller-"))
        self.addCleanup(engine.cleanup)
        self.assertEqual(engine.run(self.RUN).returncode, 0)
        store = engine.file(self.RUN, "stages", "06-embeddings", "vectors.db")
        for how in ("environment", "run_available"):
            with self.subTest(how=how):
                sidecar = Sidecar(engine, self.RUN if how == "environment" else None)
                try:
                    if how == "run_available":
                        sidecar.send({"kind": "run_available", "run_id": self.RUN, "store_path": store,
                                      "selection": "default"})
                    sidecar.send({"kind": "turn", "query": "What about Ana and Lisbon?", "history": [],
                                  "turn_id": 1})
                    done = json.loads(sidecar.lines_until(is_done)[-1])
                finally:
                    sidecar.close()
                self.assertEqual(done["run"], self.RUN)
                self.assertTrue([r for r in done["resources"] if r["kind"] == "chunk"], done)


if __name__ == "__main__":
    unittest.main()

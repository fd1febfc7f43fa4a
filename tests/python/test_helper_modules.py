"""The stand-in helper modules: attestation records, the model download and the local setup."""

import base64
import errno
import gzip
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from . import harness


def helper_env(home, **env):
    """The environment the application gives a helper: its state folder handed over."""
    full = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMERE_")}
    full.update(HOME=home, PYTHONPATH=harness.PYTHON_ROOT, QUILLMERE_STATE_ROOT=os.path.join(home, ".quillmere"))
    full.update(env)
    return {k: v for k, v in full.items() if v is not None}


def run_module(module, args, home, **env):
    full = helper_env(home, **env)
    return subprocess.run([harness.INTERPRETER, "-m", module] + args, cwd=harness.PYTHON_ROOT, env=full,
                          capture_output=True, timeout=60)


def lines(proc):
    return [json.loads(line) for line in proc.stdout.decode("utf-8").splitlines()]


class HomeCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="helpers-test-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.models = os.path.join(self.home, ".quillmere", "models")


class AttestationViewTest(HomeCase):
    def attest(self, scenario, **env):
        script = "import json; from engine.attestation_view import attest_tinfoil_pipeline as a; print(json.dumps(a()))"
        full = helper_env(self.home, QUILLMERE_STANDIN_ATTEST=scenario, **env)
        proc = subprocess.run([harness.INTERPRETER, "-c", script], cwd=harness.PYTHON_ROOT, env=full,
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return json.loads(proc.stdout)

    def test_quotes_carry_the_measurements_they_report(self):
        record = self.attest("ok")
        self.assertTrue(record["ok"])
        for constituent in record["constituents"]:
            enclave = constituent["enclaves"][0]
            raw = gzip.decompress(base64.b64decode(enclave["raw_quote_b64gz"]))
            self.assertEqual(raw.hex(), enclave["raw_quote_hex"])
            live = bytes.fromhex(enclave["live_measurement"])
            if "tdx-guest" in enclave["predicate"]:
                self.assertEqual(raw[48 + 328 + 48:48 + 328 + 96], live)  # RTMR1
            else:
                self.assertIn("sev-snp-guest", enclave["predicate"])
                self.assertEqual(raw[0x90:0xC0], live)
            self.assertTrue(enclave["match"])

    def test_mismatch_shows_in_the_enclave_and_the_class(self):
        record = self.attest("mismatch")
        self.assertFalse(record["ok"])
        self.assertEqual(record["failure_class"], "attestation_mismatch")
        bad = [e for c in record["constituents"] for e in c["enclaves"] if not e["match"]]
        self.assertEqual(len(bad), 1)
        self.assertNotEqual(bad[0]["live_measurement"], bad[0]["published_measurement"])


class HandedStateFolderTest(HomeCase):
    """Every helper uses the state folder the application hands over, and works none out for
    itself: without one (or with a relative one) nothing is written under HOME or in /tmp, and the
    helpers that need it say so."""

    def setUp(self):
        super().setUp()
        self.handed = os.path.join(self.home, "handed")
        os.makedirs(self.handed)
        with open(os.path.join(self.handed, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"local_mlx_model": "org/handed"}, f)

    def test_the_helpers_use_the_handed_folder_alone(self):
        proc = run_module("engine.download_model", ["--model", "org/name"], self.home,
                          QUILLMERE_STATE_ROOT=self.handed)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.handed, "models", "org", "name", "config.json")))
        proc = run_module("engine.setup_local", ["--verify-only"], self.home, QUILLMERE_STATE_ROOT=self.handed)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("org/handed", [line for line in lines(proc) if line.get("step") == "model"][0]["message"])
        AttestationViewTest.attest(self, "ok", QUILLMERE_STATE_ROOT=self.handed)
        with open(os.path.join(self.handed, "attestations.jsonl"), encoding="utf-8") as f:
            self.assertEqual(len(f.read().splitlines()), 1)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".quillmere")))

    def test_without_a_handed_folder_nothing_is_written(self):
        before_tmp = set(os.listdir("/tmp"))
        for handed in [None, "", "relative/state"]:
            with self.subTest(handed=handed):
                for module, args, step in [("engine.download_model", ["--model", "org/name"], "download"),
                                           ("engine.setup_local", [], "python")]:
                    proc = run_module(module, args, self.home, QUILLMERE_STATE_ROOT=handed)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertEqual(lines(proc)[-1], {
                        "status": "error", "step": step,
                        "message": "the application did not hand over its state folder (QUILLMERE_STATE_ROOT)"})
                record = AttestationViewTest.attest(self, "ok", QUILLMERE_STATE_ROOT=handed)
                self.assertTrue(record["ok"])
        self.assertEqual(sorted(os.listdir(self.home)), ["handed"])
        self.assertEqual(sorted(os.listdir(self.handed)), ["config.json"])
        self.assertEqual({n for n in set(os.listdir("/tmp")) - before_tmp if "quillmere" in n.lower()}, set())

    def test_a_record_is_never_appended_through_a_link(self):
        target = os.path.join(self.home, "elsewhere.jsonl")
        with open(target, "w", encoding="utf-8") as f:
            f.write("")
        os.symlink(target, os.path.join(self.handed, "attestations.jsonl"))
        AttestationViewTest.attest(self, "ok", QUILLMERE_STATE_ROOT=self.handed)
        self.assertEqual(os.path.getsize(target), 0)
        from engine import records
        with self.assertRaises(OSError) as raised:
            records.append_line(os.path.join(self.handed, "attestations.jsonl"), {"a": 1})
        self.assertEqual(raised.exception.errno, errno.ELOOP)
        os.mkfifo(os.path.join(self.handed, "fifo.jsonl"))
        with self.assertRaises(OSError):
            records.append_line(os.path.join(self.handed, "fifo.jsonl"), {"a": 1})


class DownloadModelTest(HomeCase):
    def test_download_writes_the_model_folder_with_rising_progress(self):
        proc = run_module("engine.download_model", ["--model", "org/name"], self.home)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        pct = [line["pct"] for line in lines(proc)]
        self.assertEqual(pct, sorted(pct))
        self.assertEqual(pct[-1], 100)
        self.assertEqual(sorted(os.listdir(os.path.join(self.models, "org", "name"))),
                         ["config.json", "model.safetensors", "tokenizer.json"])
        self.assertEqual([n for n in os.listdir(self.models) if n.startswith(".")], [])

    def test_a_failed_download_leaves_no_model_folder(self):
        proc = run_module("engine.download_model", ["--model", "org/name"], self.home,
                          QUILLMERE_STANDIN_PROGRESS_EXIT="4")
        self.assertEqual(proc.returncode, 4)
        self.assertFalse(os.path.exists(os.path.join(self.models, "org", "name")))
        self.assertEqual(os.listdir(self.models), [], "the partial download is removed")

    def test_a_download_that_cannot_be_written_says_why_and_leaves_nothing(self):
        os.makedirs(self.models)
        with open(os.path.join(self.models, "org"), "w", encoding="utf-8") as f:
            f.write("a file where the organisation folder goes")
        proc = run_module("engine.download_model", ["--model", "org/name"], self.home)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(lines(proc)[-1], {"status": "error", "step": "download",
                                           "message": "org/name could not be saved: File exists"})
        self.assertEqual(os.listdir(self.models), ["org"])
        from engine import download_model
        self.assertEqual(download_model.failure_text("org/name", OSError(errno.ENOSPC, "No space left on device")),
                         "not enough free disk space to download org/name")

    def test_ids_that_are_not_two_plain_components_are_refused(self):
        for model in ["../x", "org/..", "a/b/c", "org", "/abs/x"]:
            proc = run_module("engine.download_model", ["--model", model], self.home)
            self.assertEqual(proc.returncode, 2, model)
            self.assertEqual(lines(proc)[-1]["status"], "error")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".quillmere", "x")))


class SetupLocalTest(HomeCase):
    def test_verify_only_reports_the_configured_model_and_changes_nothing(self):
        os.makedirs(os.path.join(self.home, ".quillmere"))
        with open(os.path.join(self.home, ".quillmere", "config.json"), "w", encoding="utf-8") as f:
            json.dump({"local_mlx_model": " org/m "}, f)
        proc = run_module("engine.setup_local", ["--verify-only"], self.home)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        model_line = [line for line in lines(proc) if line.get("step") == "model"][0]
        self.assertIn("org/m", model_line["message"])
        self.assertIn("command", model_line)
        self.assertFalse(os.path.exists(self.models))


if __name__ == "__main__":
    unittest.main()

"""Runs the stand-in engine as a child process in a temporary state root."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON_ROOT = os.path.join(REPO, "python")
if PYTHON_ROOT not in sys.path:
    sys.path.insert(0, PYTHON_ROOT)

from engine import stages  # noqa: E402  (needs python/ on the path)

INTERPRETER = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

FIXTURES = {
    "monday.md": "# 2026-03-02 Monday\n\n"
                 "Slept badly again and felt tired at work. Had a long meeting with Zoé Martin about the "
                 "release project.\n"
                 "I want to run three times a week 🏃 before work. Called my sister Ana after dinner; "
                 "she is moving to Lisbon.\n",
    "tuesday.txt": "2026-03-03\n"
                   "Went for a run with Ana in the morning and felt great. Zoé Martin asked me to lead "
                   "the launch review.\r\n"
                   "Paid the rent late again; the budget is tight this month. I love cooking dinner at "
                   "home with friends.\n",
    "notes.md": "- I hope to read more books about sleep and health.\n"
                "- Meeting with Zoé Martin went well, the project deadline moved… again.\n"
                "- Ana and Bruno visited Lisbon last year and loved it. Crème brûlée with Ana 😋 was the "
                "best part of the trip.\n",
}


def wait_for(predicate, limit=30.0, interval=0.02):
    """Polls until the predicate holds; returns its last value (a guard, not a speed check)."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Engine:
    """A temporary HOME with a state root, staged inputs and helpers to run the engine."""

    def __init__(self, files=None, home_prefix="engine-test-"):
        self.home = tempfile.mkdtemp(prefix=home_prefix)
        self.state_root = os.path.join(self.home, ".quillmere")
        self.logs_root = os.path.join(self.state_root, "logs")
        self.inputs = os.path.join(self.home, "inputs")
        os.makedirs(self.inputs)
        self.paths = []
        for name, text in (FIXTURES if files is None else files).items():
            path = os.path.join(self.inputs, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8", newline="") as handle:
                handle.write(text)
            self.paths.append(path)
        self.procs = []

    def cleanup(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def env(self, run_name, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUILLMERE_") and k != "TINFOIL_API_KEY"}
        env.update({
            "HOME": self.home,
            "QUILLMERE_RUN_NAME": run_name,
            "QUILLMERE_STATE_ROOT": self.state_root,
            "QUILLMERE_LOGS_ROOT": self.logs_root,
            "QUILLMERE_VAULT_ROOT": os.path.join(self.home, "Documents", "Quillmere"),
            "QUILLMERE_APP_VERSION": "0.2.2",
            "QUILLMERE_AGENT": "app",
            "QUILLMERE_STANDIN_STEP_MS": "5",
        })
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def start(self, run_name="run-1", args=None, paths=None, mode="local", merged=False, **env):
        """Starts the engine; with merged, its standard error goes into the same file as its standard
        output, so that the order of the two streams can be read back."""
        argv = [INTERPRETER, "-m", "engine.runner"]
        if args is not None:
            argv += args
        else:
            argv += ["--mode", mode]
            chosen = self.paths if paths is None else paths
            if chosen:
                argv += ["--paths"] + chosen
        out_name = os.path.join(self.home, "%s-%d.out" % (run_name, len(self.procs)))
        stdout = open(out_name, "wb")
        stderr = stdout if merged else open(out_name + ".err", "wb")
        proc = subprocess.Popen(argv, cwd=PYTHON_ROOT, env=self.env(run_name, **env),
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        stdout.close()
        if not merged:
            stderr.close()
        proc.out_path = out_name
        self.procs.append(proc)
        return proc

    def run(self, run_name="run-1", **kwargs):
        proc = self.start(run_name, **kwargs)
        proc.wait(timeout=120)
        return proc

    def run_dir(self, run_name="run-1"):
        return os.path.join(self.logs_root, run_name)

    def events(self, run_name="run-1"):
        return read_lines(os.path.join(self.run_dir(run_name), "llm-calls.jsonl"))

    def file(self, run_name, *parts):
        return os.path.join(self.run_dir(run_name), *parts)

    def json(self, run_name, *parts):
        with open(self.file(run_name, *parts), encoding="utf-8") as handle:
            return json.load(handle)


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.split("\n") if line.strip()]


def stdout_lines(proc):
    with open(proc.out_path, encoding="utf-8") as handle:
        return handle.read().split("\n")[:-1]


def stderr_bytes(proc):
    with open(proc.out_path + ".err", "rb") as handle:
        return handle.read()


def output_bytes(proc):
    with open(proc.out_path, "rb") as handle:
        return handle.read()


def terminate(proc):
    proc.send_signal(signal.SIGTERM)

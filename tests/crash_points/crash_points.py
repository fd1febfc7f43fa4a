#!/usr/bin/env python3
"""Crash points: every write command of the backend is killed (SIGKILL), and made to fail (ENOSPC,
EIO, EMFILE, and EACCES for the calls that open, make, rename or remove), at each write-type
system call it makes, and made to fail (EMFILE, EIO) at its reads of the user's files (the opens of
files and folders, the listings, every read of a file's content, the looks at an entry and at a
link) and at its looks at other processes (their files under /proc, as start-up repair reads
them); then a fresh process reads the state. The commands that only read are made to fail at
their reads alone.

Each command runs through the headless driver. Once the driver is up, strace attaches to the
thread that runs the commands (the driver names it "headless-ui"; commands of the worker lanes run
there too with QUILLMERE_HEADLESS_LANES=0), so its counts are those of the command alone, and
`-e inject=<call>:when=N` hits the N-th call of that kind. A clean run first records the calls the
command makes; every one of them is then a crash point. A command that makes more than
QUILLMERE_CRASH_POINTS_MAX calls (default 36) is sampled: the first call of each kind, and the
rest spread evenly over the calls in the order they were made (QUILLMERE_CRASH_POINTS_MAX=0 runs
them all).

After each point a fresh driver reads the state folder. It holds when:
- every file holds its old content or its new content whole (an appended log: the old lines and
  whole new lines); temporary siblings and folders being made or removed are left out;
- the fresh process shows each setting, the key's presence, each conversation and each run's
  status as before or as after the command; every conversation it lists has its short id;
- when the fresh process says no key is stored, no file under HOME holds a key;
- a failed write, sync, rename or folder creation of a stored file is never answered ok, nor is a
  failed call after which nothing was done;
- a command answered ok after a read that failed has done all it does: every file is as the clean
  run left it (a read that fails is never taken for "nothing there"); a command that only reads
  answers what the clean run answered, or an error; the run list answers every run the clean run
  listed, each as it listed it or as one row marked unreadable with an error naming a file of that
  run and nothing else of it, and fails only where the logs folder itself could not be read;
- a start (the launch) that was cut short or failed at a call, followed by a fresh start, leaves
  what a clean start leaves: a look that failed left its repair for a later start, and no later
  start can find the repair undone;
- a run's delete answered ok leaves the run gone, with its engine stopped by the time of the answer;
  one answered with an error leaves it whole and listed; a run the fresh process no longer lists
  has no engine left running;
- once the fresh process has started (and finished what was cut short), each run (its log folder
  and its vault folder together) and each model folder holds the files it held before, those it
  held after, or none where the command removes it;
- the traced driver ends cleanly unless killed;
- once the fresh process has started, no hidden copy of a folder of notes (a vault write's, an
  export's) is left beside it.

The page's export flow (tests/crash_points/page_export.ts: its six reads of a run's results, its
renderer, the notes' write and the export, bundled for Node from the page's own sources) runs as one
command against the traced driver, over the copies an earlier export of the same run left, and is
made to fail at every one of its reads, none left out: answered ok after a failed read, its notes
and its export are those of the clean run; answered with an error, the earlier copies stay.

The fixture holds the user's own entries (an export's ".obsidian/", a note added to a run's vault
folder) and a configured vault. Where the machine can mount an exFAT file system (exfat-fuse and a
loop device), an export is also run onto one, as onto a USB stick.

Run: tests/crash_points/crash_points.py [command ...]  (QUILLMERE_HEADLESS_BIN,
QUILLMERE_RESOURCES_DIR; QUILLMERE_JOBS points at a time).
"""
import concurrent.futures
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import typing
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import webdriver  # noqa: E402
BIN = Path(os.environ.get("QUILLMERE_HEADLESS_BIN", ROOT / "build/asan/quillmere_headless"))
RESOURCES = Path(os.environ.get("QUILLMERE_RESOURCES_DIR", ROOT / "build/asan/Quillmere.app/Contents/Resources"))
MAX_POINTS = int(os.environ.get("QUILLMERE_CRASH_POINTS_MAX", "24"))
# The reads of the user's files made to fail, per command (sampled as the write points are).
MAX_READ_POINTS = int(os.environ.get("QUILLMERE_CRASH_READ_POINTS_MAX", "12"))
JOBS = max(1, int(os.environ.get("QUILLMERE_JOBS", "2")))

# The write-type calls, and the failure each is given.
CALL_ERRORS = {
    "openat": "EMFILE",
    "write": "ENOSPC",
    "pwrite64": "ENOSPC",
    "writev": "ENOSPC",
    "ftruncate": "ENOSPC",
    "fallocate": "ENOSPC",
    "copy_file_range": "ENOSPC",
    "sendfile": "ENOSPC",
    "fsync": "EIO",
    "fdatasync": "EIO",
    "close": "EIO",
    "mkdir": "ENOSPC",
    "mkdirat": "ENOSPC",
    "rename": "EIO",
    "renameat": "EIO",
    "renameat2": "EIO",
    "link": "ENOSPC",
    "linkat": "ENOSPC",
    "unlink": "EIO",
    "unlinkat": "EIO",
    "rmdir": "EIO",
    "chmod": "EIO",
    "fchmod": "EIO",
    "fchmodat": "EIO",
}
# The calls that are also made to fail with EACCES (a folder or file the user may not change), each
# point of theirs run once more.
DENIED_CALLS = {"openat", "mkdir", "mkdirat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir"}
# The reads made to fail, and the failure each is given: a file or folder that cannot be opened or
# listed, a read or a look at an entry that fails.
READ_ERRORS = {
    "openat": "EMFILE",
    "getdents64": "EIO",
    "read": "EIO",
    "pread64": "EIO",
    "readv": "EIO",
    "preadv": "EIO",
    "fstat": "EIO",
    "newfstatat": "EIO",
    "statx": "EIO",
    "readlink": "EIO",
}
TRACED = list(dict.fromkeys(list(CALL_ERRORS) + list(READ_ERRORS)))
# A failure of these on a stored file must never be answered ok.
MUST_REPORT = {"write", "pwrite64", "writev", "ftruncate", "fsync", "fdatasync", "mkdir", "mkdirat", "rename",
               "renameat", "renameat2", "link", "linkat"}

EXPORTS = "Exports"
# The vault config.json names (in place of the default one).
VAULT = "Notes vault"
OLD_KEY = "old-key-7d1e5a0c3b"
NEW_KEY = "new-key-42f9b8e6aa"
RUN_DONE = "2026-12-01T09-00-00Z-k7mq"
RUN_PAUSED = "2026-12-02T09-00-00Z-p4ws"
RUN_SIDECAR = "2026-12-03T09-00-00Z-c2nb"
MODEL = "mlx-community/Qwen3.5-9B-4bit"
CONVO_A = "2026-12-03T10-00-00Z-abcd"
CONVO_B = "2026-12-04T10-00-00Z-efgh"
STAGED = [f"/home/ana/journal/2026/{i:03d}-entry.md" for i in range(40)]


def notes(which):
    run = RUN_DONE
    return {
        "index.md": f"# Run {which}\n[[{run}/4-insights]]\n",
        "4-insights.md": f"{which} insights, see [[{run}/1-facts/alice|Alice]]\n" + "x" * 5000 + "\n",
        "1-facts/alice.md": f"{which} fact about Alice\n",
        "2-entities/person/Ana.md": f"{which} Ana\n",
    }


def transcript(name, alias, turns):
    sid = name[21:]
    return {"open": True, "turns": turns, "cid": name[:20], "created": name[:20], "label": sid, "short_id": sid,
            "alias": alias}


def write(path, text, mode=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    if mode is not None:
        path.chmod(mode)


def base_fixture(home):
    state = home / ".quillmere"
    write(state / "config.json", json.dumps({"subject": "Ana", "mode": "local", "theme": "dark",
                                             "staged_paths": STAGED, "obsidian_vault_path": str(home / VAULT)},
                                            indent=2) + "\n")
    write(home / ".config" / "Quillmere" / ".env", f"# service\nTINFOIL_API_KEY={OLD_KEY}\nOTHER=1\n", 0o600)
    turns = [{"id": 1, "role": "user", "text": "Where did we walk?", "ts": 1796292000000}]
    write(state / "chats" / CONVO_A / "transcript.json", json.dumps(transcript(CONVO_A, "Walk", turns), indent=2) + "\n")
    write(state / "chats" / CONVO_B / "transcript.json", json.dumps(transcript(CONVO_B, "", []), indent=2) + "\n")
    done = state / "logs" / RUN_DONE
    write(done / "run.json", json.dumps({"agent": "app", "mode": "local", "status": "completed"}) + "\n")
    write(done / "llm-calls.jsonl", '{"event":"cycle_start","ts":"2026-12-01T09:00:00Z"}\n'
                                    '{"event":"cycle_end","ts":"2026-12-01T09:10:00Z"}\n')
    write(done / "stages" / "06-embeddings" / "phase_1_marker.json", "{}\n")
    write(done / "stages" / "04-insights" / "insights.json", "[]\n")
    paused = state / "logs" / RUN_PAUSED
    write(paused / "run.json", json.dumps({"agent": "app", "mode": "local", "status": "running"}) + "\n")
    write(paused / "llm-calls.jsonl", '{"event":"cycle_start","ts":"2026-12-02T09:00:00Z"}\n')
    write(paused / "paused.flag", "paused\n")
    model = state / "models" / MODEL
    for name, size in (("config.json", 200), ("tokenizer.json", 600), ("model.safetensors", 4096)):
        write(model / name, name[0] * size)
    (home / EXPORTS).mkdir()
    (home / VAULT).mkdir()


# A model the settings name in place of the default one (which is on disk as well).
OTHER_MODEL = "mlx-community/Other-3B-4bit"


def configured_model(home):
    state = home / ".quillmere"
    config = json.loads((state / "config.json").read_text())
    config["local_mlx_model"] = OTHER_MODEL
    write(state / "config.json", json.dumps(config, indent=2) + "\n")
    for name, size in (("config.json", 120), ("tokenizer.json", 300), ("model.safetensors", 2048)):
        write(state / "models" / OTHER_MODEL / name, name[0] * size)


def run_stores(home):
    """Both runs with a vector store: the chat's run list holds them, the newer one bound."""
    for run in (RUN_DONE, RUN_PAUSED):
        write(home / ".quillmere" / "logs" / run / "stages" / "06-embeddings" / "vectors.db", "store")


def user_entries(home, exports):
    """What the user adds once the prelude has written the notes: the note application's settings
    in an export, and a note of their own in each run's vault folder."""
    if (exports / "Work").is_dir():
        write(exports / "Work" / ".obsidian" / "app.json", '{"theme": "moonstone"}\n')
    for run in (RUN_DONE, RUN_PAUSED):
        if (home / VAULT / run).is_dir():
            write(home / VAULT / run / "my own note.md", "kept by me\n")


def response_cache(home):
    """A cache of six answers in two stages."""
    for i in range(6):
        write(home / ".quillmere" / "cache" / f"0{i % 2}-stage" / f"k{i}.json", '{"response": "%d"}\n' % i)


# The steps through the driver that put the vault and an earlier export in place.
VAULT_PRELUDE = [("write_run_vault", lambda h: {"runId": RUN_DONE, "files": notes("old")}),
                 ("export_run", lambda h: {"runId": RUN_DONE, "dest": str(h / EXPORTS), "label": "Work",
                                           "overwrite": False})]

PAUSED_VAULT = ("write_run_vault", lambda h: {"runId": RUN_PAUSED, "files": notes("paused")})


# A write command: its name, its arguments, the driver steps before it, and what the fixture
# holds besides the common part.
class Command(typing.NamedTuple):
    name: str
    args: typing.Callable
    prelude: list = []
    fixture: typing.Optional[typing.Callable] = None
    # What the command is called in the report, when the name is not enough.
    label: str = ""
    # The driver's extra environment, given the slot the command runs in.
    env: typing.Optional[typing.Callable] = None
    # Steps in the traced driver before the tracer attaches (a run made live); the state they leave
    # is the "before" of the command.
    live: typing.Optional[typing.Callable] = None
    # Files the live engine rewrites as it goes (their content differs from run to run).
    volatile: typing.Optional[typing.Pattern] = None
    # Failures given instead of CALL_ERRORS' for some calls.
    errors: dict = {}
    # The launch itself (its setup: start-up repair and migrations) instead of a command.
    launch: bool = False
    # The run the command deletes: gone after an ok answer, whole and listed after an error.
    deletes: str = ""
    # What an ok answer must hold (faults, given the answer), and what the same driver must show
    # right after it (faults, given the driver).
    answer: typing.Optional[typing.Callable] = None
    then: typing.Optional[typing.Callable] = None
    # Exports onto the slot's exFAT stick instead of a folder of HOME.
    stick: bool = False
    # How the command is made to fail: killed, failed and denied at its writes, failed at its reads.
    # A command that only reads is failed at its reads alone.
    modes: tuple = ("kill", "fail", "deny", "read")
    # Steps of the page run in place of one command (given the driver and HOME; the reply).
    flow: typing.Optional[typing.Callable] = None
    # Every read point is run, none left out by the sampling.
    every_read: bool = False
    # For a command that only reads: what its ok answer after a failed read may be (faults, given
    # that answer and the clean run's), in place of the clean run's answer alone.
    read_answer: typing.Optional[typing.Callable] = None
    # For a command that only reads: what its error answer after a failed read may be (faults,
    # given the error); any error when not given.
    read_error: typing.Optional[typing.Callable] = None

    def title(self):
        return self.label or self.name

    def reads_only(self):
        return self.modes == ("read",)


def read_command(name, args, **more):
    """A command that only reads: answered ok after a failed read, it answers what the clean run did."""
    return Command(name, args, modes=("read",), **more)



COMMANDS = [
    Command("set_config",
            lambda h: {"config": {"subject": "Ana B.", "mode": "tee", "theme": "light", "staged_paths": STAGED[:5]}}),
    Command("update_config", lambda h: {"patch": {"mode": "tee", "staged_paths": STAGED + ["/x/new.md"]}}),
    Command("save_settings", lambda h: {"tinfoilKey": NEW_KEY}),
    Command("chatbot_new_conversation", lambda h: {}),
    Command("chatbot_save_conversation",
            lambda h: {"id": CONVO_A[:20], "state": {"open": False, "turns": [
                {"id": 1, "role": "user", "text": "Where did we walk?", "ts": 1796292000000},
                {"id": 2, "role": "assistant", "text": "Along the river.", "ts": 1796292060000}],
                "short_id": "zzzz"}}),
    Command("chatbot_rename_conversation", lambda h: {"id": CONVO_A[:20], "label": "Lisbon"}),
    # After a key save cut short: its temporary file still holds a key.
    Command("reset_quillmere", lambda h: {}, VAULT_PRELUDE,
            lambda h: write(h / ".config" / "Quillmere" / ".env.tmp", f"TINFOIL_API_KEY={NEW_KEY}\n", 0o600)),
    Command("write_run_vault", lambda h: {"runId": RUN_DONE, "files": notes("new")}, VAULT_PRELUDE),
    Command("export_run", lambda h: {"runId": RUN_DONE, "dest": str(h / EXPORTS), "label": "Work", "overwrite": True},
            VAULT_PRELUDE + [("write_run_vault", lambda h: {"runId": RUN_DONE, "files": notes("new")})]),
    Command("cancel_run", lambda h: {"runId": RUN_PAUSED}),
]


def cache_counted(reply):
    """A wipe counts all six answers it took."""
    want = {"entries": 6, "bytes": sum(len('{"response": "%d"}\n' % i) for i in range(6))}
    return [] if reply["ok"] == want else [f"the wipe answered {reply['ok']}, but took {want}"]


def resumed_running(driver):
    """Once the resume has answered, the run reads as running."""
    rows = driver.call("list_runs", {})
    status = {r.get("id") or r.get("run_id"): r.get("status") for r in (rows or {}).get("ok", [])}.get(RUN_PAUSED)
    return [] if status == "running" else [f"the resume answered ok, but the run reads {status!r}"]

def run_sidecars(home):
    """A third run with the app's state sidecar beside its "run.json", and the engine's statistics
    in place of a call log: the run list reads all three."""
    run = home / ".quillmere" / "logs" / RUN_SIDECAR
    write(run / "config.json", json.dumps({"agent": "app", "created_at": "2026-12-03T09:00:00Z"}) + "\n")
    write(run / "run.json", json.dumps({"mode": "local", "status": "completed"}) + "\n")
    write(run / "llm-stats.json", json.dumps({"warnings": {"cap_hits": 1}, "llm_cache": {"hits": 2}}) + "\n")


def run_stats(home):
    """The finished run's call log with a call in it, and the engine's own statistics beside it,
    which differ from the log's: an answer taken from either is told from the other."""
    done = home / ".quillmere" / "logs" / RUN_DONE
    write(done / "llm-calls.jsonl", '{"event":"cycle_start","ts":"2026-12-01T09:00:00Z"}\n'
                                    '{"event":"begin","call_id":"a","stage":"01-extraction",'
                                    '"started_at_iso":"2026-12-01T09:00:01Z"}\n'
                                    '{"event":"end","call_id":"a","success":true,"duration_ms":5}\n'
                                    '{"event":"cycle_end","ts":"2026-12-01T09:10:00Z"}\n')
    write(done / "llm-stats.json", json.dumps({"totals": {"successful": 7},
                                               "calls": [{"call_id": "engine", "stage": "01-extraction"}]}) + "\n")


# What a row of a run whose files could not be read may hold: nothing of the run but its id.
UNREADABLE_ROW_KEYS = {"run_id", "short_id", "unreadable"}


def listed_whole_or_unreadable(got, clean):
    """A run list after a failed read lists every run of the clean list: each row as the clean run
    listed it, or marked unreadable with the error naming a file of that run, and nothing else.
    ("updated_at" is the time the slot's fixture was written, which differs from run to run.)"""
    def rows(listed):
        return {r.get("run_id"): {k: v for k, v in r.items() if k != "updated_at"} for r in listed
                if isinstance(r, dict)}
    want, have = rows(clean), rows(got)
    faults = [f"run {run} is missing from the list" for run in want if run not in have]
    faults += [f"run {run} is listed, but the clean run did not list it" for run in have if run not in want]
    for run, row in have.items():
        if run not in want or row == want[run]:
            continue
        why = row.get("unreadable")
        if not isinstance(why, str):
            differ = {k: (want[run].get(k), row.get(k)) for k in set(want[run]) | set(row)
                      if want[run].get(k) != row.get(k)}
            faults.append(f"run {run} is listed neither as the clean run listed it nor marked unreadable: "
                          f"(clean, now) {json.dumps(differ)[:300]}")
        elif f"/logs/{run}" not in why:
            faults.append(f"run {run} is marked unreadable with {why!r}, which names no file of the run")
        elif set(row) - UNREADABLE_ROW_KEYS:
            faults.append(f"run {run} is marked unreadable but shows {sorted(set(row) - UNREADABLE_ROW_KEYS)}")
    return faults


def only_the_logs_folder(error):
    """The list fails only when the logs folder itself could not be looked at, opened or listed."""
    if re.search(r'/\.quillmere/logs": ', error):
        return []
    return [f"the list failed ({error[:200]}) where one run's row could have said it"]


# The deletes: each takes its object whole or leaves it whole (see check_groups).
DELETE_COMMANDS = [
    Command("delete_run", lambda h: {"runId": RUN_DONE}, VAULT_PRELUDE[:1], label="delete_run completed",
            deletes=RUN_DONE),
    Command("delete_run", lambda h: {"runId": RUN_PAUSED}, [PAUSED_VAULT], label="delete_run paused",
            deletes=RUN_PAUSED),
    Command("chatbot_delete_conversation", lambda h: {"id": CONVO_A[:20]}),
    # The page's own call: the configured model, another than the default one, which is there too.
    Command("delete_mlx_model", lambda h: {}, fixture=lambda h: configured_model(h)),
    Command("wipe_llm_cache", lambda h: {}, fixture=response_cache, answer=cache_counted),
]
COMMANDS += DELETE_COMMANDS
# The reads the page makes at start and on a switch, whose answer it keeps (and saves back).
COMMANDS += [
    read_command("chatbot_load_conversation", lambda h: {"id": CONVO_A[:20]}),
    read_command("local_model_status", lambda h: {}, fixture=lambda h: configured_model(h)),
    read_command("chatbot_list_runs", lambda h: {}, fixture=run_stores),
    # The runs pane's list: a run whose files could not be read is one row that says so.
    read_command("list_runs", lambda h: {}, fixture=run_sidecars, every_read=True,
                 read_answer=listed_whole_or_unreadable, read_error=only_the_logs_folder),
    # The run details: the statistics and the call table come from the call log, never from the
    # engine's own figures in its place, nor "no statistics", after a read that failed.
    read_command("read_run_llm_stats", lambda h: {"runId": RUN_DONE}, fixture=run_stats, every_read=True),
    read_command("read_run_call_table",
                 lambda h: {"runId": RUN_DONE, "start": 0, "count": 50, "embeddingsOpen": False},
                 fixture=run_stats, every_read=True),
]


# --- the page's export flow -----------------------------------------------------------------------

# The page's export flow (tests/crash_points/page_export.ts), bundled once per suite run.
PAGE_FLOW_SOURCE = Path(__file__).resolve().parent / "page_export.ts"
PAGE_FLOW = {"bundle": None}


def bundle_page_flow(base):
    """Bundles the page's export flow for Node; the reason when it cannot."""
    esbuild = ROOT / "ui" / "node_modules" / ".bin" / "esbuild"
    if not esbuild.exists() or not shutil.which("node"):
        return "node or the page's modules are missing (scripts/deps installs them)"
    out = base / "page_export.mjs"
    done = subprocess.run([str(esbuild), str(PAGE_FLOW_SOURCE), "--bundle", "--platform=node", "--format=esm",
                           "--log-level=error", f"--outfile={out}"], capture_output=True, text=True)
    if done.returncode != 0:
        return f"the page's export flow does not bundle: {done.stderr.strip()[:400]}"
    PAGE_FLOW["bundle"] = out
    return None


def run_page_flow(driver, job):
    """Runs the page's export flow with its commands answered by the driver: {"ok": ...} when the
    page reported no error, {"error": <the page's error lines>} when it did, None when the driver
    ended first."""
    proc = subprocess.Popen(["node", str(PAGE_FLOW["bundle"]), json.dumps(job)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:
            msg = json.loads(line)
            if "done" in msg:
                errors = msg["done"]
                return {"error": "\n".join(errors)} if errors else {"ok": {"exported": job["ids"]}}
            # The page sends its reads together: those it asked for before one failed still
            # reach the backend, though the page has stopped waiting for them.
            reply = driver.call(msg["cmd"], msg["args"])
            if reply is None:
                return None
            try:
                proc.stdin.write(json.dumps(dict(reply, id=msg["id"])) + "\n")
                proc.stdin.flush()
            except BrokenPipeError:
                pass
        raise RuntimeError(f"the page's export flow ended without its answer ({proc.wait(30)})")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(30)
        proc.stdout.close()
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass


def page_export(home):
    """The page's export of the finished run at the tier that holds everything, over its earlier
    copy."""
    return {"ids": [RUN_DONE], "dest": str(Path(home) / EXPORTS), "level": "raw", "aliases": {RUN_DONE: "Work"}}


def run_results(home):
    """What the engine wrote for the finished run: documents, facts in two topics, entities,
    patterns, insights and actions, each of which some note is rendered from."""
    stages = home / ".quillmere" / "logs" / RUN_DONE / "stages"
    docs = stages / "00-ingestion" / "documents"
    write(docs / "journal.md", "Walked by the river with Ana.\nSlept badly again.\n")
    write(docs / "mail" / "letters.md", "Dear Ana, the house is sold.\n")
    ev = lambda path, offset, length, text: {"text": text, "file_path": path, "file_offset": offset,
                                            "file_length": length}
    facts = {
        "health": [{"type": "state", "summary": "Sleeps badly", "confidence": 0.5,
                    "evidence": [ev("journal", 29, 17, "Slept badly again")]}],
        "housing": [{"type": "event", "summary": "The house is sold", "confidence": 0.9,
                     "entities": [{"name": "Ana", "entity_type": "person"}],
                     "evidence": [ev("mail/letters", 10, 17, "the house is sold")]},
                    {"type": "event", "summary": "Walked by the river with Ana", "confidence": 0.8,
                     "evidence": [ev("journal", 0, 28, "Walked by the river with Ana")]}],
    }
    for topic, lines in facts.items():
        write(stages / "01-extraction" / "facts" / f"{topic}.jsonl", "".join(json.dumps(f) + "\n" for f in lines))
    write(stages / "02-entities" / "phase_3_marker.json", json.dumps({
        "entities": [{"canonical_id": "ana", "canonical_name": "Ana", "entity_type": "person",
                      "evidence_fact_refs": [["housing", 0], ["housing", 1]]},
                     {"canonical_id": "me", "canonical_name": "Me", "entity_type": "person"}],
        "relations": [{"from_id": "me", "to_id": "ana", "relation": "friend", "confidence": 0.7}],
        "subject": {"canonical_id": "me"}}))
    write(stages / "03-patterns" / "patterns" / "housing.json", json.dumps([
        {"kind": "Recurring Theme", "name": "Moving on", "count": 2, "description": "Places change.",
         "source_facts": [[0, 0.9], [1, 0.4]]}]))
    write(stages / "03-patterns" / "patterns" / "health.json", json.dumps([
        {"name": "Poor sleep", "count": 1, "source_facts": [[0, 0.5]]}]))
    write(stages / "04-insights" / "phase_1_marker.json", json.dumps({
        "cross_domain": [{"name": "Change costs sleep", "domains": ["housing", "health"],
                          "description": "The move and the nights.", "proposed_actions": ["Rest"],
                          "source_patterns": [["housing", 0, 0.5], ["health", 0, 0.5]]}],
        "critical": []}))
    write(stages / "05-actions" / "phase_1_marker.json", json.dumps({"actions": [
        {"recommendation": "Go to bed earlier", "review_date": "2026-12-20", "score": 0.7,
         "source_insights": [["cross_domain", 0, 1]]}]}))


PAGE_EXPORT_PRELUDE = [(lambda d, h: run_page_flow(d, page_export(h)), None)]
# The page's export of a run over its earlier copy: the six reads, the page's renderer, the notes'
# write and the export, as one command failed at each of its reads in turn.
COMMANDS.append(Command("page export", None, PAGE_EXPORT_PRELUDE, fixture=run_results, modes=("read",),
                        flow=lambda d, h: run_page_flow(d, page_export(h)), every_read=True))

# An export over an earlier one where the file system cannot exchange two entries (a USB stick).
COMMANDS.append(COMMANDS[[c.name for c in COMMANDS].index("export_run")]._replace(
    label="export_run without exchange", env=lambda slot: {"QUILLMERE_HEADLESS_NO_RENAME_EXCHANGE": "1"}))


def stick_of(home):
    """The slot's exFAT stick: a mount beside the slot's folder (which each point clears)."""
    home = Path(home)
    return home.parent.parent / home.parent.name.replace("slot", "stick")


# An export over an earlier one on an exFAT stick (where the machine can mount one).
STICK_PRELUDE = [VAULT_PRELUDE[0], ("export_run", lambda h: {"runId": RUN_DONE, "dest": str(stick_of(h)),
                                                             "label": "Work", "overwrite": False})]
COMMANDS.append(Command("export_run", lambda h: {"runId": RUN_DONE, "dest": str(stick_of(h)), "label": "Work",
                                                 "overwrite": True},
                        STICK_PRELUDE + [("write_run_vault", lambda h: {"runId": RUN_DONE, "files": notes("new")})],
                        label="export_run on exFAT", stick=True))


# --- run control and the launch -----------------------------------------------------------------

# The stand-in engine holds after its first calls while this file exists (it says so with
# "<file>.holding"); it lives in the slot's folder, outside HOME.
def hold_file(slot):
    return slot.dir / "engine.hold"


def make_live(driver, slot):
    """Resumes the paused run in the traced driver and waits until its engine holds, running."""
    hold = hold_file(slot)
    hold.write_text("")
    Path(str(hold) + ".holding").unlink(missing_ok=True)
    reply = driver.call("resume_run", {"runId": RUN_PAUSED})
    if not reply or "ok" not in reply:
        raise RuntimeError(f"the run could not be made live: {reply}")
    deadline = time.monotonic() + 60
    while not Path(str(hold) + ".holding").exists():
        if time.monotonic() > deadline:
            raise TimeoutError("the live engine never held")
        time.sleep(0.05)


def engine_pids(home, run=None):
    """The engine processes (and their diagnostic children) started for HOME that have not ended;
    with a run, only the engines running it."""
    want = b"HOME=" + str(home).encode() + b"\0"
    pids = []
    # Read with plain calls: the walk runs several times a point, over every process of the machine.
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmdline = proc_file(pid, "cmdline")
            if b"engine.runner" not in cmdline or want not in proc_file(pid, "environ"):
                continue
            if run and (run.encode() not in cmdline.split(b"\0") or b"--emit-run-diagnostic" in cmdline):
                continue
            # The state field follows the command name in parentheses; "Z": ended, not yet reaped.
            if proc_file(pid, "stat").rsplit(b")", 1)[1].split()[0] != b"Z":
                pids.append(int(pid))
        except (OSError, ValueError, IndexError):
            pass
    return pids


def proc_file(pid, name):
    fd = os.open(f"/proc/{pid}/{name}", os.O_RDONLY)
    try:
        chunks = []
        while chunk := os.read(fd, 1 << 16):
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def engine_stops(home, run, limit=60):
    """Whether the run's engine has ended (or ends: a killed process may take a moment to go)."""
    deadline = time.monotonic() + limit
    while engine_pids(home, run):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def engines_settled(home, limit=120):
    """Waits until every engine left behind for HOME has ended or recorded its cycle (its pid in a
    run's event log); whether they all did. A driver that ends without its exit's stop (killed at
    its point) right after it started an engine leaves one that may not have written its first line
    yet: a fresh process started then finds nothing to repair (the log names the engine before, long
    gone), and reads the run as running once the line is there."""
    logs = Path(home) / ".quillmere" / "logs"
    deadline = time.monotonic() + limit
    while True:
        recorded = b"".join(read_or_nothing(log) for log in logs.glob("*/llm-calls.jsonl"))
        starting = [pid for pid in engine_pids(home)
                    if b"--emit-run-diagnostic" not in proc_cmdline(pid) and
                    not re.search(rb'"pid":%d[,}]' % pid, recorded)]
        if not starting:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def read_or_nothing(path):
    try:
        return path.read_bytes()
    except FileNotFoundError:  # taken away meanwhile (a delete's); any other failure fails the point
        return b""


def proc_cmdline(pid):
    try:
        return proc_file(pid, "cmdline")
    except OSError:
        return b""


def kill_engines(home):
    """Ends the engines a point left behind for HOME (a driver killed mid-command leaves its engine
    holding)."""
    for pid in engine_pids(home):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    # A killed process may take a moment to go: the files read next must not change meanwhile.
    deadline = time.monotonic() + 10
    while engine_pids(home) and time.monotonic() < deadline:
        time.sleep(0.02)


# The sanitizers' work that a driver killed on purpose cannot use: nothing reads what it finds (its
# exit code is not looked at; the same calls up to the same point run in the driver made to fail
# there, whose findings count), and its leak check never runs. What is left out is start-up work:
# the records of every global (kept for reports of overflows on them), a stack trace taken at every
# allocation (kept for reports), and the freed memory held back from reuse.
KILLED_SANITIZER_OPTIONS = "detect_leaks=0:report_globals=0:malloc_context_size=0:quarantine_size_mb=0"


def traced_env(slot, command, inject):
    """The traced driver's extra environment: the command's own, and for a driver killed at its
    point, the sanitizers' options without what only a driver that ends can use."""
    env = dict(command.env(slot) if command.env else {})
    if inject and ":signal=SIGKILL:" in inject:
        own = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (own + ":" if own else "") + KILLED_SANITIZER_OPTIONS
    return env


def run_launch(slot, command, inject, trace_path):
    """Starts the driver held before its setup, attaches strace to its UI thread, lets the setup run
    and waits for its first answer; (that reply or None, the driver's exit code)."""
    env = dict(traced_env(slot, command, inject), QUILLMERE_HEADLESS_SETUP_GATE="1")
    d = Driver(slot.home, slot.dir / "driver.log", env)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                tid = d.ui_thread()
                break
            except (RuntimeError, OSError):
                if d.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the driver's command thread never appeared")
                time.sleep(0.02)
        tracer = strace_attach(tid, trace_path, inject)
        try:
            d.proc.stdin.write(b"go\n")
            d.proc.stdin.flush()
            reply = d.call("get_output", {})
        except BrokenPipeError:
            reply = None
        finally:
            strace_detach(tracer)
    finally:
        code = d.close()
    return reply, code


# A pid above the largest the kernel hands out (pid_max is at most 2^22): never a live process.
GONE_PID = (1 << 22) + 1


def engine_left_paused(home):
    """The paused run as an engine leaves it: its cycle records the engine's pid (long gone)."""
    log = home / ".quillmere" / "logs" / RUN_PAUSED / "llm-calls.jsonl"
    write(log, f'{{"event":"cycle_start","ts":"2026-12-02T09:00:00Z","pid":{GONE_PID}}}\n')


def launch_fixture(home):
    """What a launch repairs and migrates: runs an earlier launch left "running", a cancel it could
    not save, a legacy mode and a subject still in .env."""
    state = home / ".quillmere"
    config = json.loads((state / "config.json").read_text())
    config.update(mode="cloud", tee_provider="other")
    write(state / "config.json", json.dumps(config, indent=2) + "\n")
    write(home / ".config" / "Quillmere" / ".env",
          f"# service\nTINFOIL_API_KEY={OLD_KEY}\nQUILLMERE_SUBJECT=Ana B.\nOTHER=1\n", 0o600)
    for name, log in ((RUN_LEFT_NO_PID, '{"event":"cycle_start","ts":"2026-12-05T09:00:00Z"}\n'),
                      (RUN_LEFT_NO_LOG, None)):
        run = state / "logs" / name
        write(run / "run.json", json.dumps({"agent": "app", "mode": "local", "status": "running"}, indent=2) + "\n")
        if log:
            write(run / "llm-calls.jsonl", log)
    paused_log = state / "logs" / RUN_PAUSED / "llm-calls.jsonl"
    line = '{"event":"cycle_cancelled","ts":"2026-12-02T10:00:00Z","reason":"user","message":"cancelled by user",' \
           '"schema":"llm-calls/v1"}'
    write(state / "unsaved-run-statuses.json", json.dumps([{
        "run": RUN_PAUSED, "status": "cancelled", "event_line": line,
        "log_size": paused_log.stat().st_size}], indent=2) + "\n")


RUN_LEFT_NO_PID = "2026-12-05T09-00-00Z-r1nd"
RUN_LEFT_NO_LOG = "2026-12-06T09-00-00Z-r2nl"
# The live engine rewrites its sidecar and stage files as it goes; the diagnostic child its report.
# A command that failed leaves the engine running, and the driver's exit then pauses it with a
# reason of its own in the pause flag (which the fresh process's view reads as "paused").
LIVE_VOLATILE = re.compile(r"^\.quillmere/cache/|" + re.escape(RUN_PAUSED) +
                           r"/(run\.json|llm-stats\.json|llm-calls\.jsonl|stages/|paused\.flag$)")
# A resume takes the pause flag away before its engine starts: cut short there, or with the folder's
# sync failing (answered as a failure), the run has no flag and reads "paused" through its last
# engine's pid all the same, which the fresh process's view checks.
RESUME_VOLATILE = re.compile(LIVE_VOLATILE.pattern + "|" + re.escape(RUN_PAUSED) + r"/paused\.flag$")
# The launch stamps the runs it repairs ("updated_at" in their sidecars).
LAUNCH_VOLATILE = re.compile("(" + re.escape(RUN_LEFT_NO_PID) + "|" + re.escape(RUN_LEFT_NO_LOG) + r")/run\.json$")
RUN_CONTROL_ERRORS = {"unlink": "EACCES", "unlinkat": "EACCES", "rename": "EACCES", "renameat": "EACCES",
                      "renameat2": "EACCES"}


def holding_env(slot):
    """The driver's environment for an engine that holds, running, once it has begun."""
    hold_file(slot).write_text("")
    return {"QUILLMERE_STANDIN_HOLD_FILE": str(hold_file(slot))}


def orphan_engine(driver, slot):
    """An engine an earlier launch left running (the paused run resumed in a driver killed then),
    and a run delete it had cut short (the run's log folder in the state's trash, its notes still in
    the vault). The launch that follows stops the one and finishes the other."""
    d = Driver(slot.home, slot.dir / "orphan.log", holding_env(slot))
    try:
        if d.call("app_version", {}) is None:
            raise RuntimeError("the driver did not start")
        make_live(d, slot)
    finally:
        d.proc.kill()
        d.proc.wait(60)
        d.log.close()
        wait_locks_let_go(d.proc.pid)
    state = slot.home / ".quillmere"
    for rel, text in notes("old").items():
        write(slot.home / VAULT / RUN_DONE / rel, text)
    (state / ".deleting").mkdir(mode=0o700, exist_ok=True)
    os.rename(state / "logs" / RUN_DONE, state / ".deleting" / ("run-" + RUN_DONE))


RUN_CONTROL_COMMANDS = [
    Command("pause_run", lambda h: {"runId": RUN_PAUSED}, fixture=engine_left_paused, label="pause_run (live)",
            env=holding_env, live=make_live, volatile=LIVE_VOLATILE, errors=RUN_CONTROL_ERRORS),
    Command("cancel_run", lambda h: {"runId": RUN_PAUSED}, fixture=engine_left_paused, label="cancel_run (live)",
            env=holding_env, live=make_live, volatile=LIVE_VOLATILE, errors=RUN_CONTROL_ERRORS),
    Command("resume_run", lambda h: {"runId": RUN_PAUSED}, fixture=engine_left_paused, env=holding_env,
            volatile=RESUME_VOLATILE, errors=RUN_CONTROL_ERRORS, then=resumed_running),
    Command("launch", lambda h: {}, fixture=launch_fixture, launch=True, volatile=LAUNCH_VOLATILE,
            errors=RUN_CONTROL_ERRORS),
    # Its looks at the engine (its files under /proc) and at the trash are made to fail as well.
    Command("launch", lambda h: {}, label="launch (engine left running, delete cut short)", launch=True,
            env=holding_env, live=orphan_engine, volatile=LIVE_VOLATILE, errors=RUN_CONTROL_ERRORS),
    # The delete of a run whose engine runs: stopped first, then the run taken whole.
    Command("delete_run", lambda h: {"runId": RUN_PAUSED}, [PAUSED_VAULT], fixture=engine_left_paused,
            label="delete_run (live)", env=holding_env, live=make_live, volatile=LIVE_VOLATILE, deletes=RUN_PAUSED),
]
COMMANDS = COMMANDS + RUN_CONTROL_COMMANDS


class Driver:
    """The headless driver in a child process: JSON lines in and out."""

    def __init__(self, home, log_path, extra_env=None, prefix=()):
        """prefix: a command line the driver runs under (setpriv, to run it as another user)."""
        env = dict(os.environ)
        env.update(HOME=str(home), QUILLMERE_RESOURCES_DIR=str(RESOURCES), QUILLMERE_HEADLESS_LANES="0")
        env.update(extra_env or {})
        env.pop("XDG_CONFIG_HOME", None)
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([*prefix, str(BIN)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     env=env, cwd=str(Path(home).parent))
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 1

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def call(self, cmd, args, timeout=60):
        """The reply ({"ok": ...} or {"error": ...}), or None when the driver ended first."""
        rid = self.next_id
        self.next_id += 1
        try:
            self.proc.stdin.write((json.dumps({"id": rid, "cmd": cmd, "args": args}) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            return None
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"{cmd}: no reply in {timeout} s")
            if line is None:
                return None
            msg = json.loads(line)
            if msg.get("id") == rid:
                return msg

    def ui_thread(self):
        for task in Path(f"/proc/{self.proc.pid}/task").iterdir():
            if (task / "comm").read_text().strip() == "headless-ui":
                return int(task.name)
        raise RuntimeError("the driver's command thread was not found")

    def close(self, timeout=60):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            code = self.proc.wait(timeout)
            wait_locks_let_go(self.proc.pid)
            return code
        finally:
            self.log.close()


def wait_locks_let_go(pid):
    """The next driver on the home is refused while a child this one was starting as it ended still
    holds its state folder's lock."""
    if not webdriver.wait_let_go([pid], 20):
        raise RuntimeError(f"the driver (pid {pid}) has ended, but a file lock it took is still held")


def strace_attach(tid, trace_path, inject=None):
    cmd = ["strace", "-p", str(tid), "-y", "-o", str(trace_path), "-e", "trace=" + ",".join(TRACED)]
    if inject:
        cmd += ["-e", "inject=" + inject]
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    line = proc.stderr.readline().decode()
    if "attached" not in line:
        proc.kill()
        raise RuntimeError(f"strace did not attach: {line.strip()} {proc.stderr.read().decode()}")
    return proc


def strace_detach(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    proc.wait(30)
    proc.stderr.close()


CALL_LINE = re.compile(r"^(\w+)\(")


def traced_calls(trace_path):
    """The calls of a trace, in order: (name, the line)."""
    calls = []
    for line in Path(trace_path).read_text(errors="replace").splitlines():
        m = CALL_LINE.match(line)
        if m and m.group(1) in TRACED:
            calls.append((m.group(1), line))
    return calls


# The vault root's README or its temporary, by path or beside the vault root's handle.
README_CALL = re.compile(r"/(Documents/Quillmere|" + re.escape(VAULT) + r")(/|>, \")\.?README\.md")
VAULT_SYNC = re.compile(r"^fsync\(\d+</[^>]*/(Documents/Quillmere|" + re.escape(VAULT) + r")>\)")


def summary_call(calls, line):
    """Whether a traced call is one of the vault summary's write: a call on the README or its
    temporary, or the sync of the vault root right after the README took its name."""
    if README_CALL.search(line):
        return True
    at = next((i for i, (_, l) in enumerate(calls) if l == line), None)
    return bool(at and VAULT_SYNC.match(line) and README_CALL.search(calls[at - 1][1])
                and calls[at - 1][0].startswith("rename"))


def sampled(points, most):
    """The points, or past `most` of them the first of each kind and the rest spread evenly."""
    if most <= 0 or len(points) <= most:
        return points
    firsts = {}
    for p in points:
        firsts.setdefault(p[0], p)
    chosen = set(firsts.values())
    room = max(most - len(chosen), 2)
    for i in range(room):
        chosen.add(points[round(i * (len(points) - 1) / (room - 1))])
    return [p for p in points if p in chosen]


def numbered(calls):
    """Each call with N: it is the N-th call of its kind (what strace's when=N hits)."""
    counts = {}
    for name, line in calls:
        counts[name] = counts.get(name, 0) + 1
        yield name, counts[name], line


def crash_points(calls):
    """(call, N) for the N-th call of its kind, of the write-type calls; sampled past MAX_POINTS."""
    return sampled([(name, n) for name, n, _ in numbered(calls) if name in CALL_ERRORS], MAX_POINTS)


# A call on an entry of the user's (the slot's HOME, or its stick), as strace -y shows it.
USERS_PATH = re.compile(r"/slot\d+/home[/\">]|/stick\d+[/\">]")


# A look at another process: one of its files under /proc, as strace -y shows it.
OTHER_PROCESS = re.compile(r"/proc/\d+/(\w+)")


def read_points(calls, most=MAX_READ_POINTS):
    """(call, N) of the reads of the user's files (opens for reading, listings, reads, looks at an
    entry or a link; the session's log left out), sampled past MAX_READ_POINTS; and of the looks at
    other processes, the first call of each kind on each of their files (a handful, all taken: a
    repair decided on one that failed is what they are there to find)."""
    points, looks = [], {}
    for name, n, line in numbered(calls):
        if name not in READ_ERRORS or "/sessions/" in line:
            continue
        if name == "openat" and re.search(r"O_(WRONLY|RDWR|CREAT)", line):
            continue
        other = OTHER_PROCESS.search(line)
        if other:
            looks.setdefault((name, other.group(1)), (name, n))
        elif USERS_PATH.search(line):
            points.append((name, n))
    chosen = set(sampled(points, most)) | set(looks.values())
    return [(name, n) for name, n, _ in numbered(calls) if (name, n) in chosen]


# --- what the state folder holds --------------------------------------------------------------

# Temporaries a command makes and the next one clears: the vault's and the export's staging and
# set-aside folders and the README's temporary are hidden entries beside the notes.
SCRATCH = re.compile(r"(\.tmp$|^\.new-|^\.removing$|^run-diagnostic|^\.quillmere-(new|old)$|"
                     r"^\..+\.quillmere-(new|old|tmp)$|^\.deleting$|^\.quillmere-deleting$|^\.partial-|"
                     r"^\.unfinished-exports$)")
# A copy of a folder of notes kept beside it while it is replaced.
HIDDEN_COPY = re.compile(r"^\..+\.quillmere-(new|old)$")


def is_scratch(rel):
    return any(SCRATCH.search(part) for part in rel.parts)


def files_of(home):
    """Every file under HOME (its bytes; a link's target text), but the session folders and the lock;
    and those on the slot's stick, under "stick/". The slot's own paths in them read "$HOME" and
    "$STICK", so that points run in any slot compare."""
    out = {}
    own = ((str(home).encode(), b"$HOME"), (str(stick_of(home)).encode(), b"$STICK"))
    stick = stick_of(home)
    for top, prefix in ((home, Path()), (stick, Path("stick"))):
        if top == stick and not os.path.ismount(stick):
            continue
        for path in sorted(top.rglob("*")):
            rel = prefix / path.relative_to(top)
            if rel.parts[:2] == (".quillmere", "sessions") or rel == Path(".quillmere/instance.lock"):
                continue
            try:
                if path.is_symlink():
                    out[rel] = b"link:" + os.readlink(path).encode()
                elif path.is_file():
                    out[rel] = path.read_bytes()
                else:
                    continue
            except FileNotFoundError:
                # A live engine's temporary, renamed into place between the listing and the read;
                # any other file gone meanwhile fails the point.
                if is_scratch(rel):
                    continue
                raise
            for mine, shown in own:
                out[rel] = out[rel].replace(mine, shown)
    return out


def raise_it(error):
    raise error


def state_digest(home, files):
    """A digest of the state a fresh process starts from: the files (as files_of gives them), and the
    kind and mode of every entry, folders included."""
    digest = hashlib.sha256()
    stick = stick_of(home)
    for top, prefix in ((home, "."), (stick, "stick")):
        if top == stick and not os.path.ismount(stick):
            continue
        # A folder that cannot be listed fails the point: a digest without it could match another state.
        for folder, dirs, names in os.walk(top, onerror=raise_it):
            dirs.sort()
            for name in sorted(dirs + names):
                path = os.path.join(folder, name)
                rel = os.path.join(prefix, os.path.relpath(path, top))
                if rel.startswith("./.quillmere/sessions") or rel == "./.quillmere/instance.lock":
                    continue
                try:
                    mode = os.lstat(path).st_mode
                except FileNotFoundError:
                    # A temporary renamed into place since the listing (as files_of passes it over).
                    if is_scratch(Path(rel)):
                        continue
                    raise
                digest.update(b"%s\0%o\0" % (rel.encode(errors="surrogateescape"), mode))
    for rel in sorted(files, key=str):
        digest.update(b"%s\0%d\0" % (str(rel).encode(errors="surrogateescape"), len(files[rel])))
        digest.update(files[rel])
    return digest.hexdigest()


# What a fresh process made of a state (by its digest): its view, the files once its start had run, and
# the files its run left holding a key.
FRESH_STATES = {}


def view_of(home, log_path):
    """What a fresh process shows of the state (it starts, repairs and reads as the application does)."""
    d = Driver(home, log_path)
    try:
        view = {}
        for cmd in ("get_config", "get_settings", "needs_wizard", "list_runs", "local_model_status"):
            reply = d.call(cmd, {})
            if reply is None or "ok" not in reply:
                raise AssertionError(f"fresh process: {cmd} failed: {reply}")
            view[cmd] = reply["ok"]
        view["list_runs"] = {r.get("id") or r.get("run_id"): r.get("status") for r in view["list_runs"]}
        view["local_model_status"].pop("path", None)  # the slot's own HOME
        convos = {}
        chats = home / ".quillmere" / "chats"
        names = sorted(p.name for p in chats.iterdir()) if chats.is_dir() else []
        if names:  # an empty folder would make the listing create the first conversation
            reply = d.call("chatbot_list_conversations", {})
            for row in reply.get("ok", []):
                loaded = d.call("chatbot_load_conversation", {"id": row["id"]}).get("ok")
                convos[row["name"]] = {"short_id": row["short_id"], "alias": row["alias"], "last_ts": row["last_ts"],
                                       "transcript": loaded}
        view["conversations"] = convos
    finally:
        code = d.close()
    if code != 0:
        raise AssertionError(f"fresh process ended with {code}")
    # The slot's own paths (the configured vault) read alike in every slot.
    return json.loads(json.dumps(view).replace(json.dumps(str(home))[1:-1], "$HOME"))


def appended_whole(old, now):
    """A log that holds its old bytes and whole new lines after them."""
    if not now.startswith(old):
        return False
    for line in now[len(old):].split(b"\n")[:-1] if now.endswith(b"\n") else [b"x"]:
        try:
            json.loads(line)
        except ValueError:
            return False
    return True


# The stamp of a cycle event: the time the command wrote it.
EVENT_STAMP = re.compile(rb'"ts":"[0-9T:.\-]+Z"')


def made_alike(files, before):
    """The files with what differs between two runs of one command made alike: the stamps of the
    cycle events appended to a log, and the names of the conversations made (their stamp, their
    short id, and the folder named by both)."""
    def convos(of):
        return {p.parts[2] for p in of if p.parts[:2] == (".quillmere", "chats") and len(p.parts) > 3}
    made = sorted(convos(files) - convos(before))
    out = {}
    for rel, data in files.items():
        old = before.get(rel)
        if rel.suffix == ".jsonl" and old is not None and data.startswith(old):
            data = old + EVENT_STAMP.sub(b'"ts":"<now>"', data[len(old):])
        for i, name in enumerate(made):
            data = data.replace(name[:20].encode(), b"<stamp %d>" % i)
            data = data.replace(b'"%s"' % name[21:].encode(), b'"<short id %d>"' % i)
            if rel.parts[:3] == (".quillmere", "chats", name):
                rel = Path(".quillmere", "chats", f"<made {i}>", *rel.parts[3:])
        out[rel] = data
    return out


def check_files(before, after, now, volatile=None, made_checked_apart=True):
    """made_checked_apart: a conversation the command made is left out here (check_view checks it
    whole); without it, every file counts."""
    faults = []
    for rel in sorted(set(before) | set(after) | set(now), key=str):
        if is_scratch(rel):
            continue
        if volatile and volatile.search(str(rel)):
            # Written by a live engine as well (its own stamps): only whole lines are checked.
            if rel.suffix == ".jsonl" and rel in now and not appended_whole(b"", now[rel]):
                faults.append(f"{rel}: holds a torn line")
            if rel.suffix == ".json" and rel in now:
                try:
                    json.loads(now[rel])
                except ValueError:
                    faults.append(f"{rel}: is not whole JSON")
            continue
        got, old, new = now.get(rel), before.get(rel), after.get(rel)
        if got in (old, new):
            continue
        if rel.suffix == ".jsonl" and old is not None and got is not None and appended_whole(old, got):
            continue
        if made_checked_apart and rel.parts[:2] == (".quillmere", "chats") and len(rel.parts) > 3 and \
                rel.parts[2] not in {p.parts[2] for p in before if len(p.parts) > 3}:
            continue  # a conversation made by the command: checked as a whole below
        what = "missing" if got is None else f"{len(got)} bytes"
        faults.append(f"{rel}: {what}, neither the old ({None if old is None else len(old)} bytes) "
                      f"nor the new ({None if new is None else len(new)} bytes) content")
    return faults


def check_view(before, after, now):
    faults = []
    for key in ("get_config", "get_settings", "needs_wizard", "local_model_status"):
        if now[key] not in (before[key], after[key]):
            faults.append(f"{key}: {json.dumps(now[key])[:200]} is neither the old nor the new answer")
    for run, status in now["list_runs"].items():
        allowed = {before["list_runs"].get(run), after["list_runs"].get(run)}
        if status not in allowed:
            faults.append(f"run {run} reads {status!r}, expected one of {sorted(map(str, allowed))}")
    for name, convo in now["conversations"].items():
        if name in before["conversations"] or name in after["conversations"]:
            if convo not in (before["conversations"].get(name), after["conversations"].get(name)):
                faults.append(f"conversation {name}: neither as before nor as after: {json.dumps(convo)[:300]}")
        elif convo["short_id"] != name[21:] or not isinstance(convo["transcript"], dict):
            faults.append(f"new conversation {name} is not whole: {json.dumps(convo)[:300]}")
    return faults


# The entries of a run's vault folder that its writes replace; every other entry is the user's.
VAULT_MANAGED = {"0-inputs", "1-facts", "2-entities", "3-patterns", "4-insights.md", "5-actions.md", "index.md"}


def put_back_set_aside(files):
    """The files as the next start finds them: a folder of notes replaced on a file system that
    cannot exchange goes aside whole (".<name>.quillmere-old") before its new copy takes its name;
    cut short between the two, it is put back. The user's own entries (an export's hidden ones, a
    vault folder's others) that a copy beside the folder still holds are carried into it, each
    unless the folder has an entry of that name."""
    out = dict(files)
    for rel in files:
        for i, part in enumerate(rel.parts):
            m = re.match(r"^\.(.+)\.quillmere-old$", part)
            if not m:
                continue
            folder = Path(*rel.parts[:i], m.group(1))
            if not any(other.parts[:i + 1] == folder.parts for other in files):
                out[Path(folder, *rel.parts[i + 1:])] = out.pop(rel)
            break
    for rel in list(out):
        for i, part in enumerate(rel.parts[:-1]):
            m = HIDDEN_COPY.match(part)
            if not m:
                continue
            folder, name = Path(*rel.parts[:i], part[1:part.rindex(".quillmere-")]), rel.parts[i + 1]
            users = name not in VAULT_MANAGED if rel.parts[:i] == (VAULT,) else name.startswith(".")
            there = [other for other in out if other.parts[:i + 1] == folder.parts]
            if users and there and not any(other.parts[:i + 2] == folder.parts + (name,) for other in there):
                out[Path(folder, *rel.parts[i + 1:])] = out.pop(rel)
            break
    return out


def groups_of(files):
    """The objects a delete takes whole: each run (its log folder and its vault folder), each
    model folder and the response cache, as the set of their files' paths (scratch left out)."""
    groups = {}
    for rel in files:
        if is_scratch(rel):
            continue
        parts = rel.parts
        if parts[:2] == (".quillmere", "logs") and len(parts) > 3:
            groups.setdefault(("run", parts[2]), set()).add(rel)
        elif parts[:1] == (VAULT,) and len(parts) > 2:
            groups.setdefault(("run", parts[1]), set()).add(rel)
        elif parts[:2] == (".quillmere", "cache") and len(parts) > 2:
            groups.setdefault(("cache", "all"), set()).add(rel)
        elif parts[:2] == (".quillmere", "models") and len(parts) > 4:
            groups.setdefault(("model", "/".join(parts[2:4])), set()).add(rel)
    return groups


def check_groups(before, after, now):
    """Each run and model is whole as before, whole as after, or gone where the command removes it."""
    faults = []
    old, new, got = groups_of(before), groups_of(after), groups_of(now)
    for key in sorted(set(old) | set(new) | set(got)):
        have = got.get(key, set())
        if have in (old.get(key, set()), new.get(key, set())):
            continue
        missing = sorted(map(str, (old.get(key, set()) | new.get(key, set())) - have))[:3]
        faults.append(f"{key[0]} {key[1]} is neither whole nor gone: {len(have)} files, missing {missing}")
    return faults


def check_deleted_run(run, before, reply, now, view):
    """A deleted run is gone or whole (every file it held, a live engine's own ones perhaps
    rewritten or added to), as the answer says: gone after ok, whole and listed after an error."""
    old, have = groups_of(before).get(("run", run), set()), groups_of(now).get(("run", run), set())
    listed = run in view["list_runs"]
    faults = []
    if have and not old <= have:
        faults.append(f"run {run} is neither whole nor gone: missing {sorted(map(str, old - have))[:3]}")
    if reply and "ok" in reply and (have or listed):
        faults.append(f"the delete of {run} answered ok, but the run is still there (listed: {listed})")
    if reply and "error" in reply and not (have and listed):
        faults.append(f"the delete of {run} answered {reply['error']!r}, but the run is gone "
                      f"({len(have)} files, listed: {listed})")
    return faults


def kept(files):
    return {rel: data for rel, data in files.items() if not is_scratch(rel)}


def key_holders(top):
    """The files under a folder that hold a key, with the bytes they hold."""
    held = {}
    for path in top.rglob("*"):
        if path.is_file() and not path.is_symlink():
            data = read_or_nothing(path)  # a live engine's temporary may be renamed away meanwhile
            if any(key.encode() in data for key in (OLD_KEY, NEW_KEY)):
                held[path] = data
    return held


def check_keys(home, view, top=None, leave_out=None):
    """The files under HOME (or a folder of it) holding a key while none is stored; leave_out: files
    (with the bytes they held) not to count."""
    if view["get_settings"].get("tinfoil_key_set"):
        return []
    return [f"{path.relative_to(home)} holds a key while none is stored"
            for path, data in key_holders(top or home).items() if (leave_out or {}).get(path) != data]


# --- running a point ----------------------------------------------------------------------------

class Stick:
    """An exFAT file system on a loop device through exfat-fuse, as a USB stick is: it cannot
    exchange two entries in one step. Each slot mounts its own; all are taken down at the end."""

    mounted = []  # (mount point, loop device)

    @classmethod
    def mount(cls, where, size_mb=64):
        if os.path.ismount(where):
            return
        where.mkdir(parents=True, exist_ok=True)
        image = where.parent / (where.name + ".img")
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        subprocess.run(["mkfs.exfat", str(image)], check=True, capture_output=True)
        device = subprocess.run(["losetup", "-f", "--show", str(image)], check=True, capture_output=True,
                                text=True).stdout.strip()
        cls.mounted.append((where, device))
        subprocess.run(["mount.exfat-fuse", device, str(where)], check=True, capture_output=True)
        if not os.path.ismount(where):
            raise RuntimeError(f"{where} did not mount")

    @classmethod
    def unmount_all(cls):
        for where, device in reversed(cls.mounted):
            subprocess.run(["umount", str(where)], capture_output=True)
            subprocess.run(["losetup", "-d", device], capture_output=True)
        cls.mounted.clear()

    @staticmethod
    def empty(where):
        for entry in where.iterdir():
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()

    @classmethod
    def why_not(cls, base):
        """Why an exFAT stick cannot be mounted here (nothing when it can)."""
        missing = [tool for tool in ("mkfs.exfat", "mount.exfat-fuse", "losetup") if not shutil.which(tool)]
        if missing:
            return f"{', '.join(missing)} missing (exfatprogs, exfat-fuse)"
        probe = base / "stick-probe"
        try:
            cls.mount(probe, 8)
        except (OSError, subprocess.CalledProcessError, RuntimeError) as e:
            detail = getattr(e, "stderr", None)
            return f"no exFAT mount here: {(detail.decode(errors='replace').strip() if detail else e)}"
        return None


class Slot:
    """One worker's folder: the HOME every point of a command runs in (the same path each time, so
    that paths the fixture stored stay right) and the fixture kept beside it."""

    def __init__(self, base, index):
        self.dir = base / f"slot{index}"
        self.home = self.dir / "home"
        self.fixture = self.dir / "fixture"
        self.prepared = None
        # Whether a delete answered ok had stopped the run's engine by the time of its answer.
        self.engine_stopped = True
        # What the command's own checks of its answer and of the driver right after it found.
        self.then_faults = []
        self.stick = stick_of(self.home)
        self.stick_fixture = base / f"stick{index}-fixture"

    def prepare(self, command):
        if self.prepared == command.title():
            return
        self.clear(self.dir)
        self.home.mkdir(parents=True)
        base_fixture(self.home)
        if command.fixture:
            command.fixture(self.home)
        if command.stick:
            Stick.mount(self.stick)
        if os.path.ismount(self.stick):
            Stick.empty(self.stick)
        if command.prelude:
            d = Driver(self.home, self.dir / "prelude.log")
            for cmd, args in command.prelude:
                reply = cmd(d, self.home) if callable(cmd) else d.call(cmd, args(self.home))
                if not reply or "ok" not in reply:
                    raise RuntimeError(f"prelude {cmd}: {reply}")
            if d.close() != 0:
                raise RuntimeError("prelude driver failed")
        user_entries(self.home, self.stick if command.stick else self.home / EXPORTS)
        shutil.rmtree(self.home / ".quillmere" / "sessions", ignore_errors=True)
        shutil.copytree(self.home, self.fixture, symlinks=True)
        shutil.rmtree(self.stick_fixture, ignore_errors=True)
        if os.path.ismount(self.stick):
            shutil.copytree(self.stick, self.stick_fixture, symlinks=True)
        self.prepared = command.title()

    def clear(self, folder):
        """Removes a folder of the slot; an engine an earlier point left (a live engine, its
        diagnostic child) is ended first, and the removal is tried again while such a process still
        adds to it."""
        for _ in range(100):
            kill_engines(self.home)
            shutil.rmtree(folder, ignore_errors=True)
            if not folder.exists():
                return
            time.sleep(0.1)
        raise RuntimeError(f"{folder} could not be removed")

    def restore(self):
        self.clear(self.home)
        shutil.copytree(self.fixture, self.home, symlinks=True)
        if os.path.ismount(self.stick):
            Stick.empty(self.stick)
            shutil.copytree(self.stick_fixture, self.stick, symlinks=True, dirs_exist_ok=True)

    def run(self, command, inject, trace_path):
        """Runs the command with strace attached; (reply or None, the driver's exit code, the files
        before the command when live steps came first)."""
        self.engine_stopped = True
        self.then_faults = []
        if command.launch:
            live_files = None
            if command.live:
                command.live(None, self)
                live_files = files_of(self.home)
            reply, code = run_launch(self, command, inject, trace_path)
            return reply, code, live_files
        d = Driver(self.home, self.dir / "driver.log", traced_env(self, command, inject))
        live_files = None
        try:
            if d.call("app_version", {}) is None:
                raise RuntimeError("the driver did not start")
            if command.live:
                command.live(d, self)
                live_files = files_of(self.home)
            tracer = strace_attach(d.ui_thread(), trace_path, inject)
            try:
                reply = command.flow(d, self.home) if command.flow else d.call(command.name, command.args(self.home))
            finally:
                strace_detach(tracer)
            # Checked before the driver's exit, which stops every engine it started.
            self.engine_stopped = not (command.deletes and reply and "ok" in reply) or \
                engine_stops(self.home, command.deletes)
            if reply and "ok" in reply:
                self.then_faults = (command.answer(reply) if command.answer else []) + \
                    (command.then(d) if command.then else [])
        finally:
            code = d.close()
        return reply, code, live_files


def reference(slot, command, work):
    """The clean run: the state before and after, and the calls the command made."""
    slot.prepare(command)
    slot.restore()
    before_files = files_of(slot.home)
    before_view = view_of(slot.home, work / "view.log")
    slot.restore()
    trace = work / f"{command.title().replace(' ', '_')}.trace"
    reply, code, live_files = slot.run(command, None, trace)
    kill_engines(slot.home)
    if not reply or "ok" not in reply or code != 0 or slot.then_faults:
        raise RuntimeError(f"{command.title()}: the clean run failed: {reply} (exit {code}) {slot.then_faults}")
    if live_files is not None:
        before_files = live_files
    after_files = files_of(slot.home)
    after_view = view_of(slot.home, work / "view.log")
    return before_files, before_view, after_files, after_view, traced_calls(trace), answer_of(slot, reply)


def answer_of(slot, reply):
    """An ok answer as any slot gives it (the slot's own paths read "$HOME")."""
    return json.loads(json.dumps(reply["ok"]).replace(json.dumps(str(slot.home))[1:-1], "$HOME"))


def run_point(slot, command, ref, point, mode):
    name, n = point
    slot.prepare(command)
    slot.restore()
    if mode == "read":
        error = READ_ERRORS[name]
    else:
        error = "EACCES" if mode == "deny" else command.errors.get(name, CALL_ERRORS[name])
    inject = f"{name}:signal=SIGKILL:when={n}" if mode == "kill" else f"{name}:error={error}:when={n}"
    trace = slot.dir / "point.trace"
    # An engine a killed driver leaves holding is the fresh process's to repair (the view below),
    # once it has recorded its cycle: one still starting would record it after the repair had looked.
    reply, code, _ = slot.run(command, inject, trace)
    faults = [] if engines_settled(slot.home) else ["an engine the driver left never recorded its cycle nor ended"]
    calls = traced_calls(trace)
    injected = [line for _, line in calls if "INJECTED" in line]
    if mode != "kill" and command.launch and code != 0:
        faults.append(f"the traced launch ended with {code}")
    if mode != "kill" and not command.launch:
        if code != 0:
            faults.append(f"the traced driver ended with {code}")
        home = str(slot.home)
        for line in injected:
            call = CALL_LINE.match(line).group(1)
            # The session's log is not the user's data: its folder made again after a reset neither.
            stored = home in line and not re.search(r'/sessions[/"]', line)
            creates = call != "openat" or re.search(r"O_(WRONLY|RDWR|CREAT)", line)
            # A folder that was there before stays whatever its mkdir answered.
            made = re.search(r'"([^"]+)"', line)
            existed = call in ("mkdir", "mkdirat") and made and any(
                str(slot.home / rel).startswith(made.group(1).rstrip("/") + "/") for rel in ref[0])
            # The vault root's README (the default vault's or the configured one's, or its temporary)
            # is a summary whose failure the notes' write and a run's delete log, not report.
            readme = summary_call(calls, line)
            if reply and "ok" in reply and stored and creates and call in MUST_REPORT and not existed and not readme:
                faults.append(f"answered ok after a failed {line.strip()[:200]}")
    now_files = files_of(slot.home)
    faults += check_files(ref[0], ref[2], put_back_set_aside(now_files), command.volatile)
    if reply and "ok" in reply:
        faults += slot.then_faults
    # A read that failed is never "nothing there": answered ok, the command has done all it does,
    # as the clean run did it (its stamps and the names it made aside; the vault root's README is a
    # summary whose failure the notes' write logs, not reports).
    if mode == "read" and reply and "ok" in reply and not command.launch:
        undone = made_alike({rel: data for rel, data in now_files.items() if rel != Path(VAULT, "README.md")}, ref[0])
        after = made_alike({rel: data for rel, data in ref[2].items() if rel != Path(VAULT, "README.md")}, ref[0])
        failed = injected[0].strip()[:160] if injected else name
        faults += [f"answered ok after a failed {failed}, but {f}"
                   for f in check_files(after, after, undone, command.volatile, made_checked_apart=False)]
    # A command that only reads answers what the clean run answered, or says that it could not read.
    if mode == "read" and command.reads_only() and reply and "ok" in reply and command.read_answer:
        failed = injected[0].strip()[:160] if injected else name
        faults += [f"after a failed {failed}: {f}" for f in command.read_answer(answer_of(slot, reply), ref[5])]
    elif mode == "read" and command.reads_only() and reply and "ok" in reply and answer_of(slot, reply) != ref[5]:
        failed = injected[0].strip()[:160] if injected else name
        faults.append(f"answered {json.dumps(reply['ok'])[:200]} after a failed {failed}, "
                      f"but the clean run answered {json.dumps(ref[5])[:200]}")
    if mode == "read" and command.read_error and reply and "error" in reply:
        failed = injected[0].strip()[:160] if injected else name
        faults += [f"after a failed {failed}: {f}" for f in command.read_error(str(reply["error"]))]
    # A call that failed where the clean run changed something, and left everything as it was, did
    # nothing: it must not say it did.
    if mode != "kill" and not command.volatile and reply and "ok" in reply and kept(now_files) == kept(ref[0]) != kept(ref[2]):
        faults.append(f"answered ok after a failed {injected[0].strip()[:200] if injected else name} "
                      "though nothing was done")
    # A state folder that is exactly the one before or the one after, with nothing left over,
    # shows what that one showed; any other is read by a fresh process, whose start finishes what
    # was cut short: then each run and model is whole or gone. A state another point of the command
    # left before (a kill and a failure at one call often leave the same) shows what it showed then,
    # and its start leaves what it left then; not so where a live engine is part of the state.
    same = [view for files, view in ((ref[0], ref[1]), (ref[2], ref[3])) if files == now_files]
    digest = state_digest(slot.home, now_files) if not same and not (command.volatile or command.live) else None
    seen = FRESH_STATES.get(digest)
    view = None
    try:
        sessions = slot.home / ".quillmere" / "sessions"
        if seen:
            # The state's files as that start left them were looked at then; the logs of this
            # point's own driver are looked at now.
            view = seen[0]
            faults += seen[2] + check_keys(slot.home, view, sessions)
        else:
            held = key_holders(sessions)
            view = same[0] if same else view_of(slot.home, slot.dir / "view.log")
            faults += check_keys(slot.home, view)
        faults += check_view(ref[1], ref[3], view)
        if command.deletes and command.deletes not in view["list_runs"] and not engine_stops(slot.home, command.deletes):
            faults.append(f"run {command.deletes} is gone but its engine still runs")
    except (AssertionError, TimeoutError) as e:
        faults.append(str(e))
    finally:
        kill_engines(slot.home)
    final_files = now_files if same else seen[1] if seen else files_of(slot.home)
    if digest and not seen and view is not None:
        # The files holding a key once the start had run count again, but the logs of this point's driver.
        FRESH_STATES[digest] = (view, final_files, check_keys(slot.home, view, leave_out=held))
    # What a replacement of a folder of notes cut short leaves beside it is finished by the start.
    left = sorted({str(Path(*rel.parts[:i + 1])) for rel in final_files for i, part in enumerate(rel.parts)
                   if HIDDEN_COPY.match(part)})
    if left and not command.volatile:
        faults.append(f"hidden copies left after a start: {left[:3]}")
    # Files a live engine rewrites are not the command's: whole-or-gone is judged on the rows whose
    # runs hold still (the launch's included).
    if not command.volatile or command.launch:
        faults += check_groups(ref[0], ref[2], final_files)
    # A start cut short, or failing at a call, leaves to the next start what it did not do: once the
    # fresh process has started, everything is as after the clean start (a repair decided on a failed
    # look, or work dropped after one, would show here for good).
    if command.launch and not same:
        settled = made_alike(final_files, ref[0])
        clean = made_alike(ref[2], ref[0])
        faults += [f"after the next start: {f}"
                   for f in check_files(clean, clean, settled, command.volatile, made_checked_apart=False)]
    if command.deletes and view is not None:
        if not slot.engine_stopped:
            faults.append(f"the delete of {command.deletes} answered ok while its engine still ran")
        faults += check_deleted_run(command.deletes, ref[0], reply, final_files, view)
    return faults


def main(argv):
    if not shutil.which("strace"):
        print("crash points: strace is missing (scripts/deps installs it)", file=sys.stderr)
        return 1
    if not BIN.exists():
        print(f"crash points: no headless driver at {BIN}", file=sys.stderr)
        return 1
    wanted = set(argv)
    commands = [c for c in COMMANDS if not wanted or c.name in wanted or c.title() in wanted]
    base = Path(tempfile.mkdtemp(prefix="qm-crash-points-"))
    failed = {}
    started = time.monotonic()
    try:
        if any(c.flow for c in commands):
            why = bundle_page_flow(base)
            if why:
                for c in commands:
                    if c.flow:
                        print(f"{c.title()}: the clean run failed: {why}", flush=True)
                        failed[c.title()] = [((("the clean run", 0), "none"), [why])]
                commands = [c for c in commands if not c.flow]
        if any(c.stick for c in commands):
            why = Stick.why_not(base)
            if why:
                for c in commands:
                    if c.stick:
                        print(f"{c.title()}: skipped: {why}", flush=True)
                commands = [c for c in commands if not c.stick]
        slots = queue.Queue()
        for i in range(JOBS):
            slots.put(Slot(base, i))

        def in_a_slot(work, *args):
            slot = slots.get()
            try:
                return work(slot, *args)
            finally:
                slots.put(slot)

        def clean_run(slot, command):
            return reference(slot, command, slot.dir)

        def point(slot, command, ref, job):
            try:
                return run_point(slot, command, ref, *job)
            except Exception as e:  # a point that cannot run is a failure, reported as such
                return [f"{type(e).__name__}: {e}"]

        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            # Every command's clean run, then every point of every command in one queue, so that
            # no worker waits for the last points of one command before the next one starts.
            refs = [(command, pool.submit(in_a_slot, clean_run, command)) for command in commands]
            queued = []
            for command, ref_future in refs:
                try:
                    ref = ref_future.result()
                except Exception as e:  # no clean run (strace cannot attach, the command fails): told
                    print(f"{command.title()}: the clean run failed", flush=True)
                    failed[command.title()] = [((("the clean run", 0), "none"), [f"{type(e).__name__}: {e}"])]
                    continue
                points = crash_points(ref[4])
                if os.environ.get("QUILLMERE_CRASH_POINTS_VERBOSE"):
                    for _, line in ref[4]:
                        print("    " + line[:160])
                # A command with failures of its own (run control) is not denied again.
                jobs = [(p, mode) for p in points for mode in ("kill", "fail", "deny") if mode in command.modes
                        and (mode != "deny" or (p[0] in DENIED_CALLS and not command.errors))]
                if command.reads_only():
                    points = []
                reads = read_points(ref[4], 0 if command.every_read else MAX_READ_POINTS) \
                    if "read" in command.modes else []
                jobs += [(p, "read") for p in reads]
                futures = [(job, pool.submit(in_a_slot, point, command, ref, job)) for job in jobs]
                queued.append((command, len(ref[4]), len(points), len(reads), futures))
            for command, calls, points, reads, futures in queued:
                bad = [(job, f) for job, f in ((job, future.result()) for job, future in futures) if f]
                print(f"{command.title()}: {calls} calls, {points} write points, {reads} read points, "
                      f"{len(futures)} runs, {len(bad)} failing", flush=True)
                if bad:
                    failed[command.title()] = bad
    finally:
        Stick.unmount_all()
        shutil.rmtree(base, ignore_errors=True)
    for name, bad in failed.items():
        print(f"FAILED: {name}")
        for (point, mode), faults in bad[:8]:
            print(f"  {mode} at {point[0]} #{point[1]}:")
            for f in faults[:4]:
                print(f"    {f}")
        if len(bad) > 8:
            print(f"  ... and {len(bad) - 8} more points")
    print(f"crash points: {time.monotonic() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

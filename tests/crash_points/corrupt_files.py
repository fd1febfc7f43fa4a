#!/usr/bin/env python3
"""Corrupt files: each stored file the application reads and later writes is damaged as a failing
disk, a sync tool or a slip of a hand edit leaves it (one byte that is not UTF-8, cut in half, a
trailing comma, empty, a folder in its place, unreadable by its mode); then the commands the page
runs at start and on use run through the headless driver, as the page runs them, whatever the
answers before. It holds when:
- the damaged file is still there as it was, or set aside beside itself under
  "<name>.unreadable-<stamp>" holding the same bytes (a folder in its place is still there, with
  what it holds);
- the read whose answer the page shows (and would save back) answered an error;
- a file that still reads as what it is (a key file cut short is still a key file) keeps every line
  it held but the one the command changes;
- the driver ends cleanly.

A run's own files (its "run.json", its "config.json" sidecar, its call log) are damaged the same
ways, and the page's commands on the run follow: the list, the run details' call table, the notes'
write and the export, a cancel and the list again; then, at the next start, the list, a resume and
the delete. It holds when, besides the above:
- every list shows the run: a damaged record as one row that says so and names the file, and
  nothing else of the run; a call log whose line is damaged as the run, whose cancel, once answered
  ok, reads "cancelled" then and at the next start; a log that cannot be read with its error;
- a resume over a damaged record is an error naming the file;
- a delete answered ok leaves nothing of the run, its notes and the vault's summary line included;
  answered with an error, it keeps the damaged bytes.

Each stage file of a finished run (its documents, facts, entities, patterns, insights, actions and
the markers beside them) is damaged the same ways once the page has exported the run, and the page's
own export flow (tests/crash_points/page_export.ts) runs again over the earlier export, answering
Replace. It holds when:
- the export fails naming the damaged file, and the notes in the vault and in the earlier export
  are byte for byte as they were; or the export answers ok with those notes byte for byte as they
  were (a file the notes are not made from);
- where the damage leaves a file of its kind (a document cut short, with a comma added or emptied
  is still text; an emptied JSON-lines file holds no lines; one cut inside its last line holds the
  lines before it, that last line being one the engine may still be writing), the export answers ok
  with the notes a first export of the file as it now is writes;
- the damaged file is kept as above.

Run as root, the driver runs as another uid (setpriv) over a home of that uid: a mode that
forbids reading then forbids it, as it does for the user.

Run: tests/crash_points/corrupt_files.py [file ...]  (QUILLMERE_HEADLESS_BIN,
QUILLMERE_RESOURCES_DIR; QUILLMERE_JOBS cases at a time).
"""
import concurrent.futures
import json
import os
import shutil
import sys
import tempfile
import typing
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import crash_points as cp  # noqa: E402

# The uid the driver runs as when the test runs as root (no password entry: a plain user).
PLAIN_UID = 4242


def one_byte_not_utf8(data):
    middle = len(data) // 2
    return data[:middle] + b"\xff" + data[middle + 1:]


def cut_in_half(data):
    return data[:len(data) // 2]


def trailing_comma(data):
    """A comma before the last character that is not white space: `{"a": 1,}`, `KEY=,1`."""
    end = len(data.rstrip())
    return data[:end - 1] + b"," + data[end - 1:]


# The damages done to a file's bytes; the two others change what is at the path.
DAMAGES = {
    "one byte not UTF-8": one_byte_not_utf8,
    "cut in half": cut_in_half,
    "trailing comma": trailing_comma,
    "empty": lambda data: b"",
    "a folder in its place": None,
    "unreadable by mode": None,
}


class StoredFile(typing.NamedTuple):
    name: str
    path: typing.Callable
    # The page's commands at start and on use: (command, arguments given HOME), in order.
    steps: list
    # The command whose answer the page shows, and would save back: an error for a damaged file.
    shown: str
    # What the fixture holds besides the common part.
    fixture: typing.Optional[typing.Callable] = None
    # Damages after which the file still reads as what it is (a key file is lines of its own): the
    # commands may change it, but keep every line it held that they do not change.
    still_reads: frozenset = frozenset()
    changed_line: bytes = b""


def subject_in_key_file(home):
    """A subject an old version kept in the key file: the start copies it into config.json."""
    env = home / ".config" / "Quillmere" / ".env"
    env.write_text(env.read_text() + "QUILLMERE_SUBJECT=Ana\n")


CONVO = cp.CONVO_A
FILES = [
    StoredFile("config.json", lambda h: h / ".quillmere" / "config.json", [
        # The start: the wizard's test, the settings, then the staged files and the mode saved.
        ("needs_wizard", lambda h: {}),
        ("get_config", lambda h: {}),
        ("get_settings", lambda h: {}),
        ("update_config", lambda h: {"patch": {"inputs": [], "mode": "local"}}),
        # Settings: opened, a name typed.
        ("get_config", lambda h: {}),
        ("update_config", lambda h: {"patch": {"subject": "Me"}}),
    ], shown="get_config", fixture=subject_in_key_file),
    StoredFile("transcript.json", lambda h: h / ".quillmere" / "chats" / CONVO / "transcript.json", [
        # The start (or a switch to it): the listing, the load, and the save of what is shown.
        ("chatbot_list_conversations", lambda h: {}),
        ("chatbot_load_conversation", lambda h: {"id": CONVO[:20]}),
        ("chatbot_save_conversation", lambda h: {"id": CONVO[:20], "state": {"open": True, "turns": []}}),
        # A rename from the picker.
        ("chatbot_rename_conversation", lambda h: {"id": CONVO[:20], "label": "Walks"}),
    ], shown="chatbot_load_conversation"),
    StoredFile(".env", lambda h: h / ".config" / "Quillmere" / ".env", [
        ("get_settings", lambda h: {}),
        ("save_settings", lambda h: {"tinfoilKey": cp.NEW_KEY}),
    ], shown="save_settings", still_reads=frozenset({"one byte not UTF-8", "cut in half", "trailing comma", "empty"}),
        changed_line=b"TINFOIL_API_KEY="),
]


# --- a run's own files -------------------------------------------------------------------------------

class RunFile(typing.NamedTuple):
    name: str
    run: str
    file: str
    # A record of the run (its sidecar or "run.json"): the list marks the run damaged; else the
    # call log, whose damaged line is passed over.
    record: bool

    def path(self, home):
        return home / ".quillmere" / "logs" / self.run / self.file

    # As a stored file for kept(): the call log's lines are kept, those appended aside.
    @property
    def still_reads(self):
        return frozenset() if self.record else frozenset({"one byte not UTF-8", "cut in half", "trailing comma",
                                                          "empty"})

    @property
    def changed_line(self):
        return None


RUN_FILES = [
    RunFile("run.json (finished run)", cp.RUN_DONE, "run.json", True),
    RunFile("run.json (paused run)", cp.RUN_PAUSED, "run.json", True),
    RunFile("config.json (run sidecar)", cp.RUN_SIDECAR, "config.json", True),
    RunFile("llm-calls.jsonl (paused run)", cp.RUN_PAUSED, "llm-calls.jsonl", False),
]


def row_of(reply, run):
    rows = reply.get("ok") if isinstance(reply, dict) else None
    if not isinstance(rows, list):
        return None
    return next((r for r in rows if isinstance(r, dict) and r.get("run_id") == run), None)


def listed_faults(when, reply, stored, path, how, cancelled):
    """Faults of one answer of the list, given how the file was damaged and whether a cancel of the
    run was answered ok."""
    if not isinstance(reply, dict) or "ok" not in reply:
        return [f"the list {when} answered {json.dumps(reply)[:200]}"]
    row = row_of(reply, stored.run)
    if row is None:
        return [f"the list {when} does not show the run"]
    why = row.get("unreadable")
    if stored.record:
        if not isinstance(why, str) or str(path) not in why:
            return [f"the list {when} shows the run as {json.dumps(row)[:200]}, not as damaged naming {path}"]
        if set(row) - {"run_id", "short_id", "unreadable"}:
            return [f"the list {when} marks the run damaged but shows {sorted(set(row) - {'run_id', 'short_id'})}"]
        return []
    said = why if isinstance(why, str) else row.get("error") if isinstance(row.get("error"), str) else ""
    # (Once a cancel could not be stored, the run says that instead.)
    if how not in stored.still_reads and when == "at start" and stored.file not in said:
        return [f"the list {when} shows the run as {json.dumps(row)[:200]}, without the log's error"]
    if cancelled and isinstance(why, str):
        return [f"the list {when} marks the cancelled run unreadable: {why}"]
    if cancelled and row.get("status") != "cancelled":
        return [f"the cancel answered ok, yet the list {when} shows the run {row.get('status')!r}"]
    return []


def run_file_case(base, stored, how):
    """The faults of one of a run's own files damaged one way."""
    case = Path(tempfile.mkdtemp(dir=base))
    home = case / "home"
    home.mkdir()
    cp.base_fixture(home)
    cp.run_sidecars(home)
    path = stored.path(home)
    want = damage(path, how)
    prefix = as_driver_user(base, home)
    run = {"runId": stored.run}
    first = [
        ("list_runs", {}),
        ("read_run_call_table", {**run, "start": 0, "count": 50, "embeddingsOpen": False}),
        ("write_run_vault", {**run, "files": cp.notes("new")}),
        ("export_run", {**run, "dest": str(home / cp.EXPORTS), "label": "Work", "overwrite": False}),
        ("cancel_run", run),
        ("list_runs", {}),
    ]
    # The next start.
    then = [("list_runs", {}), ("resume_run", run), ("delete_run", run)]
    faults = []
    replies = []
    try:
        for steps, log in ((first, "driver.log"), (then, "next-start.log")):
            driver = cp.Driver(home, case / log, prefix=prefix)
            try:
                for cmd, args in steps:
                    reply = driver.call(cmd, args)
                    if reply is None:
                        faults.append(f"the driver ended at {cmd}")
                        break
                    replies.append((cmd, reply))
            finally:
                code = driver.close()
            if code != 0:
                faults.append(f"the driver ended with {code}: {(case / log).read_text(errors='replace')[-600:]}")
            if how == "unreadable by mode" and os.geteuid() != 0 and path.exists():
                path.chmod(0o600)
            deleted = dict(replies).get("delete_run", {})
            if "ok" not in deleted:
                faults += kept(path, how, want, stored)
            if how == "unreadable by mode" and os.geteuid() != 0 and path.exists():
                path.chmod(0)
    finally:
        cp.kill_engines(home)
    cancelled = "ok" in dict(replies).get("cancel_run", {})
    lists = [reply for cmd, reply in replies if cmd == "list_runs"]
    for when, reply in zip(("at start", "after the cancel", "at the next start"), lists):
        faults += listed_faults(when, reply, stored, path, how, cancelled and when != "at start")
    resumed = dict(replies).get("resume_run", {})
    if stored.record and str(path) not in str(resumed.get("error", "")):
        faults.append(f"the resume answered {json.dumps(resumed)[:200]}, not an error naming {path}")
    deleted = dict(replies).get("delete_run", {})
    readme = home / cp.VAULT / "README.md"
    if "ok" in deleted:
        left = [p for p in (path.parent, home / cp.VAULT / stored.run) if p.exists()]
        if left:
            faults.append(f"the delete answered ok, but {left} are still there")
        if readme.is_file() and stored.run in readme.read_text(errors="replace"):
            faults.append(f"the delete answered ok, but the vault's summary still lists the run: {readme.read_text()!r}")
    if not faults:
        shutil.rmtree(case, ignore_errors=True)
    return faults


# --- the stage files of a finished run, through the page's export --------------------------------

class StageFile(typing.NamedTuple):
    rel: str  # under the finished run's "stages" folder

    @property
    def name(self):
        return "stages/" + self.rel

    def path(self, home):
        return home / ".quillmere" / "logs" / cp.RUN_DONE / "stages" / self.rel

    still_reads = frozenset()
    changed_line = None

    @property
    def reads_as_is(self):
        """The damages after which the file is still one of its kind, read as it now is."""
        if self.rel.endswith(".md"):
            return frozenset({"cut in half", "trailing comma", "empty"})
        if self.rel.endswith(".jsonl"):
            return frozenset({"cut in half", "empty"})
        return frozenset()


def stage_fixture(home):
    cp.base_fixture(home)
    cp.run_results(home)


def stage_files():
    """Every file of the finished run's stages folder in the fixture."""
    with tempfile.TemporaryDirectory() as tmp:
        home = Path(tmp)
        stage_fixture(home)
        stages = StageFile("").path(home)
        return [StageFile(str(p.relative_to(stages))) for p in sorted(stages.rglob("*")) if p.is_file()]


def notes_of(home):
    """Every file of the vault and of the exports folder, by its path, with its bytes."""
    return {str(p.relative_to(home)): p.read_bytes() for top in (cp.VAULT, cp.EXPORTS)
            for p in sorted((home / top).rglob("*")) if p.is_file()}


def page_export_notes(base, stored, damage_of, first_export=True):
    """The page's export of the finished run over its earlier copy (without one: the first export),
    after damage_of(path) damaged the stage file: the notes before, the answer of the export, the
    notes after, the faults of the driver, and the home."""
    case = Path(tempfile.mkdtemp(dir=base))
    home = case / "home"
    home.mkdir()
    stage_fixture(home)
    prefix = as_driver_user(base, home)
    faults = []
    before = after = answer = None
    driver = cp.Driver(home, case / "driver.log", prefix=prefix)
    try:
        first = cp.run_page_flow(driver, cp.page_export(home)) if first_export else {"ok": None}
        if not first or "ok" not in first:
            faults.append(f"the first export answered {json.dumps(first)[:300]}")
        else:
            before = notes_of(home)
            damage_of(stored.path(home))
            answer = cp.run_page_flow(driver, cp.page_export(home))
            if answer is None:
                faults.append("the driver ended during the export")
            after = notes_of(home)
    finally:
        code = driver.close()
        cp.kill_engines(home)
    if code != 0:
        faults.append(f"the driver ended with {code}: {(case / 'driver.log').read_text(errors='replace')[-600:]}")
    return case, home, before, answer, after, faults


def stage_file_case(base, stored, how):
    """The faults of one stage file damaged one way, once the page has exported the run."""
    wanted = []
    case, home, before, answer, after, faults = page_export_notes(
        base, stored, lambda path: wanted.append(damage(path, how)))
    path = stored.path(home)
    if how == "unreadable by mode" and os.geteuid() != 0 and path.exists():
        path.chmod(0o600)
    if wanted:
        faults += kept(path, how, wanted[0], stored)
    if answer is not None and before is not None:
        said = str(answer.get("error", ""))
        if how in stored.reads_as_is:
            # The notes of a first export of the file as it now is.
            ref_case, _, _, ref_answer, want, ref_faults = page_export_notes(
                base, stored, lambda p: damage(p, how), first_export=False)
            faults += ref_faults
            if "ok" not in answer:
                faults.append(f"the export of a file still of its kind failed: {said[:300]}")
            elif not ref_answer or "ok" not in ref_answer:
                faults.append(f"a first export of the file as it is answered {json.dumps(ref_answer)[:300]}")
            elif after != want:
                faults.append(f"the notes are not those of the file as it is: {changed(want, after)}")
            shutil.rmtree(ref_case, ignore_errors=True)
        elif "ok" in answer:
            if after != before:
                faults.append(f"the export answered ok and changed the notes: {changed(before, after)}")
        else:
            if str(path) not in said:
                faults.append(f"the export failed without naming {path}: {said[:300]}")
            if after != before:
                faults.append(f"the export failed but changed the notes: {changed(before, after)}")
    if not faults:
        shutil.rmtree(case, ignore_errors=True)
    return faults


def changed(before, after):
    """The notes that differ between two snapshots, by name."""
    names = sorted(n for n in set(before) | set(after) if before.get(n) != after.get(n))
    return ", ".join(f"{n} ({len(before.get(n, b''))} -> {len(after.get(n, b''))} bytes)" for n in names[:8])


def damage(path, how):
    """Damages the file at path; what is to be found there (or set aside) afterwards."""
    data = path.read_bytes()
    if how == "a folder in its place":
        path.unlink()
        path.mkdir()
        (path / "kept.txt").write_bytes(data)
        return data
    if how == "unreadable by mode":
        path.chmod(0)
        return data
    damaged = DAMAGES[how](data)
    path.write_bytes(damaged)
    return damaged


def kept(path, how, want, stored):
    """Faults: where the damaged file's bytes are neither in place nor set aside beside it."""
    if how == "a folder in its place":
        inside = path / "kept.txt"
        if path.is_dir() and inside.is_file() and inside.read_bytes() == want:
            return []
        return [f"the folder in the file's place is gone or changed ({sorted(p.name for p in path.parent.iterdir())})"]
    if how in stored.still_reads:
        now = path.read_bytes() if path.is_file() else b""
        lost = [line for line in want.splitlines() if line.strip() and not (
                stored.changed_line and line.startswith(stored.changed_line)) and line not in now.splitlines()]
        return [f"the lines {lost!r} are gone: {now!r}"] if lost else []
    if path.is_file() and path.read_bytes() == want:
        return []
    aside = [p for p in path.parent.glob(path.name + ".unreadable-*") if p.is_file() and p.read_bytes() == want]
    if aside:
        return []
    now = path.read_bytes()[:120] if path.is_file() else "(no file)"
    return [f"the damaged bytes are gone: it now holds {now!r}, and nothing beside it holds them"]


def as_driver_user(base, home):
    """The command line prefix the driver runs under: another uid over a home of its own, as root."""
    if os.geteuid() != 0:
        return ()
    os.chmod(base, 0o755)
    os.chmod(home.parent, 0o755)
    for top, dirs, files in os.walk(home):
        for name in [top] + [os.path.join(top, n) for n in dirs + files]:
            os.lchown(name, PLAIN_UID, PLAIN_UID)
    return ("setpriv", f"--reuid={PLAIN_UID}", f"--regid={PLAIN_UID}", "--clear-groups", "--")


def run_case(base, stored, how):
    """The faults of one file damaged one way."""
    case = Path(tempfile.mkdtemp(dir=base))
    home = case / "home"
    home.mkdir()
    cp.base_fixture(home)
    if stored.fixture:
        stored.fixture(home)
    path = stored.path(home)
    want = damage(path, how)
    prefix = as_driver_user(base, home)
    faults = []
    replies = {}
    driver = cp.Driver(home, case / "driver.log", prefix=prefix)
    try:
        for cmd, args in stored.steps:
            reply = driver.call(cmd, args(home))
            if reply is None:
                faults.append(f"the driver ended at {cmd}")
                break
            replies.setdefault(cmd, reply)
    finally:
        code = driver.close()
    if code != 0:
        faults.append(f"the driver ended with {code}: {(case / 'driver.log').read_text(errors='replace')[-600:]}")
    if how == "unreadable by mode" and os.geteuid() != 0:
        path.chmod(0o600)
    faults += kept(path, how, want, stored)
    if how not in stored.still_reads:
        shown = replies.get(stored.shown, {})
        if "error" not in shown:
            faults.append(f"{stored.shown} answered {json.dumps(shown)[:200]}: no error reached the page")
    if not faults:
        shutil.rmtree(case, ignore_errors=True)
    return faults


def main(argv):
    chosen = [f for f in FILES + RUN_FILES + stage_files() if not argv or f.name in argv]
    # A name without the program's: the engine's tests, in another lane meanwhile, take a folder of
    # the program's appearing in the temporary folder for one its helpers left.
    base = Path(tempfile.mkdtemp(prefix="corrupt-files-"))
    failing = 0
    try:
        if any(isinstance(f, StageFile) for f in chosen):
            why = cp.bundle_page_flow(base)
            if why:
                print(f"the stage files: {why}", flush=True)
                return 1
        with concurrent.futures.ThreadPoolExecutor(cp.JOBS) as pool:
            case_of = {RunFile: run_file_case, StageFile: stage_file_case}
            cases = [(f, how, pool.submit(case_of.get(type(f), run_case), base, f, how))
                     for f in chosen for how in DAMAGES]
            for stored, how, future in cases:
                faults = future.result()
                print(f"{stored.name}, {how}: {'FAILED' if faults else 'ok'}", flush=True)
                for fault in faults:
                    print(f"    {fault}")
                failing += bool(faults)
    finally:
        if not failing:
            shutil.rmtree(base, ignore_errors=True)
        else:
            print(f"what the failing cases left is in {base}")
    print(f"corrupt files: {len(chosen) * len(DAMAGES)} cases, {failing} failing")
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Entry point of the stand-in pipeline engine: `python3 -m engine.runner`.

Run mode:
    --mode local|tee [--resume-run-id RUN_ID] [--paths PATH ...]
    Environment: QUILLMERE_LOGS_ROOT (where run folders live), QUILLMERE_RUN_NAME (the run id),
    QUILLMERE_VAULT_ROOT, QUILLMERE_APP_VERSION, QUILLMERE_AGENT, QUILLMERE_DEV_WIRE_CAPTURE.
Diagnostic mode:
    --emit-run-diagnostic RUN_FOLDER
    Writes "run-diagnostic.json" into that run folder and nothing else.

Test switches (QUILLMERE_STANDIN_*) make the engine fail, crash, hang or stall on purpose; they are
read in `Scenario`.
"""

import argparse
import os
import shutil
import signal
import sys
import time

from . import calls
from . import records
from . import stages

STAGE_ORDER = ["ingest", "extract", "entities", "entities_dedupe", "patterns", "insights", "actions",
               "embeddings"]
DIAGNOSTIC_FILE = "run-diagnostic.json"
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_STOPPED = 128 + signal.SIGTERM


class UsageError(Exception):
    pass


class Scenario:
    """The QUILLMERE_STANDIN_* switches, read once at start."""

    def __init__(self, env):
        self.fail_exit = _int_env(env, "QUILLMERE_STANDIN_FAIL_EXIT")
        self.fail_stderr = env.get("QUILLMERE_STANDIN_FAIL_STDERR", "stand-in failure")
        self.sigkill_self = env.get("QUILLMERE_STANDIN_SIGKILL_SELF") == "1"
        self.ignore_sigterm = env.get("QUILLMERE_STANDIN_IGNORE_SIGTERM") == "1"
        self.hang = env.get("QUILLMERE_STANDIN_HANG") == "1"
        # Like the hang, but only while this file exists: a test holds the run running, then lets go
        # (removes the file) or stops it. The other switches act after it.
        self.hold_file = env.get("QUILLMERE_STANDIN_HOLD_FILE") or None
        self.no_marker = env.get("QUILLMERE_STANDIN_NO_MARKER") == "1"
        step = _int_env(env, "QUILLMERE_STANDIN_STEP_MS")
        self.step_ms = step if step is not None and step >= 0 else 60
        self.exit_before_folder = _int_env(env, "QUILLMERE_STANDIN_EXIT_BEFORE_FOLDER")
        self.stderr_burst = _int_env(env, "QUILLMERE_STANDIN_STDERR_BURST") or 0
        # One output line of about this many bytes before the run starts (a JSON object).
        self.long_line = _int_env(env, "QUILLMERE_STANDIN_LONG_LINE_BYTES") or 0
        self.wire_capture = env.get("QUILLMERE_DEV_WIRE_CAPTURE") == "1" or \
            env.get("QUILLMERE_STANDIN_FULL_PAYLOADS") == "1"
        # The N-th call that is not answered from the cache stays pending until it is skipped, so
        # that a test can act on a pending call however slow the machine is.
        hold = _int_env(env, "QUILLMERE_STANDIN_HOLD_CALL")
        self.hold_call = hold if hold is not None and hold > 0 else None

    # The switches that act "after some work" fire once this many calls have finished.
    CALLS_BEFORE_TRIGGER = 2


def _int_env(env, name):
    value = env.get(name)
    if value is None or value.strip() == "":
        return None
    try:
        return int(value.strip())
    except ValueError:
        return None


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="engine.runner", description="stand-in pipeline engine")
    parser.add_argument("--mode")
    parser.add_argument("--resume-run-id")
    parser.add_argument("--paths", nargs="*", default=[])
    parser.add_argument("--emit-run-diagnostic", metavar="RUN_FOLDER")
    return parser.parse_args(argv)


def short_id_of(run_id):
    tail = run_id.rsplit("-", 1)[-1]
    return tail if 0 < len(tail) <= 8 else run_id[-4:]


class Run:
    """One cycle of the engine over a run folder."""

    def __init__(self, args, env, scenario, console, control):
        self.env = env
        self.scenario = scenario
        self.console = console
        self.control = control
        if args.mode not in ("local", "tee"):
            raise UsageError("--mode must be \"local\" or \"tee\", got %r" % (args.mode,))
        self.mode = args.mode
        logs_root = env.get("QUILLMERE_LOGS_ROOT", "")
        if not logs_root:
            raise UsageError("QUILLMERE_LOGS_ROOT is not set")
        self.resume = args.resume_run_id is not None
        self.run_id = args.resume_run_id if self.resume else env.get("QUILLMERE_RUN_NAME", "")
        if not records.is_plain_component(self.run_id or ""):
            raise UsageError("run id must be one plain path component, got %r" % (self.run_id,))
        self.logs_root = logs_root
        self.run_dir = os.path.join(logs_root, self.run_id)
        self.paths = list(args.paths)
        # The state folder the application handed over; the logs folder's parent for a caller
        # that hands over only that.
        self.state_root = env.get("QUILLMERE_STATE_ROOT", "") or os.path.dirname(os.path.abspath(logs_root))
        self.cache_root = os.path.join(self.state_root, "cache")
        self.sidecar_path = os.path.join(self.run_dir, "run.json")
        self.log = records.EventLog(os.path.join(self.run_dir, "llm-calls.jsonl"))
        self.total_calls = 0
        self.done_calls = 0
        self.stage = "init"
        self.stage_started = time.monotonic()
        self.started = time.monotonic()
        self.sidecar = {}

    # -- folder and sidecar ------------------------------------------------------------------

    def open_folder(self):
        # A new run that cannot record itself leaves no folder behind: without its "run.json" the
        # run list would never show it, and the application answers the start with the error.
        made = not self.resume and not os.path.lexists(self.run_dir)
        try:
            self._open_folder()
        except BaseException:
            if made:
                shutil.rmtree(self.run_dir, ignore_errors=True)
            raise

    def _open_folder(self):
        if self.resume:
            if not os.path.isdir(self.run_dir):
                raise UsageError("no run folder for run id %r in %s" % (self.run_id, self.logs_root))
            existing = records.read_json(self.sidecar_path)
            self.sidecar = existing if isinstance(existing, dict) else {}
            if not self.paths and isinstance(self.sidecar.get("inputs"), list):
                self.paths = [p for p in self.sidecar["inputs"] if isinstance(p, str)]
        os.makedirs(os.path.join(self.run_dir, "stages"), exist_ok=True)
        now = records.iso_now()
        vault_root = self.env.get("QUILLMERE_VAULT_ROOT", "")
        model, provider = calls.model_for(self.mode)
        config = records.read_json(os.path.join(self.state_root, "config.json"))
        config = config if isinstance(config, dict) else {}
        sentiment = config.get("sentiment_bias")
        base = {
            "run_id": self.run_id,
            "short_id": short_id_of(self.run_id),
            "agent": "app",
            "created_at": now,
            "updated_at": now,
            "status": "running",
            "mode": self.mode,
            "provider": provider,
            "model": model,
            "inputs": self.paths,
            "input_count": len(self.paths),
            "pid": os.getpid(),
            "vault_dir": os.path.join(vault_root, self.run_id) if vault_root else "",
            "app_version": self.env.get("QUILLMERE_APP_VERSION", ""),
            "engine": "stand-in",
            "run_config": {
                "mode": self.mode,
                "stage_models": {s: model for s in STAGE_ORDER[1:-1]},
                "stage_reasoning": {s: s in calls.REASONING_STAGES for s in STAGE_ORDER[1:-1]},
                "temperature": 0.2,
                "sentiment": sentiment.strip() if isinstance(sentiment, str) and sentiment.strip() else "neutral",
                "llm_cache_enabled": True,
                "pipeline_git_sha": "0000000000000000000000000000000000000000",
                "app_version": self.env.get("QUILLMERE_APP_VERSION", ""),
            },
            "progress": {},
            "error": None,
        }
        for key, value in base.items():
            if key == "created_at" and isinstance(self.sidecar.get("created_at"), str):
                continue
            if key == "run_config" and isinstance(self.sidecar.get("run_config"), dict):
                merged = dict(self.sidecar["run_config"])
                merged.update({k: v for k, v in value.items() if k not in merged})
                self.sidecar["run_config"] = merged
                continue
            self.sidecar[key] = value
        self.save_sidecar()
        self.log.touch()
        if self.env.get("QUILLMERE_DEV_TRACING") == "1":
            self.console.write_line("[LAUNCH_TRACE] run_folder_ready run_id=%s" % self.run_id)

    def save_sidecar(self, **changes):
        self.sidecar.update(changes)
        self.sidecar["updated_at"] = records.iso_now()
        records.write_json_atomic(self.sidecar_path, self.sidecar)

    # -- progress ----------------------------------------------------------------------------

    def enter_stage(self, stage):
        self.stage = stage
        self.stage_started = time.monotonic()
        self.tick()
        self.console.emit({"event": "stage", "stage": stage, "run_id": self.run_id})

    def call_done(self, stage):
        self.done_calls += 1
        self.tick()
        self.after_call()

    def tick(self):
        elapsed = time.monotonic() - self.started
        position = self.done_calls / self.total_calls if self.total_calls else 0.0
        per_call = elapsed / self.done_calls if self.done_calls else self.scenario.step_ms / 1000.0
        eta = round(per_call * max(0, self.total_calls - self.done_calls), 2)
        self.log.append("progress_tick", stage=self.stage, total=self.total_calls,
                        completed=self.done_calls, bar_position=round(position, 4),
                        eta_seconds=eta, stage_eta_seconds=eta,
                        elapsed_in_stage=round(time.monotonic() - self.stage_started, 3))
        self.console.emit({"event": "progress", "run_id": self.run_id, "stage": self.stage,
                           "completed": self.done_calls, "total": self.total_calls,
                           "bar_position": round(position, 4), "eta_seconds": eta})

    def after_call(self):
        """The test switches that act once some calls have been made."""
        s = self.scenario
        if self.done_calls != Scenario.CALLS_BEFORE_TRIGGER:
            return
        # The hold comes first: the other switches act once it lets go (a test changes something
        # while the run is held, then lets the engine fail).
        if s.hold_file and os.path.exists(s.hold_file):
            self.console.emit({"event": "stage", "stage": self.stage, "run_id": self.run_id, "hanging": True})
            # Said in a file too, for a test that cannot read the output: "<hold file>.holding".
            with open(s.hold_file + ".holding", "w"):
                pass
            while os.path.exists(s.hold_file):
                self.control.sleep(0.05)
        if s.fail_exit is not None:
            sys.stdout.flush()
            for line in s.fail_stderr.replace("\\n", "\n").split("\n"):
                sys.stderr.write(line + "\n")
            sys.stderr.flush()
            os._exit(s.fail_exit)
        if s.sigkill_self:
            sys.stdout.flush()
            os.kill(os.getpid(), signal.SIGKILL)
        if s.hang:
            self.console.emit({"event": "stage", "stage": self.stage, "run_id": self.run_id, "hanging": True})
            while True:
                self.control.sleep(0.05)

    # -- the cycle ---------------------------------------------------------------------------

    def execute(self):
        prior = calls.PriorCalls(records.read_json_lines(self.log.path)) if self.resume else calls.PriorCalls([])
        cycle = prior.cycles + 1
        self.log.append("cycle_start", pid=os.getpid(), cycle_seq=cycle, run_id=self.run_id, mode=self.mode,
                        resumed=self.resume)
        if self.scenario.stderr_burst > 0:
            burst_stderr(self.scenario.stderr_burst)
        if self.scenario.long_line > 0:
            self.console.emit({"event": "padding", "text": "x" * self.scenario.long_line})
        self.console.emit({"event": "run_started", "run_id": self.run_id, "mode": self.mode,
                           "cycle_seq": cycle, "resumed": self.resume})
        runner = calls.CallRunner(
            log=self.log, console=self.console, control=self.control, run_dir=self.run_dir,
            cache_root=self.cache_root, mode=self.mode, step_ms=self.scenario.step_ms, cycle=cycle,
            prior=prior, wire_capture=self.scenario.wire_capture, on_call_done=self.call_done,
            hold_call=self.scenario.hold_call)
        pipeline = Pipeline(self, runner)
        pipeline.execute()
        if not self.scenario.no_marker:
            records.write_json_atomic(self.stage_path("06-embeddings", "phase_1_marker.json"), {
                "stage": "embeddings", "completed_at": records.iso_now(), "vectors": pipeline.vector_count,
                "dim": 16, "db": "vectors.db"})
        records.write_json_atomic(os.path.join(self.run_dir, "llm-stats.json"), {
            "schema": "llm-stats/v1",
            "totals": {"calls": runner.cache_hits + runner.cache_misses},
            "llm_cache": {"hits": runner.cache_hits, "misses": runner.cache_misses},
        })
        self.stage = "done"
        self.tick()
        self.log.append("cycle_end", pid=os.getpid(), cycle_seq=cycle, reason="completed")
        summary = pipeline.summary()
        summary["retries"] = runner.retries
        self.save_sidecar(status="completed", progress=summary,
                          llm_cache={"hits": runner.cache_hits, "misses": runner.cache_misses})
        self.console.emit({"event": "run_completed", "run_id": self.run_id})

    def stopped(self):
        """Closes the cycle after a stop request; the application records the status itself.

        The engine is stopping either way: a write that fails here (a full disk) is left out.
        """
        try:
            self.log.append("cycle_end", pid=os.getpid(), reason="sigterm")
            self.save_sidecar(status="paused")
        except OSError:
            pass

    def stage_path(self, *parts):
        path = os.path.join(self.run_dir, "stages", *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path


class Pipeline:
    """The stages in order: each runs its simulated calls, then writes what it found."""

    def __init__(self, run, runner):
        self.run = run
        self.calls = runner
        self.docs = stages.load_documents(run.paths)
        self.book = stages.FactBook()
        self.entities = {}
        self.vector_count = 0
        config = records.read_json(os.path.join(run.state_root, "config.json"))
        subject = config.get("subject") if isinstance(config, dict) else None
        self.subject = stages.subject_resolution(subject)

    def execute(self):
        known = stages.known_names(self.docs)
        extracted = [(doc, stages.extract_document(doc, self.extract_call_id(doc), known)) for doc in self.docs]
        for _, facts in extracted:
            for topic, fact in facts:
                self.book.add(topic, fact)
        self.entities = stages.collect_entities(self.book)
        consolidating = [eid for eid in sorted(self.entities) if stages.is_consolidated(self.entities[eid])]
        patterns = {t: stages.patterns_for_topic(t, self.book.by_topic[t]) for t in self.book.topics()}
        insights = stages.insights_for(patterns, self.book)
        dates = sorted(f["occurred_at"] for fs in self.book.by_topic.values() for f in fs if f.get("occurred_at"))
        actions = stages.actions_for(insights, dates[-1] if dates else None)
        self.run.total_calls = len(self.docs) + len(consolidating) + 1 + len(patterns) + 2 + 2 + 1

        self.run.enter_stage("ingest")
        self.write_documents()
        self.run.enter_stage("extract")
        self.book = stages.FactBook()
        for doc, facts in extracted:
            self.calls.call(self.extract_call_id(doc), "extract", "Extract facts from:\n" + doc.text,
                            [f for _, f in facts], output={"facts": len(facts)})
            for topic, fact in facts:
                self.book.add(topic, fact)
            self.write_facts()
            self.write_mentions()
        self.run.enter_stage("entities")
        for eid in consolidating:
            record = stages.consolidated_record(eid, self.entities[eid])
            self.calls.call("entities-" + stages.short_hash(eid, length=10), "entities",
                            "Consolidate entity %s from %d mentions" % (eid, len(self.entities[eid]["mentions"])),
                            record, output={"entities": 1})
            records.write_text_atomic(self.entity_path(eid), records.compact(record) + "\n")
        self.run.enter_stage("entities_dedupe")
        relations = stages.relations_for(self.book, self.entities, self.subject)
        subject_entity = stages.subject_record(self.book, self.subject)
        marker = stages.entities_marker(self.entities, relations, self.subject, subject_entity)
        self.calls.call("entities-dedupe-1", "entities_dedupe",
                        "Merge duplicate entities: " + ", ".join(sorted(self.entities)), marker,
                        category="entities_dedupe/merge", output={"relations": len(relations)})
        self.run.log.append("entities_decision", subject_resolution=self.subject,
                            bundle_mode=len(self.docs) > 1, entities=len(marker["entities"]))
        self.run.save_sidecar(run_config=dict(self.run.sidecar.get("run_config", {}),
                                              subject_resolution=self.subject, bundle_mode=len(self.docs) > 1))
        records.write_text_atomic(self.entity_path(self.subject["canonical_id"]),
                                  records.compact(subject_entity) + "\n")
        records.write_json_atomic(self.run.stage_path("02-entities", "phase_3_marker.json"), marker)
        self.run.enter_stage("patterns")
        for topic in sorted(patterns):
            self.calls.call("patterns-" + stages.short_hash(topic, length=10), "patterns",
                            "Find patterns in %d %s facts" % (len(self.book.by_topic[topic]), topic),
                            patterns[topic], output={"patterns": len(patterns[topic])})
            records.write_json_atomic(self.run.stage_path("03-patterns", "patterns", topic + ".json"), patterns[topic])
        self.run.enter_stage("insights")
        self.calls.call("insights-cross-domain", "insights", "Cross-domain insights over " + ", ".join(sorted(patterns)),
                        insights["cross_domain"], category="insights/cross_domain",
                        output={"insights": len(insights["cross_domain"])})
        self.calls.call("insights-critical", "insights", "Critical insights over " + ", ".join(sorted(patterns)),
                        insights["critical"], category="insights/critical",
                        output={"insights": len(insights["critical"])})
        records.write_json_atomic(self.run.stage_path("04-insights", "phase_1_marker.json"), insights)
        self.run.enter_stage("actions")
        rank_prompt = "Rank actions for %d insights" % (len(insights["cross_domain"]) + len(insights["critical"]))
        # The check asks exactly what the ranking asked, so it is answered from the cache.
        self.calls.call("actions-rank", "actions", rank_prompt, actions, may_fail=False,
                        output={"actions": len(actions["actions"])})
        self.calls.call("actions-rank-check", "actions", rank_prompt, actions, may_fail=False,
                        category="actions/check", output={"actions": len(actions["actions"])})
        records.write_json_atomic(self.run.stage_path("05-actions", "phase_1_marker.json"), actions)
        self.run.enter_stage("embeddings")
        self.calls.call("embeddings-1", "embeddings", "Embed %d facts" % self.book.count(),
                        {"facts": self.book.count()}, may_fail=False, output={"vectors": self.book.count()})
        self.vector_count = stages.write_vectors(self.run.stage_path("06-embeddings", "vectors.db"), self.book)

    @staticmethod
    def extract_call_id(doc):
        return "extract-" + stages.short_hash(doc.doc_id, length=10)

    def write_documents(self):
        for doc in self.docs:
            path = self.run.stage_path("00-ingestion", "documents", *doc.rel_path.split("/"))
            records.write_text_atomic(path, doc.text)

    def write_facts(self):
        for topic, facts in self.book.by_topic.items():
            text = "".join(records.compact(f) + "\n" for f in facts)
            records.write_text_atomic(self.run.stage_path("01-extraction", "facts", topic + ".jsonl"), text)

    def write_mentions(self):
        """Entities seen so far, as mention lines: the entity stage has not consolidated them yet."""
        for eid, entry in sorted(stages.collect_entities(self.book).items()):
            text = "".join(records.compact(m) + "\n" for m in entry["mentions"])
            records.write_text_atomic(self.entity_path(eid), text)

    def entity_path(self, entity_id):
        return self.run.stage_path("02-entities", "entities", entity_id + ".jsonl")

    def summary(self):
        return {"documents": len(self.docs), "facts": self.book.count(), "topics": len(self.book.by_topic),
                "entities": len(self.entities)}


def burst_stderr(size):
    """Writes `size` bytes of error output at once (lines of 100 bytes, the last one shorter)."""
    line = b"stand-in stderr burst " + b"." * 77 + b"\n"
    data = (line * (size // len(line) + 1))[:size]
    view = memoryview(data)
    while view:
        written = os.write(2, view)
        view = view[written:]


# --- diagnostic mode -------------------------------------------------------------------------------

def emit_run_diagnostic(run_dir):
    """Writes a short report about a run folder into it. Only run folders are written to."""
    if not os.path.isdir(run_dir) or not (os.path.exists(os.path.join(run_dir, "run.json"))
                                          or os.path.exists(os.path.join(run_dir, "config.json"))):
        sys.stderr.write("emit-run-diagnostic: %s is not a run folder\n" % run_dir)
        return EXIT_USAGE
    events = records.read_json_lines(os.path.join(run_dir, "llm-calls.jsonl"))
    kinds = {}
    begun, ended, failed = set(), set(), 0
    last_cycle = None
    for event in events:
        kind = event.get("event")
        if isinstance(kind, str):
            kinds[kind] = kinds.get(kind, 0) + 1
        if kind in ("cycle_start", "cycle_end", "cycle_error", "cycle_cancelled"):
            last_cycle = {k: event.get(k) for k in ("event", "ts", "message", "reason") if k in event}
        if kind == "begin" and isinstance(event.get("call_id"), str):
            begun.add(event["call_id"])
        if kind == "end" and isinstance(event.get("call_id"), str):
            ended.add(event["call_id"])
            if event.get("success") is not True:
                failed += 1
    sidecar = records.read_json(os.path.join(run_dir, "run.json"))
    report = {
        "run_id": os.path.basename(os.path.normpath(run_dir)),
        "generated_at": records.iso_now(),
        "agent": os.environ.get("QUILLMERE_AGENT", ""),
        "sidecar_status": sidecar.get("status") if isinstance(sidecar, dict) else None,
        "paused_flag": os.path.exists(os.path.join(run_dir, "paused.flag")),
        "completed": os.path.exists(os.path.join(run_dir, "stages", "06-embeddings", "phase_1_marker.json")),
        "last_cycle_event": last_cycle,
        "events": kinds,
        "calls": {"begun": len(begun), "ended": len(ended), "failed": failed,
                  "unfinished": sorted(begun - ended)},
    }
    records.write_json_atomic(os.path.join(run_dir, DIAGNOSTIC_FILE), report)
    return 0


# --- entry ---------------------------------------------------------------------------------------

def main(argv=None, env=None):
    env = dict(os.environ) if env is None else env
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.emit_run_diagnostic is not None:
        return emit_run_diagnostic(args.emit_run_diagnostic)
    scenario = Scenario(env)
    if scenario.exit_before_folder is not None:
        return scenario.exit_before_folder
    control = calls.Control()
    control.install(ignore_sigterm=scenario.ignore_sigterm)
    console = records.Console()
    if env.get("QUILLMERE_DEV_TRACING") == "1":
        # Launch-trace lines are plain text; the application logs them and forwards only JSON.
        console.write_line("[LAUNCH_TRACE] runner_main pid=%d" % os.getpid())
    try:
        run = Run(args, env, scenario, console, control)
        run.open_folder()
    except UsageError as err:
        sys.stderr.write("engine.runner: %s\n" % err)
        return EXIT_USAGE
    except OSError as err:
        sys.stderr.write("engine.runner: could not write the run folder: %s\n" % err)
        return EXIT_FAILED
    try:
        run.execute()
    except calls.Stopped:
        run.stopped()
        console.emit({"event": "run_stopped", "run_id": run.run_id})
        return EXIT_STOPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())

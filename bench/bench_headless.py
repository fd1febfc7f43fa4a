#!/usr/bin/env python3
"""End-to-end timings of the run list and the call statistics through the headless driver, each
beside its reference in the same run. Run through bench/headless_bench.

  list_runs     1,000 runs with 2,000-line call logs (10% with an engine "llm-stats.json").
                cold: a fresh driver per launch (every in-process cache empty); the time from
                launch to the driver's first answer (start-up repair included) and the first
                list_runs call. steady: repeated calls on one driver with one run still running
                (its engine alive, its log growing between polls), as the page polls it.
  read_run_llm_stats
                a 20,000-call log (about 10.7 MB) whose reply is about 15 MB.
                first: a fresh driver per launch, the first call end to end (request written to
                reply line read). repeat: further calls on the same driver.
                reference: Python reading the same log with json (every line) and writing the
                same reply object with json.dumps, on one thread, without interpreter start-up.

Several drivers may be given (--driver A --driver B): their launches are interleaved, so that the
figures of an older and a newer build share the machine's load. Medians over the launches.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from bench_mode import sized  # noqa: E402
import webdriver  # noqa: E402
RUNS = sized(1000, 20)
LOG_LINES = sized(2000, 50)
STATS_CALLS = sized(20000, 200)
STATS_RUN = "2026-02-03T04-05-06Z-stat"


class Driver:
    """One headless driver process in a given HOME."""

    def __init__(self, binary, home):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 0
        self.ready_seconds = None
        self.call("app_version")
        self.ready_seconds = time.perf_counter() - self.started

    def call_raw(self, cmd, args=None):
        """The reply line (bytes) and the seconds from writing the request to reading the reply."""
        self.next_id += 1
        request = json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}).encode() + b"\n"
        start = time.perf_counter()
        self.proc.stdin.write(request)
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the driver ended without answering " + cmd)
            if line.startswith(b'{"id":%d,' % self.next_id):
                return line, time.perf_counter() - start

    def call(self, cmd, args=None):
        line, seconds = self.call_raw(cmd, args)
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(f"{cmd}: {reply['error']}")
        return reply["ok"], seconds

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        # The next launch on this home needs its lock, which a child started at the end may still hold.
        webdriver.wait_let_go([self.proc.pid], 20)


# ---------------------------------------------------------------------------------------------
# Fixtures

def run_list_home(root):
    home = os.path.join(root, "list-home")
    logs = os.path.join(home, ".quillmere", "logs")
    os.makedirs(logs)
    for r in range(RUNS):
        run_id = "2026-01-%02dT10-%02d-%02dZ-ab%02d" % (1 + r % 28, r // 60 % 60, r % 60, r % 100)
        folder = os.path.join(logs, run_id)
        os.makedirs(folder)
        with open(os.path.join(folder, "run.json"), "w") as f:
            f.write('{"run_id":"%s","agent":"app","created_at":"2026-01-%02dT10:00:00Z","mode":"local",'
                    '"inputs":["/x/a.txt"],"vault_dir":"/nonexistent/%s","progress":{"documents":3}}'
                    % (run_id, 1 + r % 28, run_id))
        lines = ['{"event":"cycle_start","ts":"2026-01-01T10:00:00Z","pid":999999,"cycle_seq":1,'
                 '"schema":"llm-calls/v1"}']
        for i in range(1, LOG_LINES - 1):
            kind = i % 4
            if kind == 0:
                lines.append('{"event":"begin","call_id":"c%d","stage":"extract","schema":"llm-calls/v1"}' % i)
            elif kind == 1:
                lines.append('{"event":"end","call_id":"c%d","success":true,"cache_key":"k%d",'
                             '"schema":"llm-calls/v1"}' % (i - 1, i))
            elif kind == 2:
                lines.append('{"event":"counts","call_id":"c%d","prompt_tokens":120,"completion_tokens":80}' % i)
            else:
                lines.append('{"event":"progress_tick","stage":"extract","total":900,"bar_position":0.5,'
                             '"eta_seconds":12.5,"ts":"2026-01-01T10:00:05Z"}')
        lines.append('{"event":"cycle_end","ts":"2026-01-01T10:05:00Z","schema":"llm-calls/v1"}')
        with open(os.path.join(folder, "llm-calls.jsonl"), "w") as f:
            f.write("\n".join(lines) + "\n")
        if r % 10 == 0:
            with open(os.path.join(folder, "llm-stats.json"), "w") as f:
                f.write('{"warnings":{"retries":1},"llm_cache":{"hits":3}}')
    return home


def add_running_run(home, pid):
    """A run whose engine is alive and whose log keeps growing: made after the driver's start-up
    repair, which would otherwise settle it."""
    folder = os.path.join(home, ".quillmere", "logs", "2026-03-01T09-00-00Z-live")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "run.json"), "w") as f:
        f.write('{"agent":"app","created_at":"2026-03-01T09:00:00Z","mode":"local"}')
    with open(os.path.join(folder, "llm-calls.jsonl"), "w") as f:
        f.write('{"event":"cycle_start","ts":"2026-03-01T09:00:00Z","pid":%d,"cycle_seq":1}\n' % pid)
        for i in range(LOG_LINES):
            f.write('{"event":"begin","call_id":"live%d","stage":"extract"}\n' % i)
    return folder


def grow(folder, n=3):
    with open(os.path.join(folder, "llm-calls.jsonl"), "a") as f:
        for _ in range(n):
            grow.count += 1
            f.write('{"event":"end","call_id":"live%d","success":true,"cache_key":"g%d"}\n'
                    % (grow.count, grow.count))


grow.count = 0


def stats_home(root):
    """One run with a 20,000-call log in the engine's shape: begin and end lines, retries,
    failures, cached answers, a few calls still open; a third of the answers in the cache."""
    home = os.path.join(root, "stats-home")
    folder = os.path.join(home, ".quillmere", "logs", STATS_RUN)
    os.makedirs(folder)
    with open(os.path.join(folder, "run.json"), "w") as f:
        f.write('{"agent":"app"}')
    stages = ["01-extraction", "02-entities", "03-patterns", "04-insights", "05-actions"]
    out = ['{"schema":"llm-calls/v1","event":"cycle_start","cycle_seq":1,"ts":"2026-01-01T00:00:00Z"}']
    cached = []
    for i in range(STATS_CALLS):
        stage = stages[(i // 997) % 5]
        retry = i > 0 and i % 10 == 0
        extra = ',"attempt":2,"retry_of_call_id":"c%06d"' % (i - 1) if retry else ""
        out.append('{"event":"begin","ts":"2026-01-01T00:00:00Z","call_id":"c%06d","stage":"%s",'
                   '"category":"%s/main","model":"qwen3-8b","started_at_iso":"2026-01-01T00:%02d:%02dZ",'
                   '"template_hash":"9f2c4e1a","provider":"local"%s,"max_tokens_reserved":2048}'
                   % (i, stage, stage, i // 60 % 60, i % 60, extra))
        if i >= STATS_CALLS - 3:
            continue
        key = "%032x" % ((i * 2654435761) % (1 << 128))
        fail = i % 10 == 9
        outcome = ('"success":false,"error":{"class":"httpx_ReadTimeout","message":"timed out"}' if fail
                   else '"success":true,"error":null')
        out.append('{"event":"end","call_id":"c%06d","prompt_tokens":%d,"duration_ms":%d,%s,'
                   '"completion_tokens":%d,"finish_reason":"stop","ttft_ms":%d,"model":"qwen3-8b",'
                   '"mode":"local","cached":%s,"cache_key":"%s"}'
                   % (i, 880 + i % 300, 800 + i % 5000, outcome, 300 + i % 200, 100 + i % 90,
                      "true" if i % 13 == 0 else "false", key))
        if i % 3 == 0:
            cached.append((stage, key))
    with open(os.path.join(folder, "llm-calls.jsonl"), "w") as f:
        f.write("\n".join(out) + "\n")
    for stage, key in cached:
        d = os.path.join(home, ".quillmere", "cache", stage)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, key + ".json"), "w") as f:
            f.write("{}")
    return home, os.path.join(folder, "llm-calls.jsonl")


# ---------------------------------------------------------------------------------------------

def median_ms(values):
    return "%.1f ms" % (statistics.median(values) * 1000)


def spread(values):
    return "median %s (min %.1f, max %.1f, n=%d)" % (
        median_ms(values), min(values) * 1000, max(values) * 1000, len(values))


def bench_list_runs(drivers, home, launches, polls):
    print(f"list_runs: {RUNS} runs, {LOG_LINES}-line logs", flush=True)
    ready = {d: [] for d in drivers}
    first = {d: [] for d in drivers}
    steady = {d: [] for d in drivers}
    live = subprocess.Popen(["sleep", "3600"])
    live_folder = None
    try:
        for launch in range(launches):
            for binary in drivers:
                if live_folder:
                    shutil.rmtree(live_folder)
                    live_folder = None
                drv = Driver(binary, home)
                try:
                    line, seconds = drv.call_raw("list_runs")
                    rows = json.loads(line)["ok"]
                    if len(rows) != RUNS:
                        raise RuntimeError("%d rows instead of %d" % (len(rows), RUNS))
                    ready[binary].append(drv.ready_seconds)
                    first[binary].append(seconds)
                    if launch == 0:
                        live_folder = add_running_run(home, live.pid)
                        drv.call("list_runs")
                        for _ in range(polls):
                            grow(live_folder)
                            line, seconds = drv.call_raw("list_runs")
                            steady[binary].append(seconds)
                        rows = json.loads(line)["ok"]
                        status = next(r["status"] for r in rows if r["run_id"].endswith("-live"))
                        if status != "running":
                            raise RuntimeError("the live run lists as " + status)
                finally:
                    drv.close()
    finally:
        live.kill()
        live.wait()
        if live_folder:
            shutil.rmtree(live_folder)
    for binary in drivers:
        print(f"  {binary}")
        print(f"    launch to first answer (start-up repair): {spread(ready[binary])}")
        print(f"    first list_runs (cold):                   {spread(first[binary])}")
        print(f"    launch + first list_runs:                 median "
              f"{median_ms([a + b for a, b in zip(ready[binary], first[binary])])}")
        print(f"    steady list_runs, one run running:        {spread(steady[binary])}", flush=True)


def python_reference(log_path, reply_path, repeats):
    parse, write = [], []
    for _ in range(repeats):
        out = subprocess.run([sys.executable, os.path.join(HERE, "reference_stats_reply.py"), log_path, reply_path],
                             check=True, capture_output=True, text=True).stdout.split()
        parse.append(float(out[0]))
        write.append(float(out[1]))
    return parse, write


def bench_stats(drivers, home, log_path, launches, repeats):
    size = os.path.getsize(log_path)
    print(f"read_run_llm_stats: {STATS_CALLS} calls, log {size / 1e6:.1f} MB", flush=True)
    first = {d: [] for d in drivers}
    again = {d: [] for d in drivers}
    reply_size = 0
    reply_path = os.path.join(home, "reply.json")
    for launch in range(launches):
        for binary in drivers:
            drv = Driver(binary, home)
            try:
                line, seconds = drv.call_raw("read_run_llm_stats", {"runId": STATS_RUN})
                first[binary].append(seconds)
                if not reply_size:
                    reply = json.loads(line)["ok"]
                    if reply["totals"]["calls"] != STATS_CALLS:
                        raise RuntimeError("wrong call count")
                    with open(reply_path, "w") as f:
                        json.dump(reply, f)
                    reply_size = len(line)
                if launch == 0:
                    for _ in range(repeats):
                        _, seconds = drv.call_raw("read_run_llm_stats", {"runId": STATS_RUN})
                        again[binary].append(seconds)
            finally:
                drv.close()
    parse, write = python_reference(log_path, reply_path, launches)
    total = [a + b for a, b in zip(parse, write)]
    print(f"  reply {reply_size / 1e6:.1f} MB")
    print(f"  Python json reference: read+parse {median_ms(parse)}, dumps {median_ms(write)}, "
          f"total {spread(total)}")
    for binary in drivers:
        ratio = statistics.median(total) / statistics.median(first[binary])
        print(f"  {binary}")
        print(f"    first call:    {spread(first[binary])}  ({ratio:.1f}x the reference)")
        print(f"    repeated call: {spread(again[binary])}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", action="append", required=True)
    ap.add_argument("--launches", type=int, default=sized(5, 1))
    ap.add_argument("--polls", type=int, default=sized(20, 1))
    ap.add_argument("--only", choices=["list", "stats"])
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="qm-bench-headless-")
    try:
        if args.only != "stats":
            bench_list_runs(args.driver, run_list_home(root), args.launches, args.polls)
        if args.only != "list":
            home, log_path = stats_home(root)
            bench_stats(args.driver, home, log_path, args.launches, args.polls)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

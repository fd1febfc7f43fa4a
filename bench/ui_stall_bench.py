#!/usr/bin/env python3
"""The longest stall of the backend's UI thread while the page's heavy reads and the controls of a
live run are answered, through the headless driver. Run through bench/ui_stall_bench.

Probes: the driver times every task of its UI thread and answers "driver:longest_stall" with the
longest since the last ask (the UI-thread stall). Beside it, a heartbeat sends the cheap command
app_version (answered on the UI thread) again 2 ms after each answer and records its round trips;
a heartbeat sent while the UI thread is busy waits for it, but its round trip also includes the
transport (a 15 MB reply ahead of it in the pipe) and this script's own threads. The answer time
of the command is shown too: a command that runs on the UI thread stalls it for about that long.

  list_runs      1,000 runs with 2,000-line call logs (the first call of a fresh driver, then
                 steady polls)
  run details    read_run_llm_stats of a 20,000-call run (reply about 15 MB), list_run_tree,
                 read_run_facts_all
  conversations  chatbot_list_conversations and chatbot_load_conversation, 60 conversations of
                 20 turns
  pause / cancel / delete
                 of a live run whose stand-in engine ignores SIGTERM (the grace period runs out)

Reference: each driver is also launched with QUILLMERE_HEADLESS_LANES=0, which runs every command
of the worker lanes on the UI thread, where all of them ran before the lanes. Several drivers may
be given (--driver A --driver B). All launches are interleaved, so that they share the machine's
load. The figure per scenario is the median over the launches of the longest stall in it.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_headless  # noqa: E402
from bench_mode import sized  # noqa: E402

CONVERSATIONS = sized(60, 3)
TURNS = sized(20, 2)
HEARTBEAT_GAP = 0.002


class Driver(bench_headless.Driver):
    """A headless driver whose replies are matched to their requests by a reader thread, so that
    a heartbeat can run beside the measured calls (closed as the plain one is)."""

    def __init__(self, binary, home, extra_env=None):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        env.update(extra_env or {})
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.write_lock = threading.Lock()
        self.lock = threading.Lock()
        self.waiting = {}
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.call("app_version")

    def _read(self):
        for line in self.proc.stdout:
            if not line.startswith(b'{"id":'):
                continue
            ident = int(line[6:line.index(b",")])
            with self.lock:
                slot = self.waiting.pop(ident, None)
            if slot:
                slot[1] = line
                slot[0].set()
        with self.lock:
            for slot in self.waiting.values():
                slot[0].set()

    def send(self, cmd, args=None):
        slot = [threading.Event(), None]
        with self.write_lock:
            self.next_id += 1
            ident = self.next_id
            with self.lock:
                self.waiting[ident] = slot
            self.proc.stdin.write(json.dumps({"id": ident, "cmd": cmd, "args": args or {}}).encode() + b"\n")
            self.proc.stdin.flush()
        return slot

    def call_raw(self, cmd, args=None, timeout=120):
        """The reply line (bytes, not parsed: a large parse would hold up the heartbeat) and the
        seconds from sending to the answer."""
        start = time.perf_counter()
        slot = self.send(cmd, args)
        if not slot[0].wait(timeout) or slot[1] is None:
            raise RuntimeError("no answer to " + cmd)
        seconds = time.perf_counter() - start
        if slot[1].startswith(b'{"id":%d,"error"' % int(slot[1][6:slot[1].index(b",")])):
            raise RuntimeError(cmd + ": " + json.loads(slot[1])["error"])
        return slot[1], seconds

    def call(self, cmd, args=None, timeout=120):
        line, seconds = self.call_raw(cmd, args, timeout)
        return json.loads(line)["ok"], seconds

class Heartbeat:
    """Measures the longest app_version round trip while it runs."""

    def __init__(self, driver):
        self.driver = driver
        self.longest = 0.0
        self.beats = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._beat, daemon=True)

    def _beat(self):
        while not self.stop.is_set():
            _, seconds = self.driver.call_raw("app_version")
            self.longest = max(self.longest, seconds)
            self.beats += 1
            time.sleep(HEARTBEAT_GAP)

    def __enter__(self):
        time.sleep(0.05)  # the reader settles
        self.thread.start()
        time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        time.sleep(0.02)
        self.stop.set()
        self.thread.join()


def measure(driver, action):
    """(longest heartbeat round trip, seconds of the action, longest UI-thread task) while
    action(driver) runs."""
    driver.call("driver:longest_stall")
    with Heartbeat(driver) as beat:
        start = time.perf_counter()
        action(driver)
        took = time.perf_counter() - start
    longest_task, _ = driver.call("driver:longest_stall")
    return beat.longest, took, longest_task / 1000.0


# ---------------------------------------------------------------------------------------------
# Fixtures

def make_home(root):
    home = bench_headless.run_list_home(root)
    stats, _ = bench_headless.stats_home(root)
    shutil.move(os.path.join(stats, ".quillmere", "logs", bench_headless.STATS_RUN),
                os.path.join(home, ".quillmere", "logs", bench_headless.STATS_RUN))
    shutil.move(os.path.join(stats, ".quillmere", "cache"), os.path.join(home, ".quillmere", "cache"))
    chats = os.path.join(home, ".quillmere", "chats")
    for c in range(CONVERSATIONS):
        folder = os.path.join(chats, "2026-02-%02dT10-%02d-00Z-talk%d" % (1 + c % 28, c % 60, c))
        os.makedirs(folder)
        turns = []
        for t in range(TURNS):
            turns.append({"role": "user" if t % 2 == 0 else "assistant", "ts": 1767261600000 + c * 100000 + t * 1000,
                          "text": ("What did I write about the garden project in week %d? " % t) * 12,
                          "resources": [{"kind": "fact", "id": "f%d" % i} for i in range(3)]})
        with open(os.path.join(folder, "transcript.json"), "w") as f:
            json.dump({"open": True, "turns": turns, "short_id": "ab%02d" % c}, f)
    inputs = []
    for i in range(2):
        path = os.path.join(root, "in", "note%d.txt" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("Met Ada at the cafe on 2026-01-0%d. Felt happy about the garden project.\n" % (i + 1))
        inputs.append(path)
    return home, inputs


def start_live_run(driver, inputs):
    run_id, _ = driver.call("run_pipeline", {"paths": inputs, "mode": "local"})
    deadline = time.time() + 60
    while time.time() < deadline:
        rows, _ = driver.call("list_runs")
        for row in rows:
            if row.get("run_id") == run_id and row.get("status") == "running" and "pid" in row:
                return run_id
        time.sleep(0.1)
    raise RuntimeError("the run never started: " + run_id)


# ---------------------------------------------------------------------------------------------

SCENARIOS = ["list_runs first", "list_runs steady", "read_run_llm_stats", "run tree and facts",
             "conversations", "pause live run", "cancel live run", "delete live run"]


def one_launch(binary, lanes_env, home, inputs, polls):
    env = {"QUILLMERE_STANDIN_IGNORE_SIGTERM": "1", "QUILLMERE_STANDIN_HANG": "1"}
    env.update(lanes_env)
    drv = Driver(binary, home, env)
    out = {}
    try:
        stats_args = {"runId": bench_headless.STATS_RUN}
        out["list_runs first"] = measure(drv, lambda d: d.call_raw("list_runs"))
        out["list_runs steady"] = measure(drv, lambda d: [d.call_raw("list_runs") for _ in range(polls)])
        out["read_run_llm_stats"] = measure(drv, lambda d: d.call_raw("read_run_llm_stats", stats_args))
        out["run tree and facts"] = measure(
            drv, lambda d: (d.call_raw("list_run_tree", stats_args), d.call_raw("read_run_facts_all", stats_args)))

        def conversations(d):
            rows, _ = d.call("chatbot_list_conversations")
            for row in rows[:5]:
                d.call_raw("chatbot_load_conversation", {"id": row["id"]})
        out["conversations"] = measure(drv, conversations)
        for control in ("pause", "cancel", "delete"):
            run_id = start_live_run(drv, inputs)
            out[control + " live run"] = measure(drv, lambda d: d.call_raw(control + "_run", {"runId": run_id}))
    finally:
        drv.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", action="append", required=True)
    ap.add_argument("--launches", type=int, default=sized(3, 1))
    ap.add_argument("--polls", type=int, default=sized(10, 1))
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="qm-bench-stall-")
    try:
        home, inputs = make_home(root)
        with open("/proc/loadavg") as f:
            print("load before:", f.read().strip(), flush=True)
        variants = []
        for d in args.driver:
            variants.append((d + " [UI thread only: reference]", d, {"QUILLMERE_HEADLESS_LANES": "0"}))
            variants.append((d + " [worker lanes]", d, {}))
        results = {v[0]: [] for v in variants}
        for launch in range(args.launches):
            for label, binary, lanes_env in variants:
                results[label].append(one_launch(binary, lanes_env, home, inputs, args.polls))
                print(".", end="", flush=True)
        print()
        for d, _, _ in variants:
            print(d)
            print("  %-20s %16s %8s %16s %8s %11s" % ("scenario", "UI-thread stall", "(max)", "heartbeat", "(max)",
                                                      "answer"))
            for s in SCENARIOS:
                tasks = [r[s][2] * 1000 for r in results[d]]
                stalls = [r[s][0] * 1000 for r in results[d]]
                took = [r[s][1] * 1000 for r in results[d]]
                print("  %-20s %13.1f ms %8.1f %13.1f ms %8.1f %8.1f ms" % (
                    s, statistics.median(tasks), max(tasks), statistics.median(stalls), max(stalls),
                    statistics.median(took)))
            worst_task = max(max(r[s][2] for s in SCENARIOS) for r in results[d]) * 1000
            worst = max(max(r[s][0] for s in SCENARIOS) for r in results[d]) * 1000
            print("  longest UI-thread stall in any scenario: %.1f ms (heartbeat %.1f ms)" % (worst_task, worst))
        with open("/proc/loadavg") as f:
            print("load after:", f.read().strip(), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Simulated LLM calls: event lines, streaming counters, retries, failures and the response cache.

Every call is logged to "llm-calls.jsonl" as "begin", then "stream_progress" while it streams,
then "end" and "counts" (and "full_io" when wire capture is on). While a call streams, its live
counters go to standard output as "live_tokens" lines. Failures are injected deterministically by
the call's position in the run plan, so a run over the same inputs always fails the same calls.
"""

import hashlib
import json
import os
import signal
import time

from . import records

# First-attempt failures, taken in turn. Each names the error class, message, "llm_status",
# "finish_reason" and the counter flags the real engine would report for it.
FAILURES = [
    {"class": "httpx_ReadTimeout", "message": "request timed out after 120s", "llm_status": "LOAD",
     "finish_reason": None, "flags": {}},
    {"class": "engine_ParseError", "message": "parse_error: the answer was not valid JSON",
     "llm_status": "PARSE_ERROR", "finish_reason": "stop", "flags": {"parse_error": True}},
    {"class": "engine_EmptyResponse", "message": "empty_response from the model", "llm_status": "LOAD",
     "finish_reason": "stop", "flags": {"empty_response": True}},
    {"class": "engine_CapHitResponse", "message": "completion hit max_tokens", "llm_status": "CAP_HIT",
     "finish_reason": "length", "flags": {}},
    {"class": "openai_RateLimitError", "message": "429 Too Many Requests", "llm_status": "LOAD",
     "finish_reason": None, "flags": {}},
    {"class": "engine_InterruptedResponse", "message": "interrupted: stream closed early",
     "llm_status": "LOAD", "finish_reason": None, "flags": {"interrupted": True}},
]
# The one call of a run that fails on every attempt.
PERMANENT_FAILURE = {"class": "openai_APIStatusError", "message": "502 Bad Gateway from the provider",
                     "llm_status": "ERROR", "finish_reason": None, "flags": {}}
SKIPPED = {"class": "engine_UserSkipped", "message": "skipped by user", "llm_status": "SKIPPED",
           "finish_reason": None, "flags": {}}

MAX_ATTEMPTS = 3
REASONING_STAGES = {"insights", "actions"}
SYSTEM_PROMPT = "You are the analysis step of a private journal pipeline. Answer with JSON only."


class Stopped(Exception):
    """Raised inside the work when a stop was asked for (SIGTERM or SIGINT)."""


class Control:
    """The stop flag and the engine's only way to wait, so a stop is seen within one tick."""

    TICK = 0.02

    def __init__(self):
        self.stop_requested = False

    def install(self, ignore_sigterm=False):
        if ignore_sigterm:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        else:
            signal.signal(signal.SIGTERM, self._on_signal)
        signal.signal(signal.SIGINT, self._on_signal)

    def _on_signal(self, signum, frame):
        self.stop_requested = True

    def check(self):
        if self.stop_requested:
            raise Stopped()

    def sleep(self, seconds):
        deadline = time.monotonic() + max(0.0, seconds)
        while True:
            self.check()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(self.TICK, left))


def sanitize_cache_stage(stage):
    """The cache folder name of a stage: letters, digits and "-" kept, everything else "_"."""
    return "".join(c if (c.isalnum() or c == "-") else "_" for c in stage)


class PriorCalls:
    """What earlier cycles of a resumed run logged: begun calls and how finished ones ended."""

    def __init__(self, events):
        self.begun = set()
        self.ended = {}
        self.cycles = 0
        for event in events:
            kind = event.get("event")
            call_id = event.get("call_id")
            if kind == "cycle_start":
                seq = event.get("cycle_seq")
                self.cycles = seq if isinstance(seq, int) and seq > self.cycles else self.cycles + 1
            elif kind == "begin" and isinstance(call_id, str):
                self.begun.add(call_id)
            elif kind == "end" and isinstance(call_id, str):
                self.ended[call_id] = event.get("success") is True


def model_for(mode):
    """(model, provider) of the simulated calls in a processing mode."""
    if mode == "tee":
        return "standin-tee-70b", "tee"
    return "standin-local-8b", "local"


class CallRunner:
    """Runs the logical calls of the plan one at a time, with retries, caching and skips."""

    def __init__(self, *, log, console, control, run_dir, cache_root, mode, step_ms, cycle, prior,
                 wire_capture, on_call_done, hold_call=None):
        self.log = log
        self.console = console
        self.control = control
        self.run_dir = run_dir
        self.cache_root = cache_root
        self.mode = mode
        self.step = max(0, step_ms) / 1000.0
        self.cycle = cycle
        self.prior = prior
        self.wire_capture = wire_capture
        self.on_call_done = on_call_done
        self.hold_call = hold_call
        self.sequence = 0
        self.failure_turn = 0
        self.permanent_failure_used = False
        self.cache_hits = 0
        self.cache_misses = 0
        self.retries = 0
        self.model, self.provider = model_for(mode)

    # -- public ------------------------------------------------------------------------------

    def call(self, call_id, stage, prompt, response, *, category=None, may_fail=True, output=None):
        """Runs one logical call to its end; returns True when an attempt succeeded.

        A call that finished in an earlier cycle is not run again; one that was cut off by a stop
        is retried under a new id that names the interrupted attempt.
        """
        self.sequence += 1
        failure = None
        if may_fail and not self.permanent_failure_used and self.sequence % 11 == 7:
            failure, attempts_failing = PERMANENT_FAILURE, MAX_ATTEMPTS
            self.permanent_failure_used = True
        elif may_fail and self.sequence % 4 == 2:
            failure, attempts_failing = FAILURES[self.failure_turn % len(FAILURES)], 1
            self.failure_turn += 1
        else:
            attempts_failing = 0
        category = category or "%s/default" % stage
        attempt_id, attempt, retry_of = call_id, 1, None
        ok = False
        while True:
            if self._skip_marked(attempt_id):
                ok = False
                break
            if attempt_id in self.prior.ended:
                ok = self.prior.ended[attempt_id]
                if ok or attempt >= MAX_ATTEMPTS:
                    break
                retry_of, attempt = attempt_id, attempt + 1
                attempt_id = "%s-r%d" % (call_id, attempt - 1)
                continue
            if attempt_id in self.prior.begun:
                retry_of = attempt_id
                attempt_id = "%s-c%d" % (attempt_id, self.cycle)
                continue
            attempt_category = category
            if retry_of is not None and attempt == 2:
                attempt_category = category + ("/sample-1" if self.failure_turn % 2 else "/reasoning-off")
            fails = failure if attempt <= attempts_failing else None
            result = self._attempt(attempt_id, stage, attempt_category, prompt, response, attempt,
                                   retry_of, fails, output)
            if result in ("ok", "skipped"):
                ok = result == "ok"
                break
            if attempt >= MAX_ATTEMPTS:
                break
            retry_of, attempt = attempt_id, attempt + 1
            attempt_id = "%s-r%d" % (call_id, attempt - 1)
            self.control.sleep(self.step / 4)
        self.on_call_done(stage)
        return ok

    # -- one attempt -------------------------------------------------------------------------

    def _attempt(self, call_id, stage, category, prompt, response, attempt, retry_of, failure, output):
        prompt_tokens = max(1, len(prompt) // 4)
        response_text = json.dumps(response, ensure_ascii=False)
        cache_key = hashlib.sha256(("%s\x00%s\x00%s" % (stage, self.model, prompt)).encode("utf-8")).hexdigest()[:32]
        cache_file = os.path.join(self.cache_root, sanitize_cache_stage(stage), cache_key + ".json")
        cached = failure is None and os.path.isfile(cache_file)
        begin = {
            "call_id": call_id, "stage": stage, "category": category, "model": self.model,
            "started_at_iso": records.iso_now(),
            "template_hash": hashlib.sha256(stage.encode("utf-8")).hexdigest()[:12],
            "budget": {"stage_cap": 4096, "max_output": 2048, "scaffolding": 256},
            "request_extras": {"reasoning": stage in REASONING_STAGES, "temperature": 0.2},
            "attempt": attempt,
        }
        if retry_of is not None:
            self.retries += 1
            begin["retry_of_call_id"] = retry_of
            begin["retry_delay_ms"] = int(self.step * 250)
        begin.update({"provider": self.provider, "prompt_tokens_est": prompt_tokens,
                      "max_tokens_reserved": 2048})
        self.log.append("begin", **begin)
        started = time.monotonic()
        counters = {"completion_tokens": 0, "reasoning_tokens": 0, "content_tokens": 0}
        total_tokens = max(8, len(response_text) // 4)
        ttft_ms = None
        skipped = False
        if cached:
            self.cache_hits += 1
            self.control.sleep(min(self.step / 10, 0.01))
            counters = {"completion_tokens": total_tokens, "reasoning_tokens": 0, "content_tokens": total_tokens}
        else:
            self.cache_misses += 1
            held = self.cache_misses == self.hold_call
            chunks = 4
            for chunk in range(1, chunks + 1):
                self.control.sleep(self.step / chunks)
                while held and not self._skip_marked(call_id):
                    self.control.sleep(0.05)
                if self._skip_marked(call_id):
                    skipped = True
                    break
                elapsed = int((time.monotonic() - started) * 1000)
                if ttft_ms is None:
                    ttft_ms = elapsed
                reasoning = total_tokens // 5 * min(chunk, 2) // 2
                content = total_tokens * chunk // chunks
                counters = {"completion_tokens": reasoning + content, "reasoning_tokens": reasoning,
                            "content_tokens": content}
                live = {"event": "live_tokens", "call_id": call_id}
                live.update(counters)
                live["last_token_ms"] = elapsed
                self.console.emit(live)
                if chunk == 2:
                    self.log.append("stream_progress", call_id=call_id, ttft_ms=ttft_ms, ttfr_ms=ttft_ms,
                                    last_token_ms=elapsed, **counters)
                if failure is not None and chunk == 2:
                    break
        duration = int((time.monotonic() - started) * 1000)
        if skipped:
            failure = SKIPPED
        success = failure is None
        end = {"call_id": call_id, "duration_ms": duration, "success": success,
               "error": None if success else {
                   "class": failure["class"], "message": failure["message"],
                   "traceback": "Traceback (most recent call last):\n  File \"engine/calls.py\", in _attempt\n"
                                "%s: %s" % (failure["class"], failure["message"])},
               "prompt_tokens": prompt_tokens}
        end.update(counters)
        end.update({
            "reasoning_tokens_source": "estimated",
            "finish_reason": "stop" if success else failure["finish_reason"],
            "ttft_ms": ttft_ms if ttft_ms is not None else duration,
            "ttfr_ms": ttft_ms if ttft_ms is not None else duration,
            "last_token_ms": duration,
            "max_tokens_reserved": 2048,
            "llm_status": "OK" if success else failure["llm_status"],
            "model": self.model, "mode": self.mode, "provider": self.provider,
            "cached": cached,
        })
        if success:
            end["cache_key"] = cache_key
        if end["finish_reason"] is None:
            del end["finish_reason"]
        self.log.append("end", **end)
        counts = {"call_id": call_id,
                  "input": {"prompt_chars": len(prompt), "prompt_tokens": prompt_tokens},
                  "output": dict(output) if (success and output) else {"items": 0}}
        if failure is not None:
            counts.update(failure["flags"])
        self.log.append("counts", **counts)
        if self.wire_capture:
            messages = [{"role": "system", "content": SYSTEM_PROMPT}, {"role": "user", "content": prompt}]
            full_response = response_text if success else None
            self.log.append("full_io", call_id=call_id, full_prompt=messages, full_response=full_response)
            records.append_line(os.path.join(self.run_dir, "llm-payloads.jsonl"),
                                {"call_id": call_id, "full_prompt": messages, "full_response": full_response})
        if success and not cached:
            self._store(cache_file, cache_key, stage, prompt, response_text)
        if skipped:
            return "skipped"
        return "ok" if success else "failed"

    def _store(self, cache_file, cache_key, stage, prompt, response_text):
        try:
            os.makedirs(os.path.dirname(cache_file), exist_ok=True)
            records.write_json_atomic(cache_file, {
                "cache_key": cache_key, "stage": stage, "model": self.model,
                "created_at": records.iso_now(),
                "prompt_sha256": hashlib.sha256(prompt.encode("utf-8")).hexdigest(),
                "response": response_text,
            })
        except OSError:
            pass  # the cache is an optimisation; a read-only state root only costs the reuse

    def _skip_marked(self, call_id):
        return os.path.lexists(os.path.join(self.run_dir, "skipped_calls", call_id))

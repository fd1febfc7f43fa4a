/*
 * Tests materialize_llm_stats_from_jsonl, which replays a run's llm-calls.jsonl event log (begin,
 * end, counts, full_io, stream_progress and cycle lines) together with llm-payloads.jsonl,
 * skipped_calls markers and paused.flag from the run directory. The result is one statistics
 * object holding totals, per-stage summaries, per-call records and warnings. The LlmStatsTest
 * fixture writes those files through the RunTest helpers put, lines and run, then rebuilds the
 * object, so each build sees whatever files exist at that moment. The tests pin down how replayed
 * lines merge, how cycles decide pending and aborted, how outcomes are classified, how retry
 * chains are relabeled, how stages are summarized and how median_i64 rounds.
 */
#include <gtest/gtest.h>

#include "results/calls/call_replies.hpp"
#include "results/calls/call_table.hpp"
#include "results/run_fixture.hpp"

namespace qm::testing {
namespace {

class LlmStatsTest : public RunTest {
 protected:
  // Builds one begin line with a fixed started_at_iso; keys in extra are copied over the defaults,
  // so a test can replace the stamp or even the call_id.
  static std::string begin(const std::string& id, Json extra = Json::object()) {
    Json l = {{"event", "begin"}, {"call_id", id}, {"started_at_iso", "2026-01-01T00:00:00Z"}};
    for (auto& [k, v] : extra.items()) l[k] = v;
    return l.dump();
  }
  // Same as begin but for an end line; with no extra it carries no success field, which leaves the
  // call's success null.
  static std::string end(const std::string& id, Json extra = Json::object()) {
    Json l = {{"event", "end"}, {"call_id", id}};
    for (auto& [k, v] : extra.items()) l[k] = v;
    return l.dump();
  }
  // Writes the log as llm-calls.jsonl in the run directory and replays it; earlier files such as
  // payloads or markers stay in place across calls within one test.
  Json build(const std::vector<std::string>& log) {
    put("llm-calls.jsonl", lines(log));
    return materialize_llm_stats_from_jsonl(run());
  }
  // Finds a call record by id in stats["calls"]; when none matches it returns a shared null Json,
  // so a lookup of a lost call makes the following EXPECTs fail rather than crash.
  static const Json& call(const Json& stats, const std::string& id) {
    for (const auto& c : stats["calls"])
      if (c["call_id"] == id) return c;
    static Json none;
    return none;
  }
};

TEST_F(LlmStatsTest, MissingOrBlankLogIsNull) {
  // Nothing has been written yet, so the log file is absent; absence and a log of only whitespace
  // and blank lines both give null rather than an empty object.
  EXPECT_EQ(materialize_llm_stats_from_jsonl(run()), nullptr);
  put("llm-calls.jsonl", "\n  \r\n\t\n");
  EXPECT_EQ(materialize_llm_stats_from_jsonl(run()), nullptr);
  // A line that does not parse, a byte not UTF-8 among its damages, is passed over: no calls.
  put("llm-calls.jsonl", "{\"event\":\"begin\",\"call_id\":\"\xFF\"}\n");
  // Unlike the blank log, a log with an unparseable line still yields an object, only with zero
  // calls.
  EXPECT_EQ(materialize_llm_stats_from_jsonl(run())["totals"]["calls"], 0);
}

TEST_F(LlmStatsTest, LogWithoutCallsHasZeroTotals) {
  // A log holding only a cycle event still produces the full in-flight object with every counter
  // at zero and empty per_stage and calls.
  Json s = build({R"({"event":"cycle_start","ts":"2026-01-01T00:00:00Z"})"});
  EXPECT_EQ(s.dump(),
            R"({"schema":"llm-stats/v1-inflight","in_flight":true,)"
            R"("totals":{"calls":0,"successful":0,"failed":0,"aborted":0,"skipped":0,"pending":0},)"
            R"("per_stage":{},"calls":[],"totals_cached":0,)"
            R"("warnings":{"cap_hits":0,"empty_responses":0,"interrupted":0,"input_overflows":0,"timeouts":0,)"
            R"("success_empty":0,"parse_errors":0,"sampled":0,"reasoning_off":0,"failed":0}})");
}

// One finished call through every kind of line, against the whole object with its key order.
TEST_F(LlmStatsTest, GoldenStatisticsObject) {
  // The payload file supplies full_prompt and full_response for c1; they appear at the end of the
  // call record, just before outcome.
  put("llm-payloads.jsonl", R"({"call_id":"c1","full_prompt":[{"role":"user","content":"hi"}],"full_response":"ok"})"
                            "\n");
  Json s = build({
      R"({"schema":"llm-calls/v1","event":"cycle_start","cycle_seq":1,"ts":"2026-01-01T00:00:00Z"})",
      R"({"event":"begin","call_id":"c1","stage":"01-extraction","category":"facts/health","model":"m1",)"
      R"("started_at_iso":"2026-01-01T00:00:00Z","template_hash":"th","budget":{"stage_cap":10},"attempt":1,)"
      R"("provider":"local","prompt_tokens_est":100,"max_tokens_reserved":512,"unknown":1})",
      R"({"event":"stream_progress","call_id":"c1","completion_tokens":5})",
      R"({"event":"counts","call_id":"c1","input":{"docs":1},"output":{"facts":3},"parse_error":false})",
      R"({"event":"end","call_id":"c1","prompt_tokens":120,"duration_ms":900,"success":true,"error":null,)"
      R"("completion_tokens":40,"reasoning_tokens":10,"finish_reason":"stop","ttft_ms":100,"llm_status":"OK",)"
      R"("mode":"local","cached":true,"cache_key":"k1"})",
      R"({"event":"cycle_end","ts":"2026-01-01T00:00:02Z"})",
  });
  // The begin key "unknown" is dropped, fields never logged appear as null, the end line's
  // completion_tokens of 40 replaces the streamed 5, and cached true feeds both calls_cached and
  // totals_cached.
  EXPECT_EQ(
      s.dump(),
      R"({"schema":"llm-stats/v1-inflight","in_flight":true,)"
      R"("totals":{"calls":1,"successful":1,"failed":0,"aborted":0,"skipped":0,"pending":0},)"
      R"("per_stage":{"01-extraction":{"name":"01-extraction","calls_total":1,"calls_failed":0,"calls_aborted":0,)"
      R"("calls_skipped":0,"calls_pending":0,"calls_cached":1,"outcomes":{"success":1,"pending":0,"aborted":0,)"
      R"j("skipped":0,"success_empty":0,"cap_hit (sizing)":0,"timeout (sizing)":0,"timeout (load)":0,)j"
      R"j("parse_error (sizing)":0,"empty_response (load)":0,"interrupted (sizing)":0,"interrupted (load)":0,)j"
      R"j("failed (load)":0,"failed (sizing)":0,"failed (other)":0,"success_sampled":0,"success_reasoning_off":0},)j"
      R"("duration_ms":{"median":900},"ttft_ms":{"median":100},"reasoning_tokens":{"total":10},"models_used":["m1"]}},)"
      R"("calls":[{"call_id":"c1","stage":"01-extraction","category":"facts/health","model":"m1",)"
      R"("started_at_iso":"2026-01-01T00:00:00Z","template_hash":"th","budget":{"stage_cap":10},"attempt":1,)"
      R"("mode":"local","provider":"local","duration_ms":900,"success":true,"error":null,"prompt_tokens":120,)"
      R"("completion_tokens":40,"reasoning_tokens":10,"reasoning_tokens_source":null,"content_tokens":null,)"
      R"("finish_reason":"stop","ttft_ms":100,"ttfr_ms":null,"last_token_ms":null,"max_tokens_reserved":512,)"
      R"("input":{"docs":1},"output":{"facts":3},"aborted":false,"skipped":false,"cached":true,"cycle_seq":1,)"
      R"("cache_key":"k1","parse_error":false,"empty_response":false,"interrupted":false,"llm_status":"OK",)"
      R"("full_prompt":[{"role":"user","content":"hi"}],"full_response":"ok","outcome":"success"}],)"
      R"("totals_cached":1,)"
      R"("warnings":{"cap_hits":0,"empty_responses":0,"interrupted":0,"input_overflows":0,"timeouts":0,)"
      R"("success_empty":0,"parse_errors":0,"sampled":0,"reasoning_off":0,"failed":0}})");
}

TEST_F(LlmStatsTest, ReplayRules) {
  // The "garbage" payload line is skipped, and the payload for "nobody" creates no call because no
  // begin line names it.
  put("llm-payloads.jsonl", lines({R"({"call_id":"io","full_response":"from payload"})", "garbage",
                                   R"({"call_id":"nobody","full_prompt":"x"})"}));
  // Exactly five calls survive: dup, early, p0, p250 and io. The id 7 is not a string and "BEGIN"
  // is not the lowercase event name, so both lines are ignored.
  Json s = build({
      "  " + begin("dup", {{"stage", "first"}}) + "  \r",
      begin("dup", {{"stage", "second"}}),
      end("early", {{"success", true}}),
      begin("early"),
      begin("p0", {{"prompt_tokens_est", 50}}),
      end("p0", {{"prompt_tokens", 0}, {"success", true}, {"error", nullptr}, {"cached", false}}),
      begin("p250", {{"prompt_tokens_est", 50}}),
      end("p250", {{"prompt_tokens", 250}, {"success", true}, {"cached", false}}),
      end("p250", {{"cached", true}}),
      begin("io"),
      R"({"event":"full_io","call_id":"io","full_prompt":null,"full_response":"from log"})",
      R"({"event":"counts","call_id":"io","parse_error":true})",
      R"({"event":"counts","call_id":"io","parse_error":false})",
      "not json at all",
      R"({"event":"begin","call_id":7})",
      R"({"event":"BEGIN","call_id":"upper"})",
  });
  ASSERT_EQ(s["calls"].size(), 5u);
  // The padded first begin line is trimmed and kept; the second begin for the same id is ignored
  // rather than merged.
  EXPECT_EQ(call(s, "dup")["stage"], "first");
  // The end for "early" comes before its begin and is lost, so the call exists but its success
  // stays null.
  EXPECT_TRUE(call(s, "early")["success"].is_null());
  // An end prompt_tokens of 0 does not replace the begin estimate: p0 reports 50, while p250's 250
  // does.
  EXPECT_EQ(call(s, "p0")["prompt_tokens"], 50);
  EXPECT_EQ(call(s, "p0")["error"], nullptr);
  EXPECT_EQ(call(s, "p0")["cached"], false);
  EXPECT_EQ(call(s, "p250")["prompt_tokens"], 250);
  // The second end for p250 carries only cached, which overrides the first end's false and leaves
  // prompt_tokens at 250.
  EXPECT_EQ(call(s, "p250")["cached"], true);
  EXPECT_EQ(call(s, "io")["full_prompt"], nullptr);
  // The payload file wins over the full_io line's "from log", and the full_io null for full_prompt
  // stays null.
  EXPECT_EQ(call(s, "io")["full_response"], "from payload");
  // parse_error from counts lines sticks once true: the later false does not clear it.
  EXPECT_EQ(call(s, "io")["parse_error"], true);
  // Keys a begin line lacks are absent; "budget" comes only from the begin line.
  EXPECT_FALSE(call(s, "dup").contains("budget"));
  EXPECT_FALSE(call(s, "dup").contains("retry_of_call_id"));
}

TEST_F(LlmStatsTest, CyclesDecidePendingAndAborted) {
  // Calls before any cycle carry cycle 0; a cycle_start without a number counts on.
  Json s = build({begin("c0"), R"({"event":"cycle_start","cycle_seq":5})", begin("c5"),
                  R"({"event":"cycle_start","cycle_seq":-1})", begin("c6")});
  // With no cycle_start before it, c0 is in cycle 0; the explicit 5 is taken as given, and -1 is
  // treated as missing, so the sequence counts on to 6.
  EXPECT_EQ(call(s, "c0")["cycle_seq"], 0);
  EXPECT_EQ(call(s, "c5")["cycle_seq"], 5);
  EXPECT_EQ(call(s, "c6")["cycle_seq"], 6);
  // Only calls of the latest cycle can be pending; c0 and c5 belong to older cycles, which makes
  // totals aborted 2.
  EXPECT_EQ(call(s, "c5")["outcome"], "aborted");
  EXPECT_EQ(call(s, "c6")["outcome"], "pending");
  EXPECT_EQ(call(s, "c6")["pending"], true);
  // The pending key is written only on pending calls, not as false on others.
  EXPECT_FALSE(call(s, "c5").contains("pending"));
  EXPECT_EQ(s["totals"]["pending"], 1);
  EXPECT_EQ(s["totals"]["aborted"], 2);

  // A cancelled cycle stops the run: durations run to its stamp; a later start reopens it.
  s = build({R"({"event":"cycle_start"})", begin("a"), begin("late", {{"started_at_iso", "2026-01-01T00:00:09Z"}}),
             R"({"event":"cycle_cancelled","ts":"2026-01-01T00:00:05Z"})"});
  // A cycle_start with no number after cycle 0 becomes cycle 1.
  EXPECT_EQ(call(s, "a")["cycle_seq"], 1);
  EXPECT_EQ(call(s, "a")["outcome"], "aborted");
  // Duration runs from the begin stamp 00:00:00 to the cancel stamp 00:00:05, giving 5000 ms.
  EXPECT_EQ(call(s, "a")["duration_ms"], 5000);
  // "late" starts at 00:00:09, after the cancel stamp; its duration is 0, not negative.
  EXPECT_EQ(call(s, "late")["duration_ms"], 0);
  s = build({R"({"event":"cycle_start"})", begin("a"), R"({"event":"cycle_error","ts":"2026-01-01T00:00:05Z"})",
             R"({"event":"cycle_start"})"});
  // cycle_error ends the cycle like a cancel, and a later cycle_start turns the open call into an
  // older cycle's.
  EXPECT_EQ(call(s, "a")["outcome"], "aborted");  // begun in cycle 1, now cycle 2
  s = build({R"({"event":"cycle_start"})", begin("a"), R"({"event":"cycle_end","ts":"2026-01-01T00:00:05Z"})",
             R"({"event":"cycle_start"})", begin("b")});
  // After cycle_end, a new cycle_start reopens the run, so b in the latest cycle is pending again.
  EXPECT_EQ(call(s, "b")["outcome"], "pending");

  // The pause flag stops the run too.
  put("paused.flag", "");
  s = build({R"({"event":"cycle_start"})", begin("a")});
  // With the pause flag present, even a call in the latest open cycle reads aborted instead of
  // pending.
  EXPECT_EQ(call(s, "a")["outcome"], "aborted");
}

TEST_F(LlmStatsTest, SkipMarkers) {
  // Each file under skipped_calls is a marker named by a call id; its content is empty.
  std::filesystem::create_directories(run() / "skipped_calls");
  put("skipped_calls/s1", "");
  put("skipped_calls/s2", "");
  // This marker names no begun call and adds no call, so totals skipped counts only s1, s2 and the
  // cut name.
  put("skipped_calls/unknown", "");
  // A marker name that is not UTF-8 reads with one U+FFFD per broken sequence.
  put("skipped_calls/cut\xE2\x82", "");
  // s2 has a failing end line yet is still reported skipped, and n, with no marker or end, stays
  // pending.
  Json s = build({begin("s1"), begin("s2"), end("s2", {{"success", false}, {"error", {{"class", "X"}}}}), begin("n"),
                  begin("cut\xEF\xBF\xBD")});
  EXPECT_EQ(call(s, "cut\xEF\xBF\xBD")["outcome"], "skipped");
  const Json& s1 = call(s, "s1");
  EXPECT_EQ(s1["skipped"], true);
  // A skipped call reports no error, aborted false and no pending key, even when its end line had
  // an error object.
  EXPECT_EQ(s1["error"], nullptr);
  EXPECT_EQ(s1["aborted"], false);
  EXPECT_FALSE(s1.contains("pending"));
  EXPECT_EQ(s1["outcome"], "skipped");
  EXPECT_EQ(call(s, "s2")["outcome"], "skipped");
  // None of these begin lines sets a stage, so all three skipped calls fall under "unknown", and
  // none counts as failed.
  EXPECT_EQ(s["per_stage"]["unknown"]["calls_skipped"], 3);
  EXPECT_EQ(s["per_stage"]["unknown"]["calls_failed"], 0);
  EXPECT_EQ(s["totals"]["skipped"], 3);
}

TEST_F(LlmStatsTest, OutcomeOfEveryErrorClassAndStatus) {
  // Builds an error object with a class and a message; the message defaults to empty so class-only
  // cases match on class alone.
  auto err = [](const char* cls, const char* msg = "") { return Json{{"class", cls}, {"message", msg}}; };
  // Each case is an end line's extra fields, an optional counts line (null when absent) and the
  // outcome expected for call x.
  struct Case {
    const char* name;
    Json end;
    Json counts;
    const char* outcome;
  } cases[] = {
      {"plain success", {{"success", true}}, nullptr, "success"},
      {"length stop", {{"success", true}, {"finish_reason", "length"}}, nullptr, "cap_hit (sizing)"},
      {"success parse flag", {{"success", true}}, {{"parse_error", true}}, "parse_error (sizing)"},
      {"success empty flag", {{"success", true}}, {{"empty_response", true}}, "empty_response (load)"},
      {"output zero", {{"success", true}}, {{"output", {{"facts", 0}}}}, "success_empty"},
      {"output string then 5", {{"success", true}}, {{"output", {{"a", "x"}, {"b", 5}}}}, "success"},
      {"output fraction then 0", {{"success", true}}, {{"output", {{"a", 0.0}, {"b", 0}}}}, "success_empty"},
      {"success with error object", {{"success", true}, {"error", err("X_ParseError")}}, nullptr, "failed (sizing)"},
      {"cap hit class", {{"success", false}, {"error", err("E_CapHitResponse")}}, nullptr, "cap_hit (sizing)"},
      {"parse message", {{"success", false}, {"error", err("X", "got parse_error")}}, nullptr, "parse_error (sizing)"},
      {"empty message", {{"success", false}, {"error", err("X", "empty_response")}}, nullptr, "empty_response (load)"},
      {"interrupted load",
       {{"success", false}, {"error", err("E_InterruptedResponse")}},
       {{"interrupted", true}},
       "interrupted (load)"},
      {"interrupted sizing",
       {{"success", false}, {"llm_status", "CAP_HIT"}, {"error", err("X", "interrupted")}},
       nullptr,
       "interrupted (sizing)"},
      {"success empty class", {{"success", false}, {"error", err("E_SuccessEmpty")}}, nullptr, "success_empty"},
      {"status over class",
       {{"success", false}, {"llm_status", "CAP_HIT"}, {"error", err("RateLimitError", "timed out")}},
       nullptr,
       "timeout (sizing)"},
      {"timeout by timing sizing",
       {{"success", false}, {"duration_ms", 1000}, {"ttft_ms", 100}, {"error", err("ReadTimeoutX")}},
       nullptr,
       "timeout (sizing)"},
      {"timeout by timing load",
       {{"success", false}, {"duration_ms", 150}, {"ttft_ms", 100}, {"error", err("ReadTimeoutX")}},
       nullptr,
       "timeout (load)"},
      {"timeout without ttft",
       {{"success", false}, {"duration_ms", 1000}, {"error", err("SomeTimeout")}},
       nullptr,
       "timeout (load)"},
      {"network timeout",
       {{"success", false}, {"duration_ms", 1000}, {"ttft_ms", 100}, {"error", err("httpx.ConnectTimeout")}},
       nullptr,
       "timeout (load)"},
      {"empty class timed out", {{"success", false}, {"error", err("", "timed out")}}, nullptr, "failed (other)"},
      {"api status", {{"success", false}, {"error", err("APIStatusError")}}, nullptr, "failed (other)"},
      {"rate limit", {{"success", false}, {"error", err("openai.RateLimitError")}}, nullptr, "failed (load)"},
      {"workload", {{"success", false}, {"error", err("E_WorkloadNeeded")}}, nullptr, "failed (sizing)"},
      {"erratic plain", {{"success", false}, {"error", err("E_ErraticResponse")}}, nullptr, "failed (sizing)"},
      {"erratic empty",
       {{"success", false}, {"error", err("E_ErraticResponse")}},
       {{"empty_response", true}},
       "empty_response (load)"},
      {"status load",
       {{"success", false}, {"llm_status", "LOAD"}, {"error", err("Whatever")}},
       nullptr,
       "failed (load)"},
      {"status other",
       {{"success", false}, {"llm_status", "WEIRD"}, {"error", err("E_CapHit")}},
       nullptr,
       "failed (other)"},
      {"success as string", {{"success", "yes"}}, nullptr, "failed (other)"},
  };
  // Each case replays on its own: a begin, the end and, when given, a counts line for x, with the
  // case name printed on failure.
  for (const auto& c : cases) {
    std::vector<std::string> log = {begin("x"), end("x", c.end)};
    if (!c.counts.is_null()) {
      Json counts = c.counts;
      counts["event"] = "counts";
      counts["call_id"] = "x";
      log.push_back(counts.dump());
    }
    Json s = build(log);
    EXPECT_EQ(call(s, "x")["outcome"], c.outcome) << c.name;
  }
}

// x and y have outcomes "failed (sizing)" and "cap_hit (sizing)", yet both count as successful
// because success is true.
TEST_F(LlmStatsTest, SuccessWithErrorObjectStillCountsSuccessful) {
  Json s = build({begin("x", {{"stage", "s"}}), end("x", {{"success", true}, {"error", {{"class", "X_ParseError"}}}}),
                  begin("y", {{"stage", "s"}}), end("y", {{"success", true}, {"finish_reason", "length"}})});
  EXPECT_EQ(s["totals"]["successful"], 2);
  EXPECT_EQ(s["per_stage"]["s"]["calls_failed"], 0);
  // The outcome still feeds the warnings: y raises cap_hits and x raises failed, while the stage's
  // calls_failed stays 0.
  EXPECT_EQ(s["warnings"]["cap_hits"], 1);
  EXPECT_EQ(s["warnings"]["failed"], 1);
}

TEST_F(LlmStatsTest, RetryChains) {
  // Builds one successful call in a category, optionally naming the call it retries through
  // retry_of_call_id.
  auto ok = [&](const std::string& id, const std::string& category, const std::string& retries) {
    Json b = {{"category", category}};
    if (!retries.empty()) b["retry_of_call_id"] = retries;
    return std::vector<std::string>{begin(id, b), end(id, {{"success", true}})};
  };
  // Joins the call parts into one log in the order given and replays it.
  auto chain = [&](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> log;
    for (auto& p : parts) log.insert(log.end(), p.begin(), p.end());
    return build(log);
  };

  // Chain a ← b ← c: only the leaf c is relabeled, because an earlier call in its chain has a
  // "/sample-2" category; b keeps "success".
  Json s = chain({ok("a", "x", ""), ok("b", "x/sample-2", "a"), ok("c", "x", "b")});
  EXPECT_EQ(call(s, "a")["outcome"], "success");
  EXPECT_EQ(call(s, "b")["outcome"], "success");
  EXPECT_EQ(call(s, "c")["outcome"], "success_sampled");
  EXPECT_EQ(s["warnings"]["sampled"], 1);

  // With a reasoning-off start and a sample call in between, the leaf c reads sampled.
  s = chain({ok("a", "x/reasoning-off", ""), ok("b", "x/sample-1", "a"), ok("c", "x", "b")});
  EXPECT_EQ(call(s, "c")["outcome"], "success_sampled");
  // A reasoning-off category earlier in the chain relabels the leaf as success_reasoning_off and
  // counts one reasoning_off warning.
  s = chain({ok("a", "x/reasoning-off", ""), ok("b", "x", "a")});
  EXPECT_EQ(call(s, "b")["outcome"], "success_reasoning_off");
  EXPECT_EQ(s["warnings"]["reasoning_off"], 1);

  // Two calls naming each other: no leaf, no relabel, no warning.
  s = chain({ok("a", "x/sample-1", "b"), ok("b", "x/sample-1", "a")});
  EXPECT_EQ(call(s, "a")["outcome"], "success");
  EXPECT_EQ(call(s, "b")["outcome"], "success");
  EXPECT_EQ(s["warnings"]["sampled"], 0);

  // A leaf whose chain loops back on itself ends the walk.
  s = chain({ok("a", "x", "b"), ok("b", "x", "a"), ok("leaf", "x", "a")});
  EXPECT_EQ(call(s, "leaf")["outcome"], "success");

  // The walk stops after 64 calls.
  for (int n : {64, 65}) {
    // c0 is the only sample call, and each later ci retries ci-1, so the leaf's walk must reach
    // back n calls; 64 calls still reach c0 and 65 do not.
    std::vector<std::vector<std::string>> parts = {ok("c0", "x/sample-1", "")};
    for (int i = 1; i < n; ++i) parts.push_back(ok("c" + std::to_string(i), "x", "c" + std::to_string(i - 1)));
    s = chain(parts);
    EXPECT_EQ(call(s, "c" + std::to_string(n - 1))["outcome"], n == 64 ? "success_sampled" : "success") << n;
  }

  // Earlier failed attempts do not count in the warnings.
  s = build({begin("a"), end("a", {{"success", false}, {"error", {{"class", "ReadTimeout"}}}}),
             begin("b", {{"retry_of_call_id", "a"}}), end("b", {{"success", true}})});
  EXPECT_EQ(s["warnings"]["timeouts"], 0);
  EXPECT_EQ(s["per_stage"]["unknown"]["outcomes"]["timeout (load)"], 1);
}

TEST_F(LlmStatsTest, StageSummaries) {
  // Builds a successful call with begin fields b and end fields e; success is forced true on every
  // end.
  auto fin = [&](const std::string& id, Json b, Json e) {
    e["success"] = true;
    return std::vector<std::string>{begin(id, b), end(id, e)};
  };
  std::vector<std::string> log;
  // Each inner vector is copied whole into log, keeping each begin directly before its end.
  for (auto part :
       {fin("1", {{"stage", "b"}}, {{"duration_ms", 100}, {"reasoning_tokens", 0}, {"model", "m2"}}),
        fin("2", {{"stage", "b"}}, {{"duration_ms", 301}, {"reasoning_tokens", 0}, {"model", "m1"}}),
        fin("3", {{"stage", "a"}}, {{"duration_ms", 5}, {"reasoning_tokens", 10}, {"ttft_ms", 2.5}}),
        fin("4", {{"stage", "a"}}, {{"duration_ms", "7"}, {"reasoning_tokens", -3}, {"model", "m1"}}),
        fin("5", {{"stage", ""}}, {{"duration_ms", 9223372036854775807}}),
        fin("6", {{"stage", ""}}, {{"duration_ms", 9223372036854775807}}), fin("7", {{"stage", 3}}, Json::object())})
    log.insert(log.end(), part.begin(), part.end());
  Json s = build(log);
  std::vector<std::string> keys;
  for (auto& [k, v] : s["per_stage"].items()) keys.push_back(k);
  // Stage keys are in sorted order, not the order of first appearance: "" is its own stage, and
  // the numeric stage 3 falls under "unknown".
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "b", "unknown"}));
  // Durations 100 and 301 give a median of 200, since median_i64 truncates 200.5.
  EXPECT_EQ(s["per_stage"]["b"]["duration_ms"]["median"], 200);
  // Two zero reasoning counts give a null total rather than 0.
  EXPECT_EQ(s["per_stage"]["b"]["reasoning_tokens"]["total"], nullptr);
  // models_used keeps first-seen order, m2 before m1, not sorted order.
  EXPECT_EQ(s["per_stage"]["b"]["models_used"], Json::parse(R"(["m2","m1"])"));
  // The string "7" is not counted as a duration, leaving only 5; likewise the fractional ttft 2.5
  // is dropped, so the ttft median is null.
  EXPECT_EQ(s["per_stage"]["a"]["duration_ms"]["median"], 5);
  EXPECT_EQ(s["per_stage"]["a"]["ttft_ms"]["median"], nullptr);
  // Reasoning tokens 10 and -3 sum to 7; a negative count is not discarded.
  EXPECT_EQ(s["per_stage"]["a"]["reasoning_tokens"]["total"], 7);
  // Two INT64_MAX durations give a median of INT64_MAX, so the midpoint does not overflow.
  EXPECT_EQ(s["per_stage"][""]["duration_ms"]["median"], 9223372036854775807);
  // No call in "unknown" names a model, so models_used is an empty array rather than null.
  EXPECT_EQ(s["per_stage"]["unknown"]["models_used"], Json::array());
}

TEST(MedianI64, Values) {
  struct Case {
    std::vector<int64_t> in;
    std::optional<int64_t> out;
  } cases[] = {{{}, std::nullopt},
               {{5}, 5},
               {{300, 100}, 200},
               {{100, 301}, 200},
               {{3, 4}, 3},
               {{-3, 0}, -1},
               {{INT64_MAX, INT64_MAX}, INT64_MAX},
               {{INT64_MIN, INT64_MIN}, INT64_MIN},
               {{3, 1, 2}, 2}};
  for (const auto& c : cases) EXPECT_EQ(median_i64(c.in), c.out);
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

// A log past the size at which lines are parsed by several threads: order and cross-line state
// must come out as from one pass.
TEST_F(LlmStatsTest, LargeLogReplaysInFileOrder) {
  const int n = 6000;
  // The 300-character pad on each begin line makes the file large enough for the threaded parse.
  const std::string pad(300, 'x');
  std::vector<std::string> log;
  for (int i = 0; i < n; ++i) {
    std::string id = "c" + std::to_string(i);
    // Halfway through, a cycle_start with number 7 moves every later call into cycle 7 and leaves
    // earlier ones in cycle 0.
    if (i == n / 2) log.push_back(R"({"event":"cycle_start","cycle_seq":7})");
    if (i == n - 1) log.push_back(end(id, {{"success", false}}));  // before its begin: lost
    Json b = {{"stage", i % 2 ? "odd" : "even"}, {"pad", pad}};
    // Every thousandth call retries the call 900 before it: c1000 retries c100, which is the only
    // sample call, and c2000 retries c1100, which has an ordinary category.
    if (i > 0 && i % 1000 == 0) b["retry_of_call_id"] = "c" + std::to_string(i - 900);
    if (i == 100) b["category"] = "x/sample-1";
    log.push_back(begin(id, b));
    log.push_back(end(id, {{"success", true}, {"duration_ms", i}}));
    // A second begin for c0 arrives well after the first and must be ignored, as in a single pass.
    if (i == 10) log.push_back(begin("c0", {{"stage", "late duplicate"}}));
  }
  Json s = build(log);
  // Calls appear in file order of their begin lines, so index i holds ci.
  ASSERT_EQ(s["calls"].size(), size_t(n));
  for (int i = 0; i < n; ++i) {
    const Json& c = s["calls"][i];
    ASSERT_EQ(c["call_id"], "c" + std::to_string(i));
    EXPECT_EQ(c["cycle_seq"], i < n / 2 ? 0 : 7) << i;
  }
  EXPECT_EQ(s["calls"][0]["stage"], "even");
  // The early end for c5999 is lost, but its normal end after the begin still sets the duration to
  // 5999.
  EXPECT_EQ(s["calls"][n - 1]["duration_ms"], n - 1);
  EXPECT_EQ(call(s, "c1000")["outcome"], "success_sampled");  // retries c100
  EXPECT_EQ(call(s, "c2000")["outcome"], "success");
  // Odd indexes alternate with even ones, giving 3000 calls in the "odd" stage.
  EXPECT_EQ(s["per_stage"]["odd"]["calls_total"], n / 2);
  // Only the leaf c1000 reaches the sample category, so exactly one sampled warning results.
  EXPECT_EQ(s["warnings"]["sampled"], 1);
}

}  // namespace
}  // namespace qm::testing

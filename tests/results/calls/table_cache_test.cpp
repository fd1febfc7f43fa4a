#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "results/calls/call_replies.hpp"
#include "results/calls/call_table.hpp"
#include "results/calls/table_cache.hpp"
#include "results/run_fixture.hpp"
#include "runs/live_tokens.hpp"
#include "platform/clock.hpp"
#include "storage/log_cursor.hpp"
#include "storage/run_listing.hpp"
#include "storage/run_state.hpp"
#include "storage/timestamps.hpp"

namespace qm::testing {
namespace {

class LlmStatsCacheTest : public LiveRunTest {
 protected:
  static const Json& call(const Json& stats, const std::string& id) {
    for (const auto& c : stats["calls"])
      if (c["call_id"] == id) return c;
    static Json none;
    return none;
  }

  // A finished log of `calls` calls, each begun and ended, with ids of one length: letter and a
  // number ("a0000", "a0001", ...), so that another letter rewrites it at the same size.
  static std::string calls_log(char letter, size_t calls) {
    std::string out;
    char id[32];
    for (size_t i = 0; i < calls; ++i) {
      std::snprintf(id, sizeof id, "%c%04zu", letter, i);
      out += std::string(R"({"event":"begin","stage":"s","call_id":")") + id + "\"}\n";
      out += std::string(R"({"event":"end","success":true,"call_id":")") + id + "\"}\n";
    }
    return out;
  }

  // A finished run folder beside the fixture's, holding the log.
  std::filesystem::path finished_run(const std::string& run_id, const std::string& log) {
    const auto folder = home.state_root() / "logs" / run_id;
    write_text(folder / "run.json", R"({"agent": "app", "run_id": ")" + run_id + "\"}");
    write_text(folder / kCompletionMarker, "{}");
    write_text(folder / "llm-calls.jsonl", log);
    return folder;
  }

  // The build of the table a call table reply was written from (its marker is "t<build>.<version>").
  static uint64_t build_of(const Json& reply) {
    const std::string marker = reply.value("marker", std::string());
    return std::stoull(marker.substr(1, marker.find('.') - 1));
  }
};

TEST_F(LlmStatsCacheTest, HitSharesTheObjectAndEveryInputInvalidates) {
  put("llm-calls.jsonl", R"({"event":"begin","call_id":"a","started_at_iso":"2026-01-01T00:00:00Z"})"
                         "\n");
  SharedLlmStats first = materialize_llm_stats_cached(run());
  EXPECT_EQ(materialize_llm_stats_cached(run()).get(), first.get());
  EXPECT_EQ(call(*first, "a")["outcome"], "pending");

  put("paused.flag", "");
  SharedLlmStats paused = materialize_llm_stats_cached(run());
  EXPECT_EQ(call(*paused, "a")["outcome"], "aborted");
  EXPECT_EQ(call(*first, "a")["outcome"], "pending");  // handed-out objects never change

  std::filesystem::remove(run() / "paused.flag");
  put("skipped_calls/a", "");
  EXPECT_EQ(call(*materialize_llm_stats_cached(run()), "a")["outcome"], "skipped");

  put("llm-payloads.jsonl", R"({"call_id":"a","full_prompt":"p"})"
                            "\n");
  EXPECT_EQ(call(*materialize_llm_stats_cached(run()), "a")["full_prompt"], "p");

  // Same size, same second: the inode still tells a rewrite apart.
  auto log = run() / "llm-calls.jsonl";
  auto mtime = std::filesystem::last_write_time(log);
  std::string same_size = R"({"event":"begin","call_id":"b","started_at_iso":"2026-01-01T00:00:00Z"})"
                          "\n";
  put("llm-calls.new", same_size);
  std::filesystem::rename(run() / "llm-calls.new", log);
  std::filesystem::last_write_time(log, mtime);
  EXPECT_EQ(materialize_llm_stats_cached(run())->at("calls")[0]["call_id"], "b");
}

TEST_F(LlmStatsCacheTest, ListingStatsFallBackToEngineFile) {
  EXPECT_EQ(run_listing_stats(run()).value(), nullptr);
  put("llm-stats.json", R"({"warnings":{"cap_hits":2},"llm_cache":{"hits":1}})");
  SharedLlmStats s = run_listing_stats(run()).value();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["llm_cache"]["hits"], 1);
  // The same file is the same object: the run list keeps the row it built from it.
  EXPECT_EQ(run_listing_stats(run()).value().get(), s.get());
  put("llm-calls.jsonl", R"({"event":"begin","call_id":"a"})"
                         "\n");
  s = run_listing_stats(run()).value();
  EXPECT_EQ((*s)["warnings"]["cap_hits"], 0);
  EXPECT_FALSE(s->contains("llm_cache"));
}

TEST_F(LlmStatsCacheTest, ReadRunLlmStatsFallbackAndNulls) {
  EXPECT_EQ(read_run_llm_stats("2020-01-01T00-00-00Z-zzzz").value(), nullptr);
  EXPECT_EQ(read_run_llm_stats(kRunId).value(), nullptr);
  put("llm-stats.json", "not json");
  EXPECT_EQ(read_run_llm_stats(kRunId).value(), nullptr);
  put("llm-stats.json", R"({"calls":[{"call_id":"x","success":true,"stage":"a/b","cache_key":"k"},5]})");
  Json s = read_run_llm_stats(kRunId).value();
  EXPECT_EQ(s["calls"][0]["cached_now"], false);
  EXPECT_EQ(s["calls"][1], 5);
  write_text(home.state_root() / "cache" / "a_b" / "k.json", "{}");
  EXPECT_EQ(read_run_llm_stats(kRunId).value()["calls"][0]["cached_now"], true);
}

TEST_F(LlmStatsCacheTest, OverlayGrowsOnlyPendingCallsAndAddsLiveTokens) {
  std::string now = iso_z_full();
  put("llm-calls.jsonl",
      lines(
          {R"({"event":"cycle_start","cycle_seq":1})",
           R"({"event":"begin","call_id":"old","started_at_iso":"2020-01-01T00:00:00Z"})",
           R"({"event":"cycle_start","cycle_seq":2})",
           R"({"event":"begin","call_id":"live","stage":"s","started_at_iso":"2020-01-01T00:00:00Z"})",
           R"({"event":"begin","call_id":"done","started_at_iso":"2020-01-01T00:00:00Z","stage":"s"})",
           R"({"event":"end","call_id":"done","success":true,"duration_ms":12,"completion_tokens":3,"cache_key":"ck"})",
           R"({"event":"begin","call_id":"nokey"})"}));
  {
    auto& live = live_token_state();
    std::lock_guard lock(live.mutex);
    live.runs[kRunId]["live"] = LiveTokenState{40, std::nullopt, 30, 900};
    live.runs[kRunId]["done"] = LiveTokenState{99, 99, 99, 99};
  }
  write_text(home.state_root() / "cache" / "s" / "ck.json", "{}");

  // Built at 00:00:03, read at 00:00:07: the call in flight shows the time since its start.
  set_wall_clock_for_tests(WallTime{false, 1577836803, 0});
  Json built = *materialize_llm_stats_cached(run());
  set_wall_clock_for_tests(WallTime{false, 1577836807, 0});
  Json s = read_run_llm_stats(kRunId).value();
  const Json& live = call(s, "live");
  EXPECT_EQ(live["outcome"], "pending");
  EXPECT_EQ(live["duration_ms"], 7000);
  EXPECT_EQ(live["completion_tokens"], 40);
  EXPECT_EQ(live["reasoning_tokens"], nullptr);
  EXPECT_EQ(live["content_tokens"], 30);
  EXPECT_EQ(live["last_token_ms"], 900);
  EXPECT_EQ(live.items().begin().key(), "call_id");
  EXPECT_EQ((--live.end()).key(), "cached_now");

  // An aborted call keeps the duration it was built with.
  EXPECT_EQ(call(s, "old")["outcome"], "aborted");
  EXPECT_EQ(call(s, "old")["duration_ms"], call(built, "old")["duration_ms"]);

  const Json& done = call(s, "done");
  EXPECT_EQ(done["duration_ms"], 12);
  EXPECT_EQ(done["completion_tokens"], 3);
  EXPECT_EQ(done["cached_now"], true);
  EXPECT_EQ(call(s, "nokey")["cached_now"], false);
  EXPECT_EQ(call(s, "nokey")["duration_ms"], 0);  // no start stamp
}

// The run list's warnings come from the same table as the full object, for a log with retry
// chains, failures of each kind and open calls.
TEST_F(LlmStatsCacheTest, ListingWarningsAreThoseOfTheFullObject) {
  put("llm-calls.jsonl",
      lines(
          {R"({"event":"cycle_start","cycle_seq":1})",
           R"({"event":"begin","call_id":"a","stage":"s","category":"s/main"})",
           R"({"event":"end","call_id":"a","success":false,"error":{"class":"httpx_ReadTimeout","message":"timed out"},"ttft_ms":5,"duration_ms":100})",
           R"({"event":"begin","call_id":"b","stage":"s","category":"s/sample-1","retry_of_call_id":"a"})",
           R"({"event":"end","call_id":"b","success":true,"finish_reason":"stop"})",
           R"({"event":"begin","call_id":"c","stage":"s"})",
           R"({"event":"end","call_id":"c","success":true,"finish_reason":"length"})",
           R"({"event":"begin","call_id":"d","stage":"t"})",
           R"({"event":"end","call_id":"d","success":false,"error":{"class":"engine_ParseError","message":"parse_error"}})",
           R"({"event":"begin","call_id":"e","stage":"t"})", R"({"event":"end","call_id":"e","success":true})",
           R"({"event":"counts","call_id":"e","output":{"facts":0}})", R"({"event":"begin","call_id":"f","stage":"t"})",
           R"({"event":"end","call_id":"f","success":false,"error":{"class":"openai_RateLimitError","message":"429"}})",
           R"({"event":"begin","call_id":"g","stage":"t","category":"t/reasoning-off"})",
           R"({"event":"end","call_id":"g","success":true})", R"({"event":"begin","call_id":"open","stage":"t"})"}));
  SharedLlmStats listing = run_listing_stats(run()).value();
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(listing->size(), 1u);
  const Json& warnings = listing->at("warnings");
  EXPECT_EQ(warnings, materialize_llm_stats_from_jsonl(run())["warnings"]);
  EXPECT_EQ(to_compact(warnings),
            R"({"cap_hits":1,"empty_responses":0,"interrupted":0,"input_overflows":0,"timeouts":0,"success_empty":1,)"
            R"("parse_errors":1,"sampled":1,"reasoning_off":1,"failed":1})");
  // Kept until an input changes.
  EXPECT_EQ(run_listing_stats(run()).value().get(), listing.get());
  put("skipped_calls/open", "");
  EXPECT_NE(run_listing_stats(run()).value().get(), listing.get());
}

// The run list builds a long finished log's table for its warnings and keeps it: the first read of
// the run's call table answers from that table, built before the read, with what a table built
// afresh answers. A log rewritten since (at the same size, its time put back) is never answered
// from it, whether the run list or the reader comes first after the rewrite. A short log's table,
// and the tables past the few kept, are let go.
TEST_F(LlmStatsCacheTest, TheRunListKeepsALongFinishedLogsTableForTheFirstRead) {
  forget_call_tables();
  using llm_stats_detail::kKeptTables;
  using llm_stats_detail::kWorthKeepingCalls;
  using llm_stats_detail::table_kept;
  finished_run(kRunId, calls_log('a', kWorthKeepingCalls));
  const CallTableRange range{0, 3, false, ""};
  auto read = [&] { return Json::parse(write_run_call_table(kRunId, range).value()); };
  auto afresh = [&] {
    forget_call_tables();
    return read();
  };

  ASSERT_TRUE(write_run_list(run_listing_stats).ok());
  ASSERT_TRUE(table_kept(run()));
  const uint64_t listed = llm_stats_detail::next_table_serial();
  Json first = read();
  EXPECT_LT(build_of(first), listed);  // no build since the listing's
  EXPECT_EQ(first["summary"]["calls"], kWorthKeepingCalls);
  EXPECT_EQ(first["rows"][0]["chain"][0]["call_id"], "a0000");
  Json fresh = afresh();
  EXPECT_EQ(first["rows"], fresh["rows"]);
  EXPECT_EQ(first["summary"], fresh["summary"]);

  const auto log = run() / "llm-calls.jsonl";
  struct Case {
    const char* name;
    char letter;
    bool listed_first;
  };
  for (const Case& c : {Case{"run list first", 'b', true}, Case{"reader first", 'c', false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_run_list(run_listing_stats).ok());  // kept again, if the last case let it go
    ASSERT_TRUE(table_kept(run()));
    const auto mtime = std::filesystem::last_write_time(log);
    write_text(run() / "llm-calls.new", calls_log(c.letter, kWorthKeepingCalls));
    std::filesystem::rename(run() / "llm-calls.new", log);
    std::filesystem::last_write_time(log, mtime);
    const uint64_t rewritten = llm_stats_detail::next_table_serial();
    if (c.listed_first) {
      ASSERT_TRUE(write_run_list(run_listing_stats).ok());
    }
    Json after = read();
    EXPECT_GT(build_of(after), rewritten);
    EXPECT_EQ(after["rows"][0]["chain"][0]["call_id"], std::string(1, c.letter) + "0000");
    fresh = afresh();
    EXPECT_EQ(after["rows"], fresh["rows"]);
    EXPECT_EQ(after["summary"], fresh["summary"]);
  }

  // A short log is read again in a moment: its table is not kept. Of several long ones, a few are.
  forget_call_tables();
  const auto short_run = finished_run("2026-01-02T03-04-06Z-shrt", calls_log('s', 10));
  std::vector<std::filesystem::path> long_runs = {run()};
  for (size_t i = 1; i <= kKeptTables; ++i)
    long_runs.push_back(
        finished_run("2026-01-02T03-04-0" + std::to_string(6 + i) + "Z-long", calls_log('l', kWorthKeepingCalls)));
  ASSERT_TRUE(write_run_list(run_listing_stats).ok());
  EXPECT_FALSE(table_kept(short_run));
  size_t kept = 0;
  for (const auto& r : long_runs) kept += table_kept(r) ? 1 : 0;
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, kKeptTables);
}

// A finished run's table, kept from the run list, never answers for bytes rewritten since: each
// answer after the change (the call table, one call's record, the run list's warnings, before and
// after the details were read) is that of a table built afresh from the same bytes. One call's
// end line is rewritten at its own length (a success into a cap hit) and two calls are appended.
TEST_F(LlmStatsCacheTest, AKeptTableNeverAnswersForBytesRewrittenSince) {
  enum class Change { InPlace, Emptied };
  struct Case {
    const char* name;
    int64_t pause_ms;  // between the checks of a followed log's taken bytes
    Change change;
    bool listed_first;  // the run list is asked first after the change, else the details
  };
  constexpr int64_t kHour = 3'600'000;
  const Case cases[] = {
      {"rewritten in place within the pause after the listing", kHour, Change::InPlace, false},
      {"rewritten in place past the first piece, after the pause", 0, Change::InPlace, false},
      {"rewritten in place, the run list asked first", 0, Change::InPlace, true},
      {"rewritten in place, the run list asked first within the pause", kHour, Change::InPlace, true},
      {"emptied and written again bigger on the same inode", kHour, Change::Emptied, false},
  };
  constexpr size_t kCalls = llm_stats_detail::kWorthKeepingCalls;
  constexpr size_t kChanged = kCalls * 3 / 5;  // far past the first piece
  // A call's end line of one length whether it succeeded or hit its cap.
  auto end_line = [](size_t i, bool ok) {
    char id[32];
    std::snprintf(id, sizeof id, "a%04zu", i);
    return ok ? R"({"event":"end","success":true,"call_id":")" + std::string(id) +
                    R"(","finish_reason":"stop","duration_ms":1750,"pad":"xxx"})"
                    "\n"
              : R"({"event":"end","success":false,"call_id":")" + std::string(id) +
                    R"(","finish_reason":"length","duration_ms":9999,"pad":""})"
                    "\n";
  };
  auto call_lines = [&](size_t from, size_t to, size_t failing) {
    std::string out;
    char id[32];
    for (size_t i = from; i < to; ++i) {
      std::snprintf(id, sizeof id, "a%04zu", i);
      out += std::string(R"({"event":"begin","stage":"s","call_id":")") + id + "\"}\n";
      out += end_line(i, i != failing);
    }
    return out;
  };
  const CallTableRange range{0, static_cast<int64_t>(kCalls) + 10, false, ""};
  char changed_id[32];
  std::snprintf(changed_id, sizeof changed_id, "a%04zu", kChanged);
  struct Answers {
    Json table, detail, listed_before, listed_after;
  };
  auto listed_warnings = [&] {
    for (const Json& row : Json(list_runs(run_listing_stats).value()))
      if (row.value("run_id", std::string()) == kRunId) return row.value("warnings", Json());
    return Json();
  };
  auto details = [&](Answers& a) {
    a.table = Json::parse(write_run_call_table(kRunId, range).value());
    a.table.erase("marker");  // both name the build
    a.table.erase("layout");
    a.detail = Json::parse(write_run_call_detail(kRunId, changed_id).value());
  };

  ASSERT_EQ(end_line(0, true).size(), end_line(0, false).size());
  struct ChecksAsBefore {
    ~ChecksAsBefore() { LogCursor::set_checks_for_tests(std::nullopt); }
  } checks_as_before;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_call_tables();
    LogCursor::set_checks_for_tests(std::pair<uint64_t, int64_t>{4096, c.pause_ms});
    const std::string before = call_lines(0, kCalls, SIZE_MAX);
    const auto log = finished_run(kRunId, before) / "llm-calls.jsonl";
    ASSERT_GT(before.size(), 8 * 4096u);
    ASSERT_TRUE(write_run_list(run_listing_stats).ok());
    ASSERT_TRUE(llm_stats_detail::table_kept(run()));

    std::string after = before;
    const size_t at = before.find(end_line(kChanged, true));
    ASSERT_NE(at, std::string::npos);
    after.replace(at, end_line(kChanged, false).size(), end_line(kChanged, false));
    after += call_lines(kCalls, kCalls + 2, SIZE_MAX);
    if (c.change == Change::InPlace) {
      std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(at));
      file << end_line(kChanged, false);
      file.seekp(0, std::ios::end);
      file << after.substr(before.size());
    } else {
      std::ofstream(log, std::ios::binary | std::ios::trunc) << after;
    }
    ASSERT_TRUE(read_text(log) == after);

    Answers kept;
    if (c.listed_first) kept.listed_before = listed_warnings();
    details(kept);
    kept.listed_after = listed_warnings();

    Answers fresh;
    const Json built = materialize_llm_stats_from_jsonl(run());
    fresh.listed_before = c.listed_first ? built["warnings"] : Json();
    fresh.listed_after = built["warnings"];
    forget_call_tables();
    details(fresh);
    ASSERT_EQ(fresh.detail["success"], false);  // the change shows in a fresh read
    EXPECT_EQ(kept.detail, fresh.detail);
    EXPECT_EQ(kept.table, fresh.table);
    EXPECT_EQ(kept.listed_before, fresh.listed_before);
    EXPECT_EQ(kept.listed_after, fresh.listed_after);
  }
}

// "cached_now" follows links to regular files only; a stage folder that is missing holds nothing.
TEST_F(LlmStatsCacheTest, CachedNowSeesRegularFilesThroughLinks) {
  const auto cache = home.state_root() / "cache";
  write_text(cache / "s" / "file.json", "{}");
  std::filesystem::create_directories(cache / "s" / "folder.json");
  std::filesystem::create_symlink(cache / "s" / "file.json", cache / "s" / "to_file.json");
  std::filesystem::create_symlink(cache / "s" / "folder.json", cache / "s" / "to_folder.json");
  std::filesystem::create_symlink(cache / "s" / "gone", cache / "s" / "dangling.json");
  const std::pair<const char*, bool> keys[] = {{"file", true},       {"to_file", true},   {"folder", false},
                                               {"to_folder", false}, {"dangling", false}, {"absent", false}};
  std::vector<std::string> log;
  for (const auto& [key, present] : keys) {
    log.push_back(R"({"event":"begin","call_id":")" + std::string(key) + R"(","stage":"s"})");
    log.push_back(R"({"event":"end","call_id":")" + std::string(key) + R"(","success":true,"cache_key":")" + key +
                  R"("})");
  }
  log.push_back(R"({"event":"begin","call_id":"elsewhere","stage":"missing-stage"})");
  log.push_back(R"({"event":"end","call_id":"elsewhere","success":true,"cache_key":"file"})");
  put("llm-calls.jsonl", lines(log));
  Json s = read_run_llm_stats(kRunId).value();
  for (const auto& [key, present] : keys) EXPECT_EQ(call(s, key)["cached_now"], present) << key;
  EXPECT_EQ(call(s, "elsewhere")["cached_now"], false);
  // The written reply is the value's own compact form.
  EXPECT_EQ(write_run_llm_stats(kRunId).value(), to_compact(s));
}

}  // namespace
}  // namespace qm::testing

/*
 * Tests for write_run_call_table and write_run_call_detail, run against a run folder that holds
 * either a statistics file (llm-stats.json) or a growing call log (llm-calls.jsonl). The fixture's
 * table helper sends a CallTableRange and parses the reply back to Json. The slots helper pages
 * through replies until the reported slot count is covered, and flattens each row to one string so
 * whole orderings can be compared. The tests check chain order, the summary, the row fields, range
 * clamping, and the marker that lets a re-read skip the summary. Tests that pin the clock or set
 * live token counts rely on LiveRunTest's TearDown to undo both.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "results/llm_call_table.hpp"
#include "results/llm_stats.hpp"
#include "run_fixture.hpp"
#include "runs/live_tokens.hpp"
#include "storage/app_paths.hpp"
#include "storage/run_state.hpp"

namespace qm::testing {
namespace {

class CallTableTest : public LiveRunTest {
 protected:
  // Builds one request and parses the reply. A reply that does not parse becomes the Json string
  // "unparsable", so callers always get a value to index. An unknown run answers "null", which
  // parses to a null Json.
  static Json table(int64_t start, int64_t count, bool open, const std::string& since = "") {
    auto reply = parse_json(write_run_call_table(kRunId, CallTableRange{start, count, open, since}));
    return reply ? *reply : Json("unparsable");
  }

  // Every slot of the table, read in ranges of `page` slots, each as "group" or its members'
  // ids leaf first ("a3>a2>a1", "?" for a call without an id).
  static std::vector<std::string> slots(bool open, int64_t page) {
    std::vector<std::string> out;
    // The start moves forward by one page per read until the reply's total slot count is reached.
    // For example, with 4 slots and a page of 2, it reads starts 0 and 2, then 2 + 2 >= 4 ends the
    // loop. With a page of 500, one read is enough.
    for (int64_t start = 0;; start += page) {
      Json reply = table(start, page, open);
      for (const Json& row : reply["rows"]) {
        // A collapsed group row carries a "group" key instead of a chain, so it is recorded by
        // that name alone.
        if (row.contains("group")) {
          out.push_back("group");
          continue;
        }
        std::string ids;
        // The chain comes leaf first, so joining its ids with ">" gives strings like "a3>a2>a1".
        for (const Json& call : row["chain"]) {
          if (!ids.empty()) ids += ">";
          ids += call.contains("call_id") ? call["call_id"].get<std::string>() : "?";
        }
        out.push_back(ids);
      }
      if (start + page >= reply["slots"].get<int64_t>()) break;
    }
    return out;
  }
};

// Each case's expected slots are what the page computed from the whole statistics object
// before the table was read in ranges: chain order, ties between leaves of one root in the
// locale's order, broken and looping links, the embeddings group, and elements that are not
// call objects.
struct OrderCase {
  // Used only as the SCOPED_TRACE label.
  const char* name;
  // Raw JSON array text, spliced in as the "calls" value of llm-stats.json.
  const char* calls;
  // The counts expected in summary["calls"] and summary["chains"].
  int calls_count, chains_count;
  // Expected flattened slots with the embeddings group collapsed (closed) and expanded (open).
  std::vector<std::string> closed, open;
};

// Each case must give the same slots whether the table is read one slot at a time, two at a time,
// or all at once. This shows that ranges cut the page's order without reordering it.
TEST_F(CallTableTest, RangesConcatenateToThePagesChainOrder) {
  // In "retries", a1 <- a2 <- a3 is one chain of 3 calls and b1 another, so 4 calls make 2 chains,
  // and b1 comes before the chain even though a1 precedes it in the array. In "shared root", each
  // of r's three retries is its own chain ending at r, so with z that makes 4 chains from 5 calls,
  // with the ties ordered a-y, b_w, B-x. In "broken links", the missing target "gone", the l1/l2
  // loop and the empty retry id give 3 chains from 5 calls. In "embeddings", e1 and e3>e2 fold
  // into one "group" slot at the first embeddings position when closed, and are listed after it
  // when open. In "odd elements", null, 5 and [] are not counted, both "d" records stay, and a
  // call without an id shows "?".
  const std::vector<OrderCase> cases = {
      {"plain",
       R"([{"call_id":"a","stage":"01-extraction"},{"call_id":"b","stage":"01-extraction"},{"call_id":"c"}])",
       3,
       3,
       {"a", "b", "c"},
       {"a", "b", "c"}},
      {"retries",
       R"([{"call_id":"a1","success":false},{"call_id":"b1"},{"call_id":"a2","retry_of_call_id":"a1"},
           {"call_id":"a3","retry_of_call_id":"a2"}])",
       4,
       2,
       {"b1", "a3>a2>a1"},
       {"b1", "a3>a2>a1"}},
      {"shared root",
       R"([{"call_id":"r"},{"call_id":"z"},{"call_id":"B-x","retry_of_call_id":"r"},
           {"call_id":"a-y","retry_of_call_id":"r"},{"call_id":"b_w","retry_of_call_id":"r"}])",
       5,
       4,
       {"z", "a-y>r", "b_w>r", "B-x>r"},
       {"z", "a-y>r", "b_w>r", "B-x>r"}},
      {"broken links",
       R"([{"call_id":"x","retry_of_call_id":"gone"},{"call_id":"l1","retry_of_call_id":"l2"},
           {"call_id":"l2","retry_of_call_id":"l1"},{"call_id":"l3","retry_of_call_id":"l1"},
           {"call_id":"e","retry_of_call_id":""}])",
       5,
       3,
       {"x", "l3>l1>l2", "e"},
       {"x", "l3>l1>l2", "e"}},
      {"embeddings",
       R"([{"call_id":"a"},{"call_id":"e1","stage":"embeddings"},{"call_id":"b"},
           {"call_id":"e2","stage":"embeddings"},{"call_id":"e3","stage":"embeddings","retry_of_call_id":"e2"},
           {"call_id":"c"}])",
       6,
       5,
       {"a", "group", "b", "c"},
       {"a", "group", "e1", "b", "e3>e2", "c"}},
      {"odd elements",
       R"([null, 5, {"call_id":"d"}, [], {"call_id":"d","stage":"later"}, {"stage":"no-id"}])",
       4,
       4,
       {"d", "?", "d", "?"},
       {"d", "?", "d", "?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the whole statistics file, so no calls from an earlier case remain.
    put("llm-stats.json", std::string(R"({"per_stage":{},"calls":)") + c.calls + "}");
    for (int64_t page : {1, 2, 500}) {
      EXPECT_EQ(slots(false, page), c.closed) << "page " << page;
      EXPECT_EQ(slots(true, page), c.open) << "page " << page;
    }
    // A range of zero slots still carries the summary, which is all this read needs.
    Json summary = table(0, 0, false)["summary"];
    EXPECT_EQ(summary["calls"], c.calls_count);
    EXPECT_EQ(summary["chains"], c.chains_count);
  }
}

TEST_F(CallTableTest, SummaryCarriesTheGroupTotalsStagesAndCapturedCalls) {
  // Only a and b carry full_prompt or full_response. e1 to e3 are the embeddings calls, and e3
  // retries e2.
  put("llm-stats.json", R"({"per_stage":{"01-extraction":{"calls_total":1}},"calls":[
      {"call_id":"a","stage":"01-extraction","full_response":"r"},
      {"call_id":"e1","stage":"embeddings","success":true,"prompt_tokens":10,"model":"emb","mode":"local"},
      {"call_id":"e2","stage":"embeddings","success":false,"prompt_tokens":5},
      {"call_id":"e3","stage":"embeddings","retry_of_call_id":"e2","success":true,"prompt_tokens":7},
      {"call_id":"b","full_prompt":[{"role":"user","content":"hi"}],"category":"x/main"}]})");
  Json summary = table(0, 10, false)["summary"];
  // per_stage is passed through unchanged from the statistics file.
  EXPECT_EQ(summary["per_stage"], Json::parse(R"({"01-extraction":{"calls_total":1}})"));
  // Leaves only: e2 was retried by e3.
  EXPECT_EQ(summary["embeddings"],
            Json::parse(R"({"count":2,"passed":2,"failed":0,"prompt_tokens":17,"model":"emb","mode":"local"})"));
  // Each captured call is listed by call_id with whichever of stage or category it has: a has a
  // stage, b only a category.
  EXPECT_EQ(summary["full_io"], Json::parse(R"([{"call_id":"a","stage":"01-extraction"},
                                                {"call_id":"b","category":"x/main"}])"));
}

// A table row keeps only the table's fields: provider, template_hash, success and full_prompt are
// dropped, and request_extras keeps reasoning but not temperature. The detail read returns the
// whole record.
TEST_F(CallTableTest, RowsCarryTheTableFieldsAndTheDetailTheWholeRecord) {
  put("llm-stats.json", R"({"calls":[{"call_id":"a","stage":"s","category":"s/main","model":"m","mode":"local",
      "outcome":"success","success":true,"prompt_tokens":5,"content_tokens":3,"reasoning_tokens":1,"ttft_ms":9,
      "duration_ms":40,"cached":false,"cache_key":"k1","provider":"p","template_hash":"t",
      "request_extras":{"reasoning":true,"temperature":0.2},"full_prompt":[{"role":"user","content":"long"}]}]})");
  // cached_now is true because the file cache/<stage>/<cache_key>.json (here cache/s/k1.json)
  // exists at read time.
  write_text(home.state_root() / "cache" / "s" / "k1.json", "{}");
  Json row = table(0, 1, false)["rows"][0]["chain"][0];
  EXPECT_EQ(row, Json::parse(R"({"call_id":"a","stage":"s","category":"s/main","model":"m","mode":"local",
      "outcome":"success","prompt_tokens":5,"content_tokens":3,"reasoning_tokens":1,"ttft_ms":9,"duration_ms":40,
      "cached":false,"cache_key":"k1","request_extras":{"reasoning":true},"cached_now":true})"));

  Json detail = Json::parse(write_run_call_detail(kRunId, "a"));
  EXPECT_EQ(detail["provider"], "p");
  EXPECT_EQ(detail["full_prompt"][0]["content"], "long");
  EXPECT_EQ(detail["cached_now"], true);
  // An unknown call id, an unknown run, and a run id that would leave the logs folder all answer
  // the literal "null".
  EXPECT_EQ(write_run_call_detail(kRunId, "nope"), "null");
  EXPECT_EQ(write_run_call_detail("2026-01-02T03-04-05Z-none", "a"), "null");
  EXPECT_EQ(write_run_call_table("2026-01-02T03-04-05Z-none", CallTableRange{0, 10, false, ""}), "null");
  EXPECT_EQ(write_run_call_table("../escape", CallTableRange{0, 10, false, ""}), "null");
}

TEST_F(CallTableTest, MarkerHoldsUntilTheLogChangesAndLiveValuesComeEveryRead) {
  set_wall_clock_for_tests(WallTime{false, 1767225610, 0});  // 2026-01-01T00:00:10Z
  // The log has a begin without a matching end, so the call is pending. Its duration is the pinned
  // clock minus started_at_iso: 10 s gives 10000 ms.
  put("llm-calls.jsonl", R"({"event":"cycle_start","cycle_seq":1}
{"event":"begin","call_id":"a","stage":"s","started_at_iso":"2026-01-01T00:00:00Z"}
)");
  Json first = table(0, 10, false);
  ASSERT_TRUE(first.contains("summary"));
  // The marker identifies the log as read. Passing it back on the next read lets the reply omit
  // the summary while the log is unchanged.
  std::string marker = first["marker"];
  EXPECT_EQ(first["rows"][0]["chain"][0]["outcome"], "pending");
  EXPECT_EQ(first["rows"][0]["chain"][0]["duration_ms"], 10000);

  {
    // Live token counts are shared state, so they are written under their mutex. LiveRunTest's
    // TearDown erases this run's entry.
    auto& live = live_token_state();
    std::lock_guard lock(live.mutex);
    live.runs[kRunId]["a"].content_tokens = 42;
  }
  set_wall_clock_for_tests(WallTime{false, 1767225615, 0});
  // The log is unchanged, so the marker stays and the summary is left out. The rows are still
  // recomputed: the duration follows the clock (15000 ms) and the live count of 42 replaces the
  // logged content tokens.
  Json same = table(0, 10, false, marker);
  EXPECT_EQ(same["marker"], marker);
  EXPECT_FALSE(same.contains("summary"));
  EXPECT_EQ(same["rows"][0]["chain"][0]["duration_ms"], 15000);
  EXPECT_EQ(same["rows"][0]["chain"][0]["content_tokens"], 42);

  // Appending b's begin changes the log, so the old marker no longer matches and the summary comes
  // back.
  put("llm-calls.jsonl", R"({"event":"cycle_start","cycle_seq":1}
{"event":"begin","call_id":"a","stage":"s","started_at_iso":"2026-01-01T00:00:00Z"}
{"event":"begin","call_id":"b","stage":"s","started_at_iso":"2026-01-01T00:00:01Z"}
)");
  Json changed = table(0, 10, false, marker);
  EXPECT_NE(changed["marker"], marker);
  ASSERT_TRUE(changed.contains("summary"));
  EXPECT_EQ(changed["summary"]["calls"], 2);
  EXPECT_EQ(changed["slots"], 2);
}

// While a run is running, a re-read with the marker of the last read answers at once from the
// table already built, and the next table is built beside it; a read without a marker (the view
// opened), and any read of a run that stopped running or that no derivation saw running (the run
// list's polls derive every run), wait for the current table.
TEST_F(CallTableTest, ReReadsOfARunningRunTakeTheLastTableWhileTheNextIsBuilt) {
  std::string log = R"({"event":"cycle_start","cycle_seq":1,"ts":"2026-01-01T00:00:00Z"})"
                    "\n";
  // Appends one begin line and rewrites the whole log, so each call grows the call count by one.
  auto begin = [&](const char* id) {
    log += std::string(R"({"event":"begin","stage":"s","call_id":")") + id + "\"}\n";
    put("llm-calls.jsonl", log);
  };
  begin("a");
  Json first = table(0, 10, false);
  const std::string marker = first["marker"];
  ASSERT_EQ(first["summary"]["calls"], 1);
  begin("b");
  EXPECT_EQ(table(0, 10, false, marker)["summary"]["calls"], 2);  // never derived: waits
  ASSERT_EQ(derive_run_state(run()).status, "running");           // as a poll of the run list does

  Json known = table(0, 10, false);
  const std::string marker_b = known["marker"];
  begin("b2");
  // The run was seen running and the marker matches the last read, so the reply comes at once from
  // the table already built. It has no summary and 2 rows, even though b2 is in the log.
  Json lagging = table(0, 10, false, marker_b);
  EXPECT_EQ(lagging["marker"], marker_b);
  EXPECT_FALSE(lagging.contains("summary"));
  EXPECT_EQ(lagging["rows"].size(), 2u);
  Json caught_up;
  // The next table is built beside the answered one. The loop polls up to 1000 times, 10 ms apart,
  // until the marker changes.
  for (int i = 0; i < 1000; ++i) {  // the next table, within 10 s
    caught_up = table(0, 10, false, marker_b);
    if (caught_up["marker"] != marker_b) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(caught_up["marker"], marker_b);
  EXPECT_EQ(caught_up["summary"]["calls"], 3);
  EXPECT_EQ(caught_up["rows"].size(), 3u);

  begin("c");
  EXPECT_EQ(table(0, 10, false)["summary"]["calls"], 4);  // opened: waits

  begin("d");
  // The paused flag makes the run no longer running, so even a read with a marker waits for the
  // table that includes d.
  put("paused.flag", "");  // no longer running
  Json paused = table(0, 10, false, caught_up["marker"]);
  EXPECT_EQ(paused["summary"]["calls"], 5);
  EXPECT_EQ(paused["rows"].size(), 5u);
}

// The reply's start is clamped into 0..slots, and the row count is clamped to what lies between
// start and the end. A negative count gives no rows. Counts up to INT64_MAX must not overflow when
// added to the start: {1, INT64_MAX} yields the last 2 of the 3 rows.
TEST_F(CallTableTest, RangesAreClampedToTheTable) {
  put("llm-stats.json", R"({"calls":[{"call_id":"a"},{"call_id":"b"},{"call_id":"c"}]})");
  struct Range {
    int64_t start, count;
    int64_t reply_start;
    size_t rows;
  };
  for (const Range& r : std::vector<Range>{{-5, 2, 0, 2},
                                           {2, 10, 2, 1},
                                           {3, 1, 3, 0},
                                           {99, 1, 3, 0},
                                           {0, -1, 0, 0},
                                           {1, INT64_MAX, 1, 2},
                                           {INT64_MAX, INT64_MAX, 3, 0}}) {
    Json reply = table(r.start, r.count, false);
    EXPECT_EQ(reply["start"], r.reply_start) << r.start << "+" << r.count;
    EXPECT_EQ(reply["rows"].size(), r.rows) << r.start << "+" << r.count;
  }
}

// Readers on several threads while the log grows: every reply is whole and its row count
// matches its own summary.
TEST_F(CallTableTest, ConcurrentReadersSeeConsistentTables) {
  std::string log = "{\"event\":\"cycle_start\",\"cycle_seq\":1}\n";
  put("llm-calls.jsonl", log);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        // The log only ever gains distinct begin lines with no retries and no embeddings, so each
        // chain is one row. A range of 500 covers all 40, so a whole reply always has rows equal
        // to its summary's chains.
        Json reply = table(0, 500, false);
        // A null reply is skipped rather than counted as bad.
        if (reply.is_null()) continue;
        if (!reply.contains("summary") || reply["rows"].size() != reply["summary"]["chains"].get<size_t>()) ++bad;
      }
    });
  for (int i = 0; i < 40; ++i) {
    log += R"({"event":"begin","call_id":"c)" + std::to_string(i) +
           R"(","stage":"s"})"
           "\n";
    put("llm-calls.jsonl", log);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  // Once the writer is done and the readers have joined, a fresh read must see all 40 begins.
  EXPECT_EQ(table(0, 500, false)["summary"]["calls"], 40);
}

}  // namespace
}  // namespace qm::testing

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "results/calls/call_replies.hpp"
#include "results/calls/call_table.hpp"
#include "results/calls/log_follow.hpp"
#include "results/run_fixture.hpp"
#include "runs/live_tokens.hpp"
#include "storage/app_paths.hpp"
#include "storage/run_state.hpp"

namespace qm::testing {
namespace {

class CallTableTest : public LiveRunTest {
 protected:
  static Json table(int64_t start, int64_t count, bool open, const std::string& since = "") {
    auto reply = parse_json(write_run_call_table(kRunId, CallTableRange{start, count, open, since}).value());
    return reply ? *reply : Json("unparsable");
  }

  // Everything a reader sees of a run's calls: the statistics, the run list's warnings, and the
  // rows and the summary of the table closed and open; marker is set to the table's marker.
  std::string answers(const std::string& run_id, Json* marker = nullptr) {
    std::string out = write_run_llm_stats(run_id).value();
    SharedLlmStats listed = run_listing_stats(home.state_root() / "logs" / run_id).value();
    out += "\n" + (listed ? to_compact(*listed) : std::string("none"));
    if (marker) *marker = nullptr;
    for (bool open : {false, true}) {
      Json reply = Json::parse(write_run_call_table(run_id, CallTableRange{0, 500, open, ""}).value());
      if (!reply.is_object()) {
        out += "\nnull";
        continue;
      }
      if (marker) *marker = reply["marker"];
      out += "\n" + to_compact(reply["rows"]) + "\n" + to_compact(reply["summary"]);
    }
    return out;
  }

  // Puts bytes in place of a file at once, as a new file.
  static void replace(const std::filesystem::path& path, const std::string& bytes) {
    write_text(path.string() + ".new", bytes);
    std::filesystem::rename(path.string() + ".new", path);
  }

  // Every slot of the table, read in ranges of `page` slots, each as "group" or its members'
  // ids leaf first ("a3>a2>a1", "?" for a call without an id).
  static std::vector<std::string> slots(bool open, int64_t page) {
    std::vector<std::string> out;
    for (int64_t start = 0;; start += page) {
      Json reply = table(start, page, open);
      for (const Json& row : reply["rows"]) {
        if (row.contains("group")) {
          out.push_back("group");
          continue;
        }
        std::string ids;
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
  const char* name;
  const char* calls;
  int calls_count, chains_count;
  std::vector<std::string> closed, open;
};

TEST_F(CallTableTest, RangesConcatenateToThePagesChainOrder) {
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
       {"a", "group", "e1", "e3>e2", "b", "c"}},
      {"odd elements",
       R"([null, 5, {"call_id":"d"}, [], {"call_id":"d","stage":"later"}, {"stage":"no-id"}])",
       4,
       4,
       {"d", "?", "d", "?"},
       {"d", "?", "d", "?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("llm-stats.json", std::string(R"({"per_stage":{},"calls":)") + c.calls + "}");
    for (int64_t page : {1, 2, 500}) {
      EXPECT_EQ(slots(false, page), c.closed) << "page " << page;
      EXPECT_EQ(slots(true, page), c.open) << "page " << page;
    }
    Json summary = table(0, 0, false)["summary"];
    EXPECT_EQ(summary["calls"], c.calls_count);
    EXPECT_EQ(summary["chains"], c.chains_count);
  }
}

TEST_F(CallTableTest, SummaryCarriesTheGroupTotalsStagesAndCapturedCalls) {
  put("llm-stats.json", R"({"per_stage":{"01-extraction":{"calls_total":1}},"calls":[
      {"call_id":"a","stage":"01-extraction","full_response":"r"},
      {"call_id":"e1","stage":"embeddings","success":true,"prompt_tokens":10,"model":"emb","mode":"local"},
      {"call_id":"e2","stage":"embeddings","success":false,"prompt_tokens":5},
      {"call_id":"e3","stage":"embeddings","retry_of_call_id":"e2","success":true,"prompt_tokens":7},
      {"call_id":"b","full_prompt":[{"role":"user","content":"hi"}],"category":"x/main"}]})");
  Json summary = table(0, 10, false)["summary"];
  EXPECT_EQ(summary["per_stage"], Json::parse(R"({"01-extraction":{"calls_total":1}})"));
  // Leaves only: e2 was retried by e3.
  EXPECT_EQ(summary["embeddings"],
            Json::parse(R"({"count":2,"passed":2,"failed":0,"prompt_tokens":17,"model":"emb","mode":"local"})"));
  EXPECT_EQ(summary["full_io"], Json::parse(R"([{"call_id":"a","stage":"01-extraction"},
                                                {"call_id":"b","category":"x/main"}])"));
}

TEST_F(CallTableTest, RowsCarryTheTableFieldsAndTheDetailTheWholeRecord) {
  put("llm-stats.json", R"({"calls":[{"call_id":"a","stage":"s","category":"s/main","model":"m","mode":"local",
      "outcome":"success","success":true,"prompt_tokens":5,"content_tokens":3,"reasoning_tokens":1,"ttft_ms":9,
      "duration_ms":40,"cached":false,"cache_key":"k1","provider":"p","template_hash":"t",
      "request_extras":{"reasoning":true,"temperature":0.2},"full_prompt":[{"role":"user","content":"long"}]}]})");
  write_text(home.state_root() / "cache" / "s" / "k1.json", "{}");
  Json row = table(0, 1, false)["rows"][0]["chain"][0];
  EXPECT_EQ(row, Json::parse(R"({"call_id":"a","stage":"s","category":"s/main","model":"m","mode":"local",
      "outcome":"success","prompt_tokens":5,"content_tokens":3,"reasoning_tokens":1,"ttft_ms":9,"duration_ms":40,
      "cached":false,"cache_key":"k1","request_extras":{"reasoning":true},"cached_now":true})"));

  Json detail = Json::parse(write_run_call_detail(kRunId, "a").value());
  EXPECT_EQ(detail["provider"], "p");
  EXPECT_EQ(detail["full_prompt"][0]["content"], "long");
  EXPECT_EQ(detail["cached_now"], true);
  EXPECT_EQ(write_run_call_detail(kRunId, "nope").value(), "null");
  EXPECT_EQ(write_run_call_detail("2026-01-02T03-04-05Z-none", "a").value(), "null");
  EXPECT_EQ(write_run_call_table("2026-01-02T03-04-05Z-none", CallTableRange{0, 10, false, ""}).value(), "null");
  EXPECT_EQ(write_run_call_table("../escape", CallTableRange{0, 10, false, ""}).value(), "null");
}

TEST_F(CallTableTest, MarkerHoldsUntilTheLogChangesAndLiveValuesComeEveryRead) {
  set_wall_clock_for_tests(WallTime{false, 1767225610, 0});  // 2026-01-01T00:00:10Z
  put("llm-calls.jsonl", R"({"event":"cycle_start","cycle_seq":1}
{"event":"begin","call_id":"a","stage":"s","started_at_iso":"2026-01-01T00:00:00Z"}
)");
  Json first = table(0, 10, false);
  ASSERT_TRUE(first.contains("summary"));
  std::string marker = first["marker"];
  EXPECT_EQ(first["rows"][0]["chain"][0]["outcome"], "pending");
  EXPECT_EQ(first["rows"][0]["chain"][0]["duration_ms"], 10000);

  {
    auto& live = live_token_state();
    std::lock_guard lock(live.mutex);
    live.runs[kRunId]["a"].content_tokens = 42;
  }
  set_wall_clock_for_tests(WallTime{false, 1767225615, 0});
  Json same = table(0, 10, false, marker);
  EXPECT_EQ(same["marker"], marker);
  EXPECT_FALSE(same.contains("summary"));
  EXPECT_EQ(same["rows"][0]["chain"][0]["duration_ms"], 15000);
  EXPECT_EQ(same["rows"][0]["chain"][0]["content_tokens"], 42);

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

// A re-read with the marker of the last read gets only what changed since: the rows of the
// range that changed or hold an open call, null for the others, the changed slots outside the
// range, and the summary; a retry that arranges the slots anew gets a whole reply.
TEST_F(CallTableTest, ReReadsGetOnlyWhatChangedSinceTheirMarker) {
  set_wall_clock_for_tests(WallTime{false, 1767225610, 0});
  std::string log = R"({"event":"cycle_start","cycle_seq":1,"ts":"2026-01-01T00:00:00Z"})"
                    "\n";
  auto add = [&](const std::string& line) {
    log += line + "\n";
    std::ofstream(run() / "llm-calls.jsonl", std::ios::app) << line << "\n";
  };
  put("llm-calls.jsonl", log);
  for (const char* id : {"a", "b", "c", "d"})
    add(std::string(R"({"event":"begin","stage":"s","started_at_iso":"2026-01-01T00:00:00Z","call_id":")") + id +
        "\"}");
  for (const char* id : {"a", "b", "c", "d"})
    add(std::string(R"({"event":"end","success":true,"call_id":")") + id + "\"}");
  Json first = table(0, 2, false);
  const std::string marker = first["marker"];
  ASSERT_TRUE(first.contains("summary"));

  Json same = table(0, 2, false, marker);
  EXPECT_EQ(same["marker"], marker);
  EXPECT_EQ(same["rows"], Json::parse("[null,null]"));
  EXPECT_EQ(same["stale"], Json::array());
  EXPECT_FALSE(same.contains("summary"));
  EXPECT_EQ(table(0, 2, false, marker)["layout"], first["layout"]);

  add(R"({"event":"counts","call_id":"d","parse_error":true})");
  add(R"({"event":"begin","stage":"s","call_id":"e","started_at_iso":"2026-01-01T00:00:05Z"})");
  Json grown = table(0, 2, false, marker);
  EXPECT_NE(grown["marker"], marker);
  EXPECT_EQ(grown["layout"], first["layout"]);
  EXPECT_EQ(grown["delta"], true);
  EXPECT_EQ(grown["rows"], Json::parse("[null,null]"));
  EXPECT_EQ(grown["stale"], Json::parse("[3,4]"));  // d changed, e is new
  EXPECT_EQ(grown["slots"], 5);
  EXPECT_EQ(grown["summary"]["calls"], 5);
  // The open call's row comes with every re-read: its running time moves.
  Json open = table(4, 1, false, grown["marker"]);
  EXPECT_EQ(open["rows"][0]["chain"][0]["duration_ms"], 5000);
  // A range read whole brings every row.
  EXPECT_EQ(table(0, 2, false, grown["marker"]).value("rows", Json())[0], nullptr);
  auto whole = parse_json(write_run_call_table(kRunId, CallTableRange{0, 2, false, grown["marker"], true}).value());
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["rows"][0]["chain"][0]["call_id"], "a");

  add(R"({"event":"begin","stage":"s","call_id":"b2","retry_of_call_id":"b"})");
  Json rearranged = table(0, 2, false, grown["marker"]);
  EXPECT_NE(rearranged["layout"], first["layout"]);
  EXPECT_FALSE(rearranged.contains("delta"));
  EXPECT_EQ(rearranged["rows"][1]["chain"][0]["call_id"], "c");  // b's chain moved to b2's place
}

// A line of the payload log with a byte that is not UTF-8 is passed over and the others count, as
// in the call log: re-reads with nothing new keep the marker and the layout and bring no row, the
// call's payload written again whole is taken, and a new call comes as a delta.
TEST_F(CallTableTest, APayloadLineThatIsNotUtf8IsPassedOverAndTheMarkerKept) {
  set_wall_clock_for_tests(WallTime{false, 1767225610, 0});
  auto add = [&](const char* name, const std::string& line) {
    std::ofstream(run() / name, std::ios::app | std::ios::binary) << line << "\n";
  };
  auto with_io = [](const Json& reply) {
    std::string ids;
    for (const Json& call : reply["summary"]["full_io"]) ids += call.value("call_id", "?") + " ";
    return ids;
  };
  add("llm-calls.jsonl", R"({"event":"cycle_start","cycle_seq":1})");
  for (const char* id : {"a", "b"}) {
    add("llm-calls.jsonl", std::string(R"({"event":"begin","stage":"s","call_id":")") + id + "\"}");
    add("llm-calls.jsonl", std::string(R"({"event":"end","success":true,"call_id":")") + id + "\"}");
  }
  add("llm-payloads.jsonl", "{\"call_id\":\"b\",\"full_response\":\"\xFF\"}");
  add("llm-payloads.jsonl", R"({"call_id":"a","full_response":"r"})");
  const Json first = table(0, 10, false);
  ASSERT_TRUE(first.contains("summary"));
  EXPECT_EQ(with_io(first), "a ");
  for (int i = 0; i < 3; ++i) {
    Json again = table(0, 10, false, first["marker"]);
    EXPECT_EQ(again["marker"], first["marker"]);
    EXPECT_EQ(again["layout"], first["layout"]);
    EXPECT_EQ(again["rows"], Json::parse("[null,null]"));
  }
  add("llm-payloads.jsonl", R"({"call_id":"b","full_response":"later"})");
  Json later = table(0, 10, false, first["marker"]);
  EXPECT_NE(later["marker"], first["marker"]);
  EXPECT_EQ(with_io(later), "a b ");
  add("llm-calls.jsonl", R"({"event":"begin","stage":"s","call_id":"c"})");
  Json grown = table(0, 10, false, later["marker"]);
  EXPECT_NE(grown["marker"], later["marker"]);
  EXPECT_EQ(grown["layout"], first["layout"]);
  EXPECT_EQ(grown["delta"], true);
  ASSERT_EQ(grown["rows"].size(), 3u);
  EXPECT_EQ(grown["rows"][2]["chain"][0]["call_id"], "c");
  EXPECT_EQ(with_io(grown), "a b ");
}

// A line of the call log with a byte that is not UTF-8 does not parse, and is passed over as a
// line cut in half is: the other lines make the table (never the engine's "llm-stats.json" in its
// place), whether a finished run's log is read whole or a running run's is followed from where
// the last read stopped, the damaged line coming after it.
TEST_F(CallTableTest, ALineNotUtf8IsPassedOverAndTheOtherLinesMakeTheTable) {
  const std::string before = "{\"event\":\"cycle_start\",\"cycle_seq\":1}\n"
                             "{\"event\":\"begin\",\"call_id\":\"a\",\"stage\":\"s\"}\n"
                             "{\"event\":\"end\",\"call_id\":\"a\",\"success\":true}\n";
  const std::string after = "{\"event\":\"begin\",\"call_id\":\"b\",\"stage\":\"s\"}\n"
                            "{\"event\":\"end\",\"call_id\":\"b\",\"success\":false}\n";
  struct Case {
    const char* name;
    std::string damaged;
    bool last;  // the damaged line is the log's last, without its line feed
  } cases[] = {
      {"a byte in a value", "{\"event\":\"begin\",\"call_id\":\"\xFF\",\"stage\":\"s\"}\n", false},
      {"a byte in a key", "{\"ev\xFFnt\":\"begin\",\"call_id\":\"x\",\"stage\":\"s\"}\n", false},
      {"a line that is nothing but the byte", "\xFF\n", false},
      {"a character cut short inside a line", "{\"event\":\"begin\",\"call_id\":\"\xC3\",\"stage\":\"s\"}\n", false},
      {"a line cut in half", "{\"event\":\"begin\",\"call_id\":\"x\",\"st\n", false},
      {"a last line cut inside a character", "{\"event\":\"begin\",\"call_id\":\"\xE6\x97", true},
  };
  // The engine's figures, which must not stand in for the log's.
  put("llm-stats.json", R"({"totals":{"calls":7},"calls":[{"call_id":"engine"}]})");
  auto ids = [](const llm_stats_detail::FollowedCallTable& f) {
    std::string out = f.ready() ? "" : "not ready";
    for (size_t i = 0; i < f.table().call_count(); ++i) out += f.table().record(i).call_id + " ";
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = before + c.damaged + (c.last ? "" : after);
    const std::string expected = c.last ? "a " : "a b ";
    const int fd = open_folder_handle(run());
    ASSERT_GE(fd, 0);
    put("llm-calls.jsonl", log);
    llm_stats_detail::FollowedCallTable finished;
    finished.follow(run(), fd);
    EXPECT_EQ(ids(finished), expected) << "read whole";

    put("llm-calls.jsonl", before);
    llm_stats_detail::FollowedCallTable running;
    running.follow(run(), fd, nullptr, LogCursor::Writer::Writing);
    EXPECT_EQ(ids(running), "a ");
    std::ofstream(run() / "llm-calls.jsonl", std::ios::app | std::ios::binary) << c.damaged << (c.last ? "" : after);
    running.follow(run(), fd, nullptr, LogCursor::Writer::Writing);
    EXPECT_EQ(ids(running), expected) << "followed";
    close_folder_handle(fd);

    forget_call_tables();
    Json stats = Json::parse(write_run_llm_stats(kRunId).value());
    EXPECT_EQ(stats["totals"]["calls"], c.last ? 1 : 2);
    EXPECT_EQ(table(0, 10, false)["summary"]["calls"], c.last ? 1 : 2);
  }
}

// The open group's chains follow its row, also when calls of other stages came between them,
// and when a running run logs a call of the group after other rows (its rows then move down: a
// new layout).
TEST_F(CallTableTest, GroupRowsKeepTheirChildrenWhenOtherCallsComeBetween) {
  auto add = [&](const std::string& id, const char* stage, const char* more = "") {
    std::ofstream(run() / "llm-calls.jsonl", std::ios::app)
        << R"({"event":"begin","call_id":")" << id << R"(","stage":")" << stage << "\"" << more << "}\n";
  };
  add("a", "s");
  add("e1", "embeddings");
  add("b", "s");
  add("e2", "embeddings");
  add("e3", "embeddings", R"(,"retry_of_call_id":"e2")");
  add("c", "s");
  for (int64_t page : {1, 500}) {
    EXPECT_EQ(slots(true, page), (std::vector<std::string>{"a", "group", "e1", "e3>e2", "b", "c"})) << page;
    EXPECT_EQ(slots(false, page), (std::vector<std::string>{"a", "group", "b", "c"})) << page;
  }
  const Json first = table(0, 500, true);
  add("d", "s");
  Json appended = table(0, 500, true, first["marker"]);
  EXPECT_EQ(appended["layout"], first["layout"]);
  EXPECT_EQ(appended["delta"], true);
  add("e4", "embeddings");
  Json moved = table(0, 500, true, appended["marker"]);
  EXPECT_NE(moved["layout"], first["layout"]);
  EXPECT_FALSE(moved.contains("delta"));
  EXPECT_EQ(slots(true, 2), (std::vector<std::string>{"a", "group", "e1", "e3>e2", "e4", "b", "c", "d"}));
  EXPECT_EQ(slots(false, 2), (std::vector<std::string>{"a", "group", "b", "c", "d"}));
  EXPECT_EQ(table(0, 0, false)["summary"]["embeddings"]["count"], 3);
}

// A delta re-read after the run's first call of the group was logged last brings the group's new
// row, in range and, out of range, among the stale slots, with the table closed and open.
TEST_F(CallTableTest, ADeltaBringsTheGroupRowThatJustAppeared) {
  auto add = [&](const std::string& id, const char* stage) {
    std::ofstream(run() / "llm-calls.jsonl", std::ios::app)
        << R"({"event":"begin","call_id":")" << id << R"(","stage":")" << stage << "\"}\n";
  };
  add("a", "s");
  add("b", "s");
  const Json before[] = {table(0, 500, false), table(0, 500, true)};
  add("e1", "embeddings");
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    const Json& marker = before[open]["marker"];
    const Json in_range = table(0, 500, open, marker);
    ASSERT_EQ(in_range["delta"], true);
    ASSERT_EQ(in_range["rows"].size(), open ? 4u : 3u);
    EXPECT_EQ(in_range["rows"][2], Json::parse(R"({"group":true})"));
    const Json out_of_range = table(0, 2, open, marker);
    ASSERT_EQ(out_of_range["delta"], true);
    EXPECT_EQ(out_of_range["stale"], open ? Json::parse("[2,3]") : Json::parse("[2]"));
  }
}

// The engine's own statistics stand in for a run without a usable call log: the marker holds
// while the file stays the same, so the page's re-reads are not taken for new statistics.
TEST_F(CallTableTest, EngineStatisticsKeepTheirMarkerUntilTheFileChanges) {
  put("llm-stats.json", R"({"calls":[{"call_id":"a"},{"call_id":"b"}],"per_stage":{}})");
  const Json first = table(0, 10, false);
  ASSERT_EQ(first["slots"], 2);
  for (int i = 0; i < 3; ++i) {
    Json again = table(0, 10, false, first["marker"]);
    EXPECT_EQ(again["marker"], first["marker"]);
    EXPECT_FALSE(again.contains("summary"));
  }
  put("llm-stats.json", R"({"calls":[{"call_id":"a"},{"call_id":"b"},{"call_id":"c"}],"per_stage":{}})");
  Json changed = table(0, 10, false, first["marker"]);
  EXPECT_NE(changed["marker"], first["marker"]);
  EXPECT_EQ(changed["slots"], 3);
}

// The table of a log followed in pieces, cut anywhere (between lines, inside a line, between a
// carriage return and its line feed) and rewritten in place or cut short between pieces, answers
// as the table of the same bytes read whole: the statistics object, every slot's rows and the
// summary.
TEST_F(CallTableTest, ALogFollowedInPiecesAnswersAsTheLogReadWhole) {
  set_wall_clock_for_tests(WallTime{false, 1767225610, 0});
  const std::string log =
      "{\"event\":\"cycle_start\",\"cycle_seq\":1,\"ts\":\"2026-01-01T00:00:00Z\"}\r\n"
      "{\"event\":\"begin\",\"call_id\":\"a\",\"stage\":\"s1\",\"category\":\"s1/main\",\"model\":\"m\","
      "\"started_at_iso\":\"2026-01-01T00:00:00Z\",\"prompt_tokens_est\":10,\"request_extras\":{\"reasoning\":true}}\n"
      "  {\"event\":\"stream_progress\",\"call_id\":\"a\",\"completion_tokens\":4}  \n"
      "\n"
      "{\"event\":\"end\",\"call_id\":\"a\",\"success\":false,\"error\":{\"class\":\"httpx_ReadTimeout\","
      "\"message\":\"timed out\"},\"duration_ms\":900,\"ttft_ms\":100,\"llm_status\":\"LOAD\"}\n"
      "{\"event\":\"begin\",\"call_id\":\"a2\",\"stage\":\"s1\",\"category\":\"s1/"
      "sample-1\",\"retry_of_call_id\":\"a\","
      "\"started_at_iso\":\"2026-01-01T00:00:01Z\"}\n"
      "not json\n"
      "{\"event\":\"full_io\",\"call_id\":\"a2\",\"full_response\":\"from log\"}\n"
      "{\"event\":\"end\",\"call_id\":\"a2\",\"success\":true,\"finish_reason\":\"stop\",\"cached\":true,"
      "\"cache_key\":\"k\",\"duration_ms\":300}\n"
      "{\"event\":\"begin\",\"call_id\":\"x\",\"stage\":\"s2\",\"retry_of_call_id\":\"later\"}\n"
      "{\"event\":\"begin\",\"call_id\":\"later\",\"stage\":\"s2\"}\n"
      "{\"event\":\"begin\",\"call_id\":\"e1\",\"stage\":\"embeddings\",\"prompt_tokens_est\":3}\n"
      "{\"event\":\"end\",\"call_id\":\"e1\",\"success\":true}\n"
      "{\"event\":\"counts\",\"call_id\":\"e1\",\"output\":{\"n\":0}}\n"
      "{\"event\":\"begin\",\"call_id\":\"open\",\"stage\":\"s2\",\"started_at_iso\":\"2026-01-01T00:00:04Z\"}\n"
      "{\"event\":\"cycle_start\",\"ts\":\"2026-01-01T00:00:05Z\"}\n"
      "{\"event\":\"begin\",\"call_id\":\"new\",\"stage\":\"s1\",\"started_at_iso\":\"2026-01-01T00:00:06Z\"}\n"
      "{\"event\":\"end\",\"call_id\":\"open\",\"success\":true}\n"
      "{\"event\":\"begin\",\"call_id\":\"tail\",\"stage\":\"s1\"}";
  const std::string payloads = "{\"call_id\":\"a2\",\"full_response\":\"from payloads\"}\n"
                               "{\"call_id\":\"a\",\"full_prompt\":[{\"role\":\"user\",\"content\":\"hi\"}]}\n";
  const std::string other = "2026-01-02T03-04-05Z-whole";
  const auto whole_run = run().parent_path() / other;
  write_text(whole_run / "run.json", R"({"agent": "app"})");
  write_text(run() / "llm-payloads.jsonl", payloads);
  write_text(whole_run / "llm-payloads.jsonl", payloads);

  for (size_t step : {3u, 11u, 64u, 1000u}) {
    SCOPED_TRACE("pieces of " + std::to_string(step) + " bytes");
    write_text(run() / "llm-calls.jsonl", "");
    std::string written;
    // The same bytes in the other run, in a new file: read whole.
    auto check = [&](const std::string& bytes) {
      replace(whole_run / "llm-calls.jsonl", bytes);
      ASSERT_EQ(answers(kRunId), answers(other)) << "after " << bytes.size() << " bytes";
    };
    for (size_t at = 0; at < log.size(); at += step) {
      std::string piece = log.substr(at, step);
      std::ofstream(run() / "llm-calls.jsonl", std::ios::app) << piece;
      written += piece;
      check(written);
      if (at / step == 5) {
        // Rewritten in place at the same length: the stage of the first call renamed (a moment
        // later, so that the file's times move on).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (auto s1 = written.find("\"s1\""); s1 != std::string::npos) written[s1 + 2] = '9';
        std::fstream f(run() / "llm-calls.jsonl", std::ios::in | std::ios::out | std::ios::binary);
        f.write(written.data(), static_cast<std::streamsize>(written.size()));
        f.close();
        check(written);
      }
      if (at / step == 9) {
        // Cut short, then written on.
        written.resize(written.size() / 2);
        std::filesystem::resize_file(run() / "llm-calls.jsonl", written.size());
        check(written);
      }
    }
  }
}

// Logs followed as they are written, one byte at a time: after every byte, all a reader sees of
// the run (the statistics, the table closed and open with its summary) is what a fresh read of
// the same bytes gives; a re-read with nothing written keeps the marker and the layout, and the
// marker moves on whenever the answers changed. The logs hold text outside ASCII, so their last
// line is cut inside every byte of two-, three- and four-byte characters (not UTF-8 until it is
// written on), lines ending in CRLF, a payload log with a byte that is not UTF-8, and a payload
// log written after its calls.
TEST_F(CallTableTest, ALogFollowedByteByByteAnswersAsAFreshReadOfItsBytes) {
  set_wall_clock_for_tests(WallTime{false, 1767225610, 0});
  const std::string calls =
      "{\"event\":\"cycle_start\",\"cycle_seq\":1}\n"
      "{\"event\":\"begin\",\"call_id\":\"\xC3\xA9"
      "1\",\"stage\":\"caf\xC3\xA9\",\"model\":\"m\xF0\x9F\x98\x80\","
      "\"started_at_iso\":\"2026-01-01T00:00:00Z\"}\n"
      "{\"event\":\"end\",\"call_id\":\"\xC3\xA9"
      "1\",\"success\":false,\"error\":{\"class\":\"X\",\"message\":\"\xE6\x97"
      "\xA5\xE6\x9C\xAC\"}}\n"
      "{\"event\":\"begin\",\"call_id\":\"\xC3\xA9"
      "2\",\"stage\":\"caf\xC3\xA9\",\"retry_of_call_id\":\"\xC3\xA9"
      "1\"}\n"
      "{\"event\":\"begin\",\"call_id\":\"emb\",\"stage\":\"embeddings\",\"category\":\"\xC3\xB1\"}\n";
  std::string crlf;
  for (char c : calls) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string ended = calls + "{\"event\":\"end\",\"call_id\":\"\xC3\xA9"
                                    "2\",\"success\":true}\n";
  // The lines after the first two, followed a byte at a time (the first ones are written whole).
  const size_t third = calls.find("\n", calls.find("\n") + 1) + 1;
  struct GrowCase {
    const char* name;
    std::string calls, payloads;
    bool payloads_grow;  // else the call log grows
    size_t from;         // the bytes of the growing log written at once before it is followed
  };
  const std::vector<GrowCase> cases = {
      {"text outside ASCII", calls, "", false, 0},
      {"lines ending in CRLF", crlf, "", false, crlf.find("\n", crlf.find("\n") + 1) + 1},
      {"a payload log with a byte that is not UTF-8", calls,
       "{\"call_id\":\"\xC3\xA9"
       "1\",\"full_response\":\"kept out\"}\n{\"call_id\":\"emb\",\"full_response\":\"\xFF\"}\n",
       false, third},
      {"a payload log written after its calls", ended,
       "{\"call_id\":\"\xC3\xA9"
       "1\",\"full_prompt\":[{\"role\":\"user\",\"content\":\"\xC2\xBFqu\xC3\xA9?\"}]}\n"
       "{\"call_id\":\"\xC3\xA9"
       "2\",\"full_response\":\"\xE7\xAD\x94\xF0\x9F\x98\x80\"}\n",
       true, 0},
  };
  const std::string other = "2026-01-02T03-04-05Z-fresh";
  const auto fresh_run = run().parent_path() / other;
  write_text(fresh_run / "run.json", R"({"agent": "app"})");
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    forget_call_tables();
    const char* growing = c.payloads_grow ? "llm-payloads.jsonl" : "llm-calls.jsonl";
    const std::string& bytes = c.payloads_grow ? c.payloads : c.calls;
    for (const auto& folder : {run(), fresh_run}) {
      std::filesystem::remove(folder / "llm-payloads.jsonl");
      if (c.payloads_grow) replace(folder / "llm-calls.jsonl", c.calls);
      else if (!c.payloads.empty()) replace(folder / "llm-payloads.jsonl", c.payloads);
    }
    replace(run() / growing, bytes.substr(0, c.from));
    std::string last_answers;
    Json last_marker;
    for (size_t at = c.from; at <= bytes.size(); ++at) {
      if (at > c.from) std::ofstream(run() / growing, std::ios::app | std::ios::binary) << bytes[at - 1];
      replace(fresh_run / growing, bytes.substr(0, at));
      Json marker;
      const std::string seen = answers(kRunId, &marker);
      ASSERT_EQ(seen, answers(other)) << "after " << at << " bytes";
      if (marker.is_string()) {
        Json again = Json::parse(write_run_call_table(kRunId, CallTableRange{0, 500, false, marker}).value());
        ASSERT_EQ(again["marker"], marker) << "re-read after " << at << " bytes";
        ASSERT_FALSE(again.contains("summary")) << "re-read after " << at << " bytes";
        if (seen != last_answers) {
          ASSERT_NE(marker, last_marker) << "after " << at << " bytes";
        }
      }
      last_answers = seen;
      last_marker = marker;
    }
  }
}

// A log longer than one read, with lines across the reads' edges and one line longer than a
// read: every call is taken, the long line whole, and the last line without its line feed. The
// reads and the parser's pieces are made small, so a small log crosses every edge a long one
// does: lines across reads and pieces, a line longer than two reads, texts parsed on several
// threads a round at a time.
TEST_F(CallTableTest, ALogLongerThanOneReadIsTakenWhole) {
  const llm_stats_detail::LogReadSizes sizes{4096, 512, 2048, 1024};
  llm_stats_detail::set_log_read_sizes_for_tests(sizes);
  struct Restore {
    ~Restore() { llm_stats_detail::set_log_read_sizes_for_tests({}); }
  } restore;
  std::string log;
  const std::string big(5 * sizes.read / 2, 'x');
  const int calls = 400;
  for (int i = 0; i < calls; ++i) {
    const std::string id = "c" + std::to_string(i);
    log += R"({"event":"begin","call_id":")" + id +
           R"(","stage":"s","model":"m"})"
           "\n";
    log += R"({"event":"end","call_id":")" + id + R"(","success":true,"duration_ms":)" + std::to_string(i) + "}\n";
    if (i == calls / 2) log += R"({"event":"full_io","call_id":")" + id + R"(","full_response":")" + big + "\"}\n";
  }
  log += R"({"event":"begin","call_id":"tail","stage":"s"})";
  ASSERT_GT(log.size() - big.size(), 4 * sizes.read);
  write_text(run() / "llm-calls.jsonl", log);
  Json stats = Json::parse(write_run_llm_stats(kRunId).value());
  ASSERT_EQ(stats["calls"].size(), size_t(calls) + 1);
  for (int i = 0; i < calls; ++i) ASSERT_EQ(stats["calls"][i]["duration_ms"], i) << i;
  EXPECT_EQ(stats["calls"][calls / 2]["full_response"], big);
  EXPECT_EQ(stats["calls"][calls]["call_id"], "tail");
  EXPECT_EQ(stats["totals"]["successful"], calls);
}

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
        Json reply = table(0, 500, false);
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
  EXPECT_EQ(table(0, 500, false)["summary"]["calls"], 40);
}

// A last line taken as it stood, without its line feed, is read again with whatever follows it:
// also when the rest was appended while the read was under way, after its bytes were read and
// before the read answered.
TEST_F(CallTableTest, ALineWrittenOnWhileTheLogIsReadIsTakenByTheNextRead) {
  const std::string begin = R"({"event":"begin","call_id":"a","stage":"s1"})";
  const std::string end = R"({"event":"end","call_id":"a","success":true})";
  write_text(run() / "llm-calls.jsonl", begin);
  struct Lines final : llm_stats_detail::FollowedLines {
    std::string taken;
    std::function<void()> on_first;
    void call_lines(std::string_view lines) override {
      taken.append(lines);
      if (auto f = std::exchange(on_first, nullptr)) f();
    }
    void payload_lines(std::string_view) override {}
    void start_over() override { taken.clear(); }
  } lines;
  lines.on_first = [&] { std::ofstream(run() / "llm-calls.jsonl", std::ios::app) << "\n" << end << "\n"; };
  llm_stats_detail::LogFollow follow;
  const int fd = open_folder_handle(run());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(follow.read(fd, nullptr, lines, LogCursor::Writer::Writing).readable);
  EXPECT_EQ(lines.taken, begin);
  EXPECT_TRUE(follow.read(fd, nullptr, lines, LogCursor::Writer::Writing).readable);
  close_folder_handle(fd);
  EXPECT_EQ(lines.taken, begin + "\n" + end + "\n");
}

}  // namespace
}  // namespace qm::testing

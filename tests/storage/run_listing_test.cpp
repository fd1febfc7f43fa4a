// The run list: agent filter, sidecar merge, overlay of the derived state, statistics, sort.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "results/calls/call_replies.hpp"
#include "platform/text_format.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_listing.hpp"
#include "support/odd_files.hpp"
#include "support/temp_home.hpp"
#include "support/waiting.hpp"

namespace qm {
namespace {

using testing::write_text;

// Fixture for list_runs. HomeTest supplies a temporary home. The helpers name the logs folder that
// the listing walks, read an object's key order, and pick a row out by its run_id.
class RunListingTest : public testing::HomeTest {
 protected:
  std::filesystem::path logs() { return home.state_root() / "logs"; }
  // Keys come back in the object's own iteration order, so tests can check the order of a row's
  // fields and not just whether they are there.
  static std::vector<std::string> keys(const Json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
  }
  // When no row matches, this records a non-fatal failure and returns an empty Json. The test then
  // goes on, and the checks made on that value fail one by one.
  Json row_of(const Json& rows, const std::string& run_id) {
    for (const auto& r : rows)
      if (r.value("run_id", "") == run_id) return r;
    ADD_FAILURE() << "no row " << run_id;
    return Json();
  }
};

// With no logs folder at all, the listing succeeds with an empty array instead of an error.
TEST_F(RunListingTest, NoLogsFolder) { EXPECT_EQ(list_runs(run_listing_stats).value(), Json::array()); }

// Three folders. "other" is dropped because its agent is "cli". "noagent" is dropped because its
// config.json sidecar has no app agent, and the "app" in its run.json does not rescue it. "merged"
// is listed, and its sidecar's values win over run.json's.
TEST_F(RunListingTest, AgentFilterAndConfigMerge) {
  write_text(logs() / "other" / "run.json", R"({"agent":"cli"})");
  write_text(logs() / "noagent" / "config.json", R"({"mode":"x"})");
  write_text(logs() / "noagent" / "run.json", R"({"agent":"app"})");
  write_text(logs() / "merged" / "config.json", R"({"agent":"app","mode":"tee"})");
  write_text(logs() / "merged" / "run.json", R"({"agent":"app","mode":"local","created_at":"2026-01-01"})");
  // Only "merged" is left.
  Json rows = list_runs(run_listing_stats).value();
  ASSERT_EQ(rows.size(), 1u);
  // "tee" comes from config.json, over run.json's "local".
  EXPECT_EQ(rows[0]["mode"], "tee");
  auto k = keys(rows[0]);
  ASSERT_GE(k.size(), 3u);
  // Field order: "agent" and "mode" come first in the sidecar's order, then "created_at", which
  // only run.json had.
  EXPECT_EQ((std::vector<std::string>(k.begin(), k.begin() + 3)),
            (std::vector<std::string>{"agent", "mode", "created_at"}));
  // vault_exists is set to false even when the record names no vault_dir.
  EXPECT_FALSE(rows[0].contains("status"));  // unknown run without a status of its own: none added
  EXPECT_EQ(rows[0]["vault_exists"], false);
}

// The record claims "running" with stale progress and a bad run_config. Each of these is replaced
// by what the files beside it derive.
TEST_F(RunListingTest, StatusOverlayProgressOrderAndStatistics) {
  auto d = logs() / "2026-03-01T10-00-00Z-ab3d";
  // vault_dir is the home folder itself, which exists, so vault_exists comes out true.
  write_text(d / "run.json", R"({"agent":"app","status":"running","progress":{"stage":"old","docs":3},)"
                             R"("warnings":{},"run_config":"bad","vault_dir":")" +
                                 home.path().string() + R"("})");
  // Cycle from 10:00:00 to 10:00:02, which gives duration_ms 2000. The tick supplies stage, total
  // and eta. entities_decision supplies bundle_mode, which becomes the row's run_config.
  write_text(d / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-03-01T10:00:00Z"})"
                                    "\n"
                                    R"({"event":"progress_tick","stage":"extract","total":4,"eta_seconds":1.5})"
                                    "\n"
                                    R"({"event":"entities_decision","bundle_mode":false})"
                                    "\n"
                                    R"({"event":"cycle_end","ts":"2026-03-01T10:00:02Z"})"
                                    "\n");
  // The pause flag outranks the "running" written in run.json.
  write_text(d / "paused.flag", "paused\n");
  // Engine statistics are present here, but a call log exists, so they are not used (checked
  // below).
  write_text(d / "llm-stats.json", R"({"warnings":{"retries":2},"llm_cache":{"hits":1}})");
  Json row = list_runs(run_listing_stats).value().at(0);
  // The derived status is placed right after "agent", at index 1.
  EXPECT_EQ(keys(row)[1], "status");
  EXPECT_EQ(row["status"], "paused");
  // Derived progress fields come first: stage, completed, in_flight_calls, total and eta. The
  // record's own "docs":3 is kept after them, and its "stage":"old" is overwritten.
  EXPECT_EQ(to_compact(row["progress"]),
            R"({"stage":"extract","completed":0,"in_flight_calls":0,"total":4,"eta_seconds":1.5,"docs":3})");
  EXPECT_EQ(row["duration_ms"], 2000);
  // Warnings counted from a log with no calls form an empty object. The engine file's retries:2
  // does not appear.
  EXPECT_EQ(row["warnings"], Json::object());
  // Statistics built from the call log carry no "llm_cache"; the engine's file does not stand in.
  EXPECT_FALSE(row.contains("llm_cache"));
  EXPECT_EQ(row["run_config"], Json({{"bundle_mode", false}}));
  EXPECT_EQ(row["vault_exists"], true);
  EXPECT_EQ(row["run_id"], "2026-03-01T10-00-00Z-ab3d");
  // short_id is the trailing "ab3d" of the folder name, which is also the run_id.
  EXPECT_EQ(row["short_id"], "ab3d");
  EXPECT_TRUE(row["updated_at"].is_string());
}

// With no call log, llm-stats.json supplies both warnings and llm_cache.
TEST_F(RunListingTest, EngineStatisticsStandInWithoutACallLog) {
  auto d = logs() / "2026-03-02T10-00-00Z-ab3e";
  write_text(d / "run.json", R"({"agent":"app"})");
  write_text(d / "llm-stats.json", R"({"warnings":{"retries":2},"llm_cache":{"hits":1}})");
  Json row = list_runs(run_listing_stats).value().at(0);
  EXPECT_EQ(row["warnings"], Json({{"retries", 2}}));
  EXPECT_EQ(row["llm_cache"], Json({{"hits", 1}}));

  // Adding a call log switches the source on the very next listing, so a kept row cannot hold on
  // to the engine figures.
  write_text(d / "llm-calls.jsonl", R"({"event":"begin","ts":"2026-03-02T10:00:00Z","call_id":"c1","stage":"extract"})"
                                    "\n"
                                    R"({"event":"end","ts":"2026-03-02T10:00:01Z","call_id":"c1","success":true})"
                                    "\n");
  row = list_runs(run_listing_stats).value().at(0);
  EXPECT_TRUE(row.contains("warnings")) << "the statistics of the call log now serve";
  // The warnings are now counted from the log, so they differ from the engine file's retries:2.
  EXPECT_NE(row["warnings"], Json({{"retries", 2}}));
  EXPECT_FALSE(row.contains("llm_cache"));
}

// Existence is checked on the full string. Cutting it at the NUL would leave the home path and
// wrongly report true for "b".
TEST_F(RunListingTest, VaultExistsOnlyForThePathAsWritten) {
  // "vault_dir" names an existing folder, then that folder followed by a NUL and more text.
  Json dir = home.path().string();
  // The text before the NUL names a real folder. The whole string does not.
  Json cut = home.path().string() + std::string(1, '\0') + "gone";
  write_text(logs() / "a" / "run.json", to_compact(Json{{"agent", "app"}, {"run_id", "a"}, {"vault_dir", dir}}));
  write_text(logs() / "b" / "run.json", to_compact(Json{{"agent", "app"}, {"run_id", "b"}, {"vault_dir", cut}}));
  Json rows = list_runs(run_listing_stats).value();
  EXPECT_EQ(row_of(rows, "a")["vault_exists"], true);
  // Record "b" has the NUL path, so its vault is reported as not existing.
  EXPECT_EQ(row_of(rows, "b")["vault_exists"], false);
}

// A run's inputs in a home whose path is not UTF-8 are written by the engine with each stray byte
// as "\udcXX": the list the page is sent keeps that escape, so that the page, running the run
// again, sends back paths that name the files. Valid text is written as before.
TEST_F(RunListingTest, InputsThatAreNotUtf8ReachThePageAsTheirBytes) {
  // The umlaut is a single non-UTF-8 byte, while "é" is valid two-byte UTF-8. Only the first is
  // escaped.
  const std::string latin = "/home/m\xFCller/notes/caf\xC3\xA9.md";
  write_text(logs() / "a" / "run.json", to_pretty(Json{{"agent", "app"}, {"run_id", "a"}, {"inputs", {latin}}}));
  // write_run_list returns the serialized list text, or an error.
  auto text = write_run_list(run_listing_stats);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find(R"("/home/m\udcfcller/notes/café.md")"), std::string::npos) << *text;
  auto sent_back = parse_json(*text);
  ASSERT_TRUE(sent_back);
  // Parsing the sent text back yields the original bytes, so the page's path names the same file.
  EXPECT_EQ(row_of(*sent_back, "a")["inputs"][0], latin);
}

// Expected order: "mar", "prefix", "jan", "none". A full timestamp sorts before its own date
// prefix, and a row with no created_at sorts last.
TEST_F(RunListingTest, NewestFirstStable) {
  write_text(logs() / "jan" / "run.json", R"({"agent":"app","created_at":"2026-01-05T00:00:00Z","run_id":"jan"})");
  write_text(logs() / "none" / "run.json", R"({"agent":"app","run_id":"none"})");
  write_text(logs() / "mar" / "run.json", R"({"agent":"app","created_at":"2026-03-05T00:00:00Z","run_id":"mar"})");
  write_text(logs() / "prefix" / "run.json", R"({"agent":"app","created_at":"2026-03-05","run_id":"prefix"})");
  Json rows = list_runs(run_listing_stats).value();
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["run_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"mar", "prefix", "jan", "none"}));
}

// The list is made on several threads at once, below each entry of the logs folder: it holds the
// folders the walk finds, at every depth the walk goes to, and rows with the same "created_at"
// keep the walk's order.
TEST_F(RunListingTest, RowsOfNestedFoldersKeepTheWalksOrder) {
  // Every record has the same created_at, so the sort ties throughout and the walk's order alone
  // decides the result.
  const char* app = R"({"agent":"app","created_at":"2026-01-01T00:00:00Z"})";
  // Per the count below, s1 is not among the rows the walk finds.
  write_text(logs() / "sweeps" / "s1" / "run.json", app);
  for (const char* dir : {"A/B/C/D", "A/B/C/D2", "A/B/C/D2/E", "X", "X/Y", "P/Q", "top1", "top2", "top3", "top4"})
    write_text(logs() / dir / "run.json", app);
  std::vector<std::string> walked;
  // walked holds the folder name of each run.json, in walk order. The records carry no run_id, so
  // each row's run_id is its folder name.
  for (const auto& sidecar : walk_run_jsons(logs())) walked.push_back(sidecar.parent_path().filename().string());
  // Round 0 builds the rows. Round 1 must return the kept rows in the same order.
  for (int round = 0; round < 2; ++round) {  // made, then taken from the rows kept
    std::vector<std::string> listed;
    for (const auto& r : Json(list_runs(run_listing_stats).value())) listed.push_back(r["run_id"]);
    EXPECT_EQ(listed, walked);
  }
  // Folders nested under a folder that has its own run.json (E under D2, Y under X) are not
  // listed.
  EXPECT_EQ(walked.size(), 8u);  // D, D2, X, Q and top1-4; not E, Y or s1
}

// Rows are kept between calls while their inputs stay the same: every input that changes shows on
// the very next call.
TEST_F(RunListingTest, CachedRowsFollowEveryInput) {
  // A single run folder. Each case below changes one input and expects the next listing to show
  // it, both freshly made and taken again from the kept rows.
  const auto d = logs() / "2026-04-01T10-00-00Z-ab40";
  const std::string vault = (home.path() / "vault40").string();
  // The pid recorded here is read as no live process, so the first listing reports "paused"
  // (checked below).
  const std::string log_head = R"({"event":"cycle_start","ts":"2026-04-01T10:00:00Z","pid":2147483647})"
                               "\n"
                               R"({"event":"progress_tick","stage":"extract","total":4})"
                               "\n";
  // One case is a named change plus a check. The check is applied to two listings in a row.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void(const Json& rows)> check;
  };
  // Returns an empty Json unless there is exactly one row, so a missing or extra row fails the
  // check instead of indexing out of range.
  auto only_row = [](const Json& rows) { return rows.size() == 1 ? rows[0] : Json(); };
  // The cases run in order, and each builds on the state the earlier ones left. For example, the
  // vault is made before it is removed, and the sidecar is added before its agent changes.
  const Case cases[] = {
      {"sidecar rewritten",
       [&] { write_text(d / "run.json", R"({"agent":"app","mode":"tee","vault_dir":")" + vault + R"("})"); },
       [&](const Json& rows) { EXPECT_EQ(only_row(rows)["mode"], "tee"); }},
      {"vault folder made", [&] { std::filesystem::create_directories(vault); },
       [&](const Json& rows) { EXPECT_EQ(only_row(rows)["vault_exists"], true); }},
      {"vault folder removed", [&] { std::filesystem::remove(vault); },
       [&](const Json& rows) { EXPECT_EQ(only_row(rows)["vault_exists"], false); }},
      {"call log grown",
       [&] {
         // A later tick's total of 12 replaces the first tick's 4.
         write_text(d / "llm-calls.jsonl", log_head + R"({"event":"progress_tick","total":12})"
                                                      "\n");
       },
       [&](const Json& rows) { EXPECT_EQ(only_row(rows)["progress"]["total"], 12); }},
      {"completion marker written", [&] { write_text(d / "stages" / "06-embeddings" / "phase_1_marker.json", "{}"); },
       [&](const Json& rows) { EXPECT_EQ(only_row(rows)["status"], "completed"); }},
      {"config sidecar added", [&] { write_text(d / "config.json", R"({"agent":"app","mode":"local"})"); },
       [&](const Json& rows) {
         // config.json now overrides run.json's "tee".
         EXPECT_EQ(only_row(rows)["mode"], "local");
         EXPECT_EQ(only_row(rows)["vault_dir"], vault) << "run.json still fills in what the sidecar lacks";
       }},
      {"run.json under the config sidecar rewritten",
       [&] {
         // run.json changes while config.json is present. Its new "topic" still reaches the row,
         // so the kept row depends on both records.
         write_text(d / "run.json", R"({"agent":"app","mode":"tee","vault_dir":")" + vault + R"(","topic":"t"})");
       },
       [&](const Json& rows) { EXPECT_EQ(only_row(rows)["topic"], "t"); }},
      {"sidecar no longer the app's", [&] { write_text(d / "config.json", R"({"agent":"cli"})"); },
       [&](const Json& rows) { EXPECT_EQ(rows, Json::array()); }},
      {"sidecar the app's again", [&] { write_text(d / "config.json", R"({"agent":"app","mode":"again"})"); },
       [&](const Json& rows) { EXPECT_EQ(only_row(rows)["mode"], "again"); }},
      {"call log removed, engine statistics serve",
       [&] {
         // With the call log gone, llm-stats.json becomes the source of the warnings.
         std::filesystem::remove(d / "llm-calls.jsonl");
         write_text(d / "llm-stats.json", R"({"warnings":{"retries":1}})");
       },
       [&](const Json& rows) {
         EXPECT_EQ(only_row(rows)["warnings"], Json({{"retries", 1}}));
       }},
      {"engine statistics rewritten", [&] { write_text(d / "llm-stats.json", R"({"warnings":{"retries":22}})"); },
       [&](const Json& rows) {
         // A rewritten engine file is reread and not served from the kept row.
         EXPECT_EQ(only_row(rows)["warnings"], Json({{"retries", 22}}));
       }},
  };
  // Starting state: an app run that names a vault which does not exist yet, with a log that has
  // one tick.
  write_text(d / "run.json", R"({"agent":"app","mode":"local","vault_dir":")" + vault + R"("})");
  write_text(d / "llm-calls.jsonl", log_head);
  Json first = list_runs(run_listing_stats).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["status"], "paused");
  EXPECT_EQ(first[0]["progress"]["total"], 4);
  // An unchanged folder must give an identical list from the kept rows.
  EXPECT_EQ(list_runs(run_listing_stats).value(), first) << "an unchanged folder lists the same";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The first listing after the change must show it.
    c.check(list_runs(run_listing_stats).value());
    const Json again = list_runs(run_listing_stats).value();
    // The listing after that, served from kept rows, must still show it.
    c.check(again);
  }
}

// Rewrites the file with text of the same size and puts its modification time back, as
// `cp -p` or `touch -r` leave it.
void rewrite_keeping_mtime(const std::filesystem::path& path, const std::string& text) {
  // Asserts that the new text has the old size, then restores the old access and modification
  // times. Size and time both look unchanged, and only the bytes differ.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<size_t>(before.st_size), text.size());
  write_text(path, text);
  // utimensat takes access time first, then modification time. Flag 0 follows symlinks.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A kept row must notice content changes even when size and modification time match the earlier
// read.
TEST_F(RunListingTest, RewritesWithTheTimePutBackAreSeen) {
  const auto d = logs() / "2026-04-02T10-00-00Z-ab41";
  const std::string start = R"({"event":"cycle_start","ts":"2026-04-02T10:00:00Z"})"
                            "\n"
                            R"({"event":"begin","call_id":"a","stage":"s"})"
                            "\n";
  // "stop00" and "length" are both six characters, so swapping one for the other keeps the log's
  // size.
  auto end_line = [](const char* reason) {
    return std::string(R"({"event":"end","call_id":"a","success":true,"finish_reason":")") + reason + "\"}\n";
  };
  write_text(d / "run.json", R"({"agent":"app","mode":"local"})");
  write_text(d / "llm-calls.jsonl", start + end_line("stop00"));
  // The completion marker makes the run "completed", so it is the ended-run path that must catch
  // the rewrite.
  write_text(d / "stages" / "06-embeddings" / "phase_1_marker.json", "{}");
  Json first = list_runs(run_listing_stats).value();
  ASSERT_EQ(first.size(), 1u);
  // finish_reason "stop00" counts as no cap hit. "length" counts as one (checked below).
  EXPECT_EQ(first[0]["warnings"]["cap_hits"], 0);

  // "tee00" is five characters like "local", so run.json keeps its size.
  rewrite_keeping_mtime(d / "run.json", R"({"agent":"app","mode":"tee00"})");
  EXPECT_EQ(list_runs(run_listing_stats).value().at(0)["mode"], "tee00");
  rewrite_keeping_mtime(d / "llm-calls.jsonl", start + end_line("length"));
  EXPECT_EQ(list_runs(run_listing_stats).value().at(0)["warnings"]["cap_hits"], 1);
}

// A running run's warnings follow its log from poll to poll, and equal at every step what the
// full statistics object of the same log counts.
TEST_F(RunListingTest, RunningRowsWarningsFollowTheLog) {
  // Each step appends to or edits the running run's log. The row's warnings must equal a full
  // recount by materialize_llm_stats_from_jsonl after every step.
  const auto d = logs() / "2026-04-03T10-00-00Z-ab42";
  const auto log_path = d / "llm-calls.jsonl";
  write_text(d / "run.json", R"({"agent":"app"})");
  // Rewrites the whole file as its old text plus the new text.
  auto append = [&](const std::string& text) { write_text(log_path, testing::read_text(log_path) + text); };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"calls begin and end",
       [&] {
         append(R"({"event":"begin","call_id":"a","category":"facts/x"})"
                "\n"
                R"({"event":"begin","call_id":"b"})"
                "\n"
                R"({"event":"end","call_id":"a","success":true,"finish_reason":"length"})"
                "\n"
                R"({"event":"end","call_id":"b","success":false,"error":{"class":"ReadTimeout","message":"x"}})"
                "\n");
       }},
      {"a retry ends the failed chain with a sample",
       [&] {
         append(R"({"event":"begin","call_id":"d","retry_of_call_id":"b","category":"facts/sample-1"})"
                "\n"
                R"({"event":"end","call_id":"d","success":true})"
                "\n");
       }},
      {"a retry logged before the call it retries",
       [&] {
         // The retry names call "f" before f's own lines appear in the log.
         append(R"({"event":"begin","call_id":"e","retry_of_call_id":"f"})"
                "\n"
                R"({"event":"end","call_id":"e","success":true})"
                "\n"
                R"({"event":"begin","call_id":"f","category":"facts/reasoning-off"})"
                "\n"
                R"({"event":"end","call_id":"f","success":false})"
                "\n");
       }},
      {"a skip marker", [&] { std::filesystem::create_directories(d / "skipped_calls" / "a"); }},
      {"a last line without its line feed",
       [&] {
         // The final end line has no line feed yet. The next step adds it.
         append(R"({"event":"begin","call_id":"g"})"
                "\n"
                R"({"event":"end","call_id":"g","success":true,"output":{"facts":0}})");
       }},
      {"the line feed", [&] { append("\n"); }},
      {"counts for an ended call",
       [&] {
         // A counts event arriving for call "e", which has already ended.
         append(R"({"event":"counts","call_id":"e","parse_error":true})"
                "\n");
       }},
      {"rewritten in place at the same length",
       [&] {
         // "sample-1" and "sampXe-1" are both eight bytes, so the log is changed in place without
         // changing its length.
         std::string text = testing::read_text(log_path);
         text.replace(text.find("sample-1"), 8, "sampXe-1");
         write_text(log_path, text);
       }},
  };
  // Only cycle_start, with no pid, so the run reads as "running" throughout.
  write_text(log_path, R"({"event":"cycle_start","ts":"2026-04-03T10:00:00Z"})"
                       "\n");
  // The first listing fills the kept rows, so every step below tests reading on from them.
  list_runs(run_listing_stats).value();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    Json row = list_runs(run_listing_stats).value().at(0);
    EXPECT_EQ(row["status"], "running");
    EXPECT_EQ(row["warnings"], materialize_llm_stats_from_jsonl(d)["warnings"]);
  }
}

TEST_F(RunListingTest, RunningRowsGrowAndLinkedFoldersList) {
  // No pid recorded: the run counts as running, and its open cycle keeps adding to the duration.
  write_text(logs() / "live" / "run.json", R"({"agent":"app","run_id":"live"})");
  write_text(logs() / "live" / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-01-01T00:00:00Z"})"
                                                  "\n");
  write_text(home.path() / "elsewhere" / "run.json", R"({"agent":"app","run_id":"linked"})");
  // A symlink in the logs folder points at a run folder outside it. The linked run is listed too.
  std::filesystem::create_directory_symlink(home.path() / "elsewhere", logs() / "linked");
  Json first = list_runs(run_listing_stats).value();
  // The clock is read to the second.
  ASSERT_TRUE(testing::wait_for_next_second());
  Json second = list_runs(run_listing_stats).value();
  EXPECT_EQ(row_of(first, "live")["status"], "running");
  EXPECT_GT(row_of(second, "live")["duration_ms"].get<uint64_t>(),
            row_of(first, "live")["duration_ms"].get<uint64_t>());
  EXPECT_EQ(row_of(second, "linked")["run_id"], "linked");
}

TEST_F(RunListingTest, AnOddFileInOneRunSparesEveryOtherRow) {
  auto good = logs() / "2026-03-03T10-00-00Z-aaaa";
  write_text(good / "run.json", R"({"agent":"app","created_at":"2026-03-03"})");
  // The good run's log ends in cycle_error, so its baseline status is "failed".
  write_text(good / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-03-03T10:00:00Z"})"
                                       "\n"
                                       R"({"event":"begin","ts":"2026-03-03T10:00:00Z","call_id":"c1","stage":"x"})"
                                       "\n"
                                       R"({"event":"end","ts":"2026-03-03T10:00:01Z","call_id":"c1","success":true})"
                                       "\n"
                                       R"({"event":"cycle_error","ts":"2026-03-03T10:00:02Z","message":"boom"})"
                                       "\n");
  const Json baseline = row_of(list_runs(run_listing_stats).value(), "2026-03-03T10-00-00Z-aaaa");
  ASSERT_EQ(baseline["status"], "failed");

  auto odd = logs() / "2026-03-04T10-00-00Z-bbbb";
  // Each of three side files is replaced in turn by each odd file kind. The good row must never
  // change.
  for (const char* name : {"llm-calls.jsonl", "llm-payloads.jsonl", "llm-stats.json"}) {
    for (const auto& c : testing::kOddFiles) {
      SCOPED_TRACE(std::string(name) + " as " + c.name);
      // Clears the odd folder so each case starts from nothing.
      std::filesystem::remove_all(odd);
      write_text(odd / "run.json", R"({"agent":"app","created_at":"2026-03-04","status":"running"})");
      // When the odd file is not the call log, a plain one-call log is written so the run still
      // has one.
      if (std::string_view(name) != "llm-calls.jsonl")
        write_text(odd / "llm-calls.jsonl", R"({"event":"begin","ts":"2026-03-04T10:00:00Z","call_id":"c1"})"
                                            "\n");
      testing::make_odd_file(odd / name, c.kind);

      // Descriptors are counted only after this first listing, because it may open handles that
      // later listings keep.
      list_runs(run_listing_stats).value();  // the first answer may open what later ones keep
      const size_t before = testing::open_descriptor_count();
      Json rows;
      for (int poll = 0; poll < 3; ++poll)
        rows = testing::within_deadline(c.name, [] { return list_runs(run_listing_stats).value(); });
      // Repeated polls must open no descriptor that they leave open.
      EXPECT_EQ(testing::open_descriptor_count(), before);

      ASSERT_EQ(rows.size(), 2u) << rows.dump();
      EXPECT_EQ(row_of(rows, "2026-03-03T10-00-00Z-aaaa"), baseline);
      Json row = row_of(rows, "2026-03-04T10-00-00Z-bbbb");
      EXPECT_FALSE(row.contains("unreadable")) << "an odd file is no failed read: " << row.dump();
      if (std::string_view(name) == "llm-calls.jsonl") {
        // A sparse huge call log is reported as over 2048 MiB. Every other odd kind is reported as
        // "not a regular file".
        const std::string why = c.kind == testing::OddFile::SparseHuge ? "larger than 2048 MiB" : "not a regular file";
        EXPECT_EQ(row.value("error", ""), "read llm-calls.jsonl: " + why);
        EXPECT_EQ(row["status"], "running") << "the run's own status stands";
      } else {
        // An odd payload or statistics file adds no error to the row.
        EXPECT_FALSE(row.contains("error"));
      }
    }
  }
}

// A run record that does not parse (its "run.json", or its "config.json" sidecar, or the
// "run.json" beside that sidecar) is one row that says the record is damaged and where, as a
// record that cannot be read is; the other rows stand, and the record is read again at the next
// listing.
TEST_F(RunListingTest, ARecordThatDoesNotParseIsOneRowThatSaysWhere) {
  // "dmgd" has the damaged record. "good" must be listed intact beside it in every case.
  const std::string run = "2026-03-05T10-00-00Z-dmgd", other = "2026-03-06T10-00-00Z-good";
  write_text(logs() / other / "run.json", R"({"agent":"app","created_at":"2026-03-06"})");
  const std::string record = R"({"agent":"app","mode":"local","created_at":"2026-03-05","status":"completed"})";
  struct Damage {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* says;
  } damages[] = {
      {"one byte not UTF-8", [&](const auto& p) { write_text(p, "{\"agent\":\"a\xffp\"}"); }, "is damaged"},
      {"cut in half", [&](const auto& p) { write_text(p, record.substr(0, record.size() / 2)); }, "is damaged"},
      {"a trailing comma", [&](const auto& p) { write_text(p, R"({"agent":"app",})"); }, "is damaged"},
      {"empty", [&](const auto& p) { write_text(p, ""); }, "is damaged"},
      {"a folder in its place", [&](const auto& p) { std::filesystem::create_directories(p / "kept"); },
       "not a regular file"},
  };
  // Where the damage sits: run.json alone, the config.json sidecar with run.json intact, or
  // run.json with an intact sidecar.
  struct Place {
    const char* name;
    const char* damaged;
    const char* beside;  // the other record, whole
  } places[] = {{"run.json alone", "run.json", nullptr},
                {"the config.json sidecar", "config.json", "run.json"},
                {"run.json beside the sidecar", "run.json", "config.json"}};
  for (const auto& place : places) {
    for (const auto& damage : damages) {
      SCOPED_TRACE(std::string(place.name) + ", " + damage.name);
      // Rebuilds the run folder from empty for each place and damage.
      std::filesystem::remove_all(logs() / run);
      std::filesystem::create_directories(logs() / run);
      if (place.beside) write_text(logs() / run / place.beside, record);
      const auto damaged = logs() / run / place.damaged;
      damage.make(damaged);
      // Listed twice: the damage must still show from kept rows, not turn into a good row.
      for (int listing = 0; listing < 2; ++listing) {
        Json rows = list_runs(run_listing_stats).value();
        ASSERT_EQ(rows.size(), 2u) << rows.dump();
        EXPECT_EQ(row_of(rows, other)["agent"], "app");
        Json row = row_of(rows, run);
        // A damaged record's row has only these three keys, and no fields from the intact record
        // beside it.
        EXPECT_EQ(keys(row), (std::vector<std::string>{"run_id", "short_id", "unreadable"})) << row.dump();
        const std::string why = row.value("unreadable", "");
        // The message names the damaged file by its quoted path and says what is wrong with it.
        EXPECT_NE(why.find(quoted(damaged)), std::string::npos) << why;
        EXPECT_NE(why.find(damage.says), std::string::npos) << why;
      }
    }
  }
  // Mended, the record is read again and the run listed whole.
  std::filesystem::remove_all(logs() / run);
  // Once replaced by a good record, the run is read afresh and listed whole.
  write_text(logs() / run / "run.json", record);
  EXPECT_EQ(row_of(list_runs(run_listing_stats).value(), run)["mode"], "local");
}

}  // namespace
}  // namespace qm

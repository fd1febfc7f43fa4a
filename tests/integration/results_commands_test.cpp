// The result commands through the registry and the headless driver: argument keys, replies and
// error texts as the page sees them.
#include <gtest/gtest.h>

#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessClient;
using testing::write_text;

// Each test gets a home holding one run folder with only run.json in it, so every reader below
// sees a run that has produced no outputs.
class ResultsCommandsTest : public testing::HomeTest {
 protected:
  static constexpr const char* kRun = "2026-01-02T03-04-05Z-abcd";
  std::filesystem::path run() { return home.state_root() / "logs" / kRun; }
  void SetUp() override { write_text(run() / "run.json", R"({"agent":"app"})"); }
};

// A run with no outputs is not an error for any reader: each command answers ok, and the table
// pins whether that answer is an empty array, an empty object or null.
TEST_F(ResultsCommandsTest, EmptyAnswersForARunWithoutOutputs) {
  HeadlessClient c(home.path());
  // One row per command: the arguments with the camelCase keys the page sends, and the exact reply
  // expected.
  struct Case {
    const char* cmd;
    Json args;
    Json reply;
  } cases[] = {
      {"read_run_facts", {{"runId", kRun}}, Json::array()},
      {"read_run_facts_all", {{"runId", kRun}}, Json::object()},
      {"read_run_facts_for_topic", {{"runId", kRun}, {"topic", "work"}}, Json::array()},
      {"read_run_entities", {{"runId", kRun}}, nullptr},
      {"read_run_entity", {{"runId", kRun}, {"entityId", "ada"}}, nullptr},
      {"read_run_patterns_all", {{"runId", kRun}}, Json::object()},
      {"read_run_patterns_for_topic", {{"runId", kRun}, {"topic", "work"}}, Json::array()},
      {"read_run_insights", {{"runId", kRun}}, nullptr},
      {"read_run_actions", {{"runId", kRun}}, nullptr},
      {"read_run_preprocessed_inputs", {{"runId", kRun}}, Json::object()},
      {"list_run_tree", {{"runId", kRun}}, Json::array()},
      {"read_run_llm_stats", {{"runId", kRun}}, nullptr},
      {"get_llm_cache_stats", Json::object(), Json{{"entries", 0}, {"bytes", 0}}},
  };
  // ASSERT stops at the first command that errors, and the command name in the message shows which
  // row it was.
  for (const auto& k : cases) {
    auto r = c.call(k.cmd, k.args);
    ASSERT_TRUE(r.ok) << k.cmd << ": " << r.error;
    EXPECT_EQ(r.value, k.reply) << k.cmd;
  }
}

TEST_F(ResultsCommandsTest, ErrorsAndArgumentChecks) {
  // The file sits under stages/00-ingestion/documents, but the read below asks for
  // 0-inputs/notes.md and gets its text, so the 0-inputs prefix resolves to that folder.
  write_text(run() / "stages/00-ingestion/documents/notes.md", "hello");
  HeadlessClient c(home.path());
  auto r = c.call("read_run_file", {{"runId", kRun}, {"relPath", "0-inputs/notes.md"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "hello");
  // A ".." component is refused even though this path would still land inside the run folder, and
  // the error uses the snake_case name rel_path.
  EXPECT_EQ(c.call("read_run_file", {{"runId", kRun}, {"relPath", "0-inputs/../run.json"}}).error,
            "rel_path may not contain ParentDir");
  // A missing relPath argument fails with an error that names the camelCase key.
  EXPECT_NE(c.call("read_run_file", {{"runId", kRun}}).error.find("relPath"), std::string::npos);
  EXPECT_FALSE(c.call("read_run_facts", {{"runId", 5}}).ok);
  EXPECT_EQ(c.call("read_llm_cache_entry", {{"stage", "s"}, {"cacheKey", ""}}).error, "cache_key is empty");
  EXPECT_EQ(c.call("bust_llm_cache_entry", {{"stage", "s"}, {"cacheKey", "a/b"}}).error, "invalid cache_key");
  // Busting a key that has no entry answers false and still emits llm-cache-changed, with a null
  // payload.
  r = c.call("bust_llm_cache_entry", {{"stage", "s"}, {"cacheKey", "k"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, false);
  auto ev = c.wait_event("llm-cache-changed", 5s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->is_null());
}

TEST_F(ResultsCommandsTest, StatisticsThroughTheDriver) {
  // The begin line gives call a its stage, and the end line gives its cache_key, k; together they
  // point at cache/01-extraction/k.json written below.
  write_text(run() / "llm-calls.jsonl",
             R"({"event":"begin","call_id":"a","stage":"01-extraction","started_at_iso":"2026-01-01T00:00:00Z"})"
             "\n"
             R"({"event":"end","call_id":"a","success":true,"duration_ms":5,"cache_key":"k"})"
             "\n");
  write_text(home.state_root() / "cache" / "01-extraction" / "k.json", R"({"response":"{\"x\":1}"})");
  HeadlessClient c(home.path());
  auto r = c.call("read_run_llm_stats", {{"runId", kRun}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["totals"]["successful"], 1);
  EXPECT_EQ(r.value["calls"][0]["outcome"], "success");
  // cached_now is true because that cache file exists when the stats are read.
  EXPECT_EQ(r.value["calls"][0]["cached_now"], true);
  r = c.call("read_llm_cache_entry", {{"stage", "01-extraction"}, {"cacheKey", "k"}});
  // The entry comes back pretty-printed with two-space indents, and the response string, which
  // holds JSON, is expanded into a nested object.
  EXPECT_EQ(r.value, "{\n  \"response\": {\n    \"x\": 1\n  }\n}");
}

}  // namespace
}  // namespace qm

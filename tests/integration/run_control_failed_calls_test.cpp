// Run control and start-up repair when one system call fails: the headless driver runs under
// strace, which makes the calls on one path fail (`-P PATH -e inject=CALL:error=ERRNO`). A failed
// call is never answered as success, a run that could not be read is left as it was, and a
// status that could not be stored is not lost with the process.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "support/failing_calls.hpp"
#include "support/folder_snapshot.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::failing;
using testing::HeadlessClient;
using testing::kStrace;
using testing::read_text;
using testing::write_text;

class RunControlFailedCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is missing (scripts/deps installs it)";
  }

  std::filesystem::path logs() { return home.state_root() / "logs"; }

  // A run the user paused: its flag, and a closed cycle in its log.
  std::filesystem::path paused_run(const std::string& id) {
    const auto d = logs() / id;
    write_text(d / "run.json", R"({"agent":"app","mode":"local","inputs":[],"status":"paused"})");
    write_text(d / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                                      "\n"
                                      R"({"event":"cycle_end","ts":"2026-01-01T10:05:00Z","reason":"sigterm"})"
                                      "\n");
    write_text(d / "paused.flag", "paused\n");
    return d;
  }

  static std::string status_of(HeadlessClient& c, const std::string& id) {
    for (const auto& row : c.call("list_runs").value)
      if (row.value("run_id", "") == id) return row.value("status", "");
    return "";
  }
  static Json row_of(HeadlessClient& c, const std::string& id) {
    for (const auto& row : c.call("list_runs").value)
      if (row.value("run_id", "") == id) return row;
    return Json();
  }

  testing::TempHome home;
};

// A pause flag that cannot be removed would outrank the resumed engine: the row would read
// "paused" while it runs. The resume fails instead, says why, and starts nothing.
TEST_F(RunControlFailedCallsTest, AResumeThatCannotRemoveThePauseFlagFailsAndStartsNothing) {
  for (const std::string error : {"EACCES", "EIO"}) {
    SCOPED_TRACE(error);
    const auto d = paused_run("r-" + error);
    const std::string log_before = read_text(d / "llm-calls.jsonl");
    HeadlessClient c(home.path(), {}, failing({d / "paused.flag"}, "unlink,unlinkat", error));
    auto r = c.call("resume_run", {{"runId", "r-" + error}}, 60s);
    ASSERT_FALSE(r.ok) << "answered " << to_compact(r.value);
    EXPECT_EQ(r.error, "could not resume run r-" + error + ": remove paused.flag: " +
                           os_error_text(error == "EIO" ? EIO : EACCES) + "; it stays paused");
    EXPECT_EQ(status_of(c, "r-" + error), "paused");
    EXPECT_EQ(read_text(d / "paused.flag"), "paused\n");
    EXPECT_EQ(read_text(d / "llm-calls.jsonl"), log_before);  // no engine began a cycle
    EXPECT_EQ(c.close_and_wait(), 0);
  }
}

// Pause and cancel when the runs folder cannot be read: the answer says so, not that the run is
// missing, and nothing is changed.
TEST_F(RunControlFailedCallsTest, PauseAndCancelSayWhenTheRunsFolderCannotBeRead) {
  const auto d = paused_run("r");
  const std::string log_before = read_text(d / "llm-calls.jsonl");
  {
    HeadlessClient c(home.path(), {},
                     failing({logs(), d / "config.json", d / "run.json"}, "openat,newfstatat,statx", "EMFILE"));
    for (const std::string action : {"pause", "cancel"}) {
      SCOPED_TRACE(action);
      auto r = c.call(action + "_run", {{"runId", "r"}}, 60s);
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.error, "could not " + action + " run r: cannot look for the run's folder: " + quoted(logs()) + ": " +
                             os_error_text(EMFILE) + "; nothing was changed");
    }
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  EXPECT_EQ(read_text(d / "paused.flag"), "paused\n");
  EXPECT_EQ(read_text(d / "llm-calls.jsonl"), log_before);
}

// A sync that fails is a failure of the command: a pause of a paused run (the event log's sync)
// and a cancel (the run folder's sync once the flag is removed).
TEST_F(RunControlFailedCallsTest, ASyncThatFailsIsNotAnsweredOk) {
  {
    const auto d = paused_run("p");
    HeadlessClient c(home.path(), {}, failing({d / "llm-calls.jsonl"}, "fsync,fdatasync", "EIO"));
    auto r = c.call("pause_run", {{"runId", "p"}}, 60s);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "sync llm-calls.jsonl: " + os_error_text(EIO));
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  {
    const auto d = paused_run("c");
    HeadlessClient c(home.path(), {}, failing({d}, "fsync,fdatasync", "EIO"));
    auto r = c.call("cancel_run", {{"runId", "c"}}, 60s);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "run c is cancelled, but that could not be saved (sync folder " + quoted(d) + ": " +
                           os_error_text(EIO) +
                           "): it shows as cancelled, and saving it is tried again, also when "
                           "Quillmere next starts");
    EXPECT_EQ(status_of(c, "c"), "cancelled");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
}

// A delete that fails once it has begun taking the run away (the sync of the rename that hides its
// log folder, the move of its notes) puts back what it moved: an error answer means the run is
// whole and listed, in this process and in the next one.
TEST_F(RunControlFailedCallsTest, ADeleteThatFailsPartWayLeavesTheRunWholeAndListed) {
  const std::string id = "2026-12-01T09-00-00Z-k7mq";
  const auto d = logs() / id;
  const auto notes = home.path() / "Documents" / "Quillmere" / id;
  write_text(d / "run.json", R"({"agent":"app","mode":"local","inputs":[],"status":"completed"})");
  write_text(d / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-12-01T09:00:00Z"})"
                                    "\n"
                                    R"({"event":"cycle_end","ts":"2026-12-01T09:10:00Z"})"
                                    "\n");
  write_text(d / "stages" / "06-embeddings" / "phase_1_marker.json", "{}\n");
  write_text(notes / "index.md", "# Run\n");
  write_text(notes / "1-facts" / "alice.md", "a fact\n");
  const auto run_before = testing::snapshot_folder(d);
  const auto notes_before = testing::snapshot_folder(notes);
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    std::string error;
  } cases[] = {
      {"the sync of the logs folder", failing({logs()}, "fsync,fdatasync", "EIO"),
       "remove log dir " + quoted(d) + ": sync folder " + quoted(logs()) + ": " + os_error_text(EIO)},
      {"the move of the notes", failing({notes}, "rename,renameat,renameat2", "EACCES"),
       "remove vault dir " + quoted(notes) + ": move " + quoted(notes) + " aside: " + os_error_text(EACCES)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      HeadlessClient c(home.path(), {}, k.prefix);
      auto r = c.call("delete_run", {{"runId", id}}, 60s);
      ASSERT_FALSE(r.ok) << "answered ok";
      EXPECT_EQ(r.error, "delete run " + id + ": " + k.error);
      EXPECT_EQ(status_of(c, id), "completed");
      EXPECT_EQ(c.close_and_wait(), 0);
    }
    HeadlessClient next(home.path());
    EXPECT_EQ(status_of(next, id), "completed");
    EXPECT_EQ(next.close_and_wait(), 0);
    EXPECT_EQ(testing::snapshot_folder(d), run_before);
    EXPECT_EQ(testing::snapshot_folder(notes), notes_before);
  }
}

// A cancel whose mark cannot be written holds in the process; when it still cannot be stored
// at exit, the next launch stores it (or says that it still cannot) instead of offering to
// resume a run the user cancelled.
TEST_F(RunControlFailedCallsTest, ACancelThatCouldNotBeSavedOutlivesTheProcess) {
  const auto d = paused_run("r");
  const auto log = d / "llm-calls.jsonl";
  const std::string log_before = read_text(log);
  const std::string held_error =
      "cancelled before Quillmere last closed, but that could not be saved; saving it is tried again";
  {
    HeadlessClient c(home.path(), {}, failing({log}, "write,writev,pwrite64", "EIO"));
    auto r = c.call("cancel_run", {{"runId", "r"}}, 60s);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(status_of(c, "r"), "cancelled");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  EXPECT_EQ(read_text(log), log_before);
  EXPECT_TRUE(std::filesystem::exists(home.state_root() / "unsaved-run-statuses.json"));
  {
    // Still failing at the next launch: the run reads cancelled, and its error says why.
    HeadlessClient c(home.path(), {}, failing({log}, "write,writev,pwrite64", "EIO"));
    Json row = row_of(c, "r");
    EXPECT_EQ(row.value("status", ""), "cancelled");
    EXPECT_EQ(row.value("error", ""), held_error);
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  EXPECT_EQ(read_text(log), log_before);
  {
    HeadlessClient c(home.path());
    EXPECT_EQ(status_of(c, "r"), "cancelled");
    EXPECT_EQ(c.close_and_wait(), 0);
  }
  const std::string after = read_text(log);
  ASSERT_EQ(after.rfind(log_before, 0), 0u);
  Json line = *parse_json(after.substr(log_before.size()));
  EXPECT_EQ(line["event"], "cycle_cancelled");
  EXPECT_EQ(line["message"], "cancelled by user");
  EXPECT_FALSE(std::filesystem::exists(d / "paused.flag"));
  EXPECT_FALSE(std::filesystem::exists(home.state_root() / "unsaved-run-statuses.json"));
  // Stored once: a later launch neither appends it again nor reads the run otherwise.
  HeadlessClient again(home.path());
  EXPECT_EQ(status_of(again, "r"), "cancelled");
  EXPECT_EQ(again.close_and_wait(), 0);
  EXPECT_EQ(read_text(log), after);
}

// Start-up repair that cannot open a run's folder leaves the run as it is, and tries again: a
// run whose engine is gone reads "paused" (resumable), never "failed" for a failed read.
TEST_F(RunControlFailedCallsTest, StartupRepairThatCannotReadARunLeavesItAndTriesAgain) {
  SpawnSpec gone;
  gone.argv = {"/bin/true"};
  auto ended = spawn_process(gone);
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(wait_child(ended->pid));
  const auto d = logs() / "p";
  const std::string run_json = R"({"agent":"app","mode":"local","status":"running"})";
  write_text(d / "run.json", run_json);
  write_text(d / "llm-calls.jsonl",
             R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z","pid":)" + std::to_string(ended->pid) + "}\n");
  const std::string log_before = read_text(d / "llm-calls.jsonl");
  struct Case {
    const char* name;
    std::string when;
  } cases[] = {{"once", "1"}, {"every time", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HeadlessClient c(home.path(), {}, failing({d}, "openat", "EMFILE", k.when));
    c.call("get_output");  // answered once the start-up repair is done
    EXPECT_EQ(c.close_and_wait(), 0);
    EXPECT_EQ(read_text(d / "run.json"), run_json);
    EXPECT_EQ(read_text(d / "llm-calls.jsonl"), log_before);
  }
  HeadlessClient c(home.path());
  EXPECT_EQ(status_of(c, "p"), "paused");
  EXPECT_EQ(c.close_and_wait(), 0);
}

}  // namespace
}  // namespace qm

// Cancelling a run: a run that has already ended keeps its outcome.
#include <functional>

#include <gtest/gtest.h>

#include "runs/run_control.hpp"
#include "storage/run_folders.hpp"
#include "shell/headless_host.hpp"
#include "storage/run_status.hpp"
#include "support/odd_files.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

// make_run writes a run record and a log with one cycle start; "completed" is reached through a
// phase marker file, every other status through set_run_status, and each is confirmed by reading
// it back.
class CancelRunTest : public testing::HomeTest {
 protected:
  // A run folder with an open cycle, moved to `status` through its files.
  std::filesystem::path make_run(const std::string& id, const std::string& status) {
    auto d = home.state_root() / "logs" / id;
    write_text(d / "run.json", R"({"agent":"app"})");
    write_text(d / "llm-calls.jsonl", R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z"})"
                                      "\n");
    if (status == "completed") {
      write_text(d / "stages/06-embeddings/phase_1_marker.json", "{}");
    } else {
      EXPECT_TRUE(set_run_status(id, status));
    }
    EXPECT_EQ(*read_run_status(id), std::optional<std::string>(status));
    return d;
  }
  // The run slots passed to cancel_run, pause_run and resume_run.
  RunSlots slots;
};

TEST_F(CancelRunTest, AnEndedRunKeepsItsOutcomeAndTheRefusalSaysWhy) {
  // For each ended status, cancelling is refused with a message naming that status, and neither
  // the stored status nor the call log changes.
  for (const std::string status : {"completed", "failed", "cancelled"}) {
    SCOPED_TRACE(status);
    const std::string id = "run-" + status;
    auto d = make_run(id, status);
    const std::string log_before = read_text(d / "llm-calls.jsonl");
    auto s = cancel_run(slots, id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "run " + id + " is no longer running (" + status + "): nothing was cancelled");
    EXPECT_EQ(*read_run_status(id), std::optional<std::string>(status));
    EXPECT_EQ(read_text(d / "llm-calls.jsonl"), log_before);
  }
}

// A paused run is not ended, so it can still be cancelled.
TEST_F(CancelRunTest, APausedRunIsCancelled) {
  make_run("held", "paused");
  ASSERT_TRUE(cancel_run(slots, "held"));
  EXPECT_EQ(*read_run_status("held"), std::optional<std::string>("cancelled"));
}

TEST_F(CancelRunTest, AnUnknownRunIsStillReportedAsMissing) {
  EXPECT_EQ(cancel_run(slots, "nope").error(), "run dir not found for run_id nope");
}

// A record that is there but cannot be read is not a run without one, and a pause that could not
// be stored does not name our temporary file: each failure says what happened and which file.
TEST_F(CancelRunTest, AResumeOrPauseThatFailsSaysWhatHappened) {
  // Three broken records are tried for resume: a folder, a huge sparse file, and text that is not
  // JSON; each fails with a message naming the record, and paused.flag stays in place.
  HeadlessHost host;
  auto d = make_run("held", "paused");
  const std::string record = "\"" + (d / "run.json").string() + "\"";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string says;
  };
  const Case cases[] = {
      {"a folder in its place", [&] { testing::make_odd_file(d / "run.json", testing::OddFile::Folder); },
       "could not resume run held: its record " + record + " cannot be read: "},
      {"a 100 GB file", [&] { testing::make_odd_file(d / "run.json", testing::OddFile::SparseHuge); },
       "could not resume run held: its record " + record + " cannot be read: "},
      {"not JSON", [&] { write_text(d / "run.json", "{oops"); },
       "could not resume run held: its record " + record + " is damaged (not JSON); nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto r = resume_run(host, slots, "held");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.says, 0), 0u) << r.error();
    EXPECT_TRUE(std::filesystem::exists(d / "paused.flag")) << "nothing was changed";
    // remove_all is needed because the first case leaves a folder in the record's place.
    std::filesystem::remove_all(d / "run.json");
  }
  // The record is restored and the run set running so pause_run gets as far as storing the pause.
  write_text(d / "run.json", R"({"agent":"app"})");
  ASSERT_TRUE(set_run_status("held", "running"));
  // A folder in the pause flag's temporary name makes saving the pause fail; the error must not
  // mention the temporary file.
  write_text(d / "paused.flag.tmp" / "x", "in the way");
  auto paused = pause_run(slots, "held");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().rfind("the pause could not be saved: ", 0), 0u) << paused.error();
  EXPECT_EQ(paused.error().find(".tmp"), std::string::npos) << paused.error();
}

}  // namespace
}  // namespace qm

// Cancelling a run: a run that has already ended keeps its outcome.
#include <gtest/gtest.h>

#include "runs/run_control.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_status.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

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
  RunSlots slots;
};

TEST_F(CancelRunTest, AnEndedRunKeepsItsOutcomeAndTheRefusalSaysWhy) {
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

TEST_F(CancelRunTest, APausedRunIsCancelled) {
  make_run("held", "paused");
  ASSERT_TRUE(cancel_run(slots, "held"));
  EXPECT_EQ(*read_run_status("held"), std::optional<std::string>("cancelled"));
}

TEST_F(CancelRunTest, AnUnknownRunIsStillReportedAsMissing) {
  EXPECT_EQ(cancel_run(slots, "nope").error(), "run dir not found for run_id nope");
}

}  // namespace
}  // namespace qm

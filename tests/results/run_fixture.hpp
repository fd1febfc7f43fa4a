#pragma once
// A run folder under the temporary HOME's state root, for the result readers' tests.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "runs/live_tokens.hpp"
#include "support/temp_home.hpp"

namespace qm::testing {

class RunTest : public HomeTest {
 protected:
  static constexpr const char* kRunId = "2026-01-02T03-04-05Z-abcd";

  void SetUp() override {
    run_ = home.state_root() / "logs" / kRunId;
    write_text(run_ / "run.json", R"({"agent": "app", "run_id": "2026-01-02T03-04-05Z-abcd"})");
  }
  const std::filesystem::path& run() const { return run_; }
  void put(const std::string& rel, const std::string& text) { write_text(run_ / rel, text); }
  static std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  }

 private:
  std::filesystem::path run_;
};

// A run whose statistics tests pin the clock and set live token counts: both are put back after
// each test.
class LiveRunTest : public RunTest {
 protected:
  void TearDown() override {
    auto& live = live_token_state();
    std::lock_guard lock(live.mutex);
    live.runs.erase(kRunId);
    set_wall_clock_for_tests(std::nullopt);
  }
};

}  // namespace qm::testing

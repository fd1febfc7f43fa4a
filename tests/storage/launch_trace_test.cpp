/*
 * Checks that launch tracing stays silent unless the config's dev_tracing is the boolean true, and
 * that, when on, backend marks and page lines reach the log as expected. The fixture captures
 * every log message into logs for each test and stops capturing afterwards. The first backend mark
 * also starts the trace clock.
 */
#include "storage/launch_trace.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "storage/config.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

class LaunchTraceTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    log::set_capture([this](log::Level, const std::string& msg) { logs.push_back(msg); });
  }
  // The capture holds this, so it must be cleared before the fixture is destroyed.
  void TearDown() override { log::set_capture(nullptr); }
  std::vector<std::string> logs;
};

TEST_F(LaunchTraceTest, NothingUnlessTheFlagIsLiterallyTrue) {
  for (const char* config :
       {"{}", R"({"dev_tracing": false})", R"({"dev_tracing": "true"})", R"({"dev_tracing": 1})"}) {
    // A string "true" or the number 1 counts as off, just like false or no key.
    ASSERT_TRUE(write_config_atomic(*parse_json(config)).ok());
    ltrace_backend("run_pipeline_entry");
    record_dev_trace("[LAUNCH_TRACE] anything t=1");
  }
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(dev_tracing_t0_set());
}

TEST_F(LaunchTraceTest, BackendLinesAndPageLineFiltering) {
  ASSERT_TRUE(write_config_atomic(*parse_json(R"({"dev_tracing": true})")).ok());
  ltrace_backend("run_pipeline_entry");
  ASSERT_EQ(logs.size(), 1u);
  // t is measured from this first mark, so it is near zero.
  EXPECT_TRUE(
      std::regex_match(logs[0], std::regex(R"(\[LAUNCH_TRACE\] run_pipeline_entry t=0\.0\d\d wall=\d+\.\d{3})")))
      << logs[0];
  EXPECT_TRUE(dev_tracing_t0_set());

  struct Case {
    const char* line;
    bool logged;
  };
  // Only these mark names after the prefix and its spaces are dropped; a longer name, no space or
  // no prefix is logged unchanged.
  const Case cases[] = {
      {"[LAUNCH_TRACE] runs_received t=1.234", false},
      {"[LAUNCH_TRACE]   pipeline_progress_event", false},
      {"[LAUNCH_TRACE] refreshruns_fired", false},
      {"[LAUNCH_TRACE] scheduleruns_skipped_pending x", false},
      {"[LAUNCH_TRACE] runs_received_late t=1", true},
      {"[LAUNCH_TRACE]runs_received", true},
      {"runs_received", true},
      {"[LAUNCH_TRACE] first_paint t=0.5", true},
  };
  for (const auto& c : cases) {
    logs.clear();
    record_dev_trace(c.line);
    if (c.logged) {
      ASSERT_EQ(logs.size(), 1u) << c.line;
      EXPECT_EQ(logs[0], c.line);
    } else {
      EXPECT_TRUE(logs.empty()) << c.line;
    }
  }
}

}  // namespace
}  // namespace qm

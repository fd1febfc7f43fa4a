// The self-update commands through the headless driver, which does not run from a bundle.
#include <gtest/gtest.h>

#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::HeadlessClient;

TEST(UpdateCommands, UnconfiguredBuildsAndDeveloperBinariesAreRefusedWithClearTexts) {
  testing::TempHome home;
  {
    HeadlessClient c(home.path(), {{"QUILLMERE_UPDATE_ENDPOINT", ""}});
    auto r = c.call("check_update");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("Updates are not set up in this build"), std::string::npos) << r.error;
  }
  // The endpoint names a port nobody listens on: the bundle test refuses before any request.
  HeadlessClient c(home.path(), {{"QUILLMERE_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  auto r = c.call("download_and_install_update");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind(
                "Auto-update only applies to installed Quillmere.app, not dev binaries (currently running from /", 0),
            0u)
      << r.error;
  EXPECT_NE(r.error.find(
                "quillmere_headless). Quit and relaunch from the installed Quillmere.app to test the update flow."),
            std::string::npos)
      << r.error;
  EXPECT_TRUE(c.events().empty());
  auto refused = c.call("check_update");
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("127.0.0.1:9"), std::string::npos) << refused.error;
  EXPECT_EQ(c.close_and_wait(), 0);
}

}  // namespace
}  // namespace qm

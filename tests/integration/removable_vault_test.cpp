// A vault folder named in the settings that lies on a drive that comes and goes (an exFAT USB
// stick mounted on a folder of the home): with the stick out its mount point stays, an empty
// folder of the disk around it. The start makes nothing there, writes and deletes that need the
// vault say that it is not there and keep the run, and once the stick is back all goes on.
#include <gtest/gtest.h>

#include "support/exfat_stick.hpp"
#include "support/folder_snapshot.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace qm::removable_vault {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessClient;
using testing::read_text;
using testing::write_text;

constexpr const char* kRun = "2026-12-12T09-30-00Z-k7mq";

class RemovableVaultTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    write_text(run_dir() / "run.json", "{\"agent\": \"app\", \"status\": \"completed\"}");
    write_text(home.state_root() / "config.json", "{\"obsidian_vault_path\": \"" + vault().string() + "\"}");
    stick = std::make_unique<testing::ExfatStick>(usb());
  }
  void TearDown() override { stick.reset(); }
  fs::path usb() const { return home.path() / "USB"; }
  fs::path vault() const { return usb() / "Vault"; }
  fs::path run_dir() const { return home.state_root() / "logs" / kRun; }
  std::string not_there() const {
    return "The vault folder \"" + vault().string() + "\" is not there. Is the drive connected?";
  }

  std::unique_ptr<testing::ExfatStick> stick;
};

TEST_F(RemovableVaultTest, WithTheStickOutNothingIsMadeOnItsMountPointAndTheRunIsKeptUntilItIsBack) {
  if (!stick->available()) GTEST_SKIP() << stick->why_not();
  write_text(vault() / kRun / "4-insights.md", "notes on the stick");
  ASSERT_TRUE(stick->unplug()) << stick->why_not();
  {
    HeadlessClient app(home.path());
    auto wrote = app.call("write_run_vault", {{"runId", kRun}, {"files", {{"index.md", "I"}}}});
    EXPECT_FALSE(wrote.ok);
    EXPECT_EQ(wrote.error, not_there());
    auto exported = app.call("export_run", {{"runId", kRun}, {"dest", home.path().string()}, {"overwrite", false}});
    EXPECT_FALSE(exported.ok);
    EXPECT_EQ(exported.error, not_there());
    auto deleted = app.call("delete_run", {{"runId", kRun}});
    EXPECT_FALSE(deleted.ok) << "the run's notes on the stick would stay, listed nowhere";
    EXPECT_NE(deleted.error.find(not_there()), std::string::npos) << deleted.error;
    EXPECT_NE(deleted.error.find("The run is kept"), std::string::npos) << deleted.error;
    EXPECT_EQ(read_text(run_dir() / "run.json"), "{\"agent\": \"app\", \"status\": \"completed\"}");
    EXPECT_EQ(app.close_and_wait(), 0);
  }
  EXPECT_TRUE(testing::snapshot_folder(usb()).empty()) << "something was made on the empty mount point";

  ASSERT_TRUE(stick->plug_in()) << "the stick no longer mounts: " << stick->why_not();
  EXPECT_EQ(read_text(vault() / kRun / "4-insights.md"), "notes on the stick");
  HeadlessClient app(home.path());
  auto deleted = app.call("delete_run", {{"runId", kRun}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_FALSE(fs::exists(vault() / kRun));
  EXPECT_FALSE(fs::exists(run_dir()));
  EXPECT_EQ(app.close_and_wait(), 0);
}

// A delete cut short once the run's log folder was out of sight: with the stick out, the start
// keeps it for later (its notes on the stick would otherwise stay for good); the first start
// with the stick back finishes the delete, notes and all.
TEST_F(RemovableVaultTest, ADeleteCutShortIsFinishedByAStartThatFindsTheStick) {
  if (!stick->available()) GTEST_SKIP() << stick->why_not();
  write_text(vault() / kRun / "4-insights.md", "notes on the stick");
  const fs::path trashed = home.state_root() / ".deleting" / (std::string("run-") + kRun);
  fs::create_directories(trashed.parent_path());
  fs::rename(run_dir(), trashed);
  ASSERT_TRUE(stick->unplug()) << stick->why_not();
  {
    HeadlessClient app(home.path());
    EXPECT_EQ(app.close_and_wait(), 0);
  }
  EXPECT_TRUE(fs::exists(trashed / "run.json")) << "the run went while its notes stay on the stick";
  EXPECT_TRUE(testing::snapshot_folder(usb()).empty());

  ASSERT_TRUE(stick->plug_in()) << stick->why_not();
  {
    HeadlessClient app(home.path());
    EXPECT_EQ(app.close_and_wait(), 0);
  }
  EXPECT_FALSE(fs::exists(vault() / kRun));
  EXPECT_FALSE(fs::exists(trashed));
  EXPECT_TRUE(fs::is_directory(vault()));
}

// Only the default vault folder is made by a start; one the settings name is the user's to make.
TEST(VaultFolderAtStart, OnlyTheDefaultFolderIsMade) {
  struct Case {
    const char* name;
    std::string setting;  // "" for none; "{home}" stands for the home folder
    std::string made;     // below the home, the folder the start makes; "" for none
  } cases[] = {
      {"no setting", "", "Documents/Quillmere"},
      {"the default named", "{home}/Documents/Quillmere", "Documents/Quillmere"},
      {"a folder of the user's", "{home}/Sticks/USB/Vault", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    if (!c.setting.empty()) {
      std::string setting = c.setting;
      setting.replace(0, 6, home.path().string());
      write_text(home.state_root() / "config.json", "{\"obsidian_vault_path\": \"" + setting + "\"}");
    }
    HeadlessClient app(home.path());
    EXPECT_EQ(app.close_and_wait(), 0);
    EXPECT_EQ(fs::is_directory(home.path() / "Documents" / "Quillmere"), !c.made.empty());
    EXPECT_FALSE(fs::exists(home.path() / "Sticks"));
  }
}

}  // namespace
}  // namespace qm::removable_vault

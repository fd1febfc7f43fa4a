// Notes written to a drive whose names ignore letter case (an exFAT stick): the run's vault
// folder there, and exports onto it. Two notes whose names differ only in case are one name to
// such a drive; writing both would leave one out while answering ok.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "platform/log.hpp"
#include "results/run_export.hpp"
#include "results/vault_writer.hpp"
#include "support/exfat_stick.hpp"
#include "support/folder_snapshot.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"

namespace qm::case_blind_drive {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::snapshot_folder;
using testing::write_text;

constexpr const char* kRun = "2026-12-12T10-00-00Z-abcd";
using Notes = std::vector<std::pair<std::string, std::string>>;

// Note sets that a case-blind drive cannot hold whole, with the two names the failure must give
// (below the run's folder), and one it can.
struct Clash {
  const char* name;
  Notes notes;
  std::string first, second;  // empty: the notes fit
};
const Clash kClashes[] = {
    {"two input documents",
     {{"0-inputs/Ideas.md", "journal one"}, {"0-inputs/ideas.md", "journal two"}, {"index.md", "I"}},
     "0-inputs/Ideas.md",
     "0-inputs/ideas.md"},
    {"two topic folders", {{"1-facts/Work/a.md", "A"}, {"1-facts/work/b.md", "B"}}, "1-facts/Work", "1-facts/work"},
    {"beyond ASCII",
     {{"2-entities/\u00c9mile.md", "E1"}, {"2-entities/\u00e9mile.md", "E2"}},
     "2-entities/\u00c9mile.md",
     "2-entities/\u00e9mile.md"},
    {"names that only look alike", {{"0-inputs/Ideas.md", "one"}, {"0-inputs/Ideas 2.md", "two"}}, "", ""},
};

class CaseBlindDriveTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    log::set_capture([](log::Level, const std::string&) {});
    stick = std::make_unique<testing::ExfatStick>(home.path() / "USB");
  }
  void TearDown() override {
    stick.reset();
    log::set_capture(nullptr);
  }
  fs::path home_vault() const { return home.path() / "Documents" / "Quillmere"; }
  // The run's notes as written to a disk that tells case apart.
  void write_to_home_vault(const Notes& notes) {
    fs::remove_all(home_vault() / kRun);
    for (const auto& [rel, text] : notes) write_text(home_vault() / kRun / rel, text);
  }
  static Notes earlier_notes() { return {{"index.md", "earlier"}, {"0-inputs/old.md", "earlier input"}}; }

  std::unique_ptr<testing::ExfatStick> stick;
};

std::string listing(const fs::path& folder) {
  std::string out;
  for (const auto& [rel, what] : snapshot_folder(folder)) out += rel + " ";
  return out;
}

// The two names in either order: an export meets them in the order its source folder lists them.
void expect_names_both(const std::string& error, const Clash& c) {
  auto pair = [](const std::string& a, const std::string& b) {
    return "\"" + a + "\" and \"" + b + "\" are one name on this drive";
  };
  EXPECT_TRUE(error.find(pair(c.first, c.second)) != std::string::npos ||
              error.find(pair(c.second, c.first)) != std::string::npos)
      << error;
  EXPECT_NE(error.find("nothing was changed"), std::string::npos) << error;
}

TEST_F(CaseBlindDriveTest, AVaultOnTheDriveRefusesNamesItCannotTellApartAndKeepsTheEarlierNotes) {
  if (!stick->available()) GTEST_SKIP() << stick->why_not();
  const fs::path vault = stick->path() / "Vault";
  fs::create_directories(vault);
  write_text(home.state_root() / "config.json", "{\"obsidian_vault_path\": \"" + vault.string() + "\"}");
  for (const Clash& c : kClashes) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_run_vault(kRun, earlier_notes()));
    const auto before = snapshot_folder(vault);
    Status s = write_run_vault(kRun, c.notes);
    if (c.first.empty()) {
      ASSERT_TRUE(s) << s.error();
      for (const auto& [rel, text] : c.notes) EXPECT_EQ(read_text(vault / kRun / rel), text) << rel;
      continue;
    }
    ASSERT_FALSE(s) << "ok answered with a note missing: " << listing(vault / kRun);
    expect_names_both(s.error(), c);
    EXPECT_EQ(snapshot_folder(vault), before);
  }
}

TEST_F(CaseBlindDriveTest, AnExportOntoTheDriveRefusesNamesItCannotTellApartAndKeepsTheEarlierExport) {
  if (!stick->available()) GTEST_SKIP() << stick->why_not();
  for (const Clash& c : kClashes) {
    for (std::optional<std::string> label : {std::optional<std::string>("Work"), std::optional<std::string>()}) {
      SCOPED_TRACE(std::string(c.name) + (label ? " under a label" : " under the run id"));
      const fs::path target = stick->path() / (label ? *label : std::string(kRun));
      write_to_home_vault(earlier_notes());
      ASSERT_TRUE(export_run(kRun, stick->path().string(), label, true));
      const auto before = snapshot_folder(stick->path());
      write_to_home_vault(c.notes);
      auto s = export_run(kRun, stick->path().string(), label, true);
      if (c.first.empty()) {
        ASSERT_TRUE(s) << s.error();
        for (const auto& [rel, text] : c.notes) EXPECT_EQ(read_text(target / rel), text) << rel;
        continue;
      }
      ASSERT_FALSE(s) << "ok answered with a note missing: " << listing(target);
      expect_names_both(s.error(), c);
      EXPECT_EQ(snapshot_folder(stick->path()), before);
    }
  }
}

// A stick that is read-only (its switch, or a file system mounted so): the export says so, and
// the earlier export stays whole.
TEST(ReadOnlyDrive, AnExportSaysTheDriveIsReadOnlyAndKeepsTheEarlierExport) {
  testing::TempHome home;
  log::set_capture([](log::Level, const std::string&) {});
  testing::SmallFilesystem stick(4 << 20);
  if (!stick.mounted()) GTEST_SKIP() << stick.why_not();
  write_text(home.path() / "Documents" / "Quillmere" / kRun / "4-insights.md", "insights");
  ASSERT_TRUE(export_run(kRun, stick.path().string(), "Work", false));
  ASSERT_EQ(::mount(nullptr, stick.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const auto before = snapshot_folder(stick.path());
  auto s = export_run(kRun, stick.path().string(), "Work", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "write \"" + (stick.path() / "Work").string() + "\": Read-only file system (os error 30)");
  EXPECT_EQ(snapshot_folder(stick.path()), before);
  log::set_capture(nullptr);
}

}  // namespace
}  // namespace qm::case_blind_drive

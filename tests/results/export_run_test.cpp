// Exporting a run's vault folder: leaf names, the copy and its link rewrite, replacement, and the
// refusals that keep the export from removing or filling its own source.
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "results/run_export.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

constexpr const char* kRun = "2026-12-12T10-00-00Z-abcd";

TEST(ExportLeaf, LabelsBecomeOneSafeFolderName) {
  struct Case {
    std::optional<std::string> label;
    std::string leaf;
  } cases[] = {
      {std::nullopt, kRun},
      {"  My run/2: final ", "My run_2_ final"},
      {"..hidden", "hidden"},
      {"...", kRun},
      {" \t\u00a0\u2003 ", kRun},
      {"a\\b", "a_b"},
      {"../../etc", "_.._etc"},
      {std::string("x\0y", 3), "x_y"},
      {"\u00e9t\u00e9 2026", "\u00e9t\u00e9 2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.value_or("(none)"));
    EXPECT_EQ(export_leaf(kRun, c.label), c.leaf);
  }
}

class ExportTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    log::set_capture([this](log::Level, const std::string& msg) { logged.push_back(msg); });
    source = vault() / kRun;
    write_text(source / "4-insights.md", std::string("See [[") + kRun + "/1-facts/a]] and " + kRun + " itself.\n");
    write_text(source / "1-facts" / "a.md", std::string("[[") + kRun + "/4-insights|back]] [[" + kRun + "]]");
    write_text(source / "1-facts" / "data.txt", std::string("[[") + kRun + "/x]]");
    write_text(source / ".obsidian" / "app.json", "{}");
    write_text(source / "1-facts" / ".draft.md", "hidden");
    dest = home.path() / "Exports";
    fs::create_directories(dest);
  }
  void TearDown() override { log::set_capture(nullptr); }

  fs::path vault() const { return home.path() / "Documents" / "Quillmere"; }
  bool logged_line(const std::string& line) const {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }

  fs::path source, dest;
  std::vector<std::string> logged;
};

TEST_F(ExportTest, CopiesWithLinksRewrittenInMarkdownOnlyAndHiddenEntriesLeftOut) {
  ASSERT_TRUE(export_run(kRun, dest.string(), "Summer", false));
  fs::path out = dest / "Summer";
  EXPECT_EQ(read_text(out / "4-insights.md"), std::string("See [[Summer/1-facts/a]] and ") + kRun + " itself.\n");
  EXPECT_EQ(read_text(out / "1-facts" / "a.md"), "[[Summer/4-insights|back]] [[Summer]]");
  EXPECT_EQ(read_text(out / "1-facts" / "data.txt"), std::string("[[") + kRun + "/x]]");
  EXPECT_FALSE(fs::exists(out / ".obsidian"));
  EXPECT_FALSE(fs::exists(out / "1-facts" / ".draft.md"));
  EXPECT_TRUE(logged_line("export_run: " + source.string() + " → " + out.string()));
}

TEST_F(ExportTest, WithoutARenameEveryFileIsCopiedUnchanged) {
  ASSERT_TRUE(export_run(kRun, dest.string(), std::nullopt, false));
  EXPECT_EQ(read_text(dest / kRun / "1-facts" / "a.md"), read_text(source / "1-facts" / "a.md"));
}

TEST_F(ExportTest, ExistingTargetAnswersExistsThenIsReplacedOnRequest) {
  auto where = export_target_path(kRun, dest.string(), "Summer");
  ASSERT_TRUE(where);
  EXPECT_EQ(where->first, (dest / "Summer").string());
  EXPECT_FALSE(where->second);

  write_text(dest / "Summer" / "stale.md", "stale");
  where = export_target_path(kRun, dest.string(), "Summer");
  ASSERT_TRUE(where);
  EXPECT_TRUE(where->second);

  Status s = export_run(kRun, dest.string(), "Summer", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "EXISTS:" + (dest / "Summer").string());
  EXPECT_TRUE(fs::exists(dest / "Summer" / "stale.md"));

  ASSERT_TRUE(export_run(kRun, dest.string(), "Summer", true));
  EXPECT_FALSE(fs::exists(dest / "Summer" / "stale.md"));
  EXPECT_TRUE(fs::exists(dest / "Summer" / "4-insights.md"));
}

TEST_F(ExportTest, ReplacingRemovesAFolderOrALinkButNotAFile) {
  fs::path target = dest / "Summer";
  write_text(target, "a file under the export's name");
  Status s = export_run(kRun, dest.string(), "Summer", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "remove existing \"" + target.string() + "\": Not a directory (os error 20)");
  EXPECT_EQ(read_text(target), "a file under the export's name");
  fs::remove(target);

  // A link in the target's place goes itself; the folder it points to keeps its contents.
  fs::path elsewhere = home.path() / "elsewhere";
  write_text(elsewhere / "keep.md", "keep");
  fs::create_directory_symlink(elsewhere, target);
  ASSERT_TRUE(export_run(kRun, dest.string(), "Summer", true));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_TRUE(fs::exists(target / "4-insights.md"));
  EXPECT_EQ(read_text(elsewhere / "keep.md"), "keep");
  EXPECT_FALSE(fs::exists(elsewhere / "4-insights.md"));
}

TEST_F(ExportTest, ExportIntoTheVaultRootUnderItsOwnNameIsANoOp) {
  auto where = export_target_path(kRun, vault().string(), std::nullopt);
  ASSERT_TRUE(where);
  EXPECT_TRUE(where->second);
  ASSERT_TRUE(export_run(kRun, vault().string(), std::nullopt, true));
  EXPECT_TRUE(fs::exists(source / ".obsidian" / "app.json"));
  EXPECT_TRUE(logged_line("export_run: src == target (" + fs::canonical(source).string() +
                          ") — no-op (vault dir already at dest)"));
}

TEST_F(ExportTest, ExportIntoTheVaultRootUnderALabelMakesASibling) {
  ASSERT_TRUE(export_run(kRun, vault().string(), "Copy", false));
  EXPECT_EQ(read_text(vault() / "Copy" / "1-facts" / "a.md"), "[[Copy/4-insights|back]] [[Copy]]");
  EXPECT_TRUE(fs::exists(source / "1-facts" / "a.md"));
}

TEST_F(ExportTest, TargetsHoldingOrInsideTheSourceAreRefusedUntouched) {
  struct Case {
    std::string name;
    fs::path dest;
    std::optional<std::string> label;
    std::string phrase;
  } cases[] = {
      {"target is the vault root", home.path() / "Documents", "Quillmere", "contains the run's vault folder"},
      {"target is the home folder", home.path().parent_path(), home.path().filename().string(),
       "contains the run's vault folder"},
      {"target inside the source", source, "copy", "lies inside the run's vault folder"},
      {"target deep inside the source", source / "1-facts", std::nullopt, "lies inside the run's vault folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool overwrite : {false, true}) {
      Status s = export_run(kRun, c.dest.string(), c.label, overwrite);
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().find(c.phrase), std::string::npos) << s.error();
      EXPECT_TRUE(fs::exists(source / "4-insights.md"));
      EXPECT_TRUE(fs::exists(source / ".obsidian" / "app.json"));
      EXPECT_FALSE(fs::exists(source / "copy"));
      EXPECT_FALSE(fs::exists(source / "1-facts" / kRun));
    }
  }
}

TEST_F(ExportTest, ALinkToTheSourceAsDestinationIsStillInside) {
  fs::create_directory_symlink(source, home.path() / "shortcut");
  Status s = export_run(kRun, (home.path() / "shortcut").string(), "inner", true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("lies inside the run's vault folder"), std::string::npos) << s.error();
  EXPECT_FALSE(fs::exists(source / "inner"));
}

TEST_F(ExportTest, LinkCyclesInTheSourceAreNotFollowedForever) {
  fs::create_directory_symlink(source, source / "1-facts" / "loop");
  fs::create_directory_symlink(dest, source / "to-dest");
  ASSERT_TRUE(export_run(kRun, dest.string(), "Out", false));
  EXPECT_TRUE(fs::exists(dest / "Out" / "1-facts" / "a.md"));
  EXPECT_FALSE(fs::exists(dest / "Out" / "1-facts" / "loop"));
  // The destination is copied through the link, but never the export folder inside it.
  EXPECT_TRUE(fs::is_directory(dest / "Out" / "to-dest"));
  EXPECT_FALSE(fs::exists(dest / "Out" / "to-dest" / "Out"));
}

TEST_F(ExportTest, DanglingLinksInTheSourceAreSkipped) {
  fs::create_symlink(home.path() / "gone.md", source / "gone.md");
  ASSERT_TRUE(export_run(kRun, dest.string(), std::nullopt, false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / kRun / "gone.md")));
}

TEST_F(ExportTest, DestinationThatIsNoFolderFails) {
  write_text(home.path() / "plain.txt", "x");
  std::string d = (home.path() / "plain.txt").string();
  auto where = export_target_path(kRun, d, std::nullopt);
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error(), "destination not a directory: " + d);
  Status s = export_run(kRun, d, std::nullopt, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "destination not a directory: " + d);
}

TEST_F(ExportTest, PathsHoldingANulByteNameNoFolder) {
  // Read only up to the NUL byte, the destination would be the exports folder itself, and the
  // replaced target that folder with everything in it.
  write_text(dest / "earlier" / "keep.md", "keep");
  std::string d = dest.string() + std::string("\0zz", 3);
  EXPECT_FALSE(export_target_path(kRun, d, std::nullopt));
  for (bool overwrite : {false, true}) {
    Status s = export_run(kRun, d, std::nullopt, overwrite);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "destination not a directory: " + d);
  }
  EXPECT_EQ(read_text(dest / "earlier" / "keep.md"), "keep");

  // A sidecar's folder with a NUL byte is no folder either.
  const char* run = "2026-12-12T11-00-00Z-nul0";
  write_text(home.state_root() / "logs" / run / "run.json", "{\"vault_dir\": \"" + source.string() + "\\u0000x\"}");
  Status s = export_run(run, dest.string(), std::nullopt, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), std::string("vault dir not found for run ") + run);
}

TEST_F(ExportTest, MissingSourceFails) {
  Status s = export_run("2020-01-01T00-00-00Z-zzzz", dest.string(), std::nullopt, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "vault dir not found for run 2020-01-01T00-00-00Z-zzzz");
}

TEST_F(ExportTest, RunIdsThatAreNotOneFolderNameAreRefused) {
  // ".." would otherwise be its own leaf and name the destination's parent.
  for (const char* id : {"..", ".", "", "a/b", "../Documents"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(export_target_path(id, dest.string(), std::nullopt));
    Status s = export_run(id, dest.string(), std::nullopt, true);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("invalid run id"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(home.path() / "Exports"));
  EXPECT_TRUE(fs::exists(source / "4-insights.md"));
}

TEST_F(ExportTest, SidecarVaultDirOutsideTheVaultRootIsTheSource) {
  const char* run = "2026-12-12T11-00-00Z-efgh";
  fs::path elsewhere = home.path() / "elsewhere" / "notes";
  write_text(elsewhere / "index.md", std::string("[[") + run + "/4-insights]]");
  write_text(home.state_root() / "logs" / run / "run.json",
             "{\"agent\": \"app\", \"vault_dir\": \"" + elsewhere.string() + "\"}");
  ASSERT_TRUE(export_run(run, dest.string(), "Elsewhere", false));
  EXPECT_EQ(read_text(dest / "Elsewhere" / "index.md"), "[[Elsewhere/4-insights]]");
}

// After the user points the vault at another folder, the notes are written there; the folder
// recorded when the run was made is the old one, and may still hold what the user left behind.
TEST_F(ExportTest, TheFolderUnderTheCurrentVaultRootIsExportedOverTheRecordedOne) {
  const char* run = "2026-12-12T11-00-00Z-mvdr";
  fs::path old_folder = vault() / run;
  write_text(old_folder / "0-inputs" / "diary.md", "raw words");
  write_text(old_folder / "index.md", "old notes");
  write_text(home.state_root() / "logs" / run / "run.json",
             "{\"agent\": \"app\", \"vault_dir\": \"" + old_folder.string() + "\"}");
  fs::path moved = home.path() / "NewVault";
  write_text(home.state_root() / "config.json", "{\"obsidian_vault_path\": \"" + moved.string() + "\"}");
  write_text(moved / run / "4-insights.md", "insights only");

  ASSERT_TRUE(export_run(run, dest.string(), "Moved", false));
  EXPECT_EQ(read_text(dest / "Moved" / "4-insights.md"), "insights only");
  EXPECT_FALSE(fs::exists(dest / "Moved" / "0-inputs"));
  EXPECT_FALSE(fs::exists(dest / "Moved" / "index.md"));
}

TEST_F(ExportTest, MarkdownThatIsNotUtf8EndsTheCopy) {
  write_text(source / "0-inputs" / "bad.md", "\xff\xfe");
  Status s = export_run(kRun, dest.string(), "Bad", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "copy \"" + source.string() + "\" → \"" + (dest / "Bad").string() +
                           "\": stream did not contain valid UTF-8");
}

TEST_F(ExportTest, DefaultDirIsTheDefaultVaultRootCreatedWhenMissing) {
  fs::remove_all(vault());
  write_text(home.state_root() / "config.json", "{\"obsidian_vault_path\": \"/somewhere/else\"}");
  auto dir = export_default_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, vault().string());
  EXPECT_TRUE(fs::is_directory(vault()));
  EXPECT_TRUE(logged_line("export_default_dir: created " + vault().string()));
}

}  // namespace
}  // namespace qm

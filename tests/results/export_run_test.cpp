// Exporting a run's vault folder: leaf names, the copy and its link rewrite, replacement, and the
// refusals that keep the export from removing or filling its own source.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "results/run_export.hpp"
#include "support/folder_snapshot.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::snapshot_folder;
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
  // A note larger than a note may be, which fails the export's copy (sparse: it takes no room).
  void put_oversized_note() {
    write_text(source / "0-inputs" / "big.md", "");
    fs::resize_file(source / "0-inputs" / "big.md", kDocumentMaxBytes + 1);
  }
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

  auto s = export_run(kRun, dest.string(), "Summer", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "EXISTS:" + (dest / "Summer").string());
  EXPECT_TRUE(fs::exists(dest / "Summer" / "stale.md"));

  // The note application's settings in the earlier export are the user's: they stay.
  write_text(dest / "Summer" / ".obsidian" / "workspace.json", "{\"open\": 1}");
  ASSERT_TRUE(export_run(kRun, dest.string(), "Summer", true));
  EXPECT_FALSE(fs::exists(dest / "Summer" / "stale.md"));
  EXPECT_TRUE(fs::exists(dest / "Summer" / "4-insights.md"));
  EXPECT_EQ(read_text(dest / "Summer" / ".obsidian" / "workspace.json"), "{\"open\": 1}");
  EXPECT_FALSE(fs::exists(dest / "Summer" / ".quillmere-new"));
  EXPECT_FALSE(fs::exists(dest / "Summer" / ".quillmere-old"));
}

TEST_F(ExportTest, ReplacingRemovesAFolderOrALinkButNotAFile) {
  fs::path target = dest / "Summer";
  write_text(target, "a file under the export's name");
  auto s = export_run(kRun, dest.string(), "Summer", true);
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
      auto s = export_run(kRun, c.dest.string(), c.label, overwrite);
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
  auto s = export_run(kRun, (home.path() / "shortcut").string(), "inner", true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("lies inside the run's vault folder"), std::string::npos) << s.error();
  EXPECT_FALSE(fs::exists(source / "inner"));
}

TEST_F(ExportTest, DestinationThatIsNoFolderFails) {
  write_text(home.path() / "plain.txt", "x");
  std::string d = (home.path() / "plain.txt").string();
  auto where = export_target_path(kRun, d, std::nullopt);
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error(), "destination not a directory: " + d);
  auto s = export_run(kRun, d, std::nullopt, false);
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
    auto s = export_run(kRun, d, std::nullopt, overwrite);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "destination not a directory: " + d);
  }
  EXPECT_EQ(read_text(dest / "earlier" / "keep.md"), "keep");

  // A sidecar's folder with a NUL byte is no folder either.
  const char* run = "2026-12-12T11-00-00Z-nul0";
  write_text(home.state_root() / "logs" / run / "run.json", "{\"vault_dir\": \"" + source.string() + "\\u0000x\"}");
  auto s = export_run(run, dest.string(), std::nullopt, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), std::string("vault dir not found for run ") + run);
}

TEST_F(ExportTest, MissingSourceFails) {
  auto s = export_run("2020-01-01T00-00-00Z-zzzz", dest.string(), std::nullopt, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "vault dir not found for run 2020-01-01T00-00-00Z-zzzz");
}

TEST_F(ExportTest, RunIdsThatAreNotOneFolderNameAreRefused) {
  // ".." would otherwise be its own leaf and name the destination's parent.
  for (const char* id : {"..", ".", "", "a/b", "../Documents"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(export_target_path(id, dest.string(), std::nullopt));
    auto s = export_run(id, dest.string(), std::nullopt, true);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("invalid run id"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(home.path() / "Exports"));
  EXPECT_TRUE(fs::exists(source / "4-insights.md"));
}

// A run's sidecar names the folder its notes were written to; it is honoured only below the vault
// root, so a crafted one cannot point the export at another folder.
TEST_F(ExportTest, SidecarVaultDirIsHonouredOnlyBelowTheVaultRoot) {
  const char* run = "2026-12-12T11-00-00Z-efgh";
  fs::path older = vault() / "older" / run;
  write_text(older / "index.md", std::string("[[") + run + "/4-insights]]");
  fs::create_directories(vault() / "x");
  write_text(home.path() / ".ssh" / "id_ed25519", "PRIVATE KEY");
  write_text(home.path() / "elsewhere" / "index.md", "elsewhere");
  struct Case {
    std::string name;
    std::string vault_dir;
    bool used;
  } cases[] = {
      {"a folder below the vault root", older.string(), true},
      {"the same through \"..\"", (vault() / "x" / ".." / "older" / run).string(), true},
      {"the home folder's keys", (home.path() / ".ssh").string(), false},
      {"a folder beside the vault root", (home.path() / "elsewhere").string(), false},
      {"below the vault root by name only", (vault() / ".." / ".." / "elsewhere").string(), false},
      {"the vault root itself", vault().string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(home.state_root() / "logs" / run / "run.json",
               Json{{"agent", "app"}, {"vault_dir", c.vault_dir}}.dump());
    fs::remove_all(dest / "Out");
    auto s = export_run(run, dest.string(), "Out", false);
    if (c.used) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(read_text(dest / "Out" / "index.md"), "[[Out/4-insights]]");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), std::string("vault dir not found for run ") + run);
      EXPECT_FALSE(fs::exists(dest / "Out"));
    }
  }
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

// The sidecar that records where a run's notes were written is read when nothing stands at the
// current place: one that cannot be read or does not parse is never taken for none (which would
// say the notes are not there); the export fails naming it, and keeps every byte.
TEST_F(ExportTest, ADamagedSidecarOfTheRecordedFolderFailsTheExportNamingIt) {
  const char* run = "2026-12-12T11-00-00Z-dmgd";
  const fs::path older = vault() / "older" / run;
  write_text(older / "index.md", "notes");
  const fs::path sidecar = home.state_root() / "logs" / run / "config.json";
  const std::string good = Json{{"agent", "app"}, {"vault_dir", older.string()}}.dump();
  struct Case {
    const char* name;
    std::string bytes;  // empty with folder: a folder in the file's place
    bool folder;
  } cases[] = {
      {"one byte not UTF-8", "{\"agent\": \"app\", \"vault_dir\": \"" + older.string() + "\xff\"}", false},
      {"cut in half", good.substr(0, good.size() / 2), false},
      {"a trailing comma", good.substr(0, good.size() - 1) + ",}", false},
      {"empty", "", false},
      {"a folder in its place", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sidecar);
    if (c.folder) write_text(sidecar / "kept.txt", good);
    else write_text(sidecar, c.bytes);
    const auto notes = snapshot_folder(vault());
    auto s = export_run(run, dest.string(), "Out", false);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("\"" + sidecar.string() + "\""), std::string::npos) << s.error();
    EXPECT_FALSE(fs::exists(dest / "Out"));
    EXPECT_EQ(snapshot_folder(vault()), notes);
    if (c.folder) EXPECT_EQ(read_text(sidecar / "kept.txt"), good);
    else EXPECT_EQ(read_text(sidecar), c.bytes);
  }
  // Mended, it is read as before.
  fs::remove_all(sidecar);
  write_text(sidecar, good);
  ASSERT_TRUE(export_run(run, dest.string(), "Out", false));
  EXPECT_EQ(read_text(dest / "Out" / "index.md"), "notes");
}

// The note of a document named in Latin-1 (an old archive's file) is named with those bytes, and
// a note may hold such a byte: each is copied as it is, its links rewritten, with or without a label.
TEST_F(ExportTest, NotesNamedInOrHoldingBytesThatAreNotUtf8AreCopiedWithThem) {
  const std::string note = std::string("# donnerstag \xe4\n[[") + kRun + "/1-facts/a]] \xff\xfe\n";
  write_text(source / "0-inputs" / "donnerstag \xe4.md", note);
  write_text(source / "0-inputs" / "m\xe4rz" / "tag \xfc.md", "t");
  for (const std::optional<std::string>& label : {std::optional<std::string>("Archiv"), std::optional<std::string>()}) {
    SCOPED_TRACE(label.value_or("(none)"));
    const std::string leaf = label.value_or(kRun);
    ASSERT_TRUE(export_run(kRun, dest.string(), label, false));
    EXPECT_EQ(read_text(dest / leaf / "0-inputs" / "donnerstag \xe4.md"),
              std::string("# donnerstag \xe4\n[[") + leaf + "/1-facts/a]] \xff\xfe\n");
    EXPECT_EQ(read_text(dest / leaf / "0-inputs" / "m\xe4rz" / "tag \xfc.md"), "t");
  }
}

// An export records its target in the state folder before it swaps; the start after a kill puts
// back what the kill left beside the target (there may be no later export to that folder), and a
// folder that is not there at that start (a USB stick taken out) is finished at a later one.
TEST_F(ExportTest, AnExportCutShortIsFinishedByTheNextStart) {
  const fs::path records = home.state_root() / ".unfinished-exports";
  ASSERT_TRUE(export_run(kRun, dest.string(), "Work", false));
  write_text(dest / "Work" / ".obsidian" / "workspace.json", "{\"open\": 1}");
  EXPECT_TRUE(testing::snapshot_folder(records).empty()) << "a whole export leaves no record";
  const auto whole = testing::snapshot_folder(dest);

  // An export that fails keeps its record; a kill in its swap then leaves only hidden copies.
  put_oversized_note();
  ASSERT_FALSE(export_run(kRun, dest.string(), "Work", true));
  ASSERT_EQ(testing::snapshot_folder(records).size(), 1u);
  fs::rename(dest / "Work", dest / ".Work.quillmere-old");
  write_text(dest / ".Work.quillmere-new" / "4-insights.md", "half");

  const fs::path away = home.path() / "unplugged";
  fs::rename(dest, away);
  finish_interrupted_exports();
  EXPECT_EQ(testing::snapshot_folder(records).size(), 1u) << "kept while the folder is not there";
  fs::rename(away, dest);

  finish_interrupted_exports();
  EXPECT_EQ(testing::snapshot_folder(dest), whole);
  EXPECT_TRUE(testing::snapshot_folder(records).empty());
}

// A stick taken out leaves its mount point: an empty folder of another file system, where nothing
// of an export cut short on the stick is. The start keeps the export's record until the stick is
// back, then puts back what the kill left; a record whose own write was cut short goes.
TEST_F(ExportTest, AnExportCutShortOnAStickIsFinishedOnceTheStickIsBack) {
  testing::SmallFilesystem stick(8 << 20);
  if (!stick.mounted()) GTEST_SKIP() << stick.why_not();
  const fs::path usb = home.path() / "USB";
  fs::create_directories(usb);
  auto plug_in = [&] { return ::mount(stick.path().c_str(), usb.c_str(), nullptr, MS_BIND, nullptr) == 0; };
  ASSERT_TRUE(plug_in()) << std::strerror(errno);
  struct Unplug {
    fs::path at;
    ~Unplug() { ::umount2(at.c_str(), MNT_DETACH); }
  } unplug_at_end{usb};
  const fs::path records = home.state_root() / ".unfinished-exports";
  ASSERT_TRUE(export_run(kRun, usb.string(), "Work", false));
  write_text(usb / "Work" / ".obsidian" / "app.json", "{\"theme\": 1}");
  const auto whole = testing::snapshot_folder(usb);
  // An export that fails keeps its record; a kill in its swap then leaves only hidden copies.
  put_oversized_note();
  ASSERT_FALSE(export_run(kRun, usb.string(), "Work", true));
  fs::rename(usb / "Work", usb / ".Work.quillmere-old");
  write_text(usb / ".Work.quillmere-new" / "4-insights.md", "half");
  write_text(records / "00c0ffee00c0ffee.json.tmp", "{\"folder\": \"/med");

  ASSERT_EQ(::umount2(usb.c_str(), 0), 0) << std::strerror(errno);
  finish_interrupted_exports();
  EXPECT_TRUE(testing::snapshot_folder(usb).empty()) << "nothing is made on the mount point";
  const auto left = testing::snapshot_folder(records);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.begin()->first.ends_with(".json")) << "the record is kept while the stick is out, the cut one goes";
  ASSERT_TRUE(plug_in()) << std::strerror(errno);

  finish_interrupted_exports();
  EXPECT_EQ(testing::snapshot_folder(usb), whole);
  EXPECT_TRUE(testing::snapshot_folder(records).empty());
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

// An export copies the run's notes only: a link that stays inside the vault folder is copied as a
// link (an absolute one made relative, so the copy keeps pointing into itself); one that leads
// out is skipped and named in the answer, and what it points at is never read.
TEST_F(ExportTest, LinksAreCopiedAsLinksInsideTheVaultFolderAndSkippedWhenTheyLeadOut) {
  write_text(home.path() / ".ssh" / "id_ed25519", "PRIVATE KEY");
  write_text(home.path() / "private" / "diary.md", "PRIVATE DIARY");
  fs::permissions(home.path() / "private", fs::perms::owner_all);
  struct Case {
    std::string link;       // below the vault folder
    std::string text;       // what it points at
    std::string copied_as;  // the copy's link text; empty: skipped
  } cases[] = {
      {"key.md", (home.path() / ".ssh" / "id_ed25519").string(), ""},
      {"1-facts/private", (home.path() / "private").string(), ""},
      {"1-facts/up.md", "../../../../.ssh/id_ed25519", ""},
      {"1-facts/around.md", "a.md/../../../x", ""},
      {"gone.md", (home.path() / "gone.md").string(), ""},
      {"to-dest", dest.string(), ""},
      {"1-facts/back.md", "../4-insights.md", "../4-insights.md"},
      {"1-facts/sibling.md", "a.md", "a.md"},
      {"1-facts/absolute.md", (source / "4-insights.md").string(), "../4-insights.md"},
      {"1-facts/loop", source.string(), ".."},
  };
  std::vector<std::string> expected_skipped;
  for (const auto& c : cases) {
    fs::create_symlink(c.text, source / c.link);
    if (c.copied_as.empty()) expected_skipped.push_back(c.link);
  }
  std::sort(expected_skipped.begin(), expected_skipped.end());

  auto skipped = export_run(kRun, dest.string(), "Out", false);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(*skipped, expected_skipped);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::path copy = dest / "Out" / c.link;
    if (c.copied_as.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    } else {
      ASSERT_TRUE(fs::is_symlink(copy));
      EXPECT_EQ(fs::read_symlink(copy).string(), c.copied_as);
    }
  }
  EXPECT_EQ(read_text(dest / "Out" / "1-facts" / "back.md"), read_text(dest / "Out" / "4-insights.md"));
  for (const auto& [rel, what] : snapshot_folder(dest / "Out")) {
    EXPECT_EQ(what.find("PRIVATE"), std::string::npos) << rel;
  }
}

// The copy keeps the user's umask and is never more open than its source: a private folder of
// the vault stays private in the export.
TEST_F(ExportTest, CopiesAreNoMoreOpenThanTheirSource) {
  write_text(source / "0-inputs" / "diary.md", "words");
  fs::permissions(source / "0-inputs", fs::perms::owner_all);
  fs::permissions(source / "0-inputs" / "diary.md", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(source / "4-insights.md", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const mode_t old_umask = umask(022);
  auto s = export_run(kRun, dest.string(), "Out", false);
  umask(old_umask);
  ASSERT_TRUE(s) << s.error();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dest / "Out" / "0-inputs"), 0700u);
  EXPECT_EQ(mode(dest / "Out" / "0-inputs" / "diary.md"), 0600u);
  EXPECT_EQ(mode(dest / "Out" / "4-insights.md"), 0640u);
  EXPECT_EQ(mode(dest / "Out" / "1-facts"), mode(source / "1-facts") & ~0022u);
}

TEST_F(ExportTest, LeftoversOfAnInterruptedExportNeitherBreakNorPolluteTheNext) {
  write_text(dest / ".Summer.quillmere-new" / "4-insights.md", "half");
  ASSERT_TRUE(export_run(kRun, dest.string(), "Summer", false));
  EXPECT_FALSE(fs::exists(dest / ".Summer.quillmere-new"));
  write_text(dest / "Summer" / ".quillmere-new" / "1-facts" / "a.md", "half");
  write_text(dest / "Summer" / ".quillmere-old" / "index.md", "older");
  const auto whole = snapshot_folder(dest / "Summer");
  ASSERT_TRUE(export_run(kRun, dest.string(), "Summer", true));
  auto after = snapshot_folder(dest / "Summer");
  for (const char* gone : {".quillmere-new", ".quillmere-new/1-facts", ".quillmere-new/1-facts/a.md", ".quillmere-old",
                           ".quillmere-old/index.md"})
    EXPECT_EQ(after.count(gone), 0u) << gone;
  for (const auto& [rel, what] : after) EXPECT_EQ(whole.at(rel), what) << rel;
}

// On a file system that cannot exchange two entries (the exFAT of a USB stick) an earlier export is
// replaced whole all the same: set aside whole and the new copy renamed in, the user's own entries
// carried over. A replacement cut short at any step leaves the earlier export whole (set aside
// beside its place at worst), and the next export finishes it without losing the user's entries.
TEST_F(ExportTest, WithoutExchangeAnEarlierExportIsReplacedWholeAndAnInterruptedOneFinished) {
  struct Exchanges {
    Exchanges() { fail_exchanges_for_tests(EINVAL); }
    ~Exchanges() { fail_exchanges_for_tests(0); }
  } no_exchange;
  const fs::path out = dest / "Summer";
  const fs::path aside = dest / ".Summer.quillmere-old", stage = dest / ".Summer.quillmere-new";
  ASSERT_TRUE(export_run(kRun, dest.string(), "Summer", false));
  const auto fresh = snapshot_folder(out);
  struct Case {
    const char* name;
    std::function<void()> cut_short;  // the state a kill left, the user's file already in place
  } cases[] = {
      {"an export over an earlier one", [] {}},
      {"killed between the two renames: the earlier export aside, none in place", [&] { fs::rename(out, aside); }},
      {"killed after the swap: the earlier export beside the new one, holding the user's file",
       [&] {
         fs::rename(out, stage);
         write_text(out / "4-insights.md", "new, whole");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(out / "stale.md", "stale");
    write_text(out / ".obsidian" / "workspace.json", "{\"open\": 1}");
    c.cut_short();
    ASSERT_TRUE(export_run(kRun, dest.string(), "Summer", true));
    auto now = snapshot_folder(out);
    EXPECT_EQ(now.erase(".obsidian"), 1u);
    EXPECT_EQ(now.erase(".obsidian/workspace.json"), 1u);
    EXPECT_EQ(now, fresh);
    EXPECT_EQ(read_text(out / ".obsidian" / "workspace.json"), "{\"open\": 1}");
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(stage));
    fs::remove_all(out / ".obsidian");
  }
}

// A full USB stick: replacing an earlier export with a larger one fails, and the earlier export
// is there byte for byte, the user's own hidden entries with it, and no partial copy beside it;
// once space is freed the export lands whole.
TEST_F(ExportTest, AFullDiskLeavesTheEarlierExportAsItWas) {
  testing::SmallFilesystem stick(2 << 20);
  if (!stick.mounted()) GTEST_SKIP() << stick.why_not();
  const fs::path out = stick.path() / "Summer";
  auto top_entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(stick.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // A first export that does not fit leaves nothing behind.
  ASSERT_TRUE(stick.fill());
  EXPECT_FALSE(export_run(kRun, stick.path().string(), "Summer", false));
  EXPECT_EQ(top_entries(), (std::vector<std::string>{"filler"}));
  stick.free_space();

  ASSERT_TRUE(export_run(kRun, stick.path().string(), "Summer", false));
  write_text(out / ".obsidian" / "app.json", "{}");
  const auto before = snapshot_folder(out);

  write_text(source / "4-insights.md", std::string(600 << 10, 'i'));
  write_text(source / "2-entities" / "person" / "Ana.md", std::string(300 << 10, 'a'));
  fs::remove(source / "1-facts" / "data.txt");
  ASSERT_TRUE(stick.fill());
  auto s = export_run(kRun, stick.path().string(), "Summer", true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("No space left on device"), std::string::npos) << s.error();
  EXPECT_EQ(snapshot_folder(out), before);
  EXPECT_EQ(top_entries(), (std::vector<std::string>{"Summer", "filler"}));

  stick.free_space();
  ASSERT_TRUE(export_run(kRun, stick.path().string(), "Summer", true));
  auto after = snapshot_folder(out);
  EXPECT_EQ(after.at(".obsidian/app.json"), "file:{}");
  EXPECT_EQ(after.at("4-insights.md"), "file:" + std::string(600 << 10, 'i'));
  EXPECT_EQ(after.at("2-entities/person/Ana.md"), "file:" + std::string(300 << 10, 'a'));
  EXPECT_EQ(after.at("1-facts/a.md"), "file:[[Summer/4-insights|back]] [[Summer]]");
  EXPECT_EQ(after.count("1-facts/data.txt"), 0u);
}

}  // namespace
}  // namespace qm

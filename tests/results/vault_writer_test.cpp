// Writing a run's vault folder and the vault root's README.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "results/vault_writer.hpp"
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

class VaultWriterTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    // Every log message is captured into `logged` so a test can look for one exact line; TearDown
    // clears the capture because the callback holds `this`, and a later log call would otherwise
    // reach a destroyed fixture's vector.
    log::set_capture([this](log::Level, const std::string& msg) { logged.push_back(msg); });
  }
  void TearDown() override { log::set_capture(nullptr); }

  // The default vault root, used while the home has no config.json; tests that write config.json
  // with obsidian_vault_path move the root elsewhere, and then this folder must stay absent.
  fs::path vault() const { return home.path() / "Documents" / "Quillmere"; }
  fs::path run_folder() const { return vault() / kRun; }

  std::vector<std::string> logged;
};

// The managed entries here are 0-inputs, 1-facts, 4-insights.md, 5-actions.md and index.md: each
// is removed or replaced whether or not the new map names it, while any other name in the run
// folder, hidden ones included, is the user's and stays.
TEST_F(VaultWriterTest, ReplacesManagedEntriesAndKeepsTheUsersOwn) {
  write_text(run_folder() / "1-facts" / "old-fact.md", "old");
  // 0-inputs is managed but the new map has no key under it, so the whole tree goes, nested folder
  // included.
  write_text(run_folder() / "0-inputs" / "deep" / "doc.md", "old");
  write_text(run_folder() / "4-insights.md", "old insights");
  write_text(run_folder() / "5-actions.md", "old actions");
  write_text(run_folder() / "my-notes.md", "mine");
  write_text(run_folder() / "scratch" / "idea.md", "mine too");
  write_text(run_folder() / ".obsidian" / "app.json", "{}");

  // Keys are paths relative to the run folder; the folders they name, such as 1-facts/topic, are
  // made as the notes are written.
  ASSERT_TRUE(write_run_vault(kRun, {{"1-facts/topic/new-fact.md", "F"}, {"index.md", "I"}}));

  EXPECT_FALSE(fs::exists(run_folder() / "1-facts" / "old-fact.md"));
  EXPECT_FALSE(fs::exists(run_folder() / "0-inputs"));
  EXPECT_FALSE(fs::exists(run_folder() / "4-insights.md"));
  EXPECT_FALSE(fs::exists(run_folder() / "5-actions.md"));
  EXPECT_EQ(read_text(run_folder() / "1-facts" / "topic" / "new-fact.md"), "F");
  EXPECT_EQ(read_text(run_folder() / "index.md"), "I");
  EXPECT_EQ(read_text(run_folder() / "my-notes.md"), "mine");
  EXPECT_EQ(read_text(run_folder() / "scratch" / "idea.md"), "mine too");
  EXPECT_EQ(read_text(run_folder() / ".obsidian" / "app.json"), "{}");
  // Listing the top level catches any stray entry that checks by name would miss, such as a
  // staging folder left beside the notes.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(run_folder())) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".obsidian", "1-facts", "index.md", "my-notes.md", "scratch"}));
  // The vault root's README is rewritten after the run write: one run counted, and the link
  // targets the bare folder because no 4-insights.md was written.
  EXPECT_EQ(read_text(vault() / "README.md"),
            std::string("# Quillmere runs\n\nTotal runs: 1\n\n## Most recent\n\n- [[") + kRun + "|" + kRun + "]]\n");
}

// Keys 2-entities and 3-patterns are also managed: with an empty map the run folder stays but ends
// empty, and an earlier README of ours (its first line matches) is replaced, so the old total of 7
// disappears.
TEST_F(VaultWriterTest, EmptyMapClearsManagedEntriesLogsZeroAndRewritesReadme) {
  for (const char* f :
       {"0-inputs/a", "1-facts/a", "2-entities/a", "3-patterns/a", "4-insights.md", "5-actions.md", "index.md"})
    write_text(run_folder() / f, "x");
  write_text(vault() / "README.md", "# Quillmere runs\n\nTotal runs: 7\n");

  ASSERT_TRUE(write_run_vault(kRun, {}));

  EXPECT_TRUE(fs::is_empty(run_folder()));
  EXPECT_EQ(read_text(vault() / "README.md").find("Total runs: 7"), std::string::npos);
  // The whole log line is compared: run id, number of files written (here 0), an arrow, then the
  // run folder's full path.
  std::string expected = std::string("write_run_vault: run_id=") + kRun + " files=0 → " + run_folder().string();
  EXPECT_NE(std::find(logged.begin(), logged.end(), expected), logged.end());
}

// Only a leading dot segment is refused (see the next test); a dot segment later in the key and an
// empty segment from a doubled slash are skipped, so the notes land at 1-facts/a.md and
// 2-entities/b.md.
TEST_F(VaultWriterTest, DotSegmentsAfterTheFirstAndRepeatedSlashesAreDropped) {
  ASSERT_TRUE(write_run_vault(kRun, {{"1-facts/./a.md", "A"}, {"2-entities//b.md", "B"}}));
  EXPECT_EQ(read_text(run_folder() / "1-facts" / "a.md"), "A");
  EXPECT_EQ(read_text(run_folder() / "2-entities" / "b.md"), "B");
}

// Each bad key is paired with a valid one, and the valid note must not land either, so every key
// is checked before any entry is removed or written; no README is written either.
TEST_F(VaultWriterTest, RefusedKeysTouchNothing) {
  struct Case {
    std::string key, error;
  } cases[] = {
      {"/etc/passwd", "rel path must be relative: /etc/passwd"},
      {"./1-facts/a.md", "rel path may not contain CurDir: ./1-facts/a.md"},
      {".", "rel path may not contain CurDir: ."},
      {"1-facts/../../../x.md", "rel path may not contain ParentDir: 1-facts/../../../x.md"},
      {"../x.md", "rel path may not contain ParentDir: ../x.md"},
      {"notes.md", "rel path lies outside the run's managed entries: notes.md"},
      {"1-facts", "rel path lies outside the run's managed entries: 1-facts"},
      {"1-facts/", "rel path lies outside the run's managed entries: 1-facts/"},
      {"4-insights.md/x", "rel path lies outside the run's managed entries: 4-insights.md/x"},
      {"", "rel path lies outside the run's managed entries: "},
      {std::string("4-insights.md\0x", 15), "rel path may not contain a NUL byte: \"4-insights.md\\0x\""},
  };
  // The earlier managed note must read the same after every refusal, showing the clearing of
  // managed entries never began.
  write_text(run_folder() / "4-insights.md", "earlier");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The explicit length in the last case's constructor keeps the NUL byte, which a plain literal
    // would end at; its error prints the key quoted with the NUL escaped.
    Status s = write_run_vault(kRun, {{"1-facts/ok.md", "ok"}, {c.key, "bad"}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(read_text(run_folder() / "4-insights.md"), "earlier");
    EXPECT_FALSE(fs::exists(run_folder() / "1-facts"));
  }
  EXPECT_FALSE(fs::exists(vault() / "README.md"));
}

// A run id must be exactly one ordinary folder name: empty, dot, dot-dot, a slash or a NUL byte is
// refused before the vault is touched.
TEST_F(VaultWriterTest, RunIdsThatAreNotOneFolderNameAreRefusedBeforeAnythingHappens) {
  // A note in the vault root itself shows that an id of "." was not taken as the root.
  write_text(vault() / "4-insights.md", "the vault root's own note");
  // The NUL case is built with length 3 so the byte survives into the id.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    Status s = write_run_vault(id, {{"4-insights.md", "x"}});
    ASSERT_FALSE(s);
    // Only the "invalid run id" part is checked, since the rest of the message varies with the id.
    EXPECT_NE(s.error().find("invalid run id"), std::string::npos) << s.error();
  }
  EXPECT_EQ(read_text(vault() / "4-insights.md"), "the vault root's own note");
  // An id of "../x" would have named this folder beside the vault; it must not be made.
  EXPECT_FALSE(fs::exists(home.path() / "Documents" / "x"));
  EXPECT_FALSE(fs::exists(vault() / "README.md"));
}

// Managed names that are links are replaced as links: a link to a folder, a dangling link and a
// link to a file each give way to a real entry, and nothing is written through them.
TEST_F(VaultWriterTest, ManagedLinksAreRemovedNotFollowed) {
  fs::create_directories(run_folder());
  fs::path outside = home.path() / "outside";
  write_text(outside / "keep.md", "keep");
  fs::create_directory_symlink(outside, run_folder() / "1-facts");
  fs::create_symlink(outside / "dangling-target.md", run_folder() / "4-insights.md");
  fs::create_symlink(outside / "keep.md", run_folder() / "index.md");

  ASSERT_TRUE(write_run_vault(kRun, {{"1-facts/f.md", "F"}, {"4-insights.md", "I"}, {"index.md", "X"}}));

  // The link target's file keeps its text, and f.md did not land in the linked folder, so 1-facts
  // was not followed.
  EXPECT_EQ(read_text(outside / "keep.md"), "keep");
  EXPECT_FALSE(fs::exists(outside / "f.md"));
  // The dangling link's target is not created by writing 4-insights.md through it.
  EXPECT_FALSE(fs::exists(outside / "dangling-target.md"));
  EXPECT_FALSE(fs::is_symlink(run_folder() / "1-facts"));
  EXPECT_FALSE(fs::is_symlink(run_folder() / "4-insights.md"));
  EXPECT_EQ(read_text(run_folder() / "4-insights.md"), "I");
  EXPECT_EQ(read_text(run_folder() / "index.md"), "X");
}

TEST_F(VaultWriterTest, WritesUnderTheConfiguredVaultRoot) {
  fs::path custom = home.path() / "My Vault";
  // The configured path is padded with two spaces on each side; the note later lands in `custom`
  // itself, so the value is trimmed before use.
  write_text(home.state_root() / "config.json", "{\"obsidian_vault_path\": \"  " + custom.string() + "  \"}");
  // A folder the settings name is the user's: not made by a write (its drive may be out).
  Status absent = write_run_vault(kRun, {{"5-actions.md", "A"}});
  ASSERT_FALSE(absent);
  // The configured folder is not made: the write fails with this message and the folder stays
  // absent.
  EXPECT_EQ(absent.error(), "The vault folder \"" + custom.string() + "\" is not there. Is the drive connected?");
  EXPECT_FALSE(fs::exists(custom));
  fs::create_directories(custom);
  // Once the folder exists, the run folder and README go under it and the default vault root is
  // never made.
  ASSERT_TRUE(write_run_vault(kRun, {{"5-actions.md", "A"}}));
  EXPECT_EQ(read_text(custom / kRun / "5-actions.md"), "A");
  EXPECT_TRUE(fs::exists(custom / "README.md"));
  EXPECT_FALSE(fs::exists(vault()));
}

TEST_F(VaultWriterTest, FailureToCreateTheRunFolderIsReported) {
  // A file stands where the vault root should be, so the run folder cannot be made.
  write_text(vault(), "a file where the vault root should be");
  Status s = write_run_vault(kRun, {});
  ASSERT_FALSE(s);
  // `rfind(prefix, 0) == 0` is a starts-with check; the system's text after the prefix is not
  // pinned here.
  EXPECT_EQ(s.error().rfind("create \"" + run_folder().string() + "\": ", 0), 0u) << s.error();
}

// Each error names the path at the level that failed, with the system's message and its number
// appended.
TEST_F(VaultWriterTest, FolderFailuresCarryTheSystemsTextOfTheLevelThatFailed) {
  // A file in the run folder's place: the folder cannot be made because the name is taken.
  write_text(run_folder(), "a file where the run folder should be");
  Status s = write_run_vault(kRun, {});
  ASSERT_FALSE(s);
  // The file in the run folder's place is removed so the second half starts from a vault holding
  // nothing.
  EXPECT_EQ(s.error(), "create \"" + run_folder().string() + "\": File exists (os error 17)");
  fs::remove(run_folder());

  // A note written first takes the name a later key needs as a folder.
  s = write_run_vault(kRun, {{"1-facts/a.md", "A"}, {"1-facts/a.md/b.md", "B"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "mkdir \"" + (run_folder() / "1-facts" / "a.md").string() + "\": File exists (os error 17)");
  // Nothing of a write that failed lands: no run folder, no partial copy beside it.
  EXPECT_FALSE(fs::exists(run_folder()));
  // An empty snapshot of the vault proves the staged copy was removed too, not just that the run
  // folder is missing.
  EXPECT_EQ(snapshot_folder(vault()), testing::FolderSnapshot{});
  EXPECT_FALSE(fs::exists(vault() / "README.md"));
}

TEST_F(VaultWriterTest, AVaultRootHoldingANulByteNamesNoFolder) {
  // Read only up to the NUL byte, the path would be the home folder itself.
  std::string root = home.path().string();
  // The root's text up to the NUL is the home folder, where a run folder and a 1-facts folder are
  // planted so any write there would show.
  write_text(home.state_root() / "config.json", "{\"obsidian_vault_path\": \"" + root + "\\u0000x\"}");
  write_text(home.path() / kRun / "4-insights.md", "not the vault's");
  write_text(home.path() / "1-facts" / "keep.md", "keep");

  Status s = write_run_vault(kRun, {{"4-insights.md", "I"}});
  ASSERT_FALSE(s);
  // The refusal comes at creating the run folder: the message starts with the configured path and
  // ends with the NUL complaint.
  EXPECT_EQ(s.error().rfind("create \"" + root, 0), 0u) << s.error();
  EXPECT_TRUE(s.error().ends_with("\": file name contained an unexpected NUL byte")) << s.error();
  EXPECT_EQ(read_text(home.path() / kRun / "4-insights.md"), "not the vault's");
  EXPECT_EQ(read_text(home.path() / "1-facts" / "keep.md"), "keep");
  EXPECT_FALSE(fs::exists(home.path() / "README.md"));
  // The README call returns success with such a root yet writes nothing, as with no vault root at
  // all.
  ASSERT_TRUE(write_vault_root_readme());
  EXPECT_FALSE(fs::exists(home.path() / "README.md"));
}

// ------------------------------------------------------------------------------------------
// README

TEST_F(VaultWriterTest, ReadmeLinksInsightsNoteWhenPresentNewestFirst) {
  // A run folder without 4-insights.md is linked as the bare folder; one with it is linked to that
  // note, the ".md" dropped, and the text after the bar is always the run id.
  fs::create_directories(vault() / "2026-01-01T00-00-00Z-aaaa");
  write_text(vault() / "2026-02-01T00-00-00Z-bbbb" / "4-insights.md", "i");
  ASSERT_TRUE(write_vault_root_readme());
  EXPECT_EQ(read_text(vault() / "README.md"), "# Quillmere runs\n\nTotal runs: 2\n\n## Most recent\n\n"
                                              "- [[2026-02-01T00-00-00Z-bbbb/4-insights|2026-02-01T00-00-00Z-bbbb]]\n"
                                              "- [[2026-01-01T00-00-00Z-aaaa|2026-01-01T00-00-00Z-aaaa]]\n");
}

TEST_F(VaultWriterTest, ReadmeListsTwentyAndCountsTheOlderOnes) {
  // 25 run folders plus one link to a folder make 26 runs; 20 are listed (the link, then the 25th
  // folder down to the 7th) and the remaining 6 are summed in the last line.
  for (int i = 0; i < 25; ++i) fs::create_directories(vault() / fmt::format("2026-01-{:02}T00-00-00Z-aaaa", i + 1));
  // A hidden folder and a loose file are neither counted nor listed.
  fs::create_directories(vault() / ".obsidian");
  write_text(vault() / "loose-file.md", "x");
  const std::string link = "2026-02-01T00-00-00Z-zzzz";
  // The link's name sorts after every folder though it points at the oldest one, and it is listed
  // first, so the order comes from names, newest first.
  fs::create_directory_symlink(vault() / "2026-01-01T00-00-00Z-aaaa", vault() / link);

  ASSERT_TRUE(write_vault_root_readme());
  std::string text = read_text(vault() / "README.md");
  EXPECT_NE(text.find("Total runs: 26\n"), std::string::npos);  // the link to a folder counts too
  EXPECT_EQ(text.find(".obsidian"), std::string::npos);
  EXPECT_EQ(text.find("loose-file"), std::string::npos);
  EXPECT_NE(text.find("## Most recent\n\n- [[" + link + "|" + link +
                      "]]\n- [[2026-01-25T00-00-00Z-aaaa|2026-01-25T00-00-00Z-aaaa]]\n"),
            std::string::npos);
  EXPECT_NE(text.find("- [[2026-01-07T00-00-00Z-aaaa|2026-01-07T00-00-00Z-aaaa]]\n\n*(+6 older runs)*\n"),
            std::string::npos)
      << text;
  // The first folder past the twenty must not appear anywhere.
  EXPECT_EQ(text.find("2026-01-06"), std::string::npos);
  EXPECT_TRUE(text.ends_with("*(+6 older runs)*\n"));
}

// The vault folder may be a notes vault the user had before: its own folders are neither counted
// nor linked as runs, whatever they hold; only folders named as runs are (the delete's test).
TEST_F(VaultWriterTest, ReadmeCountsAndLinksOnlyTheRunsFolders) {
  // Only folder names shaped like run ids count: a timestamp with no suffix, an uppercase suffix
  // and a suffix without a timestamp are the user's, whatever notes they hold.
  write_text(vault() / "Daily notes" / "2026-12-11.md", "a day");
  write_text(vault() / "attachments" / "photo.png", "png");
  for (const char* mine : {"Projects", "2026-12-12T10-00-00Z", "2026-12-12T10-00-00Z-ABCD", "x-abcd", "4-insights"})
    write_text(vault() / mine / "4-insights.md", "mine");
  // This name is counted and listed before kRun, consistent with the descending name order seen in
  // the listing of twenty.
  const std::string undated = "unknown-time-wxyz";
  fs::create_directories(vault() / undated);

  ASSERT_TRUE(write_run_vault(kRun, {{"4-insights.md", "I"}}));

  EXPECT_EQ(read_text(vault() / "README.md"), std::string("# Quillmere runs\n\nTotal runs: 2\n\n## Most recent\n\n") +
                                                  "- [[" + undated + "|" + undated + "]]\n" + "- [[" + kRun +
                                                  "/4-insights|" + kRun + "]]\n");
  EXPECT_EQ(read_text(vault() / "Daily notes" / "2026-12-11.md"), "a day");
}

// With no vault root the README call succeeds and creates nothing.
TEST_F(VaultWriterTest, ReadmeIsNotWrittenWithoutAVaultRoot) {
  ASSERT_TRUE(write_vault_root_readme());
  EXPECT_FALSE(fs::exists(vault()));
}

// The vault folder may be an existing vault: its README is replaced only when this application
// wrote it (recognised by its first line), and written when there is none.
TEST_F(VaultWriterTest, ReadmeReplacesOnlyOneThisApplicationWrote) {
  // The README expected after one write of kRun with no 4-insights.md, so its link names the bare
  // folder.
  const std::string ours_now =
      std::string("# Quillmere runs\n\nTotal runs: 1\n\n## Most recent\n\n- [[") + kRun + "|" + kRun + "]]\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool replaced;
  } cases[] = {
      {"none yet", std::nullopt, true},
      {"an older one of ours", "# Quillmere runs\n\nTotal runs: 0\n", true},
      {"ours with CRLF line ends", "# Quillmere runs\r\n\r\nTotal runs: 0\r\n", true},
      {"the user's own", "# My vault\n\nPlans and notes.\n", false},
      {"the user's, naming ours later", "Notes\n# Quillmere runs\n", false},
      {"an empty file (an interrupted write of ours)", "", true},
      {"a longer first line", "# Quillmere runs and more\n", false},
  };
  // The README is removed and set up afresh for each case, while the same run folder is rewritten
  // each time; the run's notes land whether or not the README is replaced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(vault() / "README.md");
    if (c.before) write_text(vault() / "README.md", *c.before);
    ASSERT_TRUE(write_run_vault(kRun, {{"index.md", "I"}}));
    EXPECT_EQ(read_text(vault() / "README.md"), c.replaced ? ours_now : *c.before);
    EXPECT_EQ(read_text(run_folder() / "index.md"), "I");
  }
}

// When a folder takes the README's name, it is left as it is and the run write still succeeds.
TEST_F(VaultWriterTest, ReadmeThatIsNoFileIsLeftAlone) {
  fs::create_directories(vault() / "README.md" / "inside");  // a folder where the file goes
  ASSERT_TRUE(write_run_vault(kRun, {{"index.md", "I"}}));
  EXPECT_TRUE(fs::is_directory(vault() / "README.md" / "inside"));
  EXPECT_EQ(read_text(run_folder() / "index.md"), "I");
}

// A link in the README's place is kept as a link, and its target's text is not rewritten, even
// though its first line reads like ours.
TEST_F(VaultWriterTest, ReadmeLinksAreNotFollowedAndALeftoverTemporaryIsReplaced) {
  // A link in the README's place, even to a file that reads like ours, is left alone.
  fs::path elsewhere = home.path() / "elsewhere.md";
  write_text(elsewhere, "# Quillmere runs\n\nsomeone else's\n");
  fs::create_directories(vault());
  fs::create_symlink(elsewhere, vault() / "README.md");
  ASSERT_TRUE(write_run_vault(kRun, {{"index.md", "I"}}));
  EXPECT_TRUE(fs::is_symlink(vault() / "README.md"));
  EXPECT_EQ(read_text(elsewhere), "# Quillmere runs\n\nsomeone else's\n");

  // What an interrupted README write left neither stays nor gets in the way.
  fs::remove(vault() / "README.md");
  // A leftover temporary under the README's temporary name does not block the rewrite and is gone
  // afterwards.
  write_text(vault() / ".README.md.quillmere-tmp", "half a READ");
  ASSERT_TRUE(write_run_vault(kRun, {{"index.md", "I"}}));
  EXPECT_TRUE(read_text(vault() / "README.md").starts_with("# Quillmere runs\n"));
  EXPECT_FALSE(fs::exists(vault() / ".README.md.quillmere-tmp"));
}

// A README write cut short (the application killed while it writes the temporary) leaves the
// temporary in the user's vault: the next start removes it, and so does the next write of notes,
// whether the README there is ours or the user's own.
TEST_F(VaultWriterTest, ALeftoverReadmeTemporaryIsClearedByTheNextStartOrWrite) {
  // Both an owned README and a user's one are tried, each once through the start-up clean-up and
  // once through a run write; the temporary must be gone in all four.
  const fs::path temporary = vault() / ".README.md.quillmere-tmp";
  for (const char* readme : {"# Quillmere runs\n\nTotal runs: 0\n", "my own notes\n"}) {
    for (bool start : {true, false}) {
      SCOPED_TRACE(std::string(readme) + (start ? " (start)" : " (write)"));
      write_text(vault() / "README.md", readme);
      write_text(temporary, "half a READ");
      if (start) {
        finish_interrupted_vault_writes();
      } else {
        ASSERT_TRUE(write_run_vault(kRun, {{"index.md", "I"}}));
      }
      EXPECT_FALSE(fs::exists(temporary));
      // Only the start-up path is checked for leaving the README as it was, since a run write
      // replaces one of ours.
      if (start) {
        EXPECT_EQ(read_text(vault() / "README.md"), readme);
      }
    }
  }
}

// Unlike the managed links inside a run folder, a run folder that is itself a link makes the whole
// write fail; the link stays and nothing under its target changes.
TEST_F(VaultWriterTest, ARunFolderThatIsALinkIsNotFollowed) {
  fs::path outside = home.path() / "outside";
  write_text(outside / "1-facts" / "keep.md", "keep");
  write_text(outside / "index.md", "theirs");
  fs::create_directories(vault());
  fs::create_directory_symlink(outside, run_folder());
  auto before = snapshot_folder(outside);

  Status s = write_run_vault(kRun, {{"1-facts/f.md", "F"}, {"index.md", "I"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "create \"" + run_folder().string() +
                           "\": a symbolic link stands in the folder's place; it is not followed");
  EXPECT_EQ(snapshot_folder(outside), before);
  EXPECT_TRUE(fs::is_symlink(run_folder()));
}

// An earlier write killed part-way leaves its staging folders behind (hidden names): the next
// write removes them and writes whole; the listing never counts them.
TEST_F(VaultWriterTest, LeftoversOfAnInterruptedWriteNeitherBreakNorPolluteTheNext) {
  // Leftovers are planted inside the run folder (hidden new and old copies) and beside it in the
  // vault root for a second run id.
  write_text(run_folder() / "4-insights.md", "old");
  write_text(run_folder() / ".quillmere-new" / "1-facts" / "half.md", "half");
  write_text(run_folder() / ".quillmere-old" / "4-insights.md", "older");
  const std::string fresh = "2026-12-12T11-00-00Z-efgh";
  write_text(vault() / ("." + fresh + ".quillmere-new") / "index.md", "half");

  ASSERT_TRUE(write_run_vault(kRun, {{"4-insights.md", "new"}}));
  ASSERT_TRUE(write_run_vault(fresh, {{"index.md", "whole"}}));

  // Each run folder holds exactly its new notes, so both hidden leftovers inside it were removed.
  EXPECT_EQ(snapshot_folder(run_folder()), (testing::FolderSnapshot{{"4-insights.md", "file:new"}}));
  EXPECT_EQ(snapshot_folder(vault() / fresh), (testing::FolderSnapshot{{"index.md", "file:whole"}}));
  EXPECT_FALSE(fs::exists(vault() / ("." + fresh + ".quillmere-new")));
  // The count of 2 shows the hidden staging folder beside the runs was not counted as a run.
  EXPECT_NE(read_text(vault() / "README.md").find("Total runs: 2\n"), std::string::npos);
}

// The notes of a larger rendering do not fit: the write fails, and the notes written before are
// there byte for byte, with nothing of the new copy beside them; once space is freed the same
// write lands whole.
TEST_F(VaultWriterTest, AFullDiskLeavesTheEarlierNotesAsTheyWere) {
  // A small filesystem of 2 << 20 bytes (2 MiB); the test is skipped where one cannot be mounted.
  testing::SmallFilesystem small(2 << 20);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  fs::path root = small.path() / "vault";
  fs::create_directories(root);
  write_text(home.state_root() / "config.json", "{\"obsidian_vault_path\": \"" + root.string() + "\"}");
  const fs::path folder = root / kRun;

  std::vector<std::pair<std::string, std::string>> first = {{"1-facts/work/alice.md", "alice, first\n"},
                                                            {"2-entities/person/Ana.md", "Ana\n"},
                                                            {"4-insights.md", "insights, first\n"},
                                                            {"index.md", "index, first\n"}};
  ASSERT_TRUE(write_run_vault(kRun, first));
  write_text(folder / ".obsidian" / "app.json", "{}");
  // The snapshot covers the whole vault root, README included, and is compared after the failed
  // write.
  const auto before = snapshot_folder(root);

  // The larger rendering holds 300, 400 and 200 KiB notes, 900 KiB of text, and is written to the
  // filled filesystem.
  std::vector<std::pair<std::string, std::string>> larger = {{"1-facts/work/bob.md", std::string(300 << 10, 'b')},
                                                             {"4-insights.md", std::string(400 << 10, 'i')},
                                                             {"5-actions.md", std::string(200 << 10, 'a')},
                                                             {"index.md", "index, second\n"}};
  ASSERT_TRUE(small.fill());
  Status s = write_run_vault(kRun, larger);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("No space left on device"), std::string::npos) << s.error();
  // Equal snapshots mean the earlier notes are untouched byte for byte and no partial copy or
  // staging folder remains.
  EXPECT_EQ(snapshot_folder(root), before);

  small.free_space();
  ASSERT_TRUE(write_run_vault(kRun, larger));
  auto after = snapshot_folder(folder);
  // Each erase returns 1 only if the user's hidden folder and its file survived the rewrite; after
  // removing them, the rest must match exactly the new keys and their folders, so 2-entities from
  // the first write is gone.
  EXPECT_EQ(after.erase(".obsidian"), 1u);
  EXPECT_EQ(after.erase(".obsidian/app.json"), 1u);
  testing::FolderSnapshot expected = {{"1-facts", "folder"}, {"1-facts/work", "folder"}};
  for (const auto& [rel, text] : larger) expected[rel] = "file:" + text;
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace qm

// Paths and links handed to the host's opener.
#include <mutex>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "results/desktop_links.hpp"
#include "shell/headless_host.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Run id shared by the tests that need a run folder directly under the vault root.
constexpr const char* kLinkedRun = "2026-12-12T10-00-00Z-abcd";

// Records every target the headless host's opener receives and every log message, so each test
// checks its result by comparing `opened` and `logged`.
class OpenersTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    // The sink takes the mutex before appending, so calls that arrive on another thread do not
    // race on `opened`.
    host.set_open_sink([this](const std::string& target) {
      std::lock_guard<std::mutex> lock(mutex);
      opened.push_back(target);
    });
    // The capture callback holds `this`, so TearDown clears it before the fixture and its vector
    // are destroyed.
    log::set_capture([this](log::Level, const std::string& msg) { logged.push_back(msg); });
  }
  void TearDown() override { log::set_capture(nullptr); }

  // This is the default vault root under the temporary home; it applies whenever the config names
  // no `obsidian_vault_path`.
  fs::path vault() const { return home.path() / "Documents" / "Quillmere"; }
  // Each call overwrites config.json whole, so a later call drops every setting made by an earlier
  // one.
  void set_config(const std::string& json) { write_text(home.state_root() / "config.json", json); }
  // `extra` is spliced in just before the closing brace, so it must begin with a comma to keep the
  // JSON valid.
  void add_run_sidecar(const std::string& run, const std::string& extra) {
    write_text(home.state_root() / "logs" / run / "run.json", "{\"agent\": \"app\"" + extra + "}");
  }

  HeadlessHost host;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> logged;
};

// "-rf" is a folder name that reads like a command-line option. Given relative, it must still
// reach the opener as the absolute path under the current directory.
TEST_F(OpenersTest, RevealOpensExistingPathsAsAbsolutePaths) {
  fs::create_directories(home.path() / "-rf");
  fs::path old_cwd = fs::current_path();
  fs::current_path(home.path());
  Status rel = reveal_in_finder(host, "-rf");
  Status abs = reveal_in_finder(host, home.path().string());
  // The working directory is restored before any ASSERT, so a failing check cannot leave the
  // process inside the temporary home.
  fs::current_path(old_cwd);
  ASSERT_TRUE(rel) << rel.error();
  ASSERT_TRUE(abs) << abs.error();
  EXPECT_EQ(opened, (std::vector<std::string>{(home.path() / "-rf").string(), home.path().string()}));
}

TEST_F(OpenersTest, RevealOfAMissingPathFailsAndStartsNothing) {
  std::string missing = (home.path() / "nope").string();
  Status s = reveal_in_finder(host, missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "path does not exist: " + missing);
  // An empty path is refused as well, without naming any folder.
  EXPECT_FALSE(reveal_in_finder(host, ""));
  // Up to its NUL byte the path would name the existing home folder.
  std::string with_nul = home.path().string() + std::string("\0/x", 3);
  s = reveal_in_finder(host, with_nul);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "path does not exist: " + with_nul);
  // All three failures stopped before the opener, so nothing was recorded.
  EXPECT_TRUE(opened.empty());
}

// open_output_folder gives no status to check. A missing path and an option-like name are only
// logged, and just the real folder reaches the opener.
TEST_F(OpenersTest, OpenOutputFolderAlwaysSucceedsButOpensOnlyWhatExists) {
  open_output_folder(host, (home.path() / "nope").string());
  open_output_folder(host, "--help");
  open_output_folder(host, home.path().string());
  EXPECT_EQ(opened, std::vector<std::string>{home.path().string()});
  // The refused "--help" still leaves a log line that names it.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "open_output_folder: --help"), logged.end());
}

// The vault name is trimmed and percent-encoded, for example "R&D #1? 100%+" becomes
// R%26D%20%231%3F%20100%25%2B. The file part is the run id followed by /4-insights.
TEST_F(OpenersTest, VaultOpensInObsidianWithEncodedNameAndNotePath) {
  struct Case {
    std::string name_json, link;
  } cases[] = {
      {"\"  My Vault  \"", std::string("obsidian://open?vault=My%20Vault&file=") + kLinkedRun + "/4-insights"},
      {"\"R&D #1? 100%+\"",
       std::string("obsidian://open?vault=R%26D%20%231%3F%20100%25%2B&file=") + kLinkedRun + "/4-insights"},
  };
  // Without this folder the call fails, as the missing-folder test shows.
  fs::create_directories(vault() / kLinkedRun);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_json);
    // Each case starts from an empty `opened`, so it compares against exactly one link.
    opened.clear();
    set_config("{\"obsidian_vault_name\": " + c.name_json + "}");
    ASSERT_TRUE(open_vault_for_run(host, kLinkedRun));
    EXPECT_EQ(opened, std::vector<std::string>{c.link});
    EXPECT_NE(std::find(logged.begin(), logged.end(), "open_vault_for_run: " + c.link), logged.end());
  }
}

TEST_F(OpenersTest, NotePathFollowsTheSourceFolderUnderTheVaultRoot) {
  set_config("{\"obsidian_vault_name\": \"V\"}");
  // A source folder nested under the vault root keeps its place; a recorded folder outside the
  // vault root is not taken (the export and the opener share the rule), so nothing is opened.
  const char* nested = "2026-12-12T11-00-00Z-nest";
  // The space in "old name" shows up as %20 in the file parameter, while the slash after "archive"
  // stays as it is.
  fs::create_directories(vault() / "archive" / "old name");
  add_run_sidecar(nested, ",\"vault_dir\": \"" + (vault() / "archive" / "old name").string() + "\"");
  const char* outside = "2026-12-12T12-00-00Z-outs";
  fs::create_directories(home.path() / "other" / "folder");
  add_run_sidecar(outside, ",\"vault_dir\": \"" + (home.path() / "other" / "folder").string() + "\"");

  ASSERT_TRUE(open_vault_for_run(host, nested));
  Status s = open_vault_for_run(host, outside);
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix only. The error names the run's folder under the
  // vault root, not the recorded folder outside it.
  EXPECT_EQ(s.error().rfind("vault dir not found: " + (vault() / outside).string(), 0), 0u) << s.error();
  EXPECT_EQ(opened, (std::vector<std::string>{"obsidian://open?vault=V&file=archive/old%20name/4-insights"}));
}

// The sidecar records the folder under the old default root, but the config moves the root to
// NewVault. With no vault name set, the folder path itself is opened.
TEST_F(OpenersTest, TheFolderUnderTheCurrentVaultRootIsOpenedOverTheRecordedOne) {
  fs::create_directories(vault() / kLinkedRun);
  add_run_sidecar(kLinkedRun, ",\"vault_dir\": \"" + (vault() / kLinkedRun).string() + "\"");
  fs::path moved = home.path() / "NewVault";
  fs::create_directories(moved / kLinkedRun);
  set_config("{\"obsidian_vault_path\": \"" + moved.string() + "\"}");
  ASSERT_TRUE(open_vault_for_run(host, kLinkedRun));
  EXPECT_EQ(opened, std::vector<std::string>{(moved / kLinkedRun).string()});
}

TEST_F(OpenersTest, WithoutAVaultNameTheFolderIsOpened) {
  // An absent name, a blank one and a non-string one all fall back to opening the folder.
  for (const char* config : {"{}", "{\"obsidian_vault_name\": \"   \"}", "{\"obsidian_vault_name\": 7}"}) {
    SCOPED_TRACE(config);
    opened.clear();
    set_config(config);
    fs::create_directories(vault() / kLinkedRun);
    ASSERT_TRUE(open_vault_for_run(host, kLinkedRun));
    EXPECT_EQ(opened, std::vector<std::string>{(vault() / kLinkedRun).string()});
  }
  // The fallback must leave this log line, naming the folder it opened, at least once across the
  // cases.
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "open_vault_for_run: obsidian_vault_name not set — opening " + (vault() / kLinkedRun).string() +
                          " in the file manager"),
            logged.end());
}

// The run folder is missing and the vault root does not exist yet. The error adds a hint that the
// run may have been deleted.
TEST_F(OpenersTest, MissingVaultFolderOrBadRunIdFailsAndStartsNothing) {
  Status s = open_vault_for_run(host, kLinkedRun);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "vault dir not found: " + (vault() / kLinkedRun).string() + " (run " + kLinkedRun +
                           " may have been deleted or not yet written)");
  fs::create_directories(vault());
  // Once the vault root exists, ids that are not a single folder name are still refused.
  for (const char* id : {"..", "", "a/b"}) EXPECT_FALSE(open_vault_for_run(host, id)) << id;
  EXPECT_TRUE(opened.empty());
}

// check_obsidian_vault is true only when <path>/.obsidian exists and is a directory. Surrounding
// spaces and tabs in the path are trimmed.
TEST_F(OpenersTest, ObsidianVaultMarkerMustBeAFolder) {
  fs::path other = home.path() / "Other Vault";
  fs::create_directories(other / ".obsidian");
  // A plain file named .obsidian does not count as a marker.
  write_text(home.path() / "FileMarker" / ".obsidian", "not a folder");
  struct Case {
    std::optional<std::string> path;
    bool expected;
  } cases[] = {
      {std::nullopt, false},
      {"  " + other.string() + "\t", true},
      {(home.path() / "FileMarker").string(), false},
      {(home.path() / "missing").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_obsidian_vault(c.path), c.expected) << c.path.value_or("(none)");

  // No path, or only white space, tests the default vault root even when another is configured.
  set_config("{\"obsidian_vault_path\": \"" + other.string() + "\"}");
  // At this point the default root has no .obsidian, so the result is false even though the
  // configured folder has one.
  EXPECT_FALSE(check_obsidian_vault("   "));
  fs::create_directories(vault() / ".obsidian");
  // After the marker is created, the same default root tests true, and the log line records the
  // path it checked.
  EXPECT_TRUE(check_obsidian_vault(std::nullopt));
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "check_obsidian_vault: " + (vault() / ".obsidian").string() + " → true"),
            logged.end());
}

}  // namespace
}  // namespace qm

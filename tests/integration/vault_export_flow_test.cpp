// The page's export flow through the headless driver: render notes into the run's vault folder,
// pick a folder, ask where the run would land, export, confirm the replacement, open the notes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/folder_snapshot.hpp"
#include "support/headless_client.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessClient;
using testing::read_text;
using testing::write_text;

constexpr const char* kRun = "2026-12-12T09-30-00Z-k7mq";

class VaultFlowTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    write_text(home.state_root() / "logs" / kRun / "run.json", "{\"agent\": \"app\", \"status\": \"completed\"}");
    exports = home.path() / "Exports";
    fs::create_directories(exports);
  }
  fs::path vault() const { return home.path() / "Documents" / "Quillmere"; }
  Json rendered_notes() const {
    std::string run = kRun;
    return Json{{"index.md", "# Run\n[[" + run + "/4-insights]]\n"},
                {"4-insights.md", "Insights, see [[" + run + "/1-facts/work/f1|a fact]]\n"},
                {"1-facts/work/f1.md", "fact one, back to [[" + run + "/index]]\n"},
                {"2-entities/person/Ana.md", "Ana"}};
  }

  fs::path exports;
};

TEST_F(VaultFlowTest, NotesAreWrittenExportedReplacedAndOpened) {
  HeadlessClient app(home.path(), {{"QUILLMERE_HEADLESS_PICK_FOLDER", exports.string()}});

  auto wrote = app.call("write_run_vault", {{"runId", kRun}, {"files", rendered_notes()}});
  ASSERT_TRUE(wrote.ok) << wrote.error;
  EXPECT_TRUE(wrote.value.is_null());
  EXPECT_EQ(read_text(vault() / kRun / "1-facts" / "work" / "f1.md"),
            std::string("fact one, back to [[") + kRun + "/index]]\n");
  EXPECT_NE(read_text(vault() / "README.md").find(std::string("- [[") + kRun + "/4-insights|" + kRun + "]]"),
            std::string::npos);

  auto picked = app.call("pick_export_dir", {{"defaultPath", vault().string()}});
  ASSERT_TRUE(picked.ok) << picked.error;
  ASSERT_EQ(picked.value, exports.string());

  Json where_args{{"runId", kRun}, {"dest", picked.value}, {"label", "  Work: Q4 "}};
  auto where = app.call("export_target_path", where_args);
  ASSERT_TRUE(where.ok) << where.error;
  EXPECT_EQ(where.value, Json::array({(exports / "Work_ Q4").string(), false}));

  // A link the user put in the vault folder that leads out of it is not followed: the answer
  // names it, and the page tells the user.
  write_text(home.path() / "secret.txt", "secret");
  fs::create_symlink(home.path() / "secret.txt", vault() / kRun / "2-entities" / "secret.md");
  Json export_args = where_args;
  export_args["overwrite"] = false;
  auto exported = app.call("export_run", export_args);
  ASSERT_TRUE(exported.ok) << exported.error;
  EXPECT_EQ(exported.value, (Json{{"skipped_links", Json::array({"2-entities/secret.md"})}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(exports / "Work_ Q4" / "2-entities" / "secret.md")));
  EXPECT_EQ(read_text(exports / "Work_ Q4" / "4-insights.md"), "Insights, see [[Work_ Q4/1-facts/work/f1|a fact]]\n");
  EXPECT_EQ(read_text(exports / "Work_ Q4" / "2-entities" / "person" / "Ana.md"), "Ana");

  // A second export meets the first: the page is told, confirms, and the copy is replaced.
  write_text(exports / "Work_ Q4" / "left-over.md", "old");
  auto again = app.call("export_run", export_args);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error, "EXISTS:" + (exports / "Work_ Q4").string());
  export_args["overwrite"] = true;
  auto replaced = app.call("export_run", export_args);
  ASSERT_TRUE(replaced.ok) << replaced.error;
  EXPECT_FALSE(fs::exists(exports / "Work_ Q4" / "left-over.md"));

  write_text(home.state_root() / "config.json", "{\"obsidian_vault_name\": \"Quillmere Notes\"}");
  auto opened = app.call("open_vault_for_run", {{"runId", kRun}});
  ASSERT_TRUE(opened.ok) << opened.error;
  auto revealed = app.call("reveal_in_finder", {{"path", (exports / "Work_ Q4").string()}});
  ASSERT_TRUE(revealed.ok) << revealed.error;
  ASSERT_EQ(app.close_and_wait(), 0);
  EXPECT_EQ(app.opened(), (std::vector<std::string>{std::string("obsidian://open?vault=Quillmere%20Notes&file=") +
                                                        kRun + "/4-insights",
                                                    (exports / "Work_ Q4").string()}));
}

TEST_F(VaultFlowTest, RequestsThatWouldReachOutsideTheirFoldersChangeNothing) {
  HeadlessClient app(home.path());
  ASSERT_TRUE(app.call("write_run_vault", {{"runId", kRun}, {"files", rendered_notes()}}).ok);
  write_text(home.path() / "precious.txt", "keep");

  struct Case {
    std::string cmd;
    Json args;
  } cases[] = {
      {"write_run_vault", {{"runId", ".."}, {"files", Json::object()}}},
      {"write_run_vault", {{"runId", kRun}, {"files", {{"../../../precious.txt", "x"}}}}},
      {"write_run_vault", {{"runId", kRun}, {"files", {{"index.md", "x"}, {"notes/mine.md", "x"}}}}},
      {"write_run_vault", {{"runId", kRun}, {"files", {{"index.md", 5}}}}},
      {"write_run_vault", {{"runId", kRun}, {"files", "index.md"}}},
      {"export_run", {{"runId", "../.."}, {"dest", home.path().string()}, {"overwrite", true}}},
      {"export_run", {{"runId", kRun}, {"dest", home.path().string()}, {"label", "Documents"}, {"overwrite", true}}},
      {"export_run", {{"runId", kRun}, {"dest", (vault() / kRun).string()}, {"overwrite", true}}},
      {"export_run", {{"runId", kRun}, {"dest", exports.string()}}},
      {"export_target_path", {{"runId", "a/b"}, {"dest", exports.string()}}},
      {"open_vault_for_run", {{"runId", "../.."}}},
      {"reveal_in_finder", {{"path", "--no-such-option"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    auto reply = app.call(c.cmd, c.args);
    EXPECT_FALSE(reply.ok);
  }
  auto missing = app.call("open_output_folder", {{"path", "-h"}});
  EXPECT_TRUE(missing.ok) << missing.error;
  ASSERT_EQ(app.close_and_wait(), 0);

  EXPECT_TRUE(app.opened().empty());
  EXPECT_EQ(read_text(home.path() / "precious.txt"), "keep");
  EXPECT_EQ(read_text(vault() / kRun / "index.md"), std::string("# Run\n[[") + kRun + "/4-insights]]\n");
  EXPECT_TRUE(fs::exists(vault() / kRun / "2-entities" / "person" / "Ana.md"));
  EXPECT_TRUE(fs::is_empty(exports));
}

TEST_F(VaultFlowTest, ArgumentErrorsNameTheKey) {
  HeadlessClient app(home.path());
  auto no_overwrite = app.call("export_run", {{"runId", kRun}, {"dest", exports.string()}});
  ASSERT_FALSE(no_overwrite.ok);
  EXPECT_EQ(no_overwrite.error,
            "invalid args `overwrite` for command `export_run`: command export_run missing required key overwrite");
  auto bad_files = app.call("write_run_vault", {{"runId", kRun}, {"files", {{"index.md", 5}}}});
  ASSERT_FALSE(bad_files.ok);
  EXPECT_EQ(bad_files.error.rfind("invalid args `files` for command `write_run_vault`", 0), 0u) << bad_files.error;
  EXPECT_FALSE(fs::exists(vault() / kRun));

  auto cancelled = app.call("pick_export_dir", Json::object());
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());

  auto dflt = app.call("export_default_dir");
  ASSERT_TRUE(dflt.ok) << dflt.error;
  EXPECT_EQ(dflt.value, vault().string());
  auto marker = app.call("check_obsidian_vault", {{"path", nullptr}});
  ASSERT_TRUE(marker.ok);
  EXPECT_EQ(marker.value, false);
}

// HOME on a small filesystem that fills: a vault write of larger notes and the replacement of an
// earlier export both fail with the system's text and leave what was stored byte for byte, with
// no partial copy beside it; once space is freed both land whole.
TEST_F(VaultFlowTest, AFullDiskKeepsTheStoredNotesAndExportWhole) {
  testing::SmallFilesystem small(2 << 20);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  const fs::path home_dir = small.path() / "home";
  const fs::path run_json = home_dir / ".quillmere" / "logs" / kRun / "run.json";
  write_text(run_json, "{\"agent\": \"app\", \"status\": \"completed\"}");
  const fs::path stick = home_dir / "Stick";
  fs::create_directories(stick);
  const fs::path notes = home_dir / "Documents" / "Quillmere";
  HeadlessClient app(home_dir);

  Json export_args{{"runId", kRun}, {"dest", stick.string()}, {"label", "Work"}, {"overwrite", true}};
  ASSERT_TRUE(app.call("write_run_vault", {{"runId", kRun}, {"files", rendered_notes()}}).ok);
  ASSERT_TRUE(app.call("export_run", export_args).ok);
  const auto vault_before = testing::snapshot_folder(notes);
  const auto export_before = testing::snapshot_folder(stick);

  Json larger = rendered_notes();
  larger["4-insights.md"] = std::string(500 << 10, 'i');
  larger["1-facts/work/f2.md"] = std::string(300 << 10, 'f');
  ASSERT_TRUE(small.fill());
  auto wrote = app.call("write_run_vault", {{"runId", kRun}, {"files", larger}});
  ASSERT_FALSE(wrote.ok);
  EXPECT_NE(wrote.error.find("No space left on device"), std::string::npos) << wrote.error;
  auto exported = app.call("export_run", export_args);
  ASSERT_FALSE(exported.ok);
  EXPECT_NE(exported.error.find("No space left on device"), std::string::npos) << exported.error;
  EXPECT_EQ(testing::snapshot_folder(notes), vault_before);
  EXPECT_EQ(testing::snapshot_folder(stick), export_before);

  small.free_space();
  ASSERT_TRUE(app.call("write_run_vault", {{"runId", kRun}, {"files", larger}}).ok);
  ASSERT_TRUE(app.call("export_run", export_args).ok);
  ASSERT_EQ(app.close_and_wait(), 0);
  EXPECT_EQ(read_text(notes / kRun / "4-insights.md"), std::string(500 << 10, 'i'));
  EXPECT_EQ(read_text(stick / "Work" / "1-facts" / "work" / "f2.md"), std::string(300 << 10, 'f'));
  EXPECT_EQ(read_text(stick / "Work" / "index.md"), "# Run\n[[Work/4-insights]]\n");
}

// The vault's summary follows a delete: right after it, and, for a delete cut short once the
// run's notes were out of sight (in the vault's trash) or before (still in place), at the next start.
TEST_F(VaultFlowTest, TheVaultSummaryForgetsADeletedRun) {
  const std::string other = "2026-12-13T09-30-00Z-p4ws";
  write_text(home.state_root() / "logs" / other / "run.json", "{\"agent\": \"app\", \"status\": \"completed\"}");
  auto listed = [&](const std::string& run) {
    return read_text(vault() / "README.md").find("|" + run + "]]") != std::string::npos;
  };
  {
    HeadlessClient app(home.path());
    for (const std::string& run : {std::string(kRun), other})
      ASSERT_TRUE(app.call("write_run_vault", {{"runId", run}, {"files", rendered_notes()}}).ok);
    ASSERT_TRUE(listed(kRun) && listed(other));
    auto deleted = app.call("delete_run", {{"runId", kRun}});
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_FALSE(listed(kRun)) << read_text(vault() / "README.md");
    EXPECT_TRUE(listed(other));
    EXPECT_NE(read_text(vault() / "README.md").find("Total runs: 1\n"), std::string::npos);
    EXPECT_EQ(app.close_and_wait(), 0);
  }
  const std::string written = read_text(vault() / "README.md");
  for (const bool notes_in_trash : {true, false}) {
    SCOPED_TRACE(notes_in_trash ? "the notes in the vault's trash" : "the notes still in place");
    write_text(vault() / "README.md", written + "- [[" + other + "/4-insights|" + other + "]]\n");
    if (notes_in_trash) {
      fs::create_directories(vault() / ".quillmere-deleting");
      fs::rename(vault() / other, vault() / ".quillmere-deleting" / other);
    }
    const fs::path trashed = home.state_root() / ".deleting" / ("run-" + other);
    fs::create_directories(trashed.parent_path());
    fs::rename(home.state_root() / "logs" / other, trashed);
    HeadlessClient app(home.path());
    ASSERT_TRUE(app.call("list_runs", {}).ok);
    EXPECT_FALSE(fs::exists(trashed));
    EXPECT_FALSE(listed(other)) << read_text(vault() / "README.md");
    EXPECT_NE(read_text(vault() / "README.md").find("Total runs: 0\n"), std::string::npos);
    EXPECT_EQ(app.close_and_wait(), 0);
    // Made again for the second case.
    write_text(home.state_root() / "logs" / other / "run.json", "{\"agent\": \"app\", \"status\": \"completed\"}");
    HeadlessClient again(home.path());
    ASSERT_TRUE(again.call("write_run_vault", {{"runId", other}, {"files", rendered_notes()}}).ok);
    EXPECT_EQ(again.close_and_wait(), 0);
  }
}

// A delete whose rewrite of the vault's summary fails still takes the run and answers ok (the
// summary is worth no failure of it); the summary that still lists the run is mended by the next
// start, though the delete left nothing in the trash for it to finish. A start with nothing to
// mend leaves the summary as it is.
TEST_F(VaultFlowTest, ASummaryADeleteCouldNotRewriteIsMendedAtTheNextStart) {
  const std::string other = "2026-12-13T09-30-00Z-p4ws";
  write_text(home.state_root() / "logs" / other / "run.json", "{\"agent\": \"app\", \"status\": \"completed\"}");
  auto listed = [&](const std::string& run) {
    return read_text(vault() / "README.md").find("|" + run + "]]") != std::string::npos;
  };
  const fs::path temporary = vault() / ".README.md.quillmere-tmp";
  {
    HeadlessClient app(home.path());
    for (const std::string& run : {std::string(kRun), other})
      ASSERT_TRUE(app.call("write_run_vault", {{"runId", run}, {"files", rendered_notes()}}).ok);
    // The summary's temporary cannot be made: a folder stands in its place.
    write_text(temporary / "in-the-way", "x");
    auto deleted = app.call("delete_run", {{"runId", kRun}});
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_FALSE(fs::exists(vault() / kRun));
    EXPECT_FALSE(fs::exists(home.state_root() / "logs" / kRun));
    ASSERT_TRUE(listed(kRun)) << "the summary was rewritten after all";
    EXPECT_EQ(app.close_and_wait(), 0);
  }
  fs::remove_all(temporary);
  for (const char* start : {"the start that mends it", "a start with nothing to mend"}) {
    SCOPED_TRACE(start);
    struct stat before {};
    ASSERT_EQ(::stat((vault() / "README.md").c_str(), &before), 0);
    HeadlessClient app(home.path());
    ASSERT_TRUE(app.call("list_runs", {}).ok);
    EXPECT_EQ(app.close_and_wait(), 0);
    EXPECT_FALSE(listed(kRun)) << read_text(vault() / "README.md");
    EXPECT_TRUE(listed(other));
    EXPECT_NE(read_text(vault() / "README.md").find("Total runs: 1\n"), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat((vault() / "README.md").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, std::string_view(start) == "the start that mends it");
  }
}

// A start that finishes a delete cut short and a swap of notes cut short (the old copy set aside,
// none in place) puts the notes back first: the summary it then writes lists the other run whose
// notes were aside, and the deleted run's own notes set aside go with it rather than come back.
TEST_F(VaultFlowTest, AStartPutsSetAsideNotesBackBeforeItFinishesADelete) {
  const std::string other = "2026-12-13T09-30-00Z-p4ws";
  struct Case {
    const char* name;
    std::string aside;  // whose notes a swap cut short had set aside
  } cases[] = {{"another run's notes set aside", other}, {"the deleted run's own notes set aside", kRun}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vault());
    fs::remove_all(home.state_root() / ".deleting");
    for (const std::string& run : {std::string(kRun), other})
      write_text(home.state_root() / "logs" / run / "run.json", "{\"agent\": \"app\", \"status\": \"completed\"}");
    {
      HeadlessClient app(home.path());
      for (const std::string& run : {std::string(kRun), other})
        ASSERT_TRUE(app.call("write_run_vault", {{"runId", run}, {"files", rendered_notes()}}).ok);
      EXPECT_EQ(app.close_and_wait(), 0);
    }
    const fs::path trashed = home.state_root() / ".deleting" / (std::string("run-") + kRun);
    fs::create_directories(trashed.parent_path());
    fs::rename(home.state_root() / "logs" / kRun, trashed);
    fs::rename(vault() / c.aside, vault() / ("." + c.aside + ".quillmere-old"));

    HeadlessClient app(home.path());
    ASSERT_TRUE(app.call("list_runs", {}).ok);
    EXPECT_EQ(app.close_and_wait(), 0);
    EXPECT_FALSE(fs::exists(trashed));
    EXPECT_FALSE(fs::exists(vault() / kRun));
    EXPECT_FALSE(fs::exists(vault() / ("." + c.aside + ".quillmere-old")));
    EXPECT_EQ(read_text(vault() / other / "2-entities" / "person" / "Ana.md"), "Ana");
    const std::string summary = read_text(vault() / "README.md");
    EXPECT_NE(summary.find("Total runs: 1\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("|" + other + "]]"), std::string::npos) << summary;
    EXPECT_EQ(summary.find(kRun), std::string::npos) << summary;
  }
}

// A start that finishes a delete cut short writes the vault's summary again only where there is
// one, or where the run had notes in the vault (in place, or already in the vault's trash): a vault
// folder that held neither a summary nor notes of that run is left as it was.
TEST_F(VaultFlowTest, AStartFinishingADeleteMakesNoSummaryWhereThereWasNone) {
  const std::string run = "2026-12-13T09-30-00Z-p4ws";
  const std::string other = "2026-12-14T09-30-00Z-b8rt";  // notes of a run written by hand, no summary
  const std::string ours = "# Quillmere runs\n\nTotal runs: 2\n\n## Most recent\n\n- [[" + run + "|" + run + "]]\n";
  enum Notes { None, InPlace, InTrash };
  struct Case {
    const char* name;
    Notes notes;
    std::optional<std::string> readme;  // the summary before the start
    bool rewritten;                     // else it is as it was (or still not there)
  } cases[] = {
      {"no summary, no notes of the run", None, std::nullopt, false},
      {"no summary, the notes in place", InPlace, std::nullopt, true},
      {"no summary, the notes in the vault's trash", InTrash, std::nullopt, true},
      {"a summary of ours, no notes of the run", None, ours, true},
      {"a summary of the user's, the notes in place", InPlace, std::string("my own list\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vault());
    write_text(vault() / other / "index.md", "by hand");
    if (c.readme) write_text(vault() / "README.md", *c.readme);
    if (c.notes == InPlace) write_text(vault() / run / "index.md", "# Run\n");
    if (c.notes == InTrash) write_text(vault() / ".quillmere-deleting" / run / "index.md", "# Run\n");
    const fs::path trashed = home.state_root() / ".deleting" / ("run-" + run);
    write_text(trashed / "run.json", "{\"agent\": \"app\", \"status\": \"completed\"}");
    HeadlessClient app(home.path());
    ASSERT_TRUE(app.call("list_runs", {}).ok);
    EXPECT_EQ(app.close_and_wait(), 0);
    EXPECT_FALSE(fs::exists(trashed));
    EXPECT_FALSE(fs::exists(vault() / run));
    EXPECT_FALSE(fs::exists(vault() / ".quillmere-deleting"));
    EXPECT_EQ(read_text(vault() / other / "index.md"), "by hand");
    if (c.rewritten) {
      ASSERT_TRUE(fs::exists(vault() / "README.md"));
      const std::string summary = read_text(vault() / "README.md");
      EXPECT_NE(summary.find("Total runs: 1\n"), std::string::npos) << summary;
      EXPECT_EQ(summary.find(run), std::string::npos) << summary;
    } else if (c.readme) {
      EXPECT_EQ(read_text(vault() / "README.md"), *c.readme);
    } else {
      EXPECT_FALSE(fs::exists(vault() / "README.md"));
    }
  }
}

}  // namespace
}  // namespace qm

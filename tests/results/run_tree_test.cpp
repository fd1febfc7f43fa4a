/*
 * Tests for list_run_tree, which turns a run's stage outputs into labelled groups in pipeline
 * order: Inputs, Facts, Entities, Patterns, Insights and Actions. The tree helper converts the
 * returned TreeNode list to Json with to_json, and names pulls out the labels. This lets the tests
 * compare labels, rel_paths, sizes and order directly. Files are laid out in RunTest's run folder
 * with put.
 */
#include <gtest/gtest.h>

#include "platform/text_format.hpp"
#include "results/input_documents.hpp"
#include "results/run_tree.hpp"
#include "run_fixture.hpp"

namespace qm::testing {
namespace {

class RunTreeTest : public RunTest {
 protected:
  Json tree() {
    Json out = Json::array();
    for (const auto& n : std::vector<TreeNode>(list_run_tree(kRunId).value())) out.push_back(to_json(n));
    return out;
  }
  static std::vector<std::string> names(const Json& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n["name"]);
    return out;
  }
};

// A run with no stage outputs, and an unknown run id, both give an empty tree rather than an
// error.
TEST_F(RunTreeTest, EmptyWithoutOutputs) {
  EXPECT_EQ(tree(), Json::array());
  EXPECT_TRUE(list_run_tree("2020-01-01T00-00-00Z-zzzz").value().empty());
}

// The dotfile is skipped. The label drops the extension, turns "_" and "-" into spaces and
// capitalises each word. rel_path is mapped under the "0-inputs" prefix.
TEST_F(RunTreeTest, InputLeaves) {
  put("stages/00-ingestion/documents/notes_2024-jan.md", "12345");
  put("stages/00-ingestion/documents/.hidden.md", "h");
  Json t = tree();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(
      t[0].dump(),
      R"j({"name":"Inputs (1)","rel_path":"0-inputs","is_dir":true,"children":[)j"
      R"({"name":"Notes 2024 Jan","rel_path":"0-inputs/notes_2024-jan.md","is_dir":false,"children":[],"size_bytes":5}]})");
}

// A file named in Latin-1: its leaf is labelled with U+FFFD for the byte and opens the file by its bytes.
TEST_F(RunTreeTest, AnInputNamedInOtherBytesIsListedByThem) {
  put("stages/00-ingestion/documents/donnerstag \xe4.md", "123");
  Json t = tree();
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t[0]["children"].size(), 1u);
  EXPECT_EQ(t[0]["children"][0]["name"], "Donnerstag \xef\xbf\xbd");
  EXPECT_EQ(t[0]["children"][0]["rel_path"], "0-inputs/donnerstag \xe4.md");
  EXPECT_EQ(t[0]["children"][0]["size_bytes"], 3);
}

// Documents of a staged folder keep its sub-folders: each one is a leaf of its own, so no
// document stands for the whole run.
TEST_F(RunTreeTest, InputLeavesOfSubFolders) {
  put("stages/00-ingestion/documents/top.md", "top");
  put("stages/00-ingestion/documents/sub/inner.md", "inner");
  put("stages/00-ingestion/documents/sub/deeper/z_notes.md", "z");
  put("stages/00-ingestion/documents/.cache/skip.md", "x");
  put("stages/00-ingestion/documents/sub/.hidden.md", "x");
  std::filesystem::create_directory_symlink(run() / "stages/00-ingestion/documents",
                                            run() / "stages/00-ingestion/documents/sub/loop");
  Json t = tree();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["name"], "Inputs (3)");
  EXPECT_EQ(names(t[0]["children"]), (std::vector<std::string>{"Sub / Deeper / Z Notes", "Sub / Inner", "Top"}));
  std::vector<std::string> paths;
  for (const auto& n : t[0]["children"]) paths.push_back(n["rel_path"]);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"0-inputs/sub/deeper/z_notes.md", "0-inputs/sub/inner.md", "0-inputs/top.md"}));
  EXPECT_EQ(t[0]["children"][1]["size_bytes"], 5);
}

// The tree lists only what the document reader serves: a link whose real path leaves the
// documents folder is not followed (a link to "/" does not walk the file system) nor listed.
TEST_F(RunTreeTest, LinksLeavingTheDocumentsFolderAreNeitherFollowedNorListed) {
  namespace fs = std::filesystem;
  // The links cover a file outside, a folder outside, the file-system root, a relative path that
  // climbs out, and a file and a folder inside documents.
  const fs::path docs = run() / "stages/00-ingestion/documents";
  put("stages/00-ingestion/documents/own.md", "own");
  put("stages/00-ingestion/documents/sub/inner.md", "inner");
  put("outside/secret.md", "secret");
  put("outside/deep/more.md", "more");
  fs::create_symlink(run() / "outside/secret.md", docs / "to-file.md");
  fs::create_directory_symlink(run() / "outside", docs / "to-folder");
  fs::create_directory_symlink("/", docs / "to-root");
  fs::create_symlink("../../../outside/secret.md", docs / "relative-out.md");
  fs::create_symlink("sub/inner.md", docs / "inside-file.md");
  fs::create_directory_symlink(docs / "sub", docs / "inside-folder");

  Json t = tree();
  ASSERT_EQ(t.size(), 1u);
  std::vector<std::string> paths;
  for (const auto& n : t[0]["children"]) paths.push_back(n["rel_path"]);
  // Only the two links that stay inside documents are listed, next to own.md and sub/inner.md.
  EXPECT_EQ(paths, (std::vector<std::string>{"0-inputs/inside-file.md", "0-inputs/inside-folder/inner.md",
                                             "0-inputs/own.md", "0-inputs/sub/inner.md"}));
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    // Every listed path must also be served by read_run_file.
    EXPECT_TRUE(read_run_file(kRunId, p)) << "listed but not served";
  }
}

// A facts leaf counts non-blank lines: c has 5 (its "  " line is skipped) and a has 2 despite its
// CRLF ending, so the total is 5+2+2+0 = 9. Leaves sort by count, then by name. A patterns leaf
// counts the elements of an array, and an object counts 0, giving 7.
TEST_F(RunTreeTest, FactAndPatternLeavesInCountOrder) {
  put("stages/01-extraction/facts/b.jsonl", "1\n2\n");
  put("stages/01-extraction/facts/c.jsonl", "1\n2\n  \n3\n4\n5");
  put("stages/01-extraction/facts/a.jsonl", "\"x\"\r\n\"y\"\n");
  put("stages/01-extraction/facts/empty.jsonl", "");
  put("stages/03-patterns/patterns/obj.json", "{}");
  put("stages/03-patterns/patterns/seven.json", "[1,2,3,4,5,6,7]");
  Json t = tree();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["name"], "Facts (9)");
  EXPECT_EQ(t[0]["rel_path"], "1-facts");
  EXPECT_EQ(names(t[0]["children"]), (std::vector<std::string>{"C (5)", "A (2)", "B (2)", "Empty (0)"}));
  // A facts leaf's rel_path swaps ".jsonl" for ".md" under "1-facts".
  EXPECT_EQ(t[0]["children"][0]["rel_path"], "1-facts/c.md");
  EXPECT_EQ(t[1]["name"], "Patterns (7)");
  EXPECT_EQ(names(t[1]["children"]), (std::vector<std::string>{"Seven (7)", "Obj (0)"}));
}

// Entities are grouped by entity_type after trimming: " person " joins bo's "person". "Person"
// forms a separate group, so the grouping is case-sensitive. A missing or non-string type goes to
// Other.
TEST_F(RunTreeTest, EntitiesGroupedByType) {
  const std::string e = "stages/02-entities/entities/";
  put(e + "ada.jsonl", R"({"canonical_name":"ada lovelace","entity_type":" person ","evidence_fact_refs":[1,2,3,4]})"
                       "\n");
  put(e + "bo.jsonl", lines({R"({"name":"Bo","entity_type":"person"})", "{}", "{}"}));
  put(e + "cy.jsonl", R"({"name":"cy","entity_type":"Person"})"
                      "\n");
  put(e + "dee_x.jsonl", "7\n");
  put(e + "eve.jsonl", R"({"canonical_name":5,"evidence_fact_refs":"x"})"
                       "\n");
  Json t = tree();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["name"], "Entities (5)");
  // Other (2) and person (2) tie on count, and Person (1) comes last.
  EXPECT_EQ(names(t[0]["children"]), (std::vector<std::string>{"Other (2)", "Person (2)", "Person (1)"}));
  const Json& other = t[0]["children"][0];
  EXPECT_EQ(other["rel_path"], "2-entities/__type__/other");
  EXPECT_EQ(names(other["children"]), (std::vector<std::string>{"Dee X (1)", "Eve (0)"}));
  const Json& person = t[0]["children"][1];
  EXPECT_EQ(person["rel_path"], "2-entities/__type__/person");
  // ada shows its canonical_name with only the first letter capitalised, and its 4 matches its
  // four evidence_fact_refs. bo falls back to "name".
  EXPECT_EQ(names(person["children"]), (std::vector<std::string>{"Ada lovelace (4)", "Bo (3)"}));
  EXPECT_EQ(person["children"][0]["rel_path"], "2-entities/ada.md");
  // Entity leaves carry no size_bytes and an empty children array.
  EXPECT_FALSE(person["children"][0].contains("size_bytes"));
  EXPECT_EQ(person["children"][0]["children"], Json::array());
}

// Insights count the elements of each array in the marker object: 2 + 1 = 3. A non-array "actions"
// counts 0. Both are single leaves with ".md" rel_paths.
TEST_F(RunTreeTest, InsightAndActionLeaves) {
  put("stages/04-insights/phase_1_marker.json", R"({"cross_domain":[1,2],"critical":[3]})");
  put("stages/05-actions/phase_1_marker.json", R"({"actions":"none"})");
  Json t = tree();
  EXPECT_EQ(t.dump(), R"j([{"name":"Insights (3)","rel_path":"4-insights.md","is_dir":false,"children":[]},)j"
                      R"j({"name":"Actions (0)","rel_path":"5-actions.md","is_dir":false,"children":[]}])j");
}

// A stage file that is there but is not what it should be is the tree's error naming it, as a read
// that failed is: the tree never shows a run without a part it holds.
TEST_F(RunTreeTest, AStageFileThatIsThereButNotReadableFailsTheTreeNamingIt) {
  // Each damaged file is laid out alone. It must make the whole tree fail with an error that
  // contains its quoted path.
  const char* damaged[][2] = {
      {"stages/01-extraction/facts/c.jsonl", "1\nnot json\n2\n"},
      {"stages/02-entities/entities/ada.jsonl", "{\"name\":\"\xFF\"}\n"},
      {"stages/03-patterns/patterns/p.json", "[1,"},
      {"stages/04-insights/phase_1_marker.json", "broken"},
      {"stages/05-actions/phase_1_marker.json", ""},
  };
  for (const auto& [rel, text] : damaged) {
    SCOPED_TRACE(rel);
    // Clearing the stages between cases leaves exactly one damaged file at a time.
    std::filesystem::remove_all(run() / "stages");
    put(rel, text);
    auto read = list_run_tree(kRunId);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(quoted(run() / rel)), std::string::npos) << read.error();
  }
}

// The files are written in reverse order, but the groups still come out in pipeline order.
TEST_F(RunTreeTest, GroupsInPipelineOrder) {
  put("stages/05-actions/phase_1_marker.json", "{}");
  put("stages/04-insights/phase_1_marker.json", "[]");
  put("stages/03-patterns/patterns/p.json", "[]");
  put("stages/02-entities/entities/e.jsonl", "");
  put("stages/01-extraction/facts/f.jsonl", "");
  put("stages/00-ingestion/documents/d.txt", "");
  EXPECT_EQ(names(tree()), (std::vector<std::string>{"Inputs (1)", "Facts (0)", "Entities (1)", "Patterns (0)",
                                                     "Insights (0)", "Actions (0)"}));
}

}  // namespace
}  // namespace qm::testing

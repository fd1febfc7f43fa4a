#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <filesystem>

#include "platform/text_format.hpp"
#include "results/input_documents.hpp"
#include "results/result_files.hpp"
#include "run_fixture.hpp"

namespace qm::testing {
namespace {

const char* kDocs = "stages/00-ingestion/documents/";

class InputDocumentsTest : public RunTest {
 protected:
  std::filesystem::path docs() const { return run() / kDocs; }
  std::string read_ok(const std::string& rel) {
    auto r = read_run_file(kRunId, rel);
    EXPECT_TRUE(r.ok()) << rel << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : "";
  }
  std::string read_err(const std::string& rel, const std::string& run_id = kRunId) {
    auto r = read_run_file(run_id, rel);
    EXPECT_FALSE(r.ok()) << rel;
    return r.ok() ? "" : r.error();
  }
};

TEST_F(InputDocumentsTest, ServesDocumentsBelowTheFolder) {
  put(std::string(kDocs) + "notes.md", "hello");
  put(std::string(kDocs) + "mail/2023.md", "mail");
  EXPECT_EQ(read_ok("0-inputs/notes.md"), "hello");
  EXPECT_EQ(read_ok("0-inputs/mail/2023.md"), "mail");
  EXPECT_EQ(read_ok("0-inputs/./notes.md"), "hello");
  // A rest that begins with "/" stands alone as an absolute path.
  EXPECT_EQ(read_run_file(kRunId, "0-inputs//notes.md").error(), "file not available: /notes.md");
}

TEST_F(InputDocumentsTest, RefusedPathsGiveTheirTexts) {
  put(std::string(kDocs) + "notes.md", "hello");
  std::filesystem::path d = std::filesystem::canonical(docs());
  std::filesystem::create_symlink("/etc/passwd", docs() / "link.md");
  struct Case {
    std::string rel, error;
  } cases[] = {
      {"/etc/hosts", R"(rel_path must be relative, got "/etc/hosts")"},
      {"./0-inputs/notes.md", "rel_path may not contain CurDir"},
      {"0-inputs/../run.json", "rel_path may not contain ParentDir"},
      {"1-facts/health.md",
       "read_run_file only serves 0-inputs/* paths now; rendered views go through the per-stage structured-data "
       "commands. Got: 1-facts/health.md"},
      {"0-inputs",
       "read_run_file only serves 0-inputs/* paths now; rendered views go through the per-stage structured-data "
       "commands. Got: 0-inputs"},
      {"0-inputs/missing.md", "file not available: missing.md"},
      {"0-inputs/", "\"" + d.string() + "\" is not a file"},
      {"0-inputs//etc/passwd", R"(rel_path escapes its root: "/etc/passwd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err(c.rel), c.error) << c.rel;
  EXPECT_EQ(read_err("0-inputs/link.md").rfind("rel_path escapes its root: \"", 0), 0u);
  EXPECT_EQ(read_err(std::string("0-inputs/notes.md\0.txt", 22)),
            "canonicalize \"" + (run() / "stages/00-ingestion/documents/notes.md\\0.txt").string() +
                "\": file name contained an unexpected NUL byte");
  EXPECT_EQ(read_err("0-inputs/x.md", "2020-01-01T00-00-00Z-zzzz"),
            "run dir not found for run 2020-01-01T00-00-00Z-zzzz");
  // The path checks come before the run look-up.
  EXPECT_EQ(read_err("/x", "2020-01-01T00-00-00Z-zzzz"), R"(rel_path must be relative, got "/x")");
  EXPECT_EQ(read_err("../x", "2020-01-01T00-00-00Z-zzzz"), "rel_path may not contain ParentDir");
}

TEST_F(InputDocumentsTest, MissingDocumentsFolderGivesCanonicalizeText) {
  const std::string expected = "canonicalize \"" + docs().string().substr(0, docs().string().size() - 1) +
                               "\": No such file or directory (os error 2)";
  EXPECT_EQ(read_err("0-inputs/a.md"), expected);
  // The documents folder is resolved before the requested name is looked at.
  EXPECT_EQ(read_err(std::string("0-inputs/a\0b.md", 15)), expected);
  EXPECT_EQ(read_run_preprocessed_inputs(kRunId).value(), Json::object());
}

TEST_F(InputDocumentsTest, CapsTextAtFourMebibytes) {
  const size_t cap = kRunFileCapBytes;
  put(std::string(kDocs) + "exact.md", std::string(cap, 'a'));
  EXPECT_EQ(read_ok("0-inputs/exact.md"), std::string(cap, 'a'));

  // A two-byte character cut by the cap comes out as U+FFFD.
  put(std::string(kDocs) + "big.md", std::string(cap - 1, 'b') + "\xC3\xA9" + std::string(1024 * 1024, 'c'));
  std::string text = read_ok("0-inputs/big.md");
  std::string note = "\n\n_\xE2\x80\xA6 file truncated at 4 MiB; open in an external editor for the full contents._";
  EXPECT_EQ(text, std::string(cap - 1, 'b') + "\xEF\xBF\xBD" + note);

  put(std::string(kDocs) + "latin1.md", "caf\xE9!");
  EXPECT_EQ(read_ok("0-inputs/latin1.md"), "caf\xEF\xBF\xBD!");

  // A three-byte character cut after two bytes is one replacement character, not two.
  put(std::string(kDocs) + "euro.md", std::string(cap - 2, 'e') + "\xE2\x82\xAC" + "tail");
  EXPECT_EQ(read_ok("0-inputs/euro.md"), std::string(cap - 2, 'e') + "\xEF\xBF\xBD" + note);
}

TEST(LossyUtf8, EachIllFormedSequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xE2\x82", "a" + r},                        // cut short at the end
      {"a\xF0\x9F\x98z", "a" + r + "z"},             // cut short before an ASCII byte
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // a new lead byte ends the broken sequence
      {"\xC0\x80", r + r},                           // overlong lead: never part of a sequence
      {"\xED\xA0\x80", r + r + r},                   // surrogate: the second byte is out of range
      {"\xF4\x90\x80\x80", r + r + r + r},           // past U+10FFFF
      {"\xE0\x80\xAF", r + r + r},                   // overlong three-byte form
      {"\x80\xBF", r + r},                           // stray continuation bytes
      {"\xFF", r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST_F(InputDocumentsTest, PreprocessedInputsById) {
  put(std::string(kDocs) + "a.md", "A");
  put(std::string(kDocs) + "b.txt", "B");
  put(std::string(kDocs) + "sub/c.md", "C");
  put(std::string(kDocs) + "README.MD", "R");
  put(std::string(kDocs) + ".md", "H");
  Json docs_json = read_run_preprocessed_inputs(kRunId).value();
  EXPECT_EQ(docs_json.size(), 2u);
  EXPECT_EQ(docs_json["a"], "A");
  EXPECT_EQ(docs_json["sub/c"], "C");
}

// A document is named after the file it came from: a Latin-1 name (an old archive's) is its id,
// byte for byte, and the path that reads it back.
TEST_F(InputDocumentsTest, DocumentsNamedInOtherBytesKeepThem) {
  put(std::string(kDocs) + "donnerstag \xe4.md", "D");
  put(std::string(kDocs) + "m\xe4rz/tag \xfc.md", "T");
  put(std::string(kDocs) + "montag.md", "M");
  Json docs_json = read_run_preprocessed_inputs(kRunId).value();
  EXPECT_EQ(docs_json.size(), 3u);
  EXPECT_EQ(docs_json.value("donnerstag \xe4", ""), "D");
  EXPECT_EQ(docs_json.value("m\xe4rz/tag \xfc", ""), "T");
  EXPECT_EQ(docs_json.value("montag", ""), "M");
  EXPECT_EQ(read_ok("0-inputs/donnerstag \xe4.md"), "D");
  EXPECT_EQ(read_ok("0-inputs/m\xe4rz/tag \xfc.md"), "T");
}

// The engine makes a folder only to hold documents, keeping the names of the input's folders: one
// named like a document that holds none stands in a document's place.
TEST_F(InputDocumentsTest, AFolderInADocumentsPlaceIsAnErrorNamingIt) {
  put(std::string(kDocs) + "diary.md/entry.md", "E");
  Json docs_json = read_run_preprocessed_inputs(kRunId).value();
  EXPECT_EQ(docs_json, Json::parse(R"({"diary.md/entry": "E"})"));
  put(std::string(kDocs) + "journal.md/kept.txt", "J");
  auto read = read_run_preprocessed_inputs(kRunId);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "read \"" + (docs() / "journal.md").string() + "\": not a regular file");
}

TEST_F(InputDocumentsTest, RepeatedIdKeepsFirstPlaceAndLastText) {
  Json out = Json::object();
  std::filesystem::path root = docs();
  put(std::string(kDocs) + "x.md", "one");
  put(std::string(kDocs) + "y.md", "y");
  put(std::string(kDocs) + "x.md.md", "two");
  ASSERT_TRUE(walk_md(root, root, out).ok());
  // Both x files map to the id x. The walk follows the folder's listing order, which the file
  // system decides: the key stands where the first x file was listed, with the last one's text.
  std::vector<std::string> listed;
  for (const auto& e : std::filesystem::directory_iterator(root)) listed.push_back(e.path().filename());
  std::vector<std::string> keys_in_listing_order;
  std::string last_x_text;
  for (const auto& name : listed) {
    std::string id = name == "y.md" ? "y" : "x";
    if (std::find(keys_in_listing_order.begin(), keys_in_listing_order.end(), id) == keys_in_listing_order.end())
      keys_in_listing_order.push_back(id);
    if (id == "x") last_x_text = name == "x.md" ? "one" : "two";
  }
  std::vector<std::string> keys;
  for (const auto& item : out.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, keys_in_listing_order);
  EXPECT_EQ(out["x"], last_x_text);
}

TEST_F(InputDocumentsTest, WalkStopsAtLinkCycle) {
  put(std::string(kDocs) + "sub/a.md", "A");
  std::filesystem::create_directory_symlink("..", docs() / "sub" / "loop");
  Json out = read_run_preprocessed_inputs(kRunId).value();
  EXPECT_EQ(out["sub/a"], "A");
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace qm::testing

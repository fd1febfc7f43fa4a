// Staging: the flat file list, path sizes and the work estimate.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "storage/input_staging.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::write_text;

// Fixture for staging. file() creates inputs of a given size under the home's "in" folder.
class StagingTest : public testing::HomeTest {
 protected:
  // Writes size bytes of 'x' and returns the path as a string.
  std::string file(const std::string& name, size_t size) {
    auto p = home.path() / "in" / name;
    write_text(p, std::string(size, 'x'));
    return p.string();
  }
};

// Per-stage call counts, in the estimate's stage order.
std::vector<uint64_t> calls_of(const WorkEstimate& w) {
  std::vector<uint64_t> out;
  for (const auto& s : w.stages) out.push_back(s.calls);
  return out;
}

// Summarize calls come from bytes/3000 + 1. For example, 100000 gives 33 + 1 = 34. Each total is
// the sum of the stages, so 6+2+34+2+32 = 76. Photos, PDFs of 1048576 bytes or more, empty files
// and missing files get the floor of 1,1,2,2,1, which totals 7. A zip of 16000 counts as 48000,
// exactly like scan.tif.
TEST_F(StagingTest, EstimateTable) {
  struct Case {
    const char* name;
    size_t size;                   // SIZE_MAX: the path does not exist
    std::vector<uint64_t> stages;  // segment, section_segment, summarize, metadata, extract
    uint64_t total;
  } cases[] = {
      {"notes.txt", 100000, {6, 2, 34, 2, 32}, 76},  {"empty.md", 0, {1, 1, 2, 2, 1}, 7},
      {"missing.txt", SIZE_MAX, {1, 1, 2, 2, 1}, 7}, {"photo.JPG", 500000, {1, 1, 2, 2, 1}, 7},
      {"scan.tif", 48000, {3, 1, 17, 2, 15}, 38},    {"small.pdf", 1048575, {65, 21, 350, 2, 341}, 779},
      {"large.pdf", 1048576, {1, 1, 2, 2, 1}, 7},    {"bundle.zip", 16000, {3, 1, 17, 2, 15}, 38},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing path is put under a "none" folder that is never created.
    std::string p = c.size == SIZE_MAX ? (home.path() / "none" / c.name).string() : file(c.name, c.size);
    auto w = estimate_work({p});
    EXPECT_EQ(calls_of(w), c.stages);
    EXPECT_EQ(w.est_llm_calls, c.total);
    EXPECT_EQ(w.file_count, 1u);
    // A missing path counts as one file with 0 bytes.
    EXPECT_EQ(w.total_bytes, c.size == SIZE_MAX ? 0 : c.size);
  }
  // With no inputs, every stage is 0. The 1,1,2,2,1 floor applies only per file.
  auto empty = estimate_work({});
  EXPECT_EQ(to_compact(to_json(empty)),
            R"({"total_bytes":0,"file_count":0,"est_llm_calls":0,"stages":[{"name":"segment","calls":0},)"
            R"({"name":"section_segment","calls":0},{"name":"summarize","calls":0},{"name":"metadata","calls":0},)"
            R"({"name":"extract","calls":0}]})");
}

// Folder contents come sorted by name, with ".hidden" before "a". The walk recurses into "a"
// without following the loop link. The missing path is dropped, and the explicitly repeated "b" is
// kept.
TEST_F(StagingTest, ExpandPathsOrderAndLinks) {
  auto f = home.path() / "F";
  write_text(f / "c", "c");
  write_text(f / "b", "b");
  write_text(f / "a" / "z", "z");
  write_text(f / ".hidden", "h");
  // A link back up the tree must not make the walk recurse without end.
  std::filesystem::create_directory_symlink(f, f / "a" / "loop");
  auto out = expand_paths({f.string(), (home.path() / "missing").string(), (f / "b").string()});
  std::vector<std::string> want = {(f / ".hidden").string(), (f / "a" / "z").string(), (f / "b").string(),
                                   (f / "c").string(), (f / "b").string()};
  EXPECT_EQ(out, want);
}

TEST_F(StagingTest, AFolderStagesEveryFileWithItsBytesAndSaysWhatItLeavesOut) {
  // Notes from an old archive: Latin-1 names beside UTF-8 ones, in a UTF-8 folder and in a
  // folder whose own name is Latin-1.
  const std::filesystem::path utf8 = home.path() / "Notizen-\xc3\xa4";
  const std::filesystem::path latin1 = home.path() / "Archiv-\xe4";
  write_text(utf8 / "alt-\xe4.md", "a");
  write_text(utf8 / "neu.md", "b");
  write_text(latin1 / "donnerstag \xe4.md", "c");
  write_text(latin1 / "m\xe4rz" / "tag.txt", "d");
  // A FIFO is not a regular file. It must be left out and logged.
  ASSERT_EQ(mkfifo((latin1 / "pipe-\xfc").c_str(), 0600), 0);
  // A dangling symlink must also be left out and logged.
  std::filesystem::create_symlink(home.path() / "gone", utf8 / "link-\xfc.md");
  std::vector<std::string> said;
  // Collects every log message during the expansion. The capture is cleared before the asserts.
  log::set_capture([&](log::Level, const std::string& m) { said.push_back(m); });
  auto out = expand_paths({utf8.string(), latin1.string(), (home.path() / "none-\xe4").string()});
  log::set_capture(nullptr);
  std::vector<std::string> want = {(utf8 / "alt-\xe4.md").string(), (utf8 / "neu.md").string(),
                                   (latin1 / "donnerstag \xe4.md").string(), (latin1 / "m\xe4rz" / "tag.txt").string()};
  // Only regular files are staged, with their names kept as the raw Latin-1 bytes.
  EXPECT_EQ(out, want);
  auto said_of = [&](const std::filesystem::path& p) {
    return std::count_if(said.begin(), said.end(), [&](const std::string& m) {
      // Exactly one message is logged for each file left out, and it starts with that file's
      // quoted path.
      return m.starts_with("expand_paths: left out " + quoted(p) + ": ");
    });
  };
  EXPECT_EQ(said_of(latin1 / "pipe-\xfc"), 1);
  EXPECT_EQ(said_of(utf8 / "link-\xfc.md"), 1);
  EXPECT_EQ(said_of(home.path() / "none-\xe4"), 1);
}

TEST_F(StagingTest, StatPathsRows) {
  std::string p = file("f.txt", 42);
  auto link = home.path() / "link";
  std::filesystem::create_symlink(p, link);
  // One row per input, in input order and including duplicates. The folder, the link, the missing
  // path and the repeated file each get a row.
  auto rows = stat_paths({p, (home.path() / "in").string(), link.string(), "/nonexistent", p});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].size_bytes, 42u);
  // Folders and missing paths report 0 bytes. The symlink reports its target's 42 bytes.
  EXPECT_EQ(rows[1].size_bytes, 0u);
  EXPECT_EQ(rows[2].size_bytes, 42u);
  EXPECT_EQ(rows[3].size_bytes, 0u);
  EXPECT_EQ(to_compact(to_json(rows[4])), R"({"path":")" + p + R"(","size_bytes":42})");
}

TEST_F(StagingTest, PathsHoldingANulNameNoFile) {
  // The text before the NUL is a real file; the path as sent is not.
  std::string real = file("notes.txt", 100000);
  std::string with_nul = real + std::string(1, '\0') + "x";
  EXPECT_EQ(expand_paths({with_nul}), std::vector<std::string>{});
  EXPECT_EQ(stat_paths({with_nul}).at(0).size_bytes, 0u);
  auto w = estimate_work({with_nul});
  EXPECT_EQ(w.total_bytes, 0u);
  // A path cut by a NUL is treated as missing: 0 bytes, with the per-file floor of 7 calls.
  EXPECT_EQ(w.est_llm_calls, 7u);
}

TEST(StagedExtension, IsTakenFromTheLastNamedComponent) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {{"/in/bundle.ZIP", "zip"},     {"/in/bundle.ZIP/", "zip"},
               {"/in/bundle.ZIP/.", "zip"},   {"/in/bundle.ZIP//./", "zip"},
               {"/in/bundle.ZIP/sub/..", ""}, {"/in/.hidden", ""},
               {"/in/notes.tar.Gz", "gz"},    {"/in/plain", ""},
               {"/in/bad.\xff", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The extension comes from the last named component, lowercased. Trailing "/" and "." are
    // skipped, while ".." yields none. A leading-dot name, a name without a dot and a non-UTF-8
    // extension yield "".
    EXPECT_EQ(lower_extension(c.path), c.ext);
  }
}

TEST_F(StagingTest, AZipIsEstimatedAtThreeTimesItsSize) {
  // 30,000 bytes: summarized in 30000/3000 + 1 = 11 calls as text, 90000/3000 + 1 = 31 as a zip,
  // whatever the case of the extension.
  const std::string bytes(30000, 'x');
  struct Case {
    const char* name;
    uint64_t summarize;
    uint64_t segment;
  } cases[] = {{"notes.txt", 11, 1}, {"Archive.ZIP", 31, 5}, {"archive.zip", 31, 5}, {"zip", 11, 1}};
  // A bare "zip" with no dot is estimated as text, at 11 and 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = home.path() / "in" / c.name;
    write_text(file, bytes);
    auto w = estimate_work({file.string()});
    EXPECT_EQ(w.total_bytes, 30000u);
    // Stage 0 is segment: 1 call for text, 5 for a zip of the same size.
    EXPECT_EQ(w.stages.at(0).calls, c.segment);
    EXPECT_EQ(w.stages.at(2).calls, c.summarize);
  }
}

}  // namespace
}  // namespace qm

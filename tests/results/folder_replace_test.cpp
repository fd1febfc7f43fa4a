// Replacing a folder of notes when a read of the old copy fails: the user's own entries are never
// taken for absent. The failure is made by running out of descriptors (EMFILE) at a chosen
// point, which no permission bit can stand in for when the tests run as root.
#include "results/folder_replace.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/descriptors_taken.hpp"
#include "support/folder_snapshot.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::DescriptorsTaken;
using testing::snapshot_folder;
using testing::write_text;

class FolderReplaceTest : public testing::HomeTest {
 protected:
  void TearDown() override { fail_exchanges_for_tests(0); }

  fs::path parent() const { return home.path() / "Exports"; }
  fs::path folder() const { return parent() / "Work"; }

  FolderReplacement replacement(int parent_fd) const {
    return {parent_fd, "Work",          folder().native(),
            0777,      InPlace::refuse, [](std::string_view n) { return !n.starts_with('.') && n != "mine.md"; }};
  }

  static Status write_notes(int stage_fd, const std::string& text) {
    return write_file_at(stage_fd, "index.md", text, 0644, true);
  }
};

// The old copy cannot be opened once the new one is in place: the write fails and says why, the
// user's entries stay (in the old copy beside the folder), and the next replacement carries them
// over, with an exchange and without one (a USB stick).
TEST_F(FolderReplaceTest, UserEntriesTheCarryOverCannotReadAreKeptAndCarriedOverNextTime) {
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    fs::remove_all(parent());
    fail_exchanges_for_tests(exchange ? 0 : EINVAL);
    write_text(folder() / "index.md", "old");
    write_text(folder() / ".obsidian" / "app.json", "{\"theme\": 1}");
    write_text(folder() / "mine.md", "the user's own");
    UniqueFd parent_fd(open(parent().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent_fd);

    std::optional<DescriptorsTaken> starved;
    // One descriptor left: enough to open the new copy, none for the old one.
    Status s = replace_folder(replacement(parent_fd.get()), [&](int stage_fd) {
      Status written = write_notes(stage_fd, "new");
      starved.emplace(1);
      return written;
    });
    starved.reset();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("keep your own files: read the earlier copy of \"" + folder().string() + "\""),
              std::string::npos)
        << s.error();
    EXPECT_NE(s.error().find("Too many open files"), std::string::npos) << s.error();
    // The user's entries are somewhere under the parent, whole.
    int found = 0;
    for (const auto& [rel, what] : snapshot_folder(parent())) {
      if (rel.ends_with(".obsidian/app.json") && what == "file:{\"theme\": 1}") ++found;
      if (rel.ends_with("/mine.md") && what == "file:the user's own") ++found;
    }
    EXPECT_EQ(found, 2);

    ASSERT_TRUE(
        replace_folder(replacement(parent_fd.get()), [](int stage_fd) { return write_notes(stage_fd, "newer"); }));
    EXPECT_EQ(snapshot_folder(parent()), (testing::FolderSnapshot{{"Work", "folder"},
                                                                  {"Work/.obsidian", "folder"},
                                                                  {"Work/.obsidian/app.json", "file:{\"theme\": 1}"},
                                                                  {"Work/index.md", "file:newer"},
                                                                  {"Work/mine.md", "file:the user's own"}}));
  }
}

// What a replacement cut short left beside the folder is removed only once its user entries are
// carried over: a folder that cannot be opened leaves everything where it is.
TEST_F(FolderReplaceTest, LeftoversAreKeptWhileTheFolderCannotBeRead) {
  write_text(folder() / "index.md", "new");
  write_text(parent() / ".Work.quillmere-old" / "index.md", "old");
  write_text(parent() / ".Work.quillmere-old" / "mine.md", "the user's own");
  UniqueFd parent_fd(open(parent().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent_fd);
  const auto before = snapshot_folder(parent());
  Status s = [&] {
    DescriptorsTaken starved(0);
    return finish_interrupted_replacement(replacement(parent_fd.get()));
  }();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("open \"" + folder().string() + "\": Too many open files", 0), 0u) << s.error();
  EXPECT_EQ(snapshot_folder(parent()), before);

  ASSERT_TRUE(finish_interrupted_replacement(replacement(parent_fd.get())));
  EXPECT_EQ(snapshot_folder(parent()), (testing::FolderSnapshot{{"Work", "folder"},
                                                                {"Work/index.md", "file:new"},
                                                                {"Work/mine.md", "file:the user's own"}}));
}

}  // namespace
}  // namespace qm

// Whole-file replacement through a temporary sibling.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

class AtomicWriteTest : public testing::HomeTest {
 protected:
  std::filesystem::path dir() const { return home.path() / "d"; }
  void SetUp() override { std::filesystem::create_directories(dir()); }
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(AtomicWriteTest, ReplacesTheContentAndLeavesNoTemporaryFile) {
  const auto file = dir() / "a.json";
  write_text(file, "old");
  ASSERT_TRUE(write_file_atomic(file, "new\n"));
  EXPECT_EQ(read_text(file), "new\n");
  EXPECT_FALSE(std::filesystem::exists(dir() / "a.json.tmp"));
}

TEST_F(AtomicWriteTest, AStaleTemporaryFileDoesNotLendItsPermissions) {
  const auto file = dir() / ".env";
  write_text(dir() / ".env.tmp", "stale");
  std::filesystem::permissions(dir() / ".env.tmp", std::filesystem::perms::all);
  ASSERT_TRUE(write_file_atomic(file, "KEY=v\n", 0600));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_text(file), "KEY=v\n");
}

TEST_F(AtomicWriteTest, AFailedStepIsNamedAndTheTargetKept) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> arrange;
    AtomicWriteLabels labels;
    std::string error_prefix;
    bool target_kept;  // the target existed before and still holds its content
  } cases[] = {
      {"temporary name taken by a folder",
       [](const auto& file) {
         write_text(file, "old");
         std::filesystem::create_directory(file.string() + ".tmp");
       },
       {"write tmp", "rename x"}, "write tmp: ", true},
      {"target is a folder",
       [](const auto& file) {
         std::filesystem::create_directories(file / "inside");
       },
       {"write tmp", "rename x"}, "rename x: ", false},
      {"no labels: the system's text alone",
       [](const auto& file) { std::filesystem::create_directories(file / "inside"); }, {}, "Is a directory", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir() / ("f" + std::to_string(n++));
    c.arrange(file);
    Status s = write_file_atomic(file, "new", 0666, c.labels);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind(c.error_prefix, 0), 0u) << s.error();
    if (c.target_kept) EXPECT_EQ(read_text(file), "old");
    else EXPECT_TRUE(std::filesystem::is_directory(file));
    // What this call made of the temporary file is gone; a folder in its place was not ours.
    EXPECT_EQ(std::filesystem::exists(file.string() + ".tmp"), c.target_kept);
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(ExistenceChecks, FollowLinksAndRefuseANul) {
  testing::TempHome home;
  const auto dir = home.path() / "d";
  std::filesystem::create_directories(dir);
  testing::write_text(dir / "f", "x");
  std::filesystem::create_symlink(dir / "f", dir / "to_f");
  std::filesystem::create_symlink(dir, dir / "to_d");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  struct Case {
    std::string path;
    bool exists, is_dir, is_regular;
  } cases[] = {
      {(dir / "f").string(), true, false, true},
      {(dir / "to_f").string(), true, false, true},
      {(dir / "to_d").string(), true, true, false},
      {(dir / "dangling").string(), false, false, false},
      {(dir / "missing").string(), false, false, false},
      // Cut at the NUL the path would name the folder itself.
      {dir.string() + std::string("\0/f", 3), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_exists(c.path), c.exists);
    EXPECT_EQ(is_dir_following_links(c.path), c.is_dir);
    EXPECT_EQ(is_regular_following_links(c.path), c.is_regular);
  }
}

}  // namespace
}  // namespace qm

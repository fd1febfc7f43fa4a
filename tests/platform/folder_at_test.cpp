// The walk through open folders: a link is never entered, an entry that vanishes while the walk
// runs is passed by and the walk goes on.
#include "platform/folder_at.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

TEST(WalkTreeAt, PassesLinksByAndGoesOnPastAVanishedEntry) {
  testing::TempHome home;
  const fs::path top = home.path() / "top";
  const fs::path outside = home.path() / "outside";
  write_text(outside / "page.md", "x");
  for (const char* name : {"a/one", "b/two", "c/three", "d/four"}) write_text(top / name, "x");
  fs::create_directory_symlink(outside, top / "a" / "link");
  fs::create_directory_symlink(outside, top / "ba");
  const int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> seen;
  walk_tree_at(fd, [&](const TreeEntry& e) {
    seen.push_back(e.path);
    // Visiting "b" takes "c" (listed already) away, as another process might.
    if (e.path == "b") fs::remove_all(top / "c");
    return WalkStep::descend;
  });
  close(fd);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/link", "a/one", "b", "b/two", "ba", "d", "d/four"}));
}

TEST(RemoveTreeAt, RemovesALinkNeverWhatItLeadsTo) {
  testing::TempHome home;
  const fs::path outside = home.path() / "outside";
  write_text(outside / "page.md", "x");
  write_text(home.path() / "top" / "sub" / "file", "x");
  fs::create_directory_symlink(outside, home.path() / "top" / "sub" / "link");
  fs::create_directory_symlink(outside, home.path() / "top" / "link");
  const int fd = open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(remove_tree_at(fd, "top"));
  EXPECT_TRUE(remove_tree_at(fd, "top"));  // nothing there is fine
  close(fd);
  EXPECT_FALSE(fs::exists(home.path() / "top"));
  EXPECT_TRUE(fs::exists(outside / "page.md"));
}

}  // namespace
}  // namespace qm

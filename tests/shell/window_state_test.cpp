#include "shell/window_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::HomeTest;
using testing::read_text;
using testing::write_text;

class WindowStateTest : public HomeTest {
 protected:
  std::filesystem::path file() const { return home.config_dir() / ".window-state.json"; }
};

TEST_F(WindowStateTest, RoundTripKeepsOtherWindows) {
  EXPECT_EQ(window_state_file(), file());
  write_text(file(), R"({"other": {"width": 5, "height": 6}})");
  WindowGeometry g;
  g.width = 1500;
  g.height = 950;
  g.x = 20;
  g.y = 30;
  g.maximized = true;
  ASSERT_TRUE(save_window_geometry(file(), "main", g));
  auto back = load_window_geometry(file(), "main", 1024, 768);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 1500);
  EXPECT_EQ(back->height, 950);
  EXPECT_EQ(back->x, 20);
  EXPECT_EQ(back->y, 30);
  EXPECT_TRUE(back->maximized);
  EXPECT_NE(read_text(file()).find("\"other\""), std::string::npos);
}

TEST_F(WindowStateTest, StoredSizesBelowTheMinimumAreRaised) {
  write_text(file(), R"({"main": {"width": 300, "height": 200, "x": 1}})");
  auto g = load_window_geometry(file(), "main", 1024, 768);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1024);
  EXPECT_EQ(g->height, 768);
  EXPECT_FALSE(g->x) << "a position needs both coordinates";
}

TEST_F(WindowStateTest, UnusableFilesGiveNothing) {
  EXPECT_FALSE(load_window_geometry(file(), "main", 1, 1));
  for (const char* text :
       {"not json", "[1,2]", R"({"main": 3})", R"({"main": {"width": "1440", "height": 900}})",
        R"({"main": {"width": 0, "height": 900}})", R"({"main": {"width": 99999999999, "height": 9}})"}) {
    write_text(file(), text);
    EXPECT_FALSE(load_window_geometry(file(), "main", 1, 1)) << text;
  }
  // A file of another form is replaced on the next save.
  WindowGeometry g;
  g.width = 1440;
  g.height = 900;
  ASSERT_TRUE(save_window_geometry(file(), "main", g));
  EXPECT_TRUE(load_window_geometry(file(), "main", 1, 1));
}

// A file that is no JSON is not written over as if it held nothing: it is set aside beside itself,
// and the save makes a fresh one.
TEST_F(WindowStateTest, AFileThatIsNoJsonIsSetAsideBeforeTheSave) {
  WindowGeometry g;
  g.width = 1440;
  g.height = 900;
  for (const std::string text : {"not json", R"({"other": {"width": 5, "height": 6},})", "", "{\"main\xFF\": 1}"}) {
    std::filesystem::remove_all(home.config_dir());
    write_text(file(), text);
    ASSERT_TRUE(save_window_geometry(file(), "main", g)) << text;
    EXPECT_TRUE(load_window_geometry(file(), "main", 1, 1)) << text;
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(home.config_dir()))
      if (e.path().filename().string().rfind(".window-state.json.unreadable-", 0) == 0)
        aside.push_back(read_text(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{text});
  }
}

// The configuration folder also holds the key file: the first save makes it the user's alone,
// whatever the umask lets others have.
TEST_F(WindowStateTest, TheFirstSaveMakesAPrivateFolder) {
  std::filesystem::remove_all(file().parent_path());
  const mode_t old_umask = umask(022);
  WindowGeometry g;
  g.width = 1440;
  g.height = 900;
  const Status saved = save_window_geometry(file(), "main", g);
  umask(old_umask);
  ASSERT_TRUE(saved) << saved.error();
  struct stat st {};
  ASSERT_EQ(stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace qm

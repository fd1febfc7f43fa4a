#include "shell/window_state.hpp"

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
  // A damaged file is replaced on the next save.
  WindowGeometry g;
  g.width = 1440;
  g.height = 900;
  ASSERT_TRUE(save_window_geometry(file(), "main", g));
  EXPECT_TRUE(load_window_geometry(file(), "main", 1, 1));
}

// The first window fits the screen it opens on: a 1280 x 800 screen with a 25 px menu bar gets
// a page of at most 1280 x 775; a screen smaller than the minimum still gets the minimum.
TEST(FitPageToWorkArea, TheWindowFitsTheWorkArea) {
  const WindowSize wanted{1440, 900}, minimum{1024, 743};
  struct Case {
    const char* name;
    WindowSize work_area;
    WindowSize want;
  } cases[] = {
      {"a large screen keeps the size", {2560, 1400}, {1440, 900}},
      {"exactly fits", {1440, 925}, {1440, 900}},
      {"1280 x 800 screen", {1280, 800}, {1280, 775}},
      {"1024 x 768 screen with a panel", {1024, 740}, {1024, 743}},
      {"smaller than the minimum", {800, 600}, {1024, 743}},
      {"unknown work area", {0, 0}, {1440, 900}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_page_to_work_area(wanted, minimum, 25, c.work_area), c.want) << c.name;
}

}  // namespace
}  // namespace qm

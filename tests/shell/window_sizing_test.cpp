#include "shell/window_sizing.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace qm {

// Sizes and places as a reader writes them, in a failure's message.
void PrintTo(const WindowSize& s, std::ostream* out) { *out << s.width << "x" << s.height; }
void PrintTo(const ScreenPoint& p, std::ostream* out) { *out << p.x << "," << p.y; }

namespace {

// The window may be as small as the screen it is on, never larger than the configured minimum.
TEST(MinimumWindowSize, TheMinimumFitsTheScreen) {
  const WindowSize configured{1024, 768};
  struct Case {
    const char* name;
    WindowSize space;
    WindowSize want;
  } cases[] = {
      {"a large screen keeps the minimum", {1920, 1050}, {1024, 768}},
      {"a pixel more than the minimum", {1025, 769}, {1024, 768}},
      {"exactly the minimum: a pixel left, so that it can be maximized", {1024, 768}, {1023, 767}},
      {"a 1366 x 768 laptop under a 27 px top bar", {1366, 741}, {1024, 740}},
      {"1280 x 800 at scale 2 less a 37 px title bar", {1280, 763}, {1024, 762}},
      {"800 x 600", {800, 600}, {799, 599}},
      {"unknown space", {0, 0}, {1024, 768}},
      {"only the height known", {0, 700}, {1024, 699}},
      {"a room of one pixel", {1, 1}, {1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(minimum_window_size(configured, c.space), c.want) << c.name;
}

// The room the window itself may take: the work area less the frame, and where the display does
// not tell its panels, less a panel too. The sizes are the desktops users have.
TEST(SpaceForWindow, TheFrameAndAnUntoldPanelAreLeftOut) {
  struct Case {
    const char* name;
    WindowSize work_area, frame;
    bool panels_told;
    WindowSize want;
  } cases[] = {
      {"X11 without a window manager: no frame", {1600, 1000}, {0, 0}, true, {1600, 1000}},
      {"X11, openbox's frame measured, a 30 px panel told", {1366, 738}, {2, 25}, true, {1364, 713}},
      {"X11, the frame not measured yet: a 47 px title bar", {1280, 720}, {0, 47}, true, {1280, 673}},
      {"Wayland 1366 x 768: a title bar and a panel", {1366, 768}, {0, 47}, false, {1366, 768 - 47 - 48}},
      {"Wayland 800 x 600", {800, 600}, {0, 47}, false, {800, 600 - 47 - 48}},
      {"no monitor to ask", {0, 0}, {0, 47}, false, {0, 0}},
      {"a frame taller than the screen", {640, 40}, {0, 47}, true, {640, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(space_for_window(c.work_area, c.frame, c.panels_told), c.want) << c.name;
  // Whatever a desktop takes around it, the minimum fits the room: a 1362 x 711 tile under a
  // 30 px panel on a 1366 x 768 Wayland screen holds the window at its minimum.
  const WindowSize minimum = minimum_window_size({1024, 768}, space_for_window({1366, 768}, {0, 47}, false));
  EXPECT_LE(minimum.height, 711);
}

TEST(MinimumWindowSize, TheSmallestPageLeavesRoomForTheMenuBar) {
  EXPECT_EQ(minimum_page_size({1024, 768}, 25), (WindowSize{1024, 743}));
  EXPECT_EQ(minimum_page_size({1024, 768}, 0), (WindowSize{1024, 768})) << "no menu bar in the window";
  EXPECT_EQ(minimum_page_size({800, 20}, 25), (WindowSize{800, 0}));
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

// Under mutter the window opens covering no more of the work area than mutter leaves normal. The
// sizes are those measured under mutter 43 on X11 (a 37 px title bar, a 27 px panel): 1098 x 700
// with its title bar stayed normal on 1366 x 741, 1099 x 700 was maximized.
TEST(FitBelowAutoMaximize, TheWindowCoversNoMoreThanMutterLeavesNormal) {
  const WindowSize frame{0, 37}, minimum{1024, 640};
  const int menu_bar = 25;
  struct Case {
    const char* name;
    WindowSize page, work_area;
    WindowSize want;
  } cases[] = {
      {"measured: the largest window left normal", {1098, 675}, {1366, 741}, {1098, 675}},
      {"measured: a pixel wider is maximized", {1099, 675}, {1366, 741}, {1098, 675}},
      {"1366 x 768 under a panel: narrower, as tall as the room", {1366, 679}, {1366, 741}, {1092, 679}},
      {"1600 x 900 under a panel", {1440, 811}, {1600, 873}, {1280, 811}},
      {"1280 x 720: as narrow as the smallest page, it covers exactly the share",
       {1280, 658},
       {1280, 720},
       {1024, 658}},
      {"a screen the smallest page covers: the smallest page", {1280, 600}, {1100, 700}, {1024, 640}},
      {"narrower than the smallest page can go: lower", {1100, 900}, {1200, 900}, {1024, 781}},
      {"a small page stays", {1000, 600}, {1366, 741}, {1000, 600}},
      {"unknown work area", {1440, 900}, {0, 0}, {1440, 900}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_below_auto_maximize(c.page, minimum, menu_bar, frame, c.work_area), c.want) << c.name;
  }
}

// What a session keeps as the size and place the window returns to, from the sizes and places it
// saw and when (in milliseconds). Places are seen only where the display tells them (X11).
TEST(NormalGeometry, KeepsTheUsersOwnSizeAndPlace) {
  struct Seen {
    WindowSize page;
    bool normal;
    int64_t ms;
    std::optional<ScreenPoint> place = std::nullopt;
  };
  struct Case {
    const char* name;
    WindowSize wanted, opened;
    std::vector<Seen> seen;
    WindowSize want;
    std::optional<ScreenPoint> want_place = std::nullopt;
  } cases[] = {
      {"nothing seen: the size it was opened for", {1196, 800}, {1024, 700}, {}, {1196, 800}},
      {"a small screen forced the size", {1196, 800}, {1024, 700}, {{{1024, 700}, true, 0}}, {1196, 800}},
      {"the user resized it there",
       {1196, 800},
       {1024, 700},
       {{{1024, 700}, true, 0}, {{1100, 650}, true, 9000}},
       {1100, 650}},
      {"maximized from the start", {1440, 900}, {1440, 900}, {{{1600, 975}, false, 0}}, {1440, 900}},
      {"tiled the whole session",
       {1440, 900},
       {1440, 900},
       {{{796, 573}, false, 0}, {{1020, 673}, false, 5000}},
       {1440, 900}},
      {"resized, then maximized",
       {1440, 900},
       {1440, 900},
       {{{1300, 850}, true, 0}, {{1600, 975}, false, 5000}},
       {1300, 850}},
      {"maximized, then back to the user's size",
       {1440, 900},
       {1440, 900},
       {{{1600, 975}, false, 0}, {{1280, 820}, true, 5000}},
       {1280, 820}},
      {"an empty size is not a size", {1440, 900}, {1440, 900}, {{{0, 0}, true, 0}}, {1440, 900}},
      // xfwm4 and icewm give the maximized size before they say the window is maximized.
      {"resized, then maximized, its size told before its state",
       {1440, 900},
       {1440, 900},
       {{{1300, 850}, true, 0}, {{1440, 791}, true, 5000}, {{1440, 791}, false, 5002}},
       {1300, 850}},
      {"maximized from the start of a restored size, its size told first",
       {1100, 760},
       {1100, 760},
       {{{1100, 760}, true, 0}, {{1440, 791}, true, 3000}, {{1440, 791}, false, 3001}},
       {1100, 760}},
      // fluxbox takes the frame's border away first: the window grows a few pixels, then is maximized.
      {"a step towards the maximized size first",
       {1100, 760},
       {1100, 760},
       {{{1100, 771}, true, 4000}, {{1100, 771}, false, 4010}, {{1440, 773}, false, 4020}},
       {1100, 760}},
      {"maximized, its state told before its size",
       {1440, 900},
       {1440, 900},
       {{{1300, 850}, true, 0}, {{1300, 850}, false, 5000}, {{1440, 791}, false, 5001}},
       {1300, 850}},
      {"restored, then maximized again with a step first",
       {1100, 760},
       {1100, 760},
       {{{1100, 771}, true, 4000},
        {{1440, 773}, false, 4020},
        {{1438, 760}, false, 6000},
        {{1100, 760}, true, 6010},
        {{1100, 771}, true, 8000},
        {{1440, 773}, false, 8020}},
       {1100, 760}},
      {"a drag, then maximized a while later",
       {1440, 900},
       {1440, 900},
       {{{1400, 880}, true, 0}, {{1350, 860}, true, 40}, {{1300, 850}, true, 80}, {{1600, 975}, false, 6000}},
       {1300, 850}},
      // The place goes with the size: a window manager's maximized place is not the user's.
      {"dragged, then maximized a while later: the dragged place",
       {1300, 850},
       {1300, 850},
       {{{1300, 850}, true, 0, ScreenPoint{300, 200}},
        {{1300, 850}, true, 3000, ScreenPoint{650, 160}},
        {{1300, 850}, true, 3040, ScreenPoint{700, 150}},
        {{1600, 975}, false, 6000, ScreenPoint{0, 27}}},
       {1300, 850},
       ScreenPoint{700, 150}},
      {"maximized, its size and place told before its state",
       {1300, 850},
       {1300, 850},
       {{{1300, 850}, true, 0, ScreenPoint{700, 150}},
        {{1600, 975}, true, 5000, ScreenPoint{0, 27}},
        {{1600, 975}, false, 5002, ScreenPoint{0, 27}}},
       {1300, 850},
       ScreenPoint{700, 150}},
      {"maximized on a second monitor: the place there",
       {1300, 850},
       {1300, 850},
       {{{1300, 850}, true, 0, ScreenPoint{1900, 120}}, {{1920, 1053}, false, 5000, ScreenPoint{1366, 27}}},
       {1300, 850},
       ScreenPoint{1900, 120}},
      {"tiled: the place before the tile",
       {1300, 850},
       {1300, 850},
       {{{1300, 850}, true, 0, ScreenPoint{700, 150}}, {{683, 741}, false, 5000, ScreenPoint{0, 27}}},
       {1300, 850},
       ScreenPoint{700, 150}},
      {"maximized from the start, never normal: no place",
       {1300, 850},
       {1300, 850},
       {{{1600, 975}, false, 0, ScreenPoint{0, 27}}},
       {1300, 850}},
      {"maximized from the start, then restored and moved",
       {1300, 850},
       {1300, 850},
       {{{1600, 975}, false, 0, ScreenPoint{0, 27}},
        {{1300, 850}, true, 4000, ScreenPoint{300, 200}},
        {{1300, 850}, true, 8000, ScreenPoint{500, 100}},
        {{1600, 975}, false, 12000, ScreenPoint{0, 27}}},
       {1300, 850},
       ScreenPoint{500, 100}},
      {"moved on a screen that tells no place (Wayland)",
       {1300, 850},
       {1300, 850},
       {{{1200, 800}, true, 0}, {{1600, 975}, false, 5000}},
       {1200, 800}},
  };
  for (const Case& c : cases) {
    NormalGeometry normal(c.wanted, c.opened);
    for (const Seen& s : c.seen) normal.observe(s.page, s.place, s.normal, s.ms);
    EXPECT_EQ(normal.size(), c.want) << c.name;
    EXPECT_EQ(normal.place(), c.want_place) << c.name;
  }
}

// A place saved on a larger screen opens inside the work area of the screen it opens on, moved
// no more than needed; the sizes are of the window with its frame.
TEST(PlaceInWorkArea, TheFrameLandsInTheWorkArea) {
  struct Case {
    const char* name;
    ScreenPoint place;
    WindowSize framed;
    ScreenArea area;
    ScreenPoint want;
  } cases[] = {
      {"inside stays", {100, 80}, {1102, 809}, {0, 60, 1440, 840}, {100, 80}},
      {"saved on a larger screen", {900, 500}, {1102, 809}, {0, 60, 1440, 840}, {338, 91}},
      {"fluxbox's 1024 x 600 screen", {480, 300}, {1024, 580}, {0, 0, 1024, 600}, {0, 20}},
      {"under a top panel", {40, 0}, {800, 500}, {0, 30, 1366, 738}, {40, 30}},
      {"left of the screen", {-300, 200}, {800, 500}, {0, 0, 1366, 768}, {0, 200}},
      {"on a second monitor to the right", {1700, 100}, {800, 500}, {1366, 0, 1920, 1080}, {1700, 100}},
      {"past a second monitor", {3500, 100}, {800, 500}, {1366, 0, 1920, 1080}, {2486, 100}},
      {"larger than the area: its top left corner", {50, 50}, {1500, 900}, {0, 30, 1366, 738}, {0, 30}},
      {"unknown area", {900, 500}, {1102, 809}, {0, 0, 0, 0}, {900, 500}},
  };
  for (const Case& c : cases) EXPECT_EQ(place_in_work_area(c.place, c.framed, c.area), c.want) << c.name;
}

// A dialog larger than the room its screen leaves is made as small as the room, in each direction
// on its own.
TEST(FitWithin, ADialogFitsTheRoom) {
  struct Case {
    const char* name;
    WindowSize size, space;
    WindowSize want;
  } cases[] = {
      {"the file chooser on 1366 x 768 under a panel", {1096, 822}, {1356, 704}, {1096, 704}},
      {"on 800 x 600", {1096, 822}, {790, 566}, {790, 566}},
      {"room enough", {1096, 822}, {1590, 966}, {1096, 822}},
      {"unknown room", {1096, 822}, {0, 0}, {1096, 822}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_within(c.size, c.space), c.want) << c.name;
}

// The place stored is the one the window returns to in its normal state, maximized or tiled too,
// where the display server says where the window is and it is not where a small screen forced it;
// otherwise the place stored before stays.
TEST(GeometryToSave, ThePlaceIsKeptOnlyWhereItIsKnown) {
  WindowGeometry stored;
  stored.width = 1300;
  stored.height = 850;
  stored.x = 40;
  stored.y = 60;
  struct Case {
    const char* name;
    std::optional<std::pair<int, int>> position;
    bool maximized;
    bool have_stored;
    std::optional<int> x, y;
    std::optional<std::pair<int, int>> forced = std::nullopt;
  } cases[] = {
      {"known and normal", std::pair{100, 120}, false, true, 100, 120},
      {"maximized: the place it returns to", std::pair{700, 150}, true, true, 700, 150},
      {"unknown (Wayland): the place stored before", std::nullopt, false, true, 40, 60},
      {"unknown and nothing stored", std::nullopt, false, false, std::nullopt, std::nullopt},
      {"maximized from the start and never restored: the place stored before", std::nullopt, true, true, 40, 60},
      {"where the screen forced it: the place stored before", std::pair{0, 27}, false, true, 40, 60, std::pair{0, 27}},
      {"maximized from where the screen forced it", std::pair{0, 27}, true, true, 40, 60, std::pair{0, 27}},
      {"forced, nothing stored: no place", std::pair{0, 27}, false, false, std::nullopt, std::nullopt,
       std::pair{0, 27}},
      {"moved on from where it was forced", std::pair{90, 27}, false, true, 90, 27, std::pair{0, 27}},
  };
  for (const Case& c : cases) {
    WindowNow now;
    now.normal_page = {1280, 820};
    now.normal_position = c.position;
    now.forced_position = c.forced;
    now.maximized = c.maximized;
    const WindowGeometry g = geometry_to_save(now, c.have_stored ? std::optional(stored) : std::nullopt);
    EXPECT_EQ(g.x, c.x) << c.name;
    EXPECT_EQ(g.y, c.y) << c.name;
    EXPECT_EQ((WindowSize{g.width, g.height}), (WindowSize{1280, 820})) << c.name;
    EXPECT_EQ(g.maximized, c.maximized) << c.name;
  }
}

}  // namespace
}  // namespace qm

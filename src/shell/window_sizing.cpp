#include "shell/window_sizing.hpp"

#include <algorithm>

namespace qm {

WindowSize space_for_window(WindowSize work_area, WindowSize frame, bool panels_told) {
  // With an unknown work area, a default-constructed WindowSize is returned.
  if (work_area.width <= 0 || work_area.height <= 0) return {};
  const int panel = panels_told ? 0 : kUntoldPanelHeight;
  // Example with panels told: a 1920x1080 area and a 10x40 frame give 1910x1040. Each side is
  // floored at 1, so the result stays positive.
  return {std::max(work_area.width - frame.width, 1), std::max(work_area.height - frame.height - panel, 1)};
}

WindowSize fit_within(WindowSize size, WindowSize space) {
  WindowSize fitted = size;
  // A space side of zero or less leaves that side of size unchanged.
  if (space.width > 0) fitted.width = std::min(fitted.width, space.width);
  if (space.height > 0) fitted.height = std::min(fitted.height, space.height);
  return fitted;
}

namespace {

// The start of a span of length size moved the least into [start, start + room): to start when
// it is longer than the room.
int clamp_span(int at, int size, int start, int room) { return std::max(std::min(at, start + room - size), start); }

}  // namespace

// Example for an area at x 0, width 1000: a window 400 wide at x 800 moves to min(800, 600) = 600.
// A window 1200 wide gets min(800, -200) = -200, which is raised to 0, so its start edge stays
// visible.
ScreenPoint place_in_work_area(ScreenPoint place, WindowSize framed, ScreenArea work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) return place;
  return {clamp_span(place.x, framed.width, work_area.x, work_area.width),
          clamp_span(place.y, framed.height, work_area.y, work_area.height)};
}

WindowSize minimum_window_size(WindowSize configured, WindowSize space) {
  // A window manager (mutter) does not maximize a window whose minimum fills its work area: where
  // the room holds the minimum down, a pixel of it is left.
  const auto held = [](int wanted, int room) { return room > 0 && room <= wanted ? std::max(room - 1, 1) : wanted; };
  // Example: configured width 1200 in a room of 1000 gives 999, and a room of exactly 1200 gives
  // 1199. A room of 1300, or an unknown room, keeps 1200.
  return {held(configured.width, space.width), held(configured.height, space.height)};
}

WindowSize minimum_page_size(WindowSize minimum_window, int menu_bar) {
  // Only the height loses the menu bar, and it is floored at 0.
  return {minimum_window.width, std::max(minimum_window.height - menu_bar, 0)};
}

WindowSize fit_page_to_work_area(WindowSize wanted, WindowSize minimum_page, int menu_bar, WindowSize work_area) {
  WindowSize fitted = wanted;
  // The wanted size is clipped to the work area, but the minimum page wins, so the result can
  // still exceed the area.
  if (work_area.width > 0) fitted.width = std::max(std::min(wanted.width, work_area.width), minimum_page.width);
  if (work_area.height > 0) {
    fitted.height = std::max(std::min(wanted.height, work_area.height - menu_bar), minimum_page.height);
  }
  return fitted;
}

WindowSize fit_below_auto_maximize(WindowSize page, WindowSize minimum_page, int menu_bar, WindowSize frame,
                                   WindowSize work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) return page;
  // The area product is computed in 64 bits so that large screens cannot overflow int. The width
  // is solved first at the current framed height. The height is then recomputed at the fitted
  // width. Each side is clamped between the minimum and the current page size, so the minimum can
  // keep the result above the limit.
  const int64_t most = int64_t{work_area.width} * work_area.height * kAutoMaximizePercent / 100;
  const int64_t framed_height = int64_t{page.height} + menu_bar + frame.height;
  WindowSize fitted = page;
  if ((page.width + frame.width) * framed_height <= most) return fitted;
  const int64_t width = most / framed_height - frame.width;
  fitted.width = static_cast<int>(std::max<int64_t>(std::min<int64_t>(width, page.width), minimum_page.width));
  const int64_t height = most / (fitted.width + frame.width) - menu_bar - frame.height;
  fitted.height = static_cast<int>(std::max<int64_t>(std::min<int64_t>(height, page.height), minimum_page.height));
  return fitted;
}

WindowGeometry geometry_to_save(const WindowNow& now, const std::optional<WindowGeometry>& stored) {
  WindowGeometry g;
  g.width = now.normal_page.width;
  g.height = now.normal_page.height;
  // The live normal position is stored only when it is known and differs from a forced position.
  // Otherwise the previously stored position is kept, and with nothing stored, g's own defaults
  // remain.
  if (now.normal_position && now.normal_position != now.forced_position) {
    g.x = now.normal_position->first;
    g.y = now.normal_position->second;
  } else if (stored) {
    g.x = stored->x;
    g.y = stored->y;
  }
  g.maximized = now.maximized;
  g.fullscreen = now.fullscreen;
  g.visible = now.visible;
  g.decorated = now.decorated;
  return g;
}

}  // namespace qm

#include "shell/window_sizing.hpp"

#include <algorithm>

namespace qm {

WindowSize space_for_window(WindowSize work_area, WindowSize frame, bool panels_told) {
  if (work_area.width <= 0 || work_area.height <= 0) return {};
  const int panel = panels_told ? 0 : kUntoldPanelHeight;
  return {std::max(work_area.width - frame.width, 1), std::max(work_area.height - frame.height - panel, 1)};
}

WindowSize minimum_window_size(WindowSize configured, WindowSize space) {
  WindowSize minimum = configured;
  if (space.width > 0) minimum.width = std::min(minimum.width, space.width);
  if (space.height > 0) minimum.height = std::min(minimum.height, space.height);
  return minimum;
}

WindowSize minimum_page_size(WindowSize minimum_window, int menu_bar) {
  return {minimum_window.width, std::max(minimum_window.height - menu_bar, 0)};
}

WindowSize fit_page_to_work_area(WindowSize wanted, WindowSize minimum_page, int menu_bar, WindowSize work_area) {
  WindowSize fitted = wanted;
  if (work_area.width > 0) fitted.width = std::max(std::min(wanted.width, work_area.width), minimum_page.width);
  if (work_area.height > 0) {
    fitted.height = std::max(std::min(wanted.height, work_area.height - menu_bar), minimum_page.height);
  }
  return fitted;
}

WindowGeometry geometry_to_save(const WindowNow& now, const std::optional<WindowGeometry>& stored) {
  WindowGeometry g;
  g.width = now.normal_page.width;
  g.height = now.normal_page.height;
  if (now.normal && now.position) {
    g.x = now.position->first;
    g.y = now.position->second;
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

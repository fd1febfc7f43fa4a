#pragma once
// The window geometry kept between launches in ".window-state.json" of the application's
// configuration folder, one entry per window label.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qm {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x, y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

inline constexpr const char* kWindowStateFileName = ".window-state.json";
std::filesystem::path window_state_file();

// The stored geometry of the window, with its size raised to the minimum; nothing when there is
// none or the file cannot be read.
std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file, const std::string& label,
                                                   int min_width, int min_height);
// A size in the window's logical pixels.
struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The page size a window opens at: the wanted page size, made smaller where the window (the
// page with the menu bar above it) would not fit the monitor's work area, but never below the
// smallest page the window allows. An empty work area (unknown) changes nothing.
WindowSize fit_page_to_work_area(WindowSize wanted, WindowSize minimum_page, int menu_bar, WindowSize work_area);

// Stores the geometry of one window, keeping the other windows' entries.
Status save_window_geometry(const std::filesystem::path& file, const std::string& label, const WindowGeometry& g);

}  // namespace qm

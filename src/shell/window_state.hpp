#pragma once
// The window geometry kept between launches in ".window-state.json" of the application's
// configuration folder, one entry per window label.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "storage/app_paths.hpp"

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

// kWindowStateFileName (storage/app_paths.hpp) in the configuration folder.
std::filesystem::path window_state_file();

// The stored geometry of the window, with its size raised to the minimum; nothing when there is
// none or the file cannot be read.
std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file, const std::string& label,
                                                   int min_width, int min_height);
// Stores the geometry of one window, keeping the other windows' entries.
Status save_window_geometry(const std::filesystem::path& file, const std::string& label, const WindowGeometry& g);

}  // namespace qm

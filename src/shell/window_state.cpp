#include "shell/window_state.hpp"

#include <algorithm>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"

namespace qm {

std::filesystem::path window_state_file() { return user_config_dir() / kWindowStateFileName; }

namespace {

std::optional<int> int_field(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  int64_t v = it->get<int64_t>();
  if (v < -100000 || v > 100000) return std::nullopt;
  return static_cast<int>(v);
}

bool bool_field(const Json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file, const std::string& label,
                                                   int min_width, int min_height) {
  auto root = read_json_file(file, kSmallFileMaxBytes);
  if (!root || !root->is_object()) return std::nullopt;
  auto it = root->find(label);
  if (it == root->end() || !it->is_object()) return std::nullopt;
  const Json& o = *it;
  auto w = int_field(o, "width"), h = int_field(o, "height");
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  WindowGeometry g;
  g.width = std::max(*w, min_width);
  g.height = std::max(*h, min_height);
  g.x = int_field(o, "x");
  g.y = int_field(o, "y");
  if (!g.x || !g.y) g.x = g.y = std::nullopt;
  g.maximized = bool_field(o, "maximized", false);
  g.visible = bool_field(o, "visible", true);
  g.decorated = bool_field(o, "decorated", true);
  g.fullscreen = bool_field(o, "fullscreen", false);
  return g;
}

Status save_window_geometry(const std::filesystem::path& file, const std::string& label, const WindowGeometry& g) {
  // The other windows' entries are kept: a file that cannot be read is not written over, and one
  // that is no JSON is set aside beside itself (with a line in the log) before a fresh one is made.
  auto stored = read_stored_json(file, kSmallFileMaxBytes);
  if (!stored) return Err{stored.error()};
  if (stored->not_json) {
    auto aside = set_aside_unreadable(file);
    if (!aside) return Err{aside.error()};
    log::warn("window state: {} was not JSON ({}); kept as {}", quoted(file), *stored->not_json, quoted(*aside));
  }
  Json root = stored->value && stored->value->is_object() ? std::move(*stored->value) : Json::object();
  Json entry = Json::object();
  entry["width"] = g.width;
  entry["height"] = g.height;
  if (g.x && g.y) {
    entry["x"] = *g.x;
    entry["y"] = *g.y;
  }
  entry["maximized"] = g.maximized;
  entry["visible"] = g.visible;
  entry["decorated"] = g.decorated;
  entry["fullscreen"] = g.fullscreen;
  json_set(root, label, std::move(entry));
  // The configuration folder holds the key file too: it is the user's alone from the start.
  if (auto made = create_dir_durable(file.parent_path(), 0700); !made) return made;
  return write_file_atomic(file, to_pretty(root) + "\n");
}

}  // namespace qm

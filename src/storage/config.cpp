#include "storage/config.hpp"

#include <mutex>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/settings.hpp"
#include "storage/state_lock.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

std::mutex& config_write_lock() {
  static std::mutex m;
  return m;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Writes the map through config.json.tmp and a rename; the data is synced before the rename.
bool write_config_quietly(const Json& map) {
  std::filesystem::path path = config_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return write_file_atomic(path, to_pretty(map) + "\n").ok();
}

}  // namespace

Json get_config() {
  std::string err;
  auto value = read_json_file(config_path(), &err);
  if (!value) {
    if (!err.empty()) log::warn("get_config: {} unparseable ({}); returning empty", config_path().string(), err);
    return Json::object();
  }
  return *value;
}

Json read_config_json() {
  auto value = read_json_file(config_path());
  if (!value || !value->is_object()) return Json::object();
  return *value;
}

Status write_config_atomic(const Json& value) {
  std::filesystem::path path = config_path();
  std::filesystem::path dir = path.parent_path();
  if (auto st = create_dir_all(dir); !st) return Err{"mkdir " + quoted(dir) + ": " + st.error()};
  std::string bytes;
  try {
    bytes = to_pretty(value);
  } catch (const std::exception& e) {
    return Err{std::string("serialize config: ") + e.what()};
  }
  bytes.push_back('\n');
  return write_file_atomic(path, bytes, 0666, {"write tmp", "rename config"});
}

Status update_config(const Json& patch) {
  if (!patch.is_object()) return Err{"update_config: patch must be a JSON object"};
  std::lock_guard<std::mutex> lock(config_write_lock());
  Json map = read_config_json();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      json_swap_remove(map, it.key());
    } else {
      map[it.key()] = it.value();
    }
  }
  return write_config_atomic(map);
}

bool needs_wizard() {
  Json map = read_config_json();
  auto it = map.find("subject");
  if (it != map.end() && it->is_string() && !trim_unicode(it->get_ref<const std::string&>()).empty()) return false;
  return true;
}

std::filesystem::path vault_root() {
  Json map = get_config();
  if (map.is_object()) {
    auto it = map.find("obsidian_vault_path");
    if (it != map.end() && it->is_string()) {
      std::string_view t = trim_unicode(it->get_ref<const std::string&>());
      if (!t.empty()) return std::filesystem::path(std::string(t));
    }
  }
  return default_vault_root();
}

void migrate_legacy_modes() {
  Json map = read_config_json();
  std::vector<std::string> changes;
  auto rewrite = [&](const char* key, const char* keep_a, const char* keep_b, const char* to, const char* note) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return;
    std::string_view t = trim_unicode(it->get_ref<const std::string&>());
    if (t.empty()) return;
    std::string low = lower_ascii(t);
    if (low == keep_a || (keep_b && low == keep_b)) return;
    *it = to;
    changes.push_back(note);
  };
  rewrite("mode", "tee", "local", "tee", "mode\u2192tee");
  rewrite("tee_provider", "tinfoil", nullptr, "tinfoil", "tee_provider\u2192tinfoil");
  if (changes.empty()) return;
  if (!write_config_quietly(map)) return;
  std::string joined;
  for (size_t i = 0; i < changes.size(); ++i) joined += (i ? ", " : "") + changes[i];
  log::info("migrate_legacy_modes: rewrote config.json ({})", joined);
}

Status reset_quillmere() {
  // "Remove all data" takes the user's settings too: the stored key goes with the state folder.
  if (auto st = remove_dotenv_file(); !st) return Err{"reset: " + st.error()};
  std::filesystem::path root = state_root();
  if (!path_exists(root)) return ok_status();
  // Everything but the owner's lock file goes: removing that file would let a second process
  // take the state folder while this one's runs go on.
  std::error_code ec;
  if (!holds_state_folder_lock() || !is_dir_following_links(root)) {
    std::filesystem::remove_all(root, ec);
  } else {
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == kStateLockName) continue;
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
      if (ec) break;
      std::filesystem::remove_all(entry, ec);
    }
  }
  if (ec) return Err{"reset: " + os_error_text(ec)};
  keep_state_folder_lock();
  log::info("reset_quillmere: wiped {}", quoted(root));
  return ok_status();
}

bool config_flag(const Json& config, const char* key) {
  if (!config.is_object()) return false;
  auto it = config.find(key);
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace qm

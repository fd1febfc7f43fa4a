#include "storage/config.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/entry_kind.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folder_at.hpp"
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

}  // namespace

namespace {

// "config.json" as it is stored: the read's error (the system's text) when it is there but cannot
// be read.
Result<StoredJson> read_stored_config(const std::filesystem::path& path) {
  auto text = read_file_if_exists(path, kSmallFileMaxBytes);
  if (!text) return Err{text.error()};
  StoredJson stored;
  if (*text) stored.not_json = why_not_json(**text, &stored.value);
  return stored;
}

std::string unreadable_text(const std::filesystem::path& path, const std::string& why) {
  return fmt::format("your settings in {} could not be read: {}", quoted(path), why);
}

// What the user is told of settings that are there but are no JSON: they are kept as they are,
// and what to do about them.
std::string not_json_text(const std::filesystem::path& path, const std::string& why) {
  return fmt::format(
      "your settings in {} are not JSON ({}); they are kept as they are and no change is saved over them: "
      "mend the file, or move it away to start from the defaults",
      quoted(path), why);
}

}  // namespace

Json get_config() {
  const std::filesystem::path path = config_path();
  auto stored = read_stored_config(path);
  if (!stored) return Json::object();
  if (stored->not_json) {
    log::warn("get_config: {} unparseable ({}); returning empty", path.string(), *stored->not_json);
    return Json::object();
  }
  return stored->value ? std::move(*stored->value) : Json::object();
}

Result<Json> load_config() {
  const std::filesystem::path path = config_path();
  auto stored = read_stored_config(path);
  if (!stored) return Err{unreadable_text(path, stored.error())};
  if (stored->not_json) return Err{not_json_text(path, *stored->not_json)};
  return stored->value ? std::move(*stored->value) : Json::object();
}

Json read_config_json() {
  auto value = read_json_file(config_path(), kSmallFileMaxBytes);
  if (!value || !value->is_object()) return Json::object();
  return *value;
}

Result<Json> read_config_to_modify() {
  const std::filesystem::path path = config_path();
  auto stored = read_stored_config(path);
  if (!stored) return Err{"read " + quoted(path) + ": " + stored.error()};
  if (stored->not_json) return Err{not_json_text(path, *stored->not_json)};
  if (!stored->value || !stored->value->is_object()) return Json::object();
  return std::move(*stored->value);
}

Status replace_config(const Json& value) {
  const std::filesystem::path path = config_path();
  auto stored = read_stored_config(path);
  if (!stored) return Err{unreadable_text(path, stored.error())};
  if (stored->not_json) {
    auto aside = set_aside_unreadable(path);
    if (!aside) return Err{"the settings that are not JSON could not be kept: " + aside.error()};
    log::warn("set_config: {} was not JSON ({}); kept as {}", quoted(path), *stored->not_json, quoted(*aside));
  }
  return write_config_atomic(value);
}

Status write_config_atomic(const Json& value) {
  std::filesystem::path path = config_path();
  std::filesystem::path dir = path.parent_path();
  if (auto st = create_dir_durable(dir); !st) return Err{"mkdir " + quoted(dir) + ": " + st.error()};
  std::string bytes;
  try {
    bytes = to_pretty(value);
  } catch (const std::exception& e) {
    return Err{std::string("serialize config: ") + e.what()};
  }
  bytes.push_back('\n');
  // What is stored must read back: a file past the readers' bound would read as empty, and the
  // next change would be made to an empty map.
  if (auto fits = fits_read_bound(bytes.size(), kSmallFileMaxBytes); !fits)
    return Err{fmt::format("config.json would be {} bytes, {}: nothing was saved", bytes.size(), fits.error())};
  return write_file_atomic(path, bytes, 0666, {"write tmp", "rename config"});
}

Status update_config(const Json& patch) {
  if (!patch.is_object()) return Err{"update_config: patch must be a JSON object"};
  std::lock_guard<std::mutex> lock(config_write_lock());
  auto stored = read_config_to_modify();
  if (!stored) return Err{"update_config: " + stored.error()};
  Json map = std::move(*stored);
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      json_swap_remove(map, it.key());
    } else {
      map[it.key()] = it.value();
    }
  }
  return write_config_atomic(map);
}

Result<bool> needs_wizard() {
  auto stored = load_config();
  if (!stored) return Err{stored.error()};
  const Json& map = *stored;
  if (!map.is_object()) return true;
  auto it = map.find("subject");
  if (it != map.end() && it->is_string() && !trim_unicode(it->get_ref<const std::string&>()).empty()) return false;
  return true;
}

Result<std::filesystem::path> vault_root() {
  auto stored = load_config();
  if (!stored) return Err{stored.error()};
  const Json& map = *stored;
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
  auto stored = read_config_to_modify();
  if (!stored) {
    log::warn("migrate_legacy_modes: {}; left as it is", stored.error());
    return;
  }
  Json map = std::move(*stored);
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
  if (!write_config_atomic(map)) return;
  std::string joined;
  for (size_t i = 0; i < changes.size(); ++i) joined += (i ? ", " : "") + changes[i];
  log::info("migrate_legacy_modes: rewrote config.json ({})", joined);
}

namespace {

// Where a reset moves what it removes, inside the state root: a name no part of the application
// uses, and one the listing of conversations and runs never reads.
constexpr const char* kResetTrashName = ".removing";

Status remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Err{"remove " + quoted(path) + ": " + os_error_text(ec)};
  return ok_status();
}

// Empties the state root but for the owner's lock file. Each entry is first renamed into the
// trash folder, in one step, and only then removed: a run folder goes whole, so a removal cut
// short (a crash, a full disk) never leaves a run without its completion marker and reading
// "paused"; what is left in the trash is removed by the next reset or the next start. Every step
// goes through the open state folder and the open trash folder, so that a link put in the trash
// folder's place sends nothing elsewhere. A folder of another user cannot move to another
// folder, nor be emptied by this user: it stays where it is (with the user's folders that hold
// it), and its path below the state root goes to left.
Status empty_state_root(const std::filesystem::path& root, std::vector<std::string>& left) {
  const std::filesystem::path trash = root / kResetTrashName;
  const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Err{"open " + quoted(root) + ": " + os_error_text(errno)};
  UniqueFd top(root_fd);
  if (auto st = remove_tree_at(root_fd, kResetTrashName); !st)
    return Err{"remove " + quoted(trash) + ": " + st.error()};
  if (mkdirat(root_fd, kResetTrashName, 0700) != 0) return Err{"mkdir " + quoted(trash) + ": " + os_error_text(errno)};
  auto bin = open_folder_at(root_fd, kResetTrashName);
  if (!bin) return Err{"open " + quoted(trash) + ": " + bin.error()};
  auto names = folder_entry_names(root_fd);
  if (!names) return Err{"list " + quoted(root) + ": " + names.error()};
  for (const std::string& name : *names) {
    if (name == kStateLockName || name == kResetTrashName) continue;
    if (renameat(root_fd, name.c_str(), bin->get(), name.c_str()) == 0) continue;
    const int e = errno;
    // An entry that vanished meanwhile is gone already; a trash folder removed meanwhile is not.
    struct stat st {};
    if (e == ENOENT && fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (e == EACCES && fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid != geteuid()) {
      left.push_back(name);
      continue;
    }
    return Err{"move " + quoted(root / name) + " aside: " + os_error_text(e)};
  }
  if (auto st = sync_dir(root); !st) return Err{"sync folder " + quoted(root) + ": " + st.error()};
  // What was moved is removed through the open trash folder, wherever that folder is now.
  auto moved = folder_entry_names(bin->get());
  if (!moved) return Err{"list " + quoted(trash) + ": " + moved.error()};
  for (const std::string& name : *moved) {
    std::vector<std::string> kept;
    if (auto st = remove_tree_at(bin->get(), name, kept); !st)
      return Err{"remove " + quoted(trash / name) + ": " + st.error()};
    if (kept.empty()) continue;
    // What holds folders of another user goes back to its place, so that the trash empties.
    if (renameat2(bin->get(), name.c_str(), root_fd, name.c_str(), RENAME_NOREPLACE) != 0)
      return Err{"move " + quoted(trash / name) + " back: " + os_error_text(errno)};
    left.insert(left.end(), kept.begin(), kept.end());
  }
  if (auto st = remove_tree_at(root_fd, kResetTrashName); !st)
    return Err{"remove " + quoted(trash) + ": " + st.error()};
  if (auto st = sync_dir(root); !st) return Err{"sync folder " + quoted(root) + ": " + st.error()};
  return ok_status();
}

}  // namespace

void finish_interrupted_reset() {
  const std::filesystem::path root = state_root();
  const std::filesystem::path trash = root / kResetTrashName;
  const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;
  UniqueFd top(root_fd);
  struct stat st {};
  if (fstatat(root_fd, kResetTrashName, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (auto removed = remove_tree_at(root_fd, kResetTrashName); !removed) {
    log::warn("finish_interrupted_reset: remove {}: {}", quoted(trash), removed.error());
    return;
  }
  log::info("finish_interrupted_reset: removed what an interrupted reset left in {}", quoted(trash));
}

Status reset_quillmere() {
  std::filesystem::path root = state_root();
  // Only a look that succeeded may say there is no state folder: one that failed (too many open
  // files, a failing disk) stops the reset before anything is removed, the key included.
  auto kind = look_up_kind(root);
  if (!kind) return Err{"reset: the state folder " + quoted(root) + " cannot be looked at: " + kind.error()};
  // "Remove all data" takes the user's settings too: the stored key goes with the state folder.
  if (auto st = remove_dotenv_file(); !st) return Err{"reset: " + st.error()};
  if (!*kind) return ok_status();
  // Everything but the owner's lock file goes: removing that file would let a second process
  // take the state folder while this one's runs go on.
  const bool owner = holds_state_folder_lock();
  std::vector<std::string> left;
  if (**kind != S_IFDIR || (!owner && std::filesystem::is_symlink(root))) {
    if (auto st = remove_tree(root); !st) return Err{"reset: " + st.error()};
  } else {
    if (auto st = empty_state_root(root, left); !st) return Err{"reset: " + st.error()};
    if (!owner && left.empty() && rmdir(root.c_str()) != 0)
      return Err{"reset: remove " + quoted(root) + ": " + os_error_text(errno)};
  }
  // The session's log went with the state folder: what the reset says goes to a fresh one.
  if (owner) log::reopen_file();
  for (const std::string& name : left) {
    struct stat st {};
    const std::filesystem::path where = root / name;
    log::warn("reset_quillmere: left {}: it is a folder of another user ({}), which Quillmere cannot remove; that "
              "user or an administrator can",
              quoted(where), user_text(lstat(where.c_str(), &st) == 0 ? st.st_uid : geteuid()));
  }
  if (!owner || !path_exists(root)) {
    const std::filesystem::path parent = root.parent_path();
    if (auto st = sync_dir(parent); !st) return Err{"reset: sync folder " + quoted(parent) + ": " + st.error()};
  }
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

#include "storage/app_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "storage/timestamps.hpp"

namespace qm {

const char* const kBrokenPythonText =
    "Quillmere's bundled Python runtime is missing from the app bundle. This is a broken "
    "installation \u2014 reinstall Quillmere from the original download.";

std::filesystem::path state_root() {
  auto home = env_text("HOME");
  if (!home) return "/tmp/Quillmere-state";
  return std::filesystem::path(*home) / ".quillmere";
}

std::filesystem::path config_path() { return state_root() / "config.json"; }

std::filesystem::path default_vault_root() {
  auto home = env_text("HOME");
  if (!home) return "/tmp/Quillmere";
  return std::filesystem::path(*home) / "Documents" / "Quillmere";
}

std::filesystem::path user_config_dir() {
  if (auto base = xdg_config_home()) return *base / "Quillmere";
  return std::filesystem::path(env_text("HOME").value_or("")) / ".config" / "Quillmere";
}

std::optional<std::filesystem::path> webview_data_dir() {
  if (auto base = xdg_data_home()) return *base / "Quillmere" / "webview";
  return std::nullopt;
}

std::optional<std::filesystem::path> webview_cache_dir() {
  if (auto base = xdg_cache_home()) return *base / "Quillmere" / "webview";
  return std::nullopt;
}

Result<std::string> python_bin() {
  auto res = resources_dir();
  if (!res) return Err{kBrokenPythonText};
  std::filesystem::path p = *res / "python" / "bin" / "python3";
  if (!path_exists(p)) return Err{kBrokenPythonText};
  return utf8_lossy(p.native());
}

Result<std::filesystem::path> python_root_dir() {
  auto res = resources_dir();
  if (!res) return Err{"unable to resolve the application's resource folder"};
  return *res / "python";
}

std::optional<std::filesystem::path> macos_app_bundle_path() {
  auto exe = current_executable();
  if (!exe) return std::nullopt;
  return bundle_of_executable(*exe);
}

const std::filesystem::path& session_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path p = state_root() / "sessions" / (iso_z() + "-" + short_id());
    // Errors are left to the writers into it, which fail with their own.
    (void)create_dir_durable(p);
    return p;
  }();
  return dir;
}

std::optional<std::string> narrow_state_folder(const std::filesystem::path& root) {
  constexpr mode_t kOthers = 077;
  // Opened without following a link and without blocking, then checked to be what the walk saw.
  auto narrow = [](const std::filesystem::path& path, bool want_dir) -> std::optional<mode_t> {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<mode_t> was;
    if (fstat(fd, &st) == 0 && (want_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && (st.st_mode & kOthers) != 0 &&
        fchmod(fd, st.st_mode & 07700) == 0)
      was = st.st_mode & 07777;
    close(fd);
    return was;
  };
  // The folder itself may be reached through a link (a HOME spelled through one): its target is it.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  const auto was = narrow(real, true);
  if (!was) return std::nullopt;
  size_t inside = 0;
  const auto options = std::filesystem::directory_options::skip_permission_denied;
  for (auto it = std::filesystem::recursive_directory_iterator(real, options, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto kind = it->symlink_status(ec).type();
    if (ec) break;
    if (kind != std::filesystem::file_type::directory && kind != std::filesystem::file_type::regular) continue;
    if (narrow(it->path(), kind == std::filesystem::file_type::directory)) ++inside;
  }
  return fmt::format(
      "the state folder {} was open to other users (mode {:04o}): made it the user's alone (0700), with the {} "
      "folders and files in it that were open",
      quoted(root), *was, inside);
}

}  // namespace qm

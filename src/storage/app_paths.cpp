/*
 * Resolves the application's folders from the home folder, the XDG folders and the bundle's
 * resources folder, giving a fixed fallback path, or nothing, where a base cannot be found. The
 * session folder is named and created on the first call, and every later call returns that same
 * path.
 */
#include "storage/app_paths.hpp"

#include <mutex>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "storage/timestamps.hpp"

namespace qm {

const char* const kBrokenPythonText =
    "Quillmere's bundled Python runtime is missing from the app bundle. This is a broken "
    "installation \u2014 reinstall Quillmere from the original download.";

std::filesystem::path state_root() {
  auto home = home_folder();
  if (!home) return kStateRootFallback;
  return *home / ".quillmere";
}

std::filesystem::path config_path() { return state_root() / "config.json"; }

std::filesystem::path default_vault_root() {
  auto home = home_folder();
  if (!home) return kVaultRootFallback;
  return *home / "Documents" / "Quillmere";
}

std::filesystem::path user_config_dir() {
  // With no value from xdg_config_home, the fixed fallback is used, so the result is always
  // absolute.
  if (auto base = xdg_config_home()) return *base / "Quillmere";
  return kConfigDirFallback;
}

std::optional<std::filesystem::path> webview_data_dir() {
  if (auto base = xdg_data_home()) return *base / "Quillmere" / "webview";
  return std::nullopt;
}

std::optional<std::filesystem::path> webview_cache_dir() {
  if (auto base = xdg_cache_home()) return *base / "Quillmere" / "webview";
  return std::nullopt;
}

// A missing resources folder and a missing interpreter file both give the same broken-installation
// text, while python_root_dir below does not check that its folder exists.
Result<std::string> python_bin() {
  auto res = resources_dir();
  if (!res) return Err{kBrokenPythonText};
  std::filesystem::path p = *res / "python" / "bin" / "python3";
  if (!path_exists(p)) return Err{kBrokenPythonText};
  return p.native();  // its bytes: the bundle may lie in a home folder whose path is not UTF-8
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
  // The lambda runs only on the first call, so the timestamp and id taken then name the folder for
  // the whole process.
  static const std::filesystem::path dir = [] {
    std::filesystem::path p = state_root() / "sessions" / (iso_z() + "-" + short_id());
    // Errors are left to the writers into it, which fail with their own.
    (void)create_dir_durable(p);
    return p;
  }();
  return dir;
}

}  // namespace qm

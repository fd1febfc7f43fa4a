#pragma once
// The well-known folders: state root, vault root default, the user's configuration folder, the
// bundled Python runtime, the application bundle and the launch's session folder.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qm {

// The state folder: ".quillmere" in the home folder (see home_folder); with no home folder at all,
// the shared fallback below, which is used only when it is a folder of the user's own.
std::filesystem::path state_root();
inline constexpr const char* kStateRootFallback = "/tmp/Quillmere-state";
std::filesystem::path config_path();
// "Documents/Quillmere" in the home folder; with no home folder, the shared fallback below, which
// the start makes the user's own (or refuses to start).
std::filesystem::path default_vault_root();
inline constexpr const char* kVaultRootFallback = "/tmp/Quillmere";
// The folder that holds the ".env" file: "Quillmere" in the configuration folder (see
// xdg_config_home); with no home folder at all, the shared fallback below, which the start makes
// the user's own (or refuses to start). Never a relative path.
std::filesystem::path user_config_dir();
inline constexpr const char* kConfigDirFallback = "/tmp/Quillmere-config";
// The window geometry kept between launches, in the folder above beside the key file.
inline constexpr const char* kWindowStateFileName = ".window-state.json";
// The web view's data and cache folders, under the resolved XDG data and cache folders (a
// relative XDG variable is ignored, as the installer and uninstall ignore it); nothing when no
// home folder can be found.
std::optional<std::filesystem::path> webview_data_dir();
std::optional<std::filesystem::path> webview_cache_dir();
// The bundled interpreter, or the broken-installation text.
Result<std::string> python_bin();
// The working folder of every Python child.
Result<std::filesystem::path> python_root_dir();
std::optional<std::filesystem::path> macos_app_bundle_path();

// The launch's session folder; named and created on first use, then fixed for the process.
const std::filesystem::path& session_dir();

extern const char* const kBrokenPythonText;

}  // namespace qm

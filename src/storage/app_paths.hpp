#pragma once
// The well-known folders: state root, vault root default, the user's configuration folder, the
// bundled Python runtime, the application bundle and the launch's session folder.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qm {

std::filesystem::path state_root();
std::filesystem::path config_path();
std::filesystem::path default_vault_root();
// The folder that holds the ".env" file.
std::filesystem::path user_config_dir();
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

// The state folder and everything made in it are the user's alone (0700 folders, 0600 files; see
// set_private_root). A state folder found open to the group or others (made by an earlier
// version, or by hand) is narrowed, and so is every folder and file in it that is open, without
// following links. What was done, for the log; nothing when the folder was private already.
std::optional<std::string> narrow_state_folder(const std::filesystem::path& root);

extern const char* const kBrokenPythonText;

}  // namespace qm

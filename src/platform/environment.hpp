#pragma once
// The process environment, home and XDG folders, the running executable and the bundle's
// resource folder.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// A time limit: whole seconds from the variable when it holds a positive number (tests shorten
// the limits this way), else the fallback.
std::chrono::seconds time_limit_setting(const char* variable, std::chrono::seconds fallback);

// The user's home folder, the one the application and every child it starts use: $HOME when it is
// an absolute path in valid UTF-8 that is no folder of another user's, else the folder the
// password database gives the user when that is no folder of another user's; nothing when
// neither holds. A folder that is not there yet counts as the user's (making it makes it so).
std::optional<std::filesystem::path> home_folder();
// Why an absolute $HOME was passed over for the folder above (it is another user's folder), for
// the start to say; empty when $HOME was used, or was unset or no absolute path.
std::string home_variable_passed_over();
// A user as messages name one: "name, uid N" (the password database's name), or "uid N".
std::string user_text(uid_t uid);

// The user's per-user configuration folder: $XDG_CONFIG_HOME when set to an absolute path in
// valid UTF-8 that is passed over for no reason a HOME would be (a folder of another user's, or a
// link another user owns; nor one that lies in a folder of another user's on the way from the
// home folder or the root), else .config in the home folder; nothing when neither can be found.
std::optional<std::filesystem::path> xdg_config_home();
// The same for the data folder ($XDG_DATA_HOME, else $HOME/.local/share) and the cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache).
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_cache_home();

// What the start says of the environment's folders: a HOME passed over (see
// home_variable_passed_over) and each XDG variable above passed over, why, and what is used
// instead (after adopt_resolved_folders, what that changed and why); and a home folder others can
// write to, which is used all the same.
std::vector<std::string> folder_variable_notes();

// Makes the process's own environment name the folders this process resolved, for the libraries
// that read it themselves (GTK's file dialog, WebKit and its helper processes): HOME becomes the
// home folder where it differs (removed without one) and an XDG variable passed over is removed.
// What changed and why, one note each, which folder_variable_notes keeps saying. Call before any
// thread starts (the environment is not safe to change once another thread may read it).
std::vector<std::string> adopt_resolved_folders();

// The path of the running executable as the system reports it (not canonicalised).
std::optional<std::filesystem::path> current_executable();

// The application bundle around the given executable: .../X.app/Contents/MacOS/exe gives X.app.
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& exe);

// The bundle's resource folder: $QUILLMERE_RESOURCES_DIR when set, else Contents/Resources of
// the bundle the program runs from, else the build tree's resource folder.
std::optional<std::filesystem::path> resources_dir();

}  // namespace qm

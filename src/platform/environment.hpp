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

// The user's home folder, the one the application, every child it starts and the libraries it
// loads use: $HOME when it is an absolute path in valid UTF-8 that no other user can change (see
// held_by_another_user), or when it names the home folder the password database gives in other
// bytes; else that folder, whatever bytes its path holds, unless it is a folder of another
// user's; nothing when neither holds. A folder that is not there yet counts as the user's (making
// it makes it so).
std::optional<std::filesystem::path> home_folder();
// Why the start is refused although the user has a home folder: the one the password database
// gives is another user's folder, and HOME names none of the user's own. Empty otherwise (with no
// home folder at all the shared fallback folders are used).
std::string home_folder_refusal();
// Why an absolute $HOME was passed over for the folder above (another user can change it), for
// the start to say; empty when $HOME was used, or was unset or no absolute path.
std::string home_variable_passed_over();
// A user as messages name one: "name, uid N" (the password database's name), or "uid N".
std::string user_text(uid_t uid);

// Why another user can change what the path names, as "belongs to another user (name, uid N)"
// or "lies in a folder of another user (...)"; empty when nobody but the user and root can. Judged
// by who can write the folders on its way as the system resolves it, each link from the folder it
// lies in: a folder of another user's on the way, an entry of another user's in a folder others
// may write (a link made in a shared folder with the sticky bit), or what the path names being
// another user's. A link that another user owns in a folder they cannot write is only followed;
// the way to the home folder is the one home_folder judged.
std::string held_by_another_user(const std::filesystem::path& path);

// The user's per-user configuration folder: $XDG_CONFIG_HOME when set to an absolute path in
// valid UTF-8 that no other user can change, else .config in the home folder; nothing when neither
// can be found.
std::optional<std::filesystem::path> xdg_config_home();
// The same for the data folder ($XDG_DATA_HOME, else $HOME/.local/share) and the cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache).
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_cache_home();

// What the start says of the environment's folders: a HOME passed over (see
// home_variable_passed_over) and each XDG variable passed over (those above, XDG_STATE_HOME and
// XDG_RUNTIME_DIR: not UTF-8, no absolute path, or one another user can change), why, and what is
// used instead (after adopt_resolved_folders, what that changed and why); and a home folder
// others can write to, which is used all the same.
std::vector<std::string> folder_variable_notes();

// Makes the process's own environment name the folders this process resolved, for the libraries
// that read it themselves (GTK and its modules, the opener, dconf, WebKit and its helper
// processes): HOME becomes the home folder where it differs (removed without one) and an XDG
// variable passed over, or empty, is removed. What changed and why, one note each, which
// folder_variable_notes keeps saying. Call before any thread starts (the environment is not safe
// to change once another thread may read it).
std::vector<std::string> adopt_resolved_folders();

// The path of the running executable as the system reports it (not canonicalised).
std::optional<std::filesystem::path> current_executable();

// The application bundle around the given executable: .../X.app/Contents/MacOS/exe gives X.app.
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& exe);

// The bundle's resource folder: $QUILLMERE_RESOURCES_DIR when set, else Contents/Resources of
// the bundle the program runs from, else the build tree's resource folder.
std::optional<std::filesystem::path> resources_dir();

}  // namespace qm

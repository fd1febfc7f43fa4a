#pragma once
// A run's vault folder under the vault root: the notes the page renders are written here, over
// the entries an earlier write of the same run made, and the vault root's "README.md" lists the
// run folders newest first.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "storage/run_folders.hpp"

namespace qm {

// The top-level names the page writes into a run vault folder, in the order they are removed.
// Anything else in the folder is the user's and is left alone.
inline constexpr std::array<std::string_view, 4> kManagedVaultFolders = {"0-inputs", "1-facts", "2-entities",
                                                                          "3-patterns"};
inline constexpr std::array<std::string_view, 3> kManagedVaultFiles = {"4-insights.md", "5-actions.md", "index.md"};

// Creates the folder and its missing parents (0777 before the umask) one mkdir at a time, from
// the deepest level that can be made; an existing folder (following links) is fine. Fails with the
// system's text of the level that fails, or for a path holding a NUL byte.
Status create_vault_dirs(const std::filesystem::path& dir);

// Removes a folder with everything inside it. A link in its place (dangling or not) is removed
// itself, never followed; nothing there is fine; anything else there is not a folder and stays.
// The system's text on failure.
Status remove_folder_tree(const std::filesystem::path& entry);


// The run vault folder: the vault root joined with the run id.
std::filesystem::path run_vault_folder(std::string_view run_id);

// Checks one key of the file map and gives the path it names inside the run vault folder.
// Refuses absolute keys, "." at the start, ".." anywhere, NUL bytes and anything that does not
// lie under a managed folder or name a managed file.
Result<std::filesystem::path> managed_relative_path(const std::string& key);

// Replaces the run's managed entries with the given files (relative path, complete text), then
// rewrites the vault root's "README.md". Every key is checked before anything is removed.
Status write_run_vault(const std::string& run_id, const std::vector<std::pair<std::string, std::string>>& files);

// Rewrites "README.md" in the vault root from the folders found there; nothing when the vault
// root does not exist.
Status write_vault_root_readme();

}  // namespace qm

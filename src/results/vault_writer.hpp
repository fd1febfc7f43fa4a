#pragma once
// A run's vault folder under the vault root: the notes the page renders are written here, in
// place of the entries an earlier write of the same run made, and the vault root's "README.md" lists the
// run folders newest first.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "storage/run_folders.hpp"

namespace qm {

// The top-level names the page writes into a run vault folder.
// Anything else in the folder is the user's and is left alone.
inline constexpr std::array<std::string_view, 4> kManagedVaultFolders = {"0-inputs", "1-facts", "2-entities",
                                                                         "3-patterns"};
inline constexpr std::array<std::string_view, 3> kManagedVaultFiles = {"4-insights.md", "5-actions.md", "index.md"};

// Creates the folder and its missing parents (0777 before the umask) one mkdir at a time, from
// the deepest level that can be made, syncing the folder that holds each one made; an existing
// folder (following links) is fine. Fails with the system's text of the level that fails, or for
// a path holding a NUL byte.
Status create_vault_dirs(const std::filesystem::path& dir);

// The run vault folder: the vault root joined with the run id (vault_root's error when the
// configuration cannot be read).
Result<std::filesystem::path> run_vault_folder(std::string_view run_id);

// Checks one key of the file map and gives the path it names inside the run vault folder.
// Refuses absolute keys, "." at the start, ".." anywhere, NUL bytes and anything that does not
// lie under a managed folder or name a managed file.
Result<std::filesystem::path> managed_relative_path(const std::string& key);

// Replaces the run's managed entries with the given files (relative path, complete text), then
// rewrites the vault root's "README.md". Every key is checked before anything is touched. The new
// notes are written beside the old ones and swapped in only once all are on disk, so a failure
// (a full disk) leaves the earlier notes as they were. The run folder is never reached through a
// link: a link in its place fails the write.
Status write_run_vault(const std::string& run_id, const std::vector<std::pair<std::string, std::string>>& files);

// At start, by the owner of the state folder: finishes the writes of run folders that were cut
// short (see finish_interrupted_replacement). Failures are logged; the next write tries again.
void finish_interrupted_vault_writes();

// Rewrites "README.md" in the vault root from the runs' folders found there, whole (through a
// temporary file), when there is none (unless without is Leave), an empty one or one this
// application wrote that says otherwise; a link in its place is never followed. Nothing when the
// vault root does not exist.
enum class WithoutSummary : uint8_t { Make, Leave };
Status write_vault_root_readme(WithoutSummary without = WithoutSummary::Make);
// The same after the runs' notes changed (written, or deleted with their run): the summary is
// worth no failure of the change itself, so its failure is logged.
void rewrite_vault_summary();

}  // namespace qm

#pragma once
// Export of a run's vault folder: copied whole into a destination folder under a name made from
// the run's label, with the run's wiki links rewritten to that name.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/desktop.hpp"

namespace qm {

// The folder a run's vault notes live in: the run's folder under the current vault root (where
// write_run_vault writes) when anything stands there (a link is not followed), else "vault_dir"
// from the run's state sidecar, resolved, when it lies below the vault root, else that folder
// under the vault root. An error when the configuration or the look at the current place fails.
Result<std::filesystem::path> run_vault_source(std::string_view run_id);

// The name of the export folder: the trimmed label with "/", ":", "\" (and NUL) made "_" and
// leading dots removed; the run id when no label is given or nothing is left.
std::string export_leaf(const std::string& run_id, const std::optional<std::string>& label);

// [target path, whether something exists there (a link, dangling or not, counts)].
Result<std::pair<std::string, bool>> export_target_path(const std::string& run_id, const std::string& dest,
                                                        const std::optional<std::string>& label);
// Copies the run's notes to dest/leaf: every entry but hidden ones and names that are not UTF-8,
// with "[[<run id>" in ".md" files made "[[<leaf>" when the two differ. Nothing is followed: a
// link is copied as a link when it stays inside the vault folder and skipped when it leads out;
// the answer lists the skipped ones (below the vault folder, "/"-separated). What the copy makes
// is no more open than its source. An earlier export is replaced only once the new copy is
// complete and on disk, its hidden entries (a note application's settings) kept. "EXISTS:<target>"
// when the target exists and overwrite is false; a no-op when the target is the source folder
// itself; refused, untouched, when the target contains the source or lies inside it.
Result<std::vector<std::string>> export_run(const std::string& run_id, const std::string& dest,
                                            const std::optional<std::string>& label, bool overwrite);
// The default vault root, created when missing.
Result<std::string> export_default_dir();
// At start, by the owner of the state folder: every export a kill or a failure cut short (each
// recorded in the state folder before its swap) is finished or undone, and its record removed;
// a folder that is not there now (a USB stick) is tried again at the next start.
void finish_interrupted_exports();

// Asks the desktop for the export folder; done receives the choice, nothing when cancelled, or an
// error. Called on the UI thread; done is called later, from the dialog's answer.
using PickFolderDone = std::function<void(Result<std::optional<std::string>>)>;
void pick_export_dir(Desktop& desktop, const std::optional<std::string>& default_path, PickFolderDone done);

}  // namespace qm

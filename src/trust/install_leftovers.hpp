#pragma once
// What an install by the installer script leaves beside the bundle when it is cut short, or while
// a copy it replaced still runs: folders named ".install-…" in the bundle's folder.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr const char* kInstallWorkPrefix = ".install-";

// The folders of the user's own beside `bundle` whose names start with `prefix` and go on after
// it, in listing order: the work folders an install or an update leaves there. Links, other
// entries and another user's folders are left out; the caller still opens each without following
// a link.
std::vector<std::filesystem::path> work_folders_beside(const std::filesystem::path& bundle, std::string_view prefix);

// Removes the installer's folders beside `own_bundle` that nothing uses any more: none that an
// install still works in (it holds a lock on it) and none that a running copy still runs from.
// Links are never followed.
void remove_install_leftovers(const std::optional<std::filesystem::path>& own_bundle);

}  // namespace qm

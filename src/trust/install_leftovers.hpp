#pragma once
// What an install by the installer script leaves beside the bundle when it is cut short, or while
// a copy it replaced still runs: folders named ".install-…" in the bundle's folder.
#include <filesystem>
#include <optional>

namespace qm {

inline constexpr const char* kInstallWorkPrefix = ".install-";

// Removes the installer's folders beside `own_bundle` that nothing uses any more: none that an
// install still works in (it holds a lock on it) and none that a running copy still runs from.
// Links are never followed.
void remove_install_leftovers(const std::optional<std::filesystem::path>& own_bundle);

}  // namespace qm

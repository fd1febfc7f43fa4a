#pragma once
// Where the vault lies, and whether it is there. The default vault folder under the home is the
// application's own: it is made at start and by the writers that need it. A folder the settings
// name is the user's, often on a drive that comes and goes (a USB stick, a network share): it is
// never made, since with the drive out it would be made in the empty mount point, on the wrong
// disk, and keep the drive from mounting there. A write or a delete that needs it fails instead.
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace qm {

struct VaultLocation {
  std::filesystem::path root;
  bool chosen = false;  // named in the settings (and not the default folder)
};

// The vault root (see vault_root) and whether the settings chose it.
Result<VaultLocation> vault_location();

// Ok when the vault root is there as a folder (following links), and for the default folder
// when it is missing (its writers make it). A chosen folder that is not there (nothing at the
// path, a link to nothing) fails with "The vault folder <path> is not there. Is the drive
// connected?"; one that cannot be looked at fails with the system's text.
Status vault_root_reachable(const VaultLocation& vault);

// Whether an entry of the vault root is a run's notes folder by its name: a run id of the form the
// application makes. The vault root may be a notes vault of the user's own: its folders and files
// beside the runs' ("Daily notes", "attachments") are never deleted, counted or linked as runs.
bool is_run_notes_name(std::string_view name);

}  // namespace qm

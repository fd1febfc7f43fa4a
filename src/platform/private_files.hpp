#pragma once
// The private root (the state folder): what the file helpers make inside it, folders and files,
// is the user's alone (no bits for the group or others), whatever the umask. The process-wide
// umask cannot say so, since the application's other writes (the vault, exports) keep the
// user's umask; so each helper that creates a file or folder asks creation_mode for its bits.
#include <sys/types.h>

#include <filesystem>

namespace qm {

// Set once the process owns the folder; a path counts as inside by its spelling.
void set_private_root(const std::filesystem::path& root);
// The permission bits to make path with: mode, less the group's and others' bits inside the
// private root.
mode_t creation_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace qm

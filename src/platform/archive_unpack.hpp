#pragma once
// Unpacking a gzip-compressed tar archive into a folder, refusing the whole archive when any
// entry could land outside that folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qm {

// Why an entry may not be unpacked, or nothing when it stays inside the folder. `path` is the
// entry's name in the archive; `link_target` the target of a symbolic link (symlink true) or of
// a hard link (symlink false), empty for other entries. Absolute paths, ".." components and
// symbolic links whose target, taken from the link's own folder, leaves the folder are refused.
std::optional<std::string> archive_entry_refusal(std::string_view path, std::string_view link_target, bool symlink);

// Checks every entry first and then unpacks them into dest, an existing empty folder. Only
// folders, regular files and links are accepted; permission bits are kept, owners are not.
// Any refused entry fails the whole call before anything is written.
Status unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace qm

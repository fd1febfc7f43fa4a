#pragma once
// Unpacking a gzip-compressed tar archive into a folder, refusing the whole archive when any
// entry could land outside that folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qm {

// The check of an archive's entries in their order. Each entry's folder and each link's target
// is resolved through the symbolic links of the entries before it, as they will be on disk; an
// absolute path, a ".." that climbs above the folder, or a chain of links that leads out is
// refused.
class ArchiveEntryCheck {
 public:
  // Why the next entry may not be unpacked, or nothing (see archive_entry_refusal).
  std::optional<std::string> refusal(std::string_view path, std::string_view link_target, bool symlink);
  // After the last entry: why a link leads out through a link made after it, or nothing.
  std::optional<std::string> final_refusal() const;

 private:
  static constexpr size_t kMostLinkSteps = 40;
  static std::string joined(const std::vector<std::string>& parts);
  // Resolves rest from the folder at (both relative to the root) through ".." and the links known
  // so far, leaving at on the place reached; why it leads out of the root, or nullptr.
  const char* escape(std::vector<std::string>& at, std::string_view rest) const;
  std::map<std::string, std::string> links_;  // the link's path -> its target, as in the archive
};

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

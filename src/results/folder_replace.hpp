#pragma once
// A folder of notes replaced without losing the old copy: the new copy is written beside the old
// one and synced, and only then moved into place entry by entry, the old entries set aside and
// removed last. A failure before the move leaves the old copy as it was and removes the partial
// one. Entries of the folder that the replacement does not manage stay as they are. Everything
// is opened relative to an open folder, and a link is never followed.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/folder_at.hpp"
#include "platform/result.hpp"

namespace qm {

// What is done with a link (or another non-folder) found where the folder should be.
enum class InPlace {
  refuse,        // fail, touch nothing
  replace_link,  // a link goes itself (never followed); anything else that is not a folder fails
};

struct FolderReplacement {
  int parent_fd = -1;      // the open folder that holds the folder
  std::string name;        // the folder's name in it: one plain component
  std::string shown;       // the folder's path as error texts name it
  mode_t new_mode = 0777;  // the folder's permission bits when it is made afresh (before the umask)
  InPlace in_place = InPlace::refuse;
  // Whether a top-level entry of an existing folder belongs to the replacement: such an entry that
  // the new copy lacks is removed; every other entry is left alone.
  std::function<bool(std::string_view)> managed;
};

// Fills the staging folder (open, empty) with the new copy.
using FillFolder = std::function<Status(int stage_fd)>;

// Replaces the folder's managed entries with what fill writes. The new copy, and every folder
// whose entries change, reach the disk before success is answered. Leftovers of an interrupted
// earlier replacement (hidden names of this routine's own) are removed first.
Status replace_folder(const FolderReplacement& r, const FillFolder& fill);

// The names the replacement stages under: hidden, so that the vault listing, the export and
// note applications pass them by.
inline constexpr std::string_view kStagingName = ".quillmere-new";
inline constexpr std::string_view kSetAsideName = ".quillmere-old";

// A regular file of at most max_bytes opened for reading without following a link or blocking.
Result<RegularFile> open_regular_file_nofollow_at(int dir_fd, const std::string& name, uint64_t max_bytes);
// Creates or truncates the file (never through a link), writes the bytes and closes it; with
// sync, the bytes reach the disk first.
Status write_file_at(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode, bool sync = false);
// Syncs an open folder (or file); the system's text on failure.
Status sync_fd(int fd);

}  // namespace qm

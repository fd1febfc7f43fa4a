#pragma once
// A folder of notes replaced without losing the old copy: the new copy is written beside the old
// one and synced, and only then put in its place whole (in one exchange where the file system has
// it, else the old copy renamed aside and the new one renamed in), after which the entries of the
// old copy that the replacement does not manage (the user's own) are moved into the new one and
// the old copy is removed. A failure before the swap leaves the old copy as it was and removes the
// partial one; whatever cuts the swap short, the folder holds the old copy or the new one whole,
// and the next replacement of the folder finishes what was left. Everything is opened relative to
// an open folder, and a link is never followed.
#include <sys/types.h>

#include <functional>
#include <map>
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

// Finishes what an interrupted replacement of the folder left beside it: an old copy set aside
// while the folder is missing takes its place back, the user's entries the copies beside the
// folder hold are moved into it, and the copies removed. replace_folder does this first; the
// owner of a folder of such folders may do it at start.
Status finish_interrupted_replacement(const FolderReplacement& r);

// The endings of the names the replacement keeps beside the folder ("." + name + ending): hidden,
// so that the vault listing, the export and note applications pass them by. An earlier version
// kept them inside the folder under these names alone; such leftovers are removed.
inline constexpr std::string_view kStagingName = ".quillmere-new";
inline constexpr std::string_view kSetAsideName = ".quillmere-old";

// The names made so far in a copy being filled afresh, folder by folder. Every entry of such a
// copy is new, so a name its folder already holds is one the folder does not tell apart from a
// name made before (a file system that ignores letter case, as exFAT and FAT drives do): made, it
// would replace that entry (or fail for good). Such a name is refused, naming both.
class FreshNames {
 public:
  // Records name as made in the folder rel ("" for the copy's top, else ending in "/"), or fails
  // when the open folder already holds an entry under that name (or cannot be looked at).
  Status claim(int dir_fd, const std::string& rel, const std::string& name);
  bool was_made(const std::string& rel, const std::string& name) const;

 private:
  std::map<std::string, std::vector<std::string>> made_;
};

// A regular file of at most max_bytes opened for reading without following a link or blocking.
Result<RegularFile> open_regular_file_nofollow_at(int dir_fd, const std::string& name, uint64_t max_bytes);
// Creates or truncates the file (never through a link), writes the bytes and closes it; with
// sync, the bytes reach the disk first.
Status write_file_at(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode, bool sync = false);

}  // namespace qm

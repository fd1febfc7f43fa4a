#pragma once
// Walks and removals inside a folder through open folder descriptors: every entry is reached from
// the open folder that holds it and opened without following a link, so that a link put in the
// middle of a path (or swapped in while the walk runs) never leads outside the folder.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/result.hpp"

namespace qm {

// The entry names of an open folder ("." and ".." left out), in byte order.
Result<std::vector<std::string>> folder_entry_names(int dir_fd);
// A folder entry opened without following a link ("Too many levels of symbolic links" for one).
Result<UniqueFd> open_folder_at(int dir_fd, const std::string& name);
// Removes the entry; a folder with everything inside it. Links are removed, never followed.
// Nothing there is fine, and so is an entry inside that vanished meanwhile.
Status remove_tree_at(int dir_fd, const std::string& name);
// The same, except that a folder of another user inside it that this user cannot empty (it may
// not write in it) stays where it is, with the folders that hold it: its path ("name/a/b") goes to
// left, and the removal goes on with the rest.
Status remove_tree_at(int dir_fd, const std::string& name, std::vector<std::string>& left);

// One entry met by walk_tree_at.
struct TreeEntry {
  int parent_fd = -1;       // the open folder that holds it
  const std::string& name;  // its name there
  const std::string& path;  // its path from the top of the walk ("a/b"), for messages
  const struct stat& stat;  // what the folder said of it, the entry itself (a link not followed)
};
// What the walk does after visiting an entry: go into it (a folder only), or pass it by.
enum class WalkStep { descend, pass };
// Visits every entry below the open folder, a folder before its entries. A folder is entered
// only when visit asks for it and only when the folder opened (never through a link) is the one
// visit was shown; an entry that vanished, or a folder that cannot be opened or listed, is passed
// by and the walk goes on. Visit may rename or remove the entry it is shown.
void walk_tree_at(int dir_fd, const std::function<WalkStep(const TreeEntry&)>& visit);

}  // namespace qm

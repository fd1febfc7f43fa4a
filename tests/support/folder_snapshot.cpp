/*
 * Walks a folder tree into a map sorted by relative path, so two snapshots compare with ==. An
 * error from the iterator ends the walk where it is.
 */
#include "support/folder_snapshot.hpp"

#include <fstream>
#include <sstream>

namespace qm::testing {

FolderSnapshot snapshot_folder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  FolderSnapshot out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).generic_string();
    // Tested before is_directory, which follows links: a link to a folder is recorded by its text
    // and its target is not entered.
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out[rel] = "file:" + bytes.str();
    }
  }
  return out;
}

}  // namespace qm::testing

#pragma once
// What a folder holds, entry by entry, to compare a folder before and after an operation byte for
// byte: files by content, links by their text, folders by name; nothing is followed.
#include <filesystem>
#include <map>
#include <string>

namespace qm::testing {

// Relative path ("/"-separated) -> "file:<bytes>", "link:<text>" or "folder".
using FolderSnapshot = std::map<std::string, std::string>;
FolderSnapshot snapshot_folder(const std::filesystem::path& root);

}  // namespace qm::testing

#pragma once
// The state folder and the key file's folder belong to the user: checked at start, before anything
// in them is read (the lock file included). A folder of another user is refused; an entry of
// another user inside the state folder is moved aside, unread, into a folder of the user's own,
// and the start is refused when it cannot be; a folder open to other users is narrowed, and a file
// of the user's that other users could write is copied to a fresh one. Every
// step goes through open folders and never follows a link.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct FolderOwnership {
  std::string error;               // when not empty, the start is refused with it
  std::vector<std::string> notes;  // what was done, for the log once it is open
};

// Where the entries of another user found in the state folder go: a folder of this name and the
// start's time and id ("set-aside-<time>-<id>"), made when the first one is found, each entry at
// its own path inside it. Such folders are never looked into again.
inline constexpr std::string_view kSetAsidePrefix = "set-aside-";

// Makes the state folder when missing (the user's alone), refuses one of another user (or a link
// of another user in its place), narrows one open to the group or others with every folder and
// file in it, copies to a fresh file every file of the user's that others could write, and moves
// aside every entry of another user (a folder of another user, which cannot change folders, with
// the folder of the user's that holds it).
FolderOwnership secure_state_folder(const std::filesystem::path& root);

// The folder of the key file: refused when it belongs to another user; a key file (or window
// state file) of another user is moved aside beside it (".env.set-aside-<uid>") and never read.
FolderOwnership secure_key_folder(const std::filesystem::path& dir);

// The refusal of a start for a link at the folder that leads into a folder of another user closed
// to others (where it leads, and whose folder is in the way); empty for anything else.
std::string link_into_closed_folder_refusal(std::string_view what, const std::filesystem::path& folder);

// A shared fallback folder in /tmp, used when the user has no home folder: made the user's alone
// when missing, refused when it is another user's (or a link of another user), narrowed when open.
FolderOwnership secure_fallback_folder(std::string_view what, const std::filesystem::path& dir);

}  // namespace qm

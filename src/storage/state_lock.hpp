#pragma once
// One owner per state folder: the process that opens the state folder (the window or the
// headless driver) holds an exclusive lock on a file in it for its whole life. Only the holder
// repairs runs at start and cleans up runs at exit, so that a second process never touches the
// engines of the first.
//
// The lock file can vanish under the owner (a reset, or the folder deleted by hand); the owner
// then makes it anew and locks it again. So that no second process slips in meanwhile, the owner
// also holds a name derived from the state folder's identity (device and inode) in the kernel's
// abstract socket namespace, which no file operation can take away. Such names have no
// permissions: a name held by a process of another user does not count.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm {

inline constexpr const char* kStateLockName = "instance.lock";

struct StateLockAttempt {
  bool busy = false;  // another process holds the lock
  std::string error;  // empty when this process holds it now
  // What the caller logs once its log is open: a fallback to the lock file alone, a state folder
  // that was open to other users and was narrowed, entries of another user set aside.
  std::vector<std::string> notes;
};

// Takes the lock (creating the state root, the user's alone, when missing; refusing one of
// another user; narrowing one found open to others and setting aside what another user put in
// it, before the lock file is opened; see state_owner.hpp) and records this process's pid in the lock file. When
// another process holds it, says so, naming that process when it was found; when the lock file cannot be made or locked
// at all (a folder or link in its place, no right to write it), says why and what to do.
StateLockAttempt take_state_folder_lock();
// The abstract socket names that own a state folder: one from the folder's identity (its device,
// inode and, where kept, birth time) and one from its real path (links and ".." resolved as the kernel resolves them),
// so that every spelling of one folder names the same owner, two folders never share one, and a folder removed and made
// anew at the same place stays its owner's while the owner makes it anew. Empty when the folder cannot be looked at.
std::vector<std::string> state_folder_owner_names(const std::filesystem::path& root);
// Whether this process holds the lock.
bool holds_state_folder_lock();
// Makes the lock file anew and locks it again when it is no longer the file this process locked
// (removed, or replaced). A watcher calls it every second; a reset calls it at once.
void keep_state_folder_lock();

}  // namespace qm

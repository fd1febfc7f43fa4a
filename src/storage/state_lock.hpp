#pragma once
// One owner per state folder: the process that opens the state folder (the window or the
// headless driver) holds an exclusive lock on a file in it for its whole life. Only the holder
// repairs runs at start and cleans up runs at exit, so that a second process never touches the
// engines of the first.
//
// The lock file can vanish under the owner (a reset, or the folder deleted by hand); the owner
// then makes it anew and locks it again. So that no second process slips in meanwhile, the owner
// also holds a name derived from the state folder's path in the kernel's abstract socket
// namespace, which no file operation can take away.
#include <string>

namespace qm {

inline constexpr const char* kStateLockName = "instance.lock";

struct StateLockAttempt {
  bool busy = false;  // another process holds the lock
  std::string error;  // empty when this process holds it now
};

// Takes the lock (creating the state root when missing) and records this process's pid in the
// lock file. When another process holds it, says so, naming that process; when the lock file
// cannot be made or locked at all (a folder or link in its place, no right to write it), says
// why and what to do.
StateLockAttempt take_state_folder_lock();
// Whether this process holds the lock.
bool holds_state_folder_lock();
// Makes the lock file anew and locks it again when it is no longer the file this process locked
// (removed, or replaced). A watcher calls it every second; a reset calls it at once.
void keep_state_folder_lock();

}  // namespace qm

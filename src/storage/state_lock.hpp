#pragma once
// One owner per state folder: the process that opens the state folder (the window or the
// headless driver) holds an exclusive lock on a file in it for its whole life. Only the holder
// repairs runs at start and cleans up runs at exit, so that a second process never touches the
// engines of the first.
#include <string>

namespace qm {

inline constexpr const char* kStateLockName = "instance.lock";

struct StateLockAttempt {
  bool busy = false;  // another process holds the lock
  std::string error;  // empty when this process holds it now
};

// Takes the lock (creating the state root when missing) and records this process's pid in the
// lock file. When another process holds it, says so, naming that process; when the lock file
// cannot be made or locked at all, says why.
StateLockAttempt take_state_folder_lock();
// Whether this process holds the lock.
bool holds_state_folder_lock();

}  // namespace qm

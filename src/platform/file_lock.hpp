#pragma once
// An exclusive advisory lock on a file for the life of the process.
#include <filesystem>
#include <string>

namespace qm {

struct FileLockAttempt {
  enum class Outcome { Taken, Busy, Failed };
  Outcome outcome = Outcome::Failed;
  int fd = -1;        // the open lock file when taken; closing it releases the lock
  std::string error;  // why it failed (Failed only)
};

// Opens (creating it when missing) and locks the file without waiting. The descriptor is not
// inherited by children, so a child outliving the process never keeps the lock.
FileLockAttempt lock_file_exclusive(const std::filesystem::path& path);

}  // namespace qm

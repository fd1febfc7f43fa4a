#pragma once
// Exclusive claims held for the life of the process: an advisory lock on a file, and a name in
// the kernel's abstract socket namespace, which no file operation can remove.
#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

struct FileLockAttempt {
  enum class Outcome { Taken, Busy, Failed };
  Outcome outcome = Outcome::Failed;
  int fd = -1;        // the open lock file (or socket) when taken; closing it releases the claim
  std::string error;  // why it failed (Failed only)
};

// Opens (creating it when missing) and locks the file without waiting. Anything but a regular
// file (a folder, a link, a pipe) fails, as does a file this process cannot write. The
// descriptor is not inherited by children, so a child outliving the process never keeps the lock.
FileLockAttempt lock_file_exclusive(const std::filesystem::path& path);

// Binds a socket to `name` in the abstract namespace: Busy while another process holds it. The
// kernel releases the name when the process ends; children do not inherit it.
FileLockAttempt claim_abstract_name(std::string_view name);

}  // namespace qm

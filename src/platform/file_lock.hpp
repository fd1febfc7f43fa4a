#pragma once
// Exclusive claims held for the life of the process: an advisory lock on a file, and a name in
// the kernel's abstract socket namespace, which no file operation can remove.
#include <cstdint>
#include <filesystem>
#include <optional>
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
// file (a folder, a link, a pipe) fails, as does a file of another user or one this process
// cannot write. The
// descriptor is not inherited by children, so a child outliving the process never keeps the lock.
FileLockAttempt lock_file_exclusive(const std::filesystem::path& path);

// Binds a socket to `name` in the abstract namespace and listens on it: Busy while another
// process holds it. The kernel releases the name when the process ends; children do not inherit
// it. Abstract names have no permissions: any process may take any name, so a Busy name says
// little until its holder is known (abstract_name_holder).
FileLockAttempt claim_abstract_name(std::string_view name);

// Who listens on an abstract name, as the kernel recorded it (the holder cannot forge it):
// nothing when nobody does, or when the name is bound but not listened on.
struct PeerCredentials {
  int64_t pid = 0;
  uint32_t uid = 0;
};
std::optional<PeerCredentials> abstract_name_holder(std::string_view name);
// Closes the connections waiting on a claimed name (each asker only read who holds it), so that
// they never fill its queue.
void drop_pending_connections(int name_fd);

// The pid of the process that holds the lock on the file (as /proc/locks tells), if any.
std::optional<int64_t> lock_holder_pid(const std::filesystem::path& path);
// The user a process runs as (its effective uid), if it can be looked at.
std::optional<uint32_t> process_uid(int64_t pid);

// Locks a folder without waiting and without following a link: the descriptor that holds the
// lock (not inherited by children), or -1 when the folder cannot be opened or another process
// holds the lock. The installer's folders are locked the same way while it works in them.
int lock_folder_now(const std::filesystem::path& dir);

}  // namespace qm

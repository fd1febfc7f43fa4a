#include "storage/state_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/file_lock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/private_files.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/state_owner.hpp"

namespace qm {

namespace {

std::atomic<bool> g_held{false};

// What the owner holds: the lock file's descriptor and the state folder it was taken in (fixed
// when taken, so that a later change of HOME does not move it).
struct HeldLock {
  std::mutex mutex;
  int fd = -1;
  std::vector<int> name_fds;
  std::filesystem::path root;
  bool warned = false;  // a lock file that cannot be made anew is logged once
};

HeldLock& held() {
  static HeldLock* h = new HeldLock();  // lives as long as the process, watcher included
  return *h;
}

// The refusal of a start; it names the holder only when one was found.
std::string busy_text(const std::filesystem::path& root, std::optional<int64_t> holder) {
  const std::string who =
      holder ? fmt::format("another Quillmere process (pid {})", *holder) : std::string("another Quillmere process");
  return fmt::format("{} is already using the state folder {}", who, quoted(root));
}

std::string unusable_text(const std::filesystem::path& file, const std::string& why) {
  return fmt::format(
      "cannot use the lock file {}: {}. Quillmere needs it to be a regular file it can write: remove it (Quillmere "
      "makes it anew) or fix its permissions, then start Quillmere again",
      quoted(file), why);
}

void write_pid(int fd) {
  const std::string pid = fmt::format("{}\n", getpid());
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
}

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat by_fd {
  }, by_path{};
  if (fstat(fd, &by_fd) != 0 || lstat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

void start_watcher() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      keep_state_folder_lock();
    }
  }).detach();
}

}  // namespace

std::vector<std::string> state_folder_owner_names(const std::filesystem::path& root) {
  std::vector<std::string> names;
  struct stat st {};
  if (stat(root.c_str(), &st) != 0) return names;
  // With the folder's birth time where the file system keeps one: a folder made where a removed one
  // was can get its inode number at once (ext4), while the removed one's owner still runs.
  std::string born;
  struct statx sx {};
  if (statx(AT_FDCWD, root.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    born = fmt::format("-{:x}.{:x}", static_cast<uint64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
  names.push_back(fmt::format("quillmere-state-{:x}-{:x}{}", static_cast<uint64_t>(st.st_dev),
                              static_cast<uint64_t>(st.st_ino), born));
  std::error_code ec;
  const std::string real = std::filesystem::canonical(root, ec).string();
  if (ec) return names;
  uint64_t h = 14695981039346656037ull;  // FNV-1a: the same in every process and build
  for (unsigned char c : real) {
    h ^= c;
    h *= 1099511628211ull;
  }
  names.push_back(fmt::format("quillmere-state-path-{:016x}", h));
  return names;
}

StateLockAttempt take_state_folder_lock() {
  if (g_held.load()) return {};
  const std::filesystem::path root = state_root();
  const std::filesystem::path file = root / kStateLockName;
  StateLockAttempt out;
  // A home folder of the user's that cannot be used is said, never replaced by the shared folders.
  if (std::string refusal = home_folder_refusal(); !refusal.empty()) return {false, refusal, {}};
  // What the process makes in the state folder is the user's alone, from the folder itself on.
  set_private_root(root);
  if (auto made = create_dir_durable(root); !made) {
    // A link there into a folder another user keeps closed is named as the other links are.
    if (std::string refusal = link_into_closed_folder_refusal("the state folder", root); !refusal.empty())
      return {false, refusal, {}};
    return {false, unusable_text(file, "the state folder cannot be made: " + made.error()), {}};
  }
  for (std::string& note : folder_variable_notes()) out.notes.push_back(std::move(note));
  // Nothing in the folder is read, the lock file included, before it is known to be the user's.
  std::vector<std::function<FolderOwnership()>> checks = {[&] { return secure_state_folder(root); },
                                                          [] { return secure_key_folder(user_config_dir()); }};
  // Without a home folder the notes' default folder and the key file's folder are shared ones in
  // /tmp too, made the user's own (or refused) before anything in them is used.
  if (!home_folder()) {
    checks.emplace_back([] { return secure_fallback_folder("the vault folder", default_vault_root()); });
    if (!xdg_config_home())
      checks.emplace_back([] { return secure_fallback_folder("the folder of the key file", user_config_dir()); });
  }
  for (const auto& check : checks) {
    FolderOwnership checked = check();
    if (!checked.error.empty()) return {false, checked.error, {}};
    out.notes.insert(out.notes.end(), checked.notes.begin(), checked.notes.end());
  }

  std::vector<int> names_taken;
  auto release_names = [&] {
    for (int fd : names_taken) close(fd);
  };
  const std::vector<std::string> owners = state_folder_owner_names(root);
  if (owners.empty()) out.notes.push_back("cannot claim the state folder's owner name: the folder cannot be looked at");
  for (const std::string& owner : owners) {
    FileLockAttempt name = claim_abstract_name(owner);
    if (name.outcome == FileLockAttempt::Outcome::Taken) {
      names_taken.push_back(name.fd);
    } else if (name.outcome == FileLockAttempt::Outcome::Busy) {
      // Any process may bind any abstract name: only a holder of this user's counts. Another
      // user's (or one that cannot be asked) leaves the lock file alone to decide.
      auto holder = abstract_name_holder(owner);
      if (holder && holder->uid == geteuid()) {
        release_names();
        return {true, busy_text(root, holder->pid), {}};
      }
      out.notes.push_back(
          holder ? fmt::format("the state folder's owner name is held by a process of another user (pid {}, uid {}); "
                               "relying on the lock file alone",
                               holder->pid, holder->uid)
                 : std::string("the state folder's owner name is held by a process that cannot be asked who it is; "
                               "relying on the lock file alone"));
    } else {
      // Where sockets are not allowed the file lock alone keeps the owner.
      out.notes.push_back("cannot claim the state folder's owner name: " + name.error);
    }
  }

  FileLockAttempt lock = lock_file_exclusive(file);
  if (lock.outcome == FileLockAttempt::Outcome::Busy) {
    // A process of another user that opened the file while the folder was open to others is
    // no Quillmere process of this user: the file is made anew, and the lock taken on that.
    const auto holder = lock_holder_pid(file);
    const auto holder_uid = holder ? process_uid(*holder) : std::nullopt;
    if (holder_uid && *holder_uid != geteuid() && ::unlink(file.c_str()) == 0) {
      out.notes.push_back(
          fmt::format("the lock file {} was held by a process of another user (pid {}, {}): made it anew", quoted(file),
                      *holder, user_text(*holder_uid)));
      lock = lock_file_exclusive(file);
    }
  }
  switch (lock.outcome) {
    case FileLockAttempt::Outcome::Busy: release_names(); return {true, busy_text(root, lock_holder_pid(file)), {}};
    case FileLockAttempt::Outcome::Failed: release_names(); return {false, unusable_text(file, lock.error), {}};
    case FileLockAttempt::Outcome::Taken: break;
  }
  // The descriptors stay open (and the lock held) until the process ends.
  write_pid(lock.fd);
  {
    HeldLock& h = held();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.fd = lock.fd;
    h.name_fds = names_taken;
    h.root = root;
  }
  g_held.store(true);
  start_watcher();
  return out;
}

bool holds_state_folder_lock() { return g_held.load(); }

void keep_state_folder_lock() {
  if (!g_held.load()) return;
  HeldLock& h = held();
  std::lock_guard<std::mutex> guard(h.mutex);
  for (int fd : h.name_fds) drop_pending_connections(fd);
  const std::filesystem::path file = h.root / kStateLockName;
  if (same_file(h.fd, file)) return;
  (void)create_dir_all(h.root);
  FileLockAttempt lock = lock_file_exclusive(file);
  if (lock.outcome != FileLockAttempt::Outcome::Taken) {
    // Still the owner by name; the next check tries again.
    if (!h.warned) log::warn("the lock file {} was removed and cannot be made anew: {}", quoted(file), lock.error);
    h.warned = true;
    return;
  }
  h.warned = false;
  write_pid(lock.fd);
  close(h.fd);
  h.fd = lock.fd;
  log::info("the lock file {} was removed; made it anew", quoted(file));
}

}  // namespace qm

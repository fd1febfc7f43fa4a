#include "storage/state_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"

namespace qm {

namespace {

std::atomic<bool> g_held{false};

// What the owner holds: the lock file's descriptor and the state folder it was taken in (fixed
// when taken, so that a later change of HOME does not move it).
struct HeldLock {
  std::mutex mutex;
  int fd = -1;
  int name_fd = -1;
  std::filesystem::path root;
  bool warned = false;  // a lock file that cannot be made anew is logged once
};

HeldLock& held() {
  static HeldLock* h = new HeldLock();  // lives as long as the process, watcher included
  return *h;
}

// The pid the holder wrote into the lock file, for the message of a refused start.
std::string holder_text(const std::filesystem::path& file) {
  auto text = read_file(file, kSmallFileMaxBytes);
  if (!text) return "another Quillmere process";
  std::string_view s(*text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end != s.data() + s.size() || pid <= 0) return "another Quillmere process";
  return fmt::format("another Quillmere process (pid {})", pid);
}

// The abstract socket name of a state folder: a digest of its absolute path (FNV-1a, 64 bits),
// short enough for any path.
std::string owner_name(const std::filesystem::path& root) {
  const std::string path = std::filesystem::absolute(root).lexically_normal().string();
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("quillmere-state-{:016x}", h);
}

std::string busy_text(const std::filesystem::path& root) {
  return fmt::format("{} is already using the state folder {}", holder_text(root / kStateLockName), quoted(root));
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

StateLockAttempt take_state_folder_lock() {
  if (g_held.load()) return {};
  const std::filesystem::path root = state_root();
  const std::filesystem::path file = root / kStateLockName;
  FileLockAttempt name = claim_abstract_name(owner_name(root));
  if (name.outcome == FileLockAttempt::Outcome::Busy) return {true, busy_text(root)};
  // Where sockets are not allowed the file lock alone keeps the owner.
  if (name.outcome == FileLockAttempt::Outcome::Failed)
    log::warn("cannot claim the state folder's owner name: {}", name.error);

  auto release_name = [&] {
    if (name.fd >= 0) close(name.fd);
  };
  if (auto made = create_dir_durable(root); !made) {
    release_name();
    return {false, unusable_text(file, "the state folder cannot be made: " + made.error())};
  }
  FileLockAttempt lock = lock_file_exclusive(file);
  switch (lock.outcome) {
    case FileLockAttempt::Outcome::Busy: release_name(); return {true, busy_text(root)};
    case FileLockAttempt::Outcome::Failed: release_name(); return {false, unusable_text(file, lock.error)};
    case FileLockAttempt::Outcome::Taken: break;
  }
  // The descriptors stay open (and the lock held) until the process ends.
  write_pid(lock.fd);
  {
    HeldLock& h = held();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.fd = lock.fd;
    h.name_fd = name.fd;
    h.root = root;
  }
  g_held.store(true);
  start_watcher();
  return {};
}

bool holds_state_folder_lock() { return g_held.load(); }

void keep_state_folder_lock() {
  if (!g_held.load()) return;
  HeldLock& h = held();
  std::lock_guard<std::mutex> guard(h.mutex);
  const std::filesystem::path file = h.root / kStateLockName;
  if (same_file(h.fd, file)) return;
  std::error_code ec;
  std::filesystem::create_directories(h.root, ec);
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

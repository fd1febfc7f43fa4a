#include "storage/state_lock.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"

namespace qm {

namespace {

std::atomic<bool> g_held{false};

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

}  // namespace

StateLockAttempt take_state_folder_lock() {
  if (g_held.load()) return {};
  const std::filesystem::path root = state_root();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  const std::filesystem::path file = root / kStateLockName;
  FileLockAttempt lock = lock_file_exclusive(file);
  switch (lock.outcome) {
    case FileLockAttempt::Outcome::Busy:
      return {true, fmt::format("{} is already using the state folder {}", holder_text(file), quoted(root))};
    case FileLockAttempt::Outcome::Failed: return {false, fmt::format("cannot lock {}: {}", quoted(file), lock.error)};
    case FileLockAttempt::Outcome::Taken: break;
  }
  // The descriptor stays open (and the lock held) until the process ends.
  const std::string pid = fmt::format("{}\n", getpid());
  if (ftruncate(lock.fd, 0) == 0) (void)!pwrite(lock.fd, pid.data(), pid.size(), 0);
  g_held.store(true);
  return {};
}

bool holds_state_folder_lock() { return g_held.load(); }

}  // namespace qm

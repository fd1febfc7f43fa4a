#include "platform/file_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/text_format.hpp"

namespace qm {

FileLockAttempt lock_file_exclusive(const std::filesystem::path& path) {
  FileLockAttempt out;
  // Non-blocking open: a pipe put in the file's place must not hang the start.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int e = errno;
    // O_NOFOLLOW reports a link as ELOOP, which reads as a link cycle; say what it is.
    out.error = e == ELOOP ? "it is a symbolic link" : os_error_text(e);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.error = "it is not a regular file";
    return out;
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    out.error = "it belongs to another user (" + user_text(st.st_uid) + ")";
    return out;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    out.outcome = e == EWOULDBLOCK ? FileLockAttempt::Outcome::Busy : FileLockAttempt::Outcome::Failed;
    out.error = os_error_text(e);
    return out;
  }
  out.outcome = FileLockAttempt::Outcome::Taken;
  out.fd = fd;
  return out;
}

namespace {

// The abstract namespace: a leading NUL, then the name (not NUL-terminated). Nothing for a name
// that does not fit.
std::optional<std::pair<sockaddr_un, socklen_t>> abstract_address(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

}  // namespace

FileLockAttempt claim_abstract_name(std::string_view name) {
  FileLockAttempt out;
  const auto address = abstract_address(name);
  if (!address) {
    out.error = "name too long";
    return out;
  }
  const auto& [addr, len] = *address;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    out.error = os_error_text(errno);
    return out;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int e = errno;
    ::close(fd);
    out.outcome = e == EADDRINUSE ? FileLockAttempt::Outcome::Busy : FileLockAttempt::Outcome::Failed;
    out.error = os_error_text(e);
    return out;
  }
  // Listening lets an asker learn who holds the name; nobody is ever accepted.
  if (::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    out.error = os_error_text(e);
    return out;
  }
  out.outcome = FileLockAttempt::Outcome::Taken;
  out.fd = fd;
  return out;
}

std::optional<PeerCredentials> abstract_name_holder(std::string_view name) {
  const auto address = abstract_address(name);
  if (!address) return std::nullopt;
  const auto& [addr, len] = *address;
  // Without waiting: a holder whose queue is full answers at once that it cannot take more.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::optional<PeerCredentials> out;
  // The credentials are those the listener had when it started listening, set by the kernel at
  // connect time: readable without being accepted.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred && cred.pid > 0)
      out = PeerCredentials{cred.pid, cred.uid};
  }
  ::close(fd);
  return out;
}

void drop_pending_connections(int name_fd) {
  if (name_fd < 0) return;
  for (;;) {
    const int fd = ::accept4(name_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ::close(fd);
  }
}

std::optional<uint32_t> process_uid(int64_t pid) {
  if (pid < 1 || pid > INT32_MAX) return std::nullopt;
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

std::optional<int64_t> lock_holder_pid(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = read_file("/proc/locks", kSmallFileMaxBytes);
  if (!text) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131090 0 EOF"; a waiter's line carries "->" after the
  // number and is not the holder.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::vector<std::string_view> fields;
    for (size_t at = 0; at < line.size();) {
      const size_t start = line.find_first_not_of(' ', at);
      if (start == std::string_view::npos) break;
      const size_t stop = std::min(line.find(' ', start), line.size());
      fields.push_back(line.substr(start, stop - start));
      at = stop;
    }
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != file) continue;
    int64_t pid = 0;
    auto [ptr, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), pid);
    if (ec == std::errc() && ptr == fields[4].data() + fields[4].size() && pid > 0) return pid;
  }
  return std::nullopt;
}

int lock_folder_now(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qm

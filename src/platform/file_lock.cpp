#include "platform/file_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/text_format.hpp"

namespace qm {

FileLockAttempt lock_file_exclusive(const std::filesystem::path& path) {
  FileLockAttempt out;
  // Non-blocking open: a pipe put in the file's place must not hang the start.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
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

FileLockAttempt claim_abstract_name(std::string_view name) {
  FileLockAttempt out;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The abstract namespace: a leading NUL, then the name (not NUL-terminated).
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) {
    out.error = "name too long";
    return out;
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  out.outcome = FileLockAttempt::Outcome::Taken;
  out.fd = fd;
  return out;
}

}  // namespace qm

#include "platform/file_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/text_format.hpp"

namespace qm {

FileLockAttempt lock_file_exclusive(const std::filesystem::path& path) {
  FileLockAttempt out;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    out.error = os_error_text(errno);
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

}  // namespace qm

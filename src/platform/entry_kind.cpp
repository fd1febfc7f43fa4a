/*
 * Opens the path with O_PATH and reads the kind bits through fstat, which tells a missing path
 * from a look that failed.
 */
#include "platform/entry_kind.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/text_format.hpp"

namespace qm {

Result<std::optional<mode_t>> look_up_kind(const std::filesystem::path& path) {
  // A NUL byte would cut the C string short, so such a path counts as naming nothing.
  if (path.native().find('\0') != std::string::npos) return std::optional<mode_t>();
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<mode_t>();
    return Err{os_error_text(errno)};
  }
  UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{os_error_text(errno)};
  return std::optional<mode_t>(st.st_mode & S_IFMT);
}

}  // namespace qm

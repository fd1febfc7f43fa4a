/*
 * Mounts a tmpfs of a set size on a fresh temporary folder and records why if either step fails;
 * destruction detaches the mount and removes the folder. fill writes one file until no byte fits.
 */
#include "support/small_filesystem.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace qm::testing {

SmallFilesystem::SmallFilesystem(std::size_t bytes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-smallfs-XXXXXX").string();
  if (char* made = mkdtemp(tmpl.data())) {
    path_ = made;
  } else {
    why_not_ = std::string("cannot make a mount point: ") + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFilesystem::~SmallFilesystem() {
  // MNT_DETACH unmounts lazily, so it succeeds even while files there are still open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool SmallFilesystem::fill() {
  if (!mounted_) return false;
  const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Large blocks first, then single bytes, until not one more byte fits.
  std::vector<char> block(64 * 1024, 'x');
  // Each size writes until a write comes back short or fails; the next half then fits part of the
  // rest, down to single bytes.
  for (std::size_t size = block.size(); size >= 1; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  // The last write, of one byte, must have failed with ENOSPC; any other failure counts as not
  // full.
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

void SmallFilesystem::free_space() {
  std::error_code ec;
  std::filesystem::remove(path_ / "filler", ec);
}

}  // namespace qm::testing

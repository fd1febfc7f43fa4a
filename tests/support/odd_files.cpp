/*
 * Puts things where a file is expected, each after clearing the path, and counts this process's
 * open descriptors through /proc/self/fd, so tests can compare counts before and after a call.
 */
#include "support/odd_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qm::testing {

void make_odd_file(const std::filesystem::path& path, OddFile kind) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove_all(path);
  switch (kind) {
    // ASSERT_ in a void function fails the test and returns from this function.
    case OddFile::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; break;
    case OddFile::LinkToZero: std::filesystem::create_symlink("/dev/zero", path); break;
    case OddFile::Folder: std::filesystem::create_directory(path); break;
    case OddFile::SparseHuge: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path;
      // 100 << 30 is 100 GiB; ftruncate sets the size without writing data.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(uint64_t{100} << 30)), 0) << path;
      ::close(fd);
      break;
    }
  }
}

size_t open_descriptor_count() {
  size_t n = 0;
  // The count includes the descriptor the iterator holds on /proc/self/fd, which adds the same one
  // to every count.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace qm::testing

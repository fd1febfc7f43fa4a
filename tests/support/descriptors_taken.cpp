/*
 * Makes opens fail with EMFILE on demand by filling the descriptor table while a test runs, then
 * restores the limit afterwards.
 */
#include "support/descriptors_taken.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace qm::testing {

DescriptorsTaken::DescriptorsTaken(int spare) {
  getrlimit(RLIMIT_NOFILE, &saved_);
  int top = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    top = std::max(top, std::stoi(e.path().filename().string()));
  rlimit low = saved_;
  // The soft limit drops to the highest open descriptor plus 64, never above the old limit, so the
  // loop opens only a few dozen files: with descriptor 9 highest, the limit is 73.
  low.rlim_cur = std::min(saved_.rlim_cur, static_cast<rlim_t>(top + 64));
  setrlimit(RLIMIT_NOFILE, &low);
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken_.push_back(fd);
  }
  // Closing `spare` descriptors leaves exactly that many opens that will succeed.
  for (int i = 0; i < spare && !taken_.empty(); ++i) {
    close(taken_.back());
    taken_.pop_back();
  }
}

DescriptorsTaken::~DescriptorsTaken() {
  for (int fd : taken_) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace qm::testing

#pragma once
// A failed open at a chosen point: every descriptor of the process is taken but a few, so that
// the next open past those fails with EMFILE ("Too many open files"). Permission bits cannot
// stand in for this when the tests run as root.
#include <sys/resource.h>

#include <vector>

namespace qm::testing {

class DescriptorsTaken {
 public:
  // Takes every free descriptor but `spare` (the limit lowered first, so that few are taken).
  explicit DescriptorsTaken(int spare);
  ~DescriptorsTaken();
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace qm::testing

#pragma once
// A small real filesystem for full-disk tests: a tmpfs of a given size mounted on a fresh folder
// for the life of the object. Mounting needs CAP_SYS_ADMIN; where the machine refuses it,
// `mounted()` is false and `why_not()` says why, so a test can skip and say what it skipped.
#include <cstddef>
#include <filesystem>
#include <string>

namespace qm::testing {

class SmallFilesystem {
 public:
  explicit SmallFilesystem(std::size_t bytes);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }

  // Fills the filesystem to the last byte with a file of its own ("filler" at the top); returns
  // false when it could not. `free_space` removes the filler again.
  bool fill();
  void free_space();

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace qm::testing

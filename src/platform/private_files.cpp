/*
 * Keeps one process-wide private root and strips the group and others' permission bits from modes
 * for paths whose absolute, normalised spelling begins with the root's components. The root is
 * read and written under one mutex; until a root is set, every mode passes through unchanged.
 */
#include "platform/private_files.hpp"

#include <mutex>
#include <system_error>

namespace qm {

namespace {

struct PrivateRoot {
  std::mutex mutex;
  std::filesystem::path root;  // absolute, without a trailing separator; empty while unset
};

PrivateRoot& private_root() {
  static PrivateRoot* r = new PrivateRoot();  // used until the process ends
  return *r;
}

std::filesystem::path absolute_spelling(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return {};
  // A trailing separator leaves an empty last component; dropping it makes "/a/b/" compare as
  // "/a/b".
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

bool inside_private_root(const std::filesystem::path& path) {
  std::filesystem::path root;
  {
    PrivateRoot& r = private_root();
    std::lock_guard<std::mutex> lock(r.mutex);
    root = r.root;
  }
  if (root.empty()) return false;
  const std::filesystem::path p = absolute_spelling(path);
  auto a = p.begin();
  // Whole components are compared, so "/a/bc" is not inside "/a/b", while the root itself counts
  // as inside.
  for (auto r = root.begin(); r != root.end(); ++r, ++a)
    if (a == p.end() || *a != *r) return false;
  return true;
}

}  // namespace

void set_private_root(const std::filesystem::path& root) {
  PrivateRoot& r = private_root();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.root = absolute_spelling(root);
}

mode_t creation_mode(const std::filesystem::path& path, mode_t mode) {
  return inside_private_root(path) ? mode & ~static_cast<mode_t>(077) : mode;
}

}  // namespace qm

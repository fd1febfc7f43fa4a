/*
 * Lists, removes and walks the entries of a folder given as an open descriptor, reaching each
 * entry from the descriptor of the folder that holds it. folder_entry_names is the listing step
 * for both the removal and the walk. remove_tree tries to unlink an entry first and only opens it
 * as a folder when that fails, then recurses through the sorted names. walk_below asks visit about
 * each entry before it opens anything, and opens only folders visit chose.
 */
#include "platform/folder_at.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/text_format.hpp"

namespace qm {

Result<std::vector<std::string>> folder_entry_names(int dir_fd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a copy and
  // the caller's dir_fd stays open.
  int fd = dup(dir_fd);
  if (fd < 0) return Err{os_error_text(errno)};
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    close(fd);
    return Err{os_error_text(e)};
  }
  // The copy shares its read position with dir_fd, so a folder listed before would otherwise give
  // no names, or only some.
  rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only a set errno tells them apart.
    errno = 0;
    dirent* d = readdir(dir);
    if (!d) break;
    std::string_view n = d->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = errno;
  closedir(dir);
  if (e != 0) return Err{os_error_text(e)};
  std::sort(names.begin(), names.end());
  return names;
}

Result<UniqueFd> open_folder_at(int dir_fd, const std::string& name) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err{os_error_text(errno)};
  return UniqueFd(fd);
}

namespace {

bool is_others_folder(int dir_fd, const std::string& name) {
  struct stat st {};
  return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_uid != geteuid();
}

// remove_tree_at; with left, a folder of another user that cannot be emptied stays (path: the
// entry's path for left).
Status remove_tree(int dir_fd, const std::string& name, const std::string& path, std::vector<std::string>* left) {
  int sub_fd = -1;
  // A folder that turns into a link or a file between the two steps is removed as that.
  for (int attempt = 0; sub_fd < 0; ++attempt) {
    // unlinkat removes files and links. A folder makes it fail with EISDIR, or with EPERM on some
    // systems, and only those two lead on to opening it.
    if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return ok_status();
    if (errno != EISDIR && errno != EPERM) return Err{os_error_text(errno)};
    sub_fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub_fd >= 0) break;
    if (errno == ENOENT) return ok_status();
    if (left && errno == EACCES && is_others_folder(dir_fd, name)) {
      left->push_back(path);
      return ok_status();
    }
    // ELOOP or ENOTDIR means the entry became a link or a file after the unlink failed, so the
    // unlink is tried again, at most three times in all.
    if ((errno != ELOOP && errno != ENOTDIR) || attempt == 2) return Err{os_error_text(errno)};
  }
  UniqueFd sub(sub_fd);
  auto names = folder_entry_names(sub.get());
  // Paths this folder's entries add to left start at this index.
  const size_t left_before = left ? left->size() : 0;
  Status done = names ? ok_status() : Status(Err{names.error()});
  for (size_t i = 0; done && names && i < names->size(); ++i)
    done = remove_tree(sub.get(), (*names)[i], path + "/" + (*names)[i], left);
  // If left held [x] and a/b was added before a later entry failed, left becomes [x, name]: the
  // failing folder of another user stays whole, and the removal goes on.
  if (!done && left) {
    struct stat st {};
    if (fstat(sub.get(), &st) == 0 && st.st_uid != geteuid()) {
      left->resize(left_before);
      left->push_back(path);
      return ok_status();
    }
  }
  if (!done) return done;
  // Something inside stays, so the folder is not empty and is kept as well.
  if (left && left->size() > left_before) return ok_status();
  if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Err{os_error_text(errno)};
  return ok_status();
}

}  // namespace

Status remove_tree_at(int dir_fd, const std::string& name) { return remove_tree(dir_fd, name, name, nullptr); }

Status remove_tree_at(int dir_fd, const std::string& name, std::vector<std::string>& left) {
  return remove_tree(dir_fd, name, name, &left);
}

namespace {

void walk_below(int dir_fd, const std::string& prefix, const std::function<WalkStep(const TreeEntry&)>& visit) {
  auto names = folder_entry_names(dir_fd);
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    // An entry that is not a folder is never opened, even when visit answers descend.
    if (visit(TreeEntry{dir_fd, name, path, st}) != WalkStep::descend || !S_ISDIR(st.st_mode)) continue;
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    UniqueFd sub(fd);
    struct stat opened {};
    // A folder swapped for another between the look and the open is not the one visit judged.
    if (fstat(sub.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;
    // The descriptor of this level is closed only after the recursion returns, so one descriptor
    // is open per level of depth.
    walk_below(sub.get(), path, visit);
  }
}

}  // namespace

void walk_tree_at(int dir_fd, const std::function<WalkStep(const TreeEntry&)>& visit) { walk_below(dir_fd, "", visit); }

}  // namespace qm

#include "storage/state_owner.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folder_at.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace {

constexpr mode_t kOthers = 077;

// Moves an entry without replacing anything at the new name; Err with the system's text.
Status move_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Err{os_error_text(errno)};
  struct stat st {};
  if (fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Err{os_error_text(EEXIST)};
  if (renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

// Takes the group's and others' bits off an entry of the user's own, never through a link: the
// entry is opened as a plain reference, checked to be the one the walk saw, and changed through
// that reference.
bool narrow_entry(int parent_fd, const std::string& name, const struct stat& seen) {
  const int fd = openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd ref(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || st.st_uid != geteuid() ||
      !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) || (st.st_mode & kOthers) == 0)
    return false;
  return chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), st.st_mode & 07700) == 0;
}

// The folder that receives this start's entries of another user, made on first use.
class SetAsideFolder {
 public:
  SetAsideFolder(int root_fd, std::filesystem::path root) : root_fd_(root_fd), root_(std::move(root)) {}

  // Moves the entry (path: its place below the state folder) to the same place inside the
  // set-aside folder; where it went, or nothing when it vanished first.
  Result<std::optional<std::filesystem::path>> move(int parent_fd, const std::string& name, const std::string& path) {
    if (!folder_) {
      name_ = std::string(kSetAsidePrefix) + iso_z() + "-" + short_id();
      if (mkdirat(root_fd_, name_.c_str(), 0700) != 0) return Err{os_error_text(errno)};
      auto opened = open_folder_at(root_fd_, name_);
      if (!opened) return Err{opened.error()};
      folder_ = std::move(*opened);
    }
    // The folders on the way, made afresh inside the set-aside folder.
    const std::filesystem::path rel(path);
    UniqueFd at(dup(folder_.get()));
    if (!at) return Err{os_error_text(errno)};
    for (const auto& part : rel.parent_path()) {
      const std::string step = part.native();
      if (mkdirat(at.get(), step.c_str(), 0700) != 0 && errno != EEXIST) return Err{os_error_text(errno)};
      auto next = open_folder_at(at.get(), step);
      if (!next) return Err{next.error()};
      at = std::move(*next);
    }
    if (auto moved = move_no_replace(parent_fd, name, at.get(), name); !moved) {
      struct stat st {};
      if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return std::optional<std::filesystem::path>();
      return Err{moved.error()};
    }
    return std::optional<std::filesystem::path>(root_ / name_ / rel);
  }

 private:
  int root_fd_;
  std::filesystem::path root_;
  std::string name_;
  UniqueFd folder_;
};

std::string other_users_folder_text(std::string_view what, const std::filesystem::path& folder, uid_t owner) {
  return fmt::format(
      "{} {} belongs to another user ({}): Quillmere keeps its data only in a folder of the user's own. Move that "
      "folder away (or ask its owner to remove it), then start Quillmere again",
      what, quoted(folder), user_text(owner));
}

// The folder opened (following a link the user made, as a HOME spelled through one) and checked
// to be the user's own; an error text otherwise.
Result<UniqueFd> open_own_folder(std::string_view what, const std::filesystem::path& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0)
    return Err{fmt::format("cannot open {} {}: {}", what, quoted(folder), os_error_text(errno))};
  if (S_ISLNK(st.st_mode) && st.st_uid != geteuid()) return Err{other_users_folder_text(what, folder, st.st_uid)};
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err{fmt::format("cannot open {} {}: {}", what, quoted(folder), os_error_text(errno))};
  UniqueFd opened(fd);
  if (fstat(fd, &st) != 0) return Err{fmt::format("cannot open {} {}: {}", what, quoted(folder), os_error_text(errno))};
  if (st.st_uid != geteuid()) return Err{other_users_folder_text(what, folder, st.st_uid)};
  return opened;
}

}  // namespace

FolderOwnership secure_state_folder(const std::filesystem::path& root) {
  FolderOwnership out;
  auto opened = open_own_folder("the state folder", root);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  const int fd = opened->get();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    out.error = fmt::format("cannot open the state folder {}: {}", quoted(root), os_error_text(errno));
    return out;
  }
  // The folder first: once it is closed to others, nobody else can put anything in it.
  const mode_t was = st.st_mode & 07777;
  const bool was_open = (was & kOthers) != 0;
  if (was_open && fchmod(fd, was & 07700) != 0) {
    out.error = fmt::format("cannot make the state folder {} the user's alone: {}", quoted(root), os_error_text(errno));
    return out;
  }
  const uid_t me = geteuid();
  SetAsideFolder aside(fd, root);
  size_t narrowed = 0;
  walk_tree_at(fd, [&](const TreeEntry& e) {
    const bool top = e.path == e.name;
    if (e.stat.st_uid != me) {
      const std::filesystem::path where = root / e.path;
      auto moved = aside.move(e.parent_fd, e.name, e.path);
      if (!moved) {
        if (out.error.empty())
          out.error = fmt::format(
              "{} belongs to another user ({}) and cannot be moved aside: {}. Quillmere reads nothing of another "
              "user in its state folder: remove it, then start Quillmere again",
              quoted(where), user_text(e.stat.st_uid), moved.error());
      } else if (*moved) {
        out.notes.push_back(fmt::format("{} belongs to another user ({}): moved it aside, unread, to {}", quoted(where),
                                        user_text(e.stat.st_uid), quoted(**moved)));
      }
      return WalkStep::pass;
    }
    if ((S_ISDIR(e.stat.st_mode) || S_ISREG(e.stat.st_mode)) && (e.stat.st_mode & kOthers) != 0 &&
        narrow_entry(e.parent_fd, e.name, e.stat))
      ++narrowed;
    // What an earlier start set aside stays as it is, unread.
    if (top && std::string_view(e.name).substr(0, kSetAsidePrefix.size()) == kSetAsidePrefix) return WalkStep::pass;
    return WalkStep::descend;
  });
  if (was_open)
    out.notes.push_back(fmt::format(
        "the state folder {} was open to other users (mode {:04o}): made it the user's alone (0700), with the {} "
        "folders and files in it that were open",
        quoted(root), was, narrowed));
  else if (narrowed > 0)
    out.notes.push_back(fmt::format("{} folders and files in the state folder {} were open to other users: made them "
                                    "the user's alone",
                                    narrowed, quoted(root)));
  return out;
}

FolderOwnership secure_key_folder(const std::filesystem::path& dir) {
  FolderOwnership out;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return out;
  auto opened = open_own_folder("the folder of the key file", dir);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  const int fd = opened->get();
  if (fstat(fd, &st) == 0 && (st.st_mode & kOthers) != 0 && fchmod(fd, st.st_mode & 07700) == 0)
    out.notes.push_back(fmt::format("the folder of the key file {} was open to other users (mode {:04o}): made it the "
                                    "user's alone (0700)",
                                    quoted(dir), st.st_mode & 07777));
  for (const std::string name : {".env", ".env.tmp"}) {
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == geteuid()) continue;
    std::string aside;
    Status moved = Err{os_error_text(EEXIST)};
    for (int n = 1; n <= 100 && !moved; ++n) {
      aside = fmt::format("{}.set-aside-{}{}", name, st.st_uid, n == 1 ? std::string() : fmt::format("-{}", n));
      moved = move_no_replace(fd, name, fd, aside);
      if (!moved && moved.error() != os_error_text(EEXIST)) break;
    }
    if (!moved) {
      out.error = fmt::format(
          "the key file {} belongs to another user ({}) and cannot be moved aside: {}. Remove it, then start "
          "Quillmere again",
          quoted(dir / name), user_text(st.st_uid), moved.error());
      return out;
    }
    out.notes.push_back(fmt::format("the key file {} belongs to another user ({}): moved it aside, unread, to {}",
                                    quoted(dir / name), user_text(st.st_uid), quoted(dir / aside)));
  }
  return out;
}

}  // namespace qm

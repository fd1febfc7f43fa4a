#include "storage/state_owner.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folder_at.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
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

  // The folder inside the set-aside folder at the given place below the state folder, made
  // afresh where missing.
  Result<UniqueFd> folder_for(const std::filesystem::path& rel) {
    if (!folder_) {
      name_ = std::string(kSetAsidePrefix) + iso_z() + "-" + short_id();
      if (mkdirat(root_fd_, name_.c_str(), 0700) != 0) return Err{os_error_text(errno)};
      auto opened = open_folder_at(root_fd_, name_);
      if (!opened) return Err{opened.error()};
      folder_ = std::move(*opened);
    }
    UniqueFd at(dup(folder_.get()));
    if (!at) return Err{os_error_text(errno)};
    for (const auto& part : rel) {
      const std::string step = part.native();
      if (mkdirat(at.get(), step.c_str(), 0700) != 0 && errno != EEXIST) return Err{os_error_text(errno)};
      auto next = open_folder_at(at.get(), step);
      if (!next) return Err{next.error()};
      at = std::move(*next);
    }
    return at;
  }

  // Where the entry at this place below the state folder is once set aside.
  std::filesystem::path place_of(const std::filesystem::path& rel) const { return root_ / name_ / rel; }

  // Moves the entry (path: its place below the state folder) to the same place inside the
  // set-aside folder; where it went, or nothing when it vanished first.
  Result<std::optional<std::filesystem::path>> move(int parent_fd, const std::string& name, const std::string& path) {
    const std::filesystem::path rel(path);
    auto at = folder_for(rel.parent_path());
    if (!at) return Err{at.error()};
    if (auto moved = move_no_replace(parent_fd, name, at->get(), name); !moved) {
      struct stat st {};
      if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return std::optional<std::filesystem::path>();
      return Err{moved.error()};
    }
    return std::optional<std::filesystem::path>(place_of(rel));
  }

  // Another user's folder cannot move to another folder (that needs write access to the folder
  // itself, for its ".."), so it goes aside with the user's folder that holds it: that folder
  // (rel, below the state folder) moves into the set-aside folder whole, and a fresh folder of
  // its name takes back every entry of the user's own. The folders of another user stay behind,
  // unread.
  // Where the holder went inside the set-aside folder: its own place there, or, when an earlier
  // entry of the start already made that place, a name beside it.
  Result<std::filesystem::path> move_holder(const std::filesystem::path& rel) {
    UniqueFd parent(dup(root_fd_));
    if (!parent) return Err{os_error_text(errno)};
    for (const auto& part : rel.parent_path()) {
      auto next = open_folder_at(parent.get(), part.native());
      if (!next) return Err{next.error()};
      parent = std::move(*next);
    }
    const std::string name = rel.filename().native();
    struct stat st {};
    if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{os_error_text(errno)};
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return Err{os_error_text(EPERM)};
    auto dest = folder_for(rel.parent_path());
    if (!dest) return Err{dest.error()};
    std::string placed = name;
    Status moved = move_no_replace(parent.get(), name, dest->get(), placed);
    for (int n = 2; !moved && moved.error() == os_error_text(EEXIST) && n <= 100; ++n) {
      placed = fmt::format("{}-{}", name, n);
      moved = move_no_replace(parent.get(), name, dest->get(), placed);
    }
    if (!moved) return Err{moved.error()};
    if (mkdirat(parent.get(), name.c_str(), st.st_mode & 07700) != 0) return Err{os_error_text(errno)};
    auto fresh = open_folder_at(parent.get(), name);
    if (!fresh) return Err{fresh.error()};
    auto old = open_folder_at(dest->get(), placed);
    if (!old) return Err{old.error()};
    auto names = folder_entry_names(old->get());
    if (!names) return Err{names.error()};
    for (const std::string& n : *names) {
      if (fstatat(old->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid()) continue;
      if (renameat(old->get(), n.c_str(), fresh->get(), n.c_str()) != 0) return Err{os_error_text(errno)};
    }
    return place_of(rel.parent_path() / placed);
  }

 private:
  int root_fd_;
  std::filesystem::path root_;
  std::string name_;
  UniqueFd folder_;
};

// A file of the user's that another user could write when the start found it may be open for
// writing in that user's process, and narrowing its mode does not close such a descriptor: its
// content goes to a fresh file of the user's own (a new inode) that takes its name.
Status renew_file(int parent_fd, const std::string& name, const struct stat& seen) {
  UniqueFd from(openat(parent_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!from) return Err{os_error_text(errno)};
  struct stat st {};
  if (fstat(from.get(), &st) != 0) return Err{os_error_text(errno)};
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !S_ISREG(st.st_mode)) return Err{os_error_text(EAGAIN)};
  const std::string fresh = "." + name + ".fresh-" + short_id();
  UniqueFd to(openat(parent_fd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return Err{os_error_text(errno)};
  Status done = ok_status();
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(from.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) done = Err{os_error_text(errno)};
    if (n <= 0) break;
    if (!write_all_fd(to.get(), std::string_view(buf, static_cast<size_t>(n)))) {
      done = Err{os_error_text(errno)};
      break;
    }
  }
  if (done && fchmod(to.get(), st.st_mode & 0700) != 0) done = Err{os_error_text(errno)};
  if (done) done = sync_fd(to.get());
  if (done && renameat(parent_fd, fresh.c_str(), parent_fd, name.c_str()) != 0) done = Err{os_error_text(errno)};
  if (!done) (void)unlinkat(parent_fd, fresh.c_str(), 0);
  return done;
}

constexpr mode_t kOthersWrite = 022;

// The refusal of a folder that is not the user's own, with why.
std::string not_own_folder_text(std::string_view what, const std::filesystem::path& folder, const std::string& why) {
  return fmt::format("{} {} {}: Quillmere keeps its data only in a folder of the user's own. Move that folder away "
                     "(or ask its owner to remove it), then start Quillmere again",
                     what, quoted(folder), why);
}

// Where a link at folder leads when a folder of another user closed to others is on the way, so
// that the target cannot even be looked at ("leads to "/home/bob/q", inside "/home/bob", which
// belongs to another user (bob, uid 1001) and is closed to others"); empty for anything else.
std::string link_into_closed_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(folder, ec);
  if (ec) return {};
  if (target.is_relative()) target = folder.parent_path() / target;
  target = target.lexically_normal();
  if (stat(target.c_str(), &st) == 0 || errno != EACCES) return {};
  // The nearest folder on the way that can be looked at is the one that closes it.
  for (std::filesystem::path up = target.parent_path(); !up.empty(); up = up.parent_path()) {
    if (stat(up.c_str(), &st) == 0) {
      if (st.st_uid == geteuid() || access(up.c_str(), X_OK) == 0) return {};
      return fmt::format("leads to {}, inside {}, which belongs to another user ({}) and is closed to others",
                         quoted(target), quoted(up), user_text(st.st_uid));
    }
    if (up == up.parent_path()) break;
  }
  return {};
}

// The folder opened and checked to be the user's own, reached through links only another user
// cannot change (an administrator's link that moved the folder is followed); an error text
// otherwise.
Result<UniqueFd> open_own_folder(std::string_view what, const std::filesystem::path& folder) {
  auto refused = [&](const std::string& why) { return Err{not_own_folder_text(what, folder, why)}; };
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0)
    return Err{fmt::format("cannot open {} {}: {}", what, quoted(folder), os_error_text(errno))};
  const bool link = S_ISLNK(st.st_mode);
  auto anothers = [&](uid_t owner) {
    // Through a link, the folder it leads to is named: the link itself may be an administrator's.
    std::error_code ec;
    const std::filesystem::path real = link ? std::filesystem::canonical(folder, ec) : folder;
    return refused(link && !ec
                       ? fmt::format("leads to {}, which belongs to another user ({})", quoted(real), user_text(owner))
                       : fmt::format("belongs to another user ({})", user_text(owner)));
  };
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Another user's folder closed to others cannot be opened: it is named as theirs all the same.
    if (struct stat target{}; stat(folder.c_str(), &target) == 0 && target.st_uid != geteuid())
      return anothers(target.st_uid);
    if (std::string closed = link_into_closed_folder(folder); !closed.empty()) return refused(closed);
    return Err{fmt::format("cannot open {} {}: {}", what, quoted(folder), os_error_text(err))};
  }
  UniqueFd opened(fd);
  if (fstat(fd, &st) != 0) return Err{fmt::format("cannot open {} {}: {}", what, quoted(folder), os_error_text(errno))};
  if (st.st_uid != geteuid()) return anothers(st.st_uid);
  if (std::string why = held_by_another_user(folder); !why.empty()) return refused(why);
  return opened;
}

}  // namespace

std::string link_into_closed_folder_refusal(std::string_view what, const std::filesystem::path& folder) {
  const std::string closed = link_into_closed_folder(folder);
  return closed.empty() ? closed : not_own_folder_text(what, folder, closed);
}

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
  std::vector<std::string> renewed;  // below the state folder
  auto refuse = [&](const std::filesystem::path& where, uid_t owner, const std::string& why) {
    if (out.error.empty())
      out.error = fmt::format(
          "{} belongs to another user ({}) and cannot be moved aside: {}. Quillmere reads nothing of another user in "
          "its state folder: remove it, then start Quillmere again",
          quoted(where), user_text(owner), why);
  };
  auto moved_note = [&](const std::filesystem::path& where, uid_t owner, const std::filesystem::path& to) {
    out.notes.push_back(fmt::format("{} belongs to another user ({}): moved it aside, unread, to {}", quoted(where),
                                    user_text(owner), quoted(to)));
  };
  // Folders of another user that cannot leave the folder that holds them, by that folder.
  std::map<std::filesystem::path, std::vector<std::pair<std::string, uid_t>>> held_by;
  walk_tree_at(fd, [&](const TreeEntry& e) {
    const bool top = e.path == e.name;
    // What an earlier start set aside stays as it is, unread. A folder of another user there may
    // still grow (that user may hold it open) and only that user can remove it: the user is told.
    if (top && std::string_view(e.name).substr(0, kSetAsidePrefix.size()) == kSetAsidePrefix) {
      if (e.stat.st_uid != me)
        out.notes.push_back(fmt::format(
            "{} is a folder of another user ({}), set aside unread: Quillmere cannot remove it, and that user may "
            "still write into it. Ask that user or an administrator to remove it",
            quoted(root / e.path), user_text(e.stat.st_uid)));
      return WalkStep::pass;
    }
    if (e.stat.st_uid != me) {
      const std::filesystem::path where = root / e.path;
      auto moved = aside.move(e.parent_fd, e.name, e.path);
      if (!moved && S_ISDIR(e.stat.st_mode))
        held_by[std::filesystem::path(e.path).parent_path()].emplace_back(e.name, e.stat.st_uid);
      else if (!moved) refuse(where, e.stat.st_uid, moved.error());
      else if (*moved) moved_note(where, e.stat.st_uid, **moved);
      return WalkStep::pass;
    }
    if (S_ISREG(e.stat.st_mode) && (e.stat.st_mode & kOthersWrite) != 0) {
      if (renew_file(e.parent_fd, e.name, e.stat)) {
        renewed.push_back(e.path);
      } else if (auto moved = aside.move(e.parent_fd, e.name, e.path); moved && *moved) {
        out.notes.push_back(fmt::format("{} could be written by other users and cannot be copied: moved it aside to {}",
                                        quoted(root / e.path), quoted(**moved)));
      }
      return WalkStep::pass;
    }
    if ((S_ISDIR(e.stat.st_mode) || S_ISREG(e.stat.st_mode)) && (e.stat.st_mode & kOthers) != 0 &&
        narrow_entry(e.parent_fd, e.name, e.stat))
      ++narrowed;
    return WalkStep::descend;
  });
  // The holders nearest the top first: a deeper holder comes back with the user's entries.
  for (const auto& [holder, held] : held_by) {
    for (const auto& [name, owner] : held) {
      const std::filesystem::path rel = holder / name;
      if (holder.empty()) {
        // At the top of the state folder, where every entry is read by its name alone, the folder
        // takes a set-aside name in place.
        const std::string aside_name = std::string(kSetAsidePrefix) + iso_z() + "-" + short_id() + "-" + name;
        if (auto moved = move_no_replace(fd, name, fd, aside_name); !moved) refuse(root / rel, owner, moved.error());
        else moved_note(root / rel, owner, root / aside_name);
      }
    }
    if (holder.empty()) continue;
    auto placed = aside.move_holder(holder);
    for (const auto& [name, owner] : held) {
      if (!placed) refuse(root / holder / name, owner, placed.error());
      else moved_note(root / holder / name, owner, *placed / name);
    }
  }
  if (!renewed.empty()) {
    // The copy keeps what the file held when the start found it, which another user may have
    // written: each is named (the first ones), so that the user can look at them.
    constexpr size_t kNamed = 20;
    std::string named;
    for (size_t i = 0; i < renewed.size() && i < kNamed; ++i) named += (i ? ", " : "") + quoted(root / renewed[i]);
    if (renewed.size() > kNamed) named += fmt::format(" and {} more", renewed.size() - kNamed);
    out.notes.push_back(fmt::format("{} files in the state folder {} could be written by other users: each was copied "
                                    "to a fresh file of the user's own, with what it held then, which another user "
                                    "may have written: {}",
                                    renewed.size(), quoted(root), named));
  }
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
  // The key file, the temporary file of its save, and the window's size and place.
  const std::pair<std::string, const char*> files[] = {{".env", "the key file"},
                                                       {".env.tmp", "the key file"},
                                                       {kWindowStateFileName, "the window state file"}};
  for (const auto& [name, what] : files) {
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid == geteuid()) {
      if (S_ISREG(st.st_mode) && (st.st_mode & kOthersWrite) != 0) {
        if (auto renewed = renew_file(fd, name, st); !renewed) {
          out.error = fmt::format("{} {} could be written by other users and cannot be copied to a fresh file: {}. "
                                  "Remove it, then start Quillmere again",
                                  what, quoted(dir / name), renewed.error());
          return out;
        }
        out.notes.push_back(fmt::format("{} {} could be written by other users: copied it to a fresh file of the "
                                        "user's own",
                                        what, quoted(dir / name)));
      }
      continue;
    }
    std::string aside;
    Status moved = Err{os_error_text(EEXIST)};
    for (int n = 1; n <= 100 && !moved; ++n) {
      aside = fmt::format("{}.set-aside-{}{}", name, st.st_uid, n == 1 ? std::string() : fmt::format("-{}", n));
      moved = move_no_replace(fd, name, fd, aside);
      if (!moved && moved.error() != os_error_text(EEXIST)) break;
    }
    if (!moved) {
      out.error = fmt::format(
          "{} {} belongs to another user ({}) and cannot be moved aside: {}. Remove it, then start Quillmere "
          "again",
          what, quoted(dir / name), user_text(st.st_uid), moved.error());
      return out;
    }
    out.notes.push_back(fmt::format("{} {} belongs to another user ({}): moved it aside, unread, to {}", what,
                                    quoted(dir / name), user_text(st.st_uid), quoted(dir / aside)));
  }
  return out;
}

FolderOwnership secure_fallback_folder(std::string_view what, const std::filesystem::path& dir) {
  FolderOwnership out;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    out.error = fmt::format("cannot make {} {}: {}", what, quoted(dir), os_error_text(errno));
    return out;
  }
  auto opened = open_own_folder(what, dir);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  struct stat st {};
  if (fstat(opened->get(), &st) == 0 && (st.st_mode & kOthers) != 0 && fchmod(opened->get(), st.st_mode & 07700) == 0)
    out.notes.push_back(fmt::format("{} {} was open to other users (mode {:04o}): made it the user's alone (0700)",
                                    what, quoted(dir), st.st_mode & 07777));
  return out;
}

}  // namespace qm

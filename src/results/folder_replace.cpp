#include "results/folder_replace.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

std::string shown_entry(const std::string& folder, std::string_view name) {
  return quoted(std::string_view(folder + "/" + std::string(name)));
}

}  // namespace

namespace {

Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
  if (!rename_flag_unsupported(errno)) return Err{os_error_text(errno)};
  if (renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

// Makes the folder a new copy is written to. Its errors name the folder the copy is for (shown),
// with the verb of what the user asked: a hidden name of ours means nothing to the user.
Status make_stage(int dir_fd, const std::string& name, mode_t mode, const std::string& verb, const std::string& shown,
                  UniqueFd& out) {
  if (mkdirat(dir_fd, name.c_str(), mode) != 0) return Err{fmt::format("{} {}: {}", verb, shown, os_error_text(errno))};
  auto fd = open_folder_at(dir_fd, name);
  if (!fd) return Err{fmt::format("{} {}: {}", verb, shown, fd.error())};
  out = std::move(*fd);
  return ok_status();
}

// The new copy's files and folders on disk: one sync of the filesystem that holds them.
Status sync_stage(int stage_fd, const std::string& shown) {
  if (auto s = sync_file_system(stage_fd); !s) return Err{fmt::format("sync {}: {}", shown, s.error())};
  return ok_status();
}

void remove_leftover(int dir_fd, const std::string& name, const std::string& shown) {
  if (auto s = remove_tree_at(dir_fd, name); !s)
    log::warn("replace_folder: could not remove {}: {}", shown_entry(shown, name), s.error());
}

std::string parent_shown(const FolderReplacement& r) { return std::filesystem::path(r.shown).parent_path().native(); }

// Beside the folder: where its new copy is made, and where its old copy goes while the new one
// takes its place (the names of a folder that is replaced whole).
std::string stage_name_of(const FolderReplacement& r) { return "." + r.name + std::string(kStagingName); }
std::string aside_name_of(const FolderReplacement& r) { return "." + r.name + std::string(kSetAsideName); }

// Moves the user's entries (those the replacement does not manage) of the old copy into the new
// one, each unless the new copy has an entry of that name. The staging names an earlier version
// kept inside the folder are left behind.
Status carry_over(const FolderReplacement& r, int old_fd, int new_fd) {
  auto names = folder_entry_names(old_fd);
  if (!names) return Err{names.error()};
  for (const std::string& n : *names) {
    if (n == kStagingName || n == kSetAsideName || (r.managed && r.managed(n))) continue;
    struct stat st {};
    if (fstatat(new_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return Err{fmt::format("{}: {}", shown_entry(r.shown, n), os_error_text(errno))};
    if (renameat(old_fd, n.c_str(), new_fd, n.c_str()) != 0)
      return Err{fmt::format("{}: {}", shown_entry(r.shown, n), os_error_text(errno))};
  }
  return ok_status();
}

// Carries the user's entries of a copy left beside the folder into it (the folder synced after).
Status finish_leftover(const FolderReplacement& r, int folder_fd, const std::string& leftover) {
  const int fd = openat(r.parent_fd, leftover.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Nothing there, or no folder (a link or a file, removed by the caller). Any other failure
    // leaves the user's entries unread: the old copy stays until they are carried over.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return ok_status();
    return Err{fmt::format("keep your own files: read the earlier copy of {}: {}", quoted(std::string_view(r.shown)),
                           os_error_text(errno))};
  }
  UniqueFd old(fd);
  if (auto s = carry_over(r, old.get(), folder_fd); !s) return Err{"keep your own files: " + s.error()};
  if (auto s = sync_fd(folder_fd); !s)
    return Err{fmt::format("sync {}: {}", quoted(std::string_view(r.shown)), s.error())};
  return ok_status();
}

// Puts the complete new copy (under the staging name) in the folder's place, the old copy ending
// under a name beside it: in one exchange where the file system has it, else in two renames (the
// old copy aside, the new one in), the old copy put back when the second fails. The name the old
// copy ends under, or what failed.
Result<std::string> swap_in(const FolderReplacement& r, const std::string& stage) {
  const int e = exchange_entries_at(r.parent_fd, stage.c_str(), r.parent_fd, r.name.c_str());
  if (e == 0) return stage;
  if (!rename_flag_unsupported(e)) return Err{os_error_text(e)};
  const std::string aside = aside_name_of(r);
  if (renameat(r.parent_fd, r.name.c_str(), r.parent_fd, aside.c_str()) != 0) return Err{os_error_text(errno)};
  if (renameat(r.parent_fd, stage.c_str(), r.parent_fd, r.name.c_str()) != 0) {
    const int failed = errno;
    if (renameat(r.parent_fd, aside.c_str(), r.parent_fd, r.name.c_str()) != 0)
      log::warn("replace_folder: could not put back {} (it is put back at the next write): {}",
                quoted(std::string_view(r.shown)), os_error_text(errno));
    return Err{os_error_text(failed)};
  }
  return aside;
}

// Replaces an existing folder whole: the new copy is made and synced beside it, swapped in, the
// user's own entries carried over from the old copy, and the old copy removed. Whatever cuts this
// short, the folder is the old copy or the new one; user entries an old copy still holds are
// carried over by the next replacement (finish_interrupted_replacement).
Status replace_existing(const FolderReplacement& r, const FillFolder& fill, mode_t old_mode) {
  const std::string shown = quoted(std::string_view(r.shown));
  const std::string stage_name = stage_name_of(r);
  UniqueFd stage;
  if (auto s = make_stage(r.parent_fd, stage_name, 0700, "write", shown, stage); !s) return s;
  Status filled = fill(stage.get());
  if (filled && fchmod(stage.get(), old_mode & 07777) != 0)
    filled = Err{fmt::format("write {}: {}", shown, os_error_text(errno))};
  if (filled) filled = sync_stage(stage.get(), shown);
  if (!filled) {
    remove_leftover(r.parent_fd, stage_name, parent_shown(r));
    return filled;
  }
  auto old_name = swap_in(r, stage_name);
  if (!old_name) {
    remove_leftover(r.parent_fd, stage_name, parent_shown(r));
    return Err{fmt::format("replace {}: {}", shown, old_name.error())};
  }
  if (auto s = sync_fd(r.parent_fd); !s) return Err{fmt::format("sync {}: {}", shown, s.error())};
  // The new copy is in place: the user's entries follow it; a failure here leaves them in the old
  // copy beside it, from where the next replacement carries them over.
  auto folder = open_folder_at(r.parent_fd, r.name);
  if (!folder) return Err{fmt::format("open {}: {}", shown, folder.error())};
  if (auto s = finish_leftover(r, folder->get(), *old_name); !s)
    return Err{fmt::format("replace {}: {}", shown, s.error())};
  remove_leftover(r.parent_fd, *old_name, parent_shown(r));
  return ok_status();
}

}  // namespace

Status finish_interrupted_replacement(const FolderReplacement& r) {
  const std::string shown = quoted(std::string_view(r.shown));
  const std::string stage = stage_name_of(r), aside = aside_name_of(r);
  struct stat st {};
  // Only what a replacement of this user's made is finished or removed: another user's entry
  // under one of these names (in a shared folder) is left alone, and named.
  for (const std::string& leftover : {aside, stage}) {
    if (fstatat(r.parent_fd, leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != geteuid())
      return Err{fmt::format("replace {}: {} is in the way: it belongs to another user ({}), and Quillmere replaces "
                             "only what it made itself. Remove it, or choose another folder",
                             shown, shown_entry(parent_shown(r), leftover), user_text(st.st_uid))};
  }
  if (fstatat(r.parent_fd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Err{fmt::format("open {}: {}", shown, os_error_text(errno))};
    if (fstatat(r.parent_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Err{fmt::format("put back the earlier copy of {}: {}", shown, os_error_text(errno))};
    } else {
      if (renameat(r.parent_fd, aside.c_str(), r.parent_fd, r.name.c_str()) != 0)
        return Err{fmt::format("put back the earlier copy of {}: {}", shown, os_error_text(errno))};
      if (auto s = sync_fd(r.parent_fd); !s) return Err{fmt::format("sync {}: {}", shown, s.error())};
      log::info("replace_folder: put back the earlier copy of {}", shown);
    }
  }
  const int folder_fd = openat(r.parent_fd, r.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd >= 0) {
    UniqueFd folder(folder_fd);
    for (const std::string& leftover : {aside, stage})
      if (auto s = finish_leftover(r, folder.get(), leftover); !s)
        return Err{fmt::format("replace {}: {}", shown, s.error())};
  } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    // The copies beside it may hold the user's entries: they stay until the folder can be read.
    return Err{fmt::format("open {}: {}", shown, os_error_text(errno))};
  }
  for (const std::string& leftover : {aside, stage}) {
    // Only what is there is removed: a removal on a read-only drive fails even where nothing is,
    // and would be named in place of the write that cannot be made.
    if (fstatat(r.parent_fd, leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
    if (auto s = remove_tree_at(r.parent_fd, leftover); !s)
      return Err{fmt::format("remove {}: {}", shown_entry(parent_shown(r), leftover), s.error())};
  }
  return ok_status();
}

namespace {

// Moves the complete copy to the folder's name; a link there goes itself, never followed.
Status put_in_place(const FolderReplacement& r, const std::string& stage_name, bool link_there) {
  if (!link_there) return rename_no_replace(r.parent_fd, stage_name, r.parent_fd, r.name);
  const int e = exchange_entries_at(r.parent_fd, stage_name.c_str(), r.parent_fd, r.name.c_str());
  if (e == 0) return ok_status();
  if (!rename_flag_unsupported(e)) return Err{os_error_text(e)};
  // Without the exchange the link goes first, then the copy takes its name.
  if (unlinkat(r.parent_fd, r.name.c_str(), 0) != 0) return Err{os_error_text(errno)};
  if (renameat(r.parent_fd, stage_name.c_str(), r.parent_fd, r.name.c_str()) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

Status replace_whole(const FolderReplacement& r, const FillFolder& fill, bool link_there) {
  const std::string shown = quoted(std::string_view(r.shown));
  const std::string stage_name = stage_name_of(r);
  UniqueFd stage;
  if (auto s = make_stage(r.parent_fd, stage_name, r.new_mode, "create", shown, stage); !s) return s;
  Status done = fill(stage.get());
  if (done) done = sync_stage(stage.get(), shown);
  if (done) {
    if (auto s = put_in_place(r, stage_name, link_there); !s)
      done = Err{fmt::format("create {}: {}", shown, s.error())};
  }
  if (done) {
    if (auto s = sync_fd(r.parent_fd); !s) done = Err{fmt::format("sync {}: {}", shown, s.error())};
  }
  // After an exchange the staging name holds the link; after a failure, the partial copy.
  remove_leftover(r.parent_fd, stage_name, std::filesystem::path(r.shown).parent_path().native());
  return done;
}

std::string folded(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).foldCase().toUTF8String(out);
  return out;
}

}  // namespace

Status FreshNames::claim(int dir_fd, const std::string& rel, const std::string& name) {
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Err{os_error_text(errno)};
    made_[rel].push_back(name);
    return ok_status();
  }
  // The same name twice (a folder and a file of one name) is no clash of the drive's.
  if (was_made(rel, name)) return Err{os_error_text(EEXIST)};
  const auto& here = made_[rel];
  auto other = std::find_if(here.begin(), here.end(),
                            [&](const std::string& n) { return n != name && folded(n) == folded(name); });
  if (other == here.end())
    return Err{fmt::format("{} cannot be made on this drive, which takes it for a name made before (it does not tell "
                           "the two apart); nothing was changed",
                           quoted(std::string_view(rel + name)))};
  return Err{fmt::format("{} and {} are one name on this drive, which does not tell letter case apart: one would "
                         "replace the other; nothing was changed",
                         quoted(std::string_view(rel + *other)), quoted(std::string_view(rel + name)))};
}

bool FreshNames::was_made(const std::string& rel, const std::string& name) const {
  auto it = made_.find(rel);
  return it != made_.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
}

Result<RegularFile> open_regular_file_nofollow_at(int dir_fd, const std::string& name, uint64_t max_bytes) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Err{os_error_text(errno)};
  RegularFile file{UniqueFd(fd)};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Err{os_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return Err{"not a regular file"};
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Err{fmt::format("larger than {} bytes", max_bytes)};
  file.size = static_cast<uint64_t>(st.st_size);
  file.inode = static_cast<uint64_t>(st.st_ino);
  return file;
}

Status write_file_at(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode, bool sync) {
  UniqueFd fd(openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Err{os_error_text(errno)};
  if (!write_all_fd(fd.get(), bytes)) return Err{os_error_text(errno)};
  if (sync) {
    if (auto s = sync_fd(fd.get()); !s) return s;
  }
  if (close(fd.release()) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

Status replace_folder(const FolderReplacement& r, const FillFolder& fill) {
  const std::string shown = quoted(std::string_view(r.shown));
  // What an interrupted earlier replacement left beside the folder.
  if (auto s = finish_interrupted_replacement(r); !s) return s;
  struct stat st {};
  if (fstatat(r.parent_fd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Err{fmt::format("create {}: {}", shown, os_error_text(errno))};
    return replace_whole(r, fill, false);
  }
  if (S_ISDIR(st.st_mode)) return replace_existing(r, fill, st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    if (r.in_place == InPlace::replace_link) return replace_whole(r, fill, true);
    return Err{fmt::format("create {}: a symbolic link stands in the folder's place; it is not followed", shown)};
  }
  return Err{fmt::format("create {}: {}", shown, os_error_text(EEXIST))};
}

}  // namespace qm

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

// Whether renameat2 cannot do what was asked on this filesystem (an older or foreign one).
bool flag_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
  if (!flag_unsupported(errno)) return Err{os_error_text(errno)};
  if (renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

// One entry moved into the folder, with where the entry it replaced went, so that a failure
// further on can put things back.
struct Moved {
  std::string name;
  enum class Old { none, in_stage, set_aside, overwritten } old;
  bool new_in = true;
};

struct InPlaceSwap {
  int folder;
  int stage;
  int set_aside;
  std::vector<Moved> done;

  Status move_in(const std::string& name) {
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Err{os_error_text(errno)};
      if (auto s = rename_no_replace(stage, name, folder, name); !s) return s;
      done.push_back({name, Moved::Old::none});
      return ok_status();
    }
    // Swapped in one step: the old entry takes the new one's place in the staging folder.
    if (renameat2(stage, name.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
      done.push_back({name, Moved::Old::in_stage});
      return ok_status();
    }
    if (!flag_unsupported(errno)) return Err{os_error_text(errno)};
    struct stat incoming {};
    if (fstatat(stage, name.c_str(), &incoming, AT_SYMLINK_NOFOLLOW) != 0) return Err{os_error_text(errno)};
    if (!S_ISDIR(st.st_mode) && !S_ISDIR(incoming.st_mode)) {
      // A file over a file is replaced in one step.
      if (renameat(stage, name.c_str(), folder, name.c_str()) != 0) return Err{os_error_text(errno)};
      done.push_back({name, Moved::Old::overwritten});
      return ok_status();
    }
    if (renameat(folder, name.c_str(), set_aside, name.c_str()) != 0) return Err{os_error_text(errno)};
    done.push_back({name, Moved::Old::set_aside, false});
    if (renameat(stage, name.c_str(), folder, name.c_str()) != 0) return Err{os_error_text(errno)};
    done.back().new_in = true;
    return ok_status();
  }

  Status set_aside_entry(const std::string& name) {
    if (renameat(folder, name.c_str(), set_aside, name.c_str()) != 0) return Err{os_error_text(errno)};
    done.push_back({name, Moved::Old::set_aside, false});
    return ok_status();
  }

  // Puts back what was moved, newest first; a step that fails is logged and passed over.
  void undo(const std::string& shown) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const char* n = it->name.c_str();
      int rc = 0;
      switch (it->old) {
        case Moved::Old::in_stage: rc = renameat2(stage, n, folder, n, RENAME_EXCHANGE); break;
        case Moved::Old::none: rc = renameat(folder, n, stage, n); break;
        case Moved::Old::overwritten: break;  // the old file is gone; the new one, whole, is better than none
        case Moved::Old::set_aside:
          if (it->new_in) rc = renameat(folder, n, stage, n);
          if (rc == 0) rc = renameat(set_aside, n, folder, n);
          break;
      }
      if (rc != 0)
        log::warn("replace_folder: could not put back {}: {}", shown_entry(shown, it->name), os_error_text(errno));
    }
    done.clear();
  }
};

Status make_stage(int dir_fd, const std::string& name, mode_t mode, const std::string& shown, UniqueFd& out) {
  if (mkdirat(dir_fd, name.c_str(), mode) != 0) return Err{fmt::format("create {}: {}", shown, os_error_text(errno))};
  auto fd = open_folder_at(dir_fd, name);
  if (!fd) return Err{fmt::format("create {}: {}", shown, fd.error())};
  out = std::move(*fd);
  return ok_status();
}

// The new copy's files and folders on disk: one sync of the filesystem that holds them.
Status sync_stage(int stage_fd, const std::string& shown) {
  if (syncfs(stage_fd) != 0) return Err{fmt::format("sync {}: {}", shown, os_error_text(errno))};
  return ok_status();
}

void remove_leftover(int dir_fd, const std::string& name, const std::string& shown) {
  if (auto s = remove_tree_at(dir_fd, name); !s)
    log::warn("replace_folder: could not remove {}: {}", shown_entry(shown, name), s.error());
}

Status replace_in_place(const FolderReplacement& r, const FillFolder& fill) {
  const std::string shown = quoted(std::string_view(r.shown));
  auto folder = open_folder_at(r.parent_fd, r.name);
  if (!folder) return Err{fmt::format("open {}: {}", shown, folder.error())};
  const int fd = folder->get();
  const std::string stage_name(kStagingName), aside_name(kSetAsideName);
  for (const std::string& n : {stage_name, aside_name}) {
    if (auto s = remove_tree_at(fd, n); !s)
      return Err{fmt::format("remove {}: {}", shown_entry(r.shown, n), s.error())};
  }

  UniqueFd stage, aside;
  if (auto s = make_stage(fd, stage_name, 0700, shown_entry(r.shown, stage_name), stage); !s) return s;
  auto drop_copies = [&] {
    remove_leftover(fd, stage_name, r.shown);
    remove_leftover(fd, aside_name, r.shown);
  };
  Status filled = fill(stage.get());
  if (filled) filled = sync_stage(stage.get(), shown);
  if (filled) filled = make_stage(fd, aside_name, 0700, shown_entry(r.shown, aside_name), aside);
  if (!filled) {
    drop_copies();
    return filled;
  }
  auto incoming = folder_entry_names(stage.get());
  auto present = folder_entry_names(fd);
  if (!incoming || !present) {
    drop_copies();
    return Err{fmt::format("read_dir {}: {}", shown, incoming ? present.error() : incoming.error())};
  }

  InPlaceSwap swap{fd, stage.get(), aside.get(), {}};
  auto failed = [&](const std::string& name, const std::string& text) {
    swap.undo(r.shown);
    drop_copies();
    return Err{fmt::format("replace {}: {}", shown_entry(r.shown, name), text)};
  };
  for (const std::string& name : *incoming) {
    if (auto s = swap.move_in(name); !s) return failed(name, s.error());
  }
  for (const std::string& name : *present) {
    if (name == stage_name || name == aside_name || !r.managed || !r.managed(name)) continue;
    if (std::binary_search(incoming->begin(), incoming->end(), name)) continue;
    if (auto s = swap.set_aside_entry(name); !s) return failed(name, s.error());
  }
  if (auto s = sync_fd(fd); !s) {
    drop_copies();
    return Err{fmt::format("sync {}: {}", shown, s.error())};
  }
  drop_copies();
  return ok_status();
}

// Moves the complete copy to the folder's name; a link there goes itself, never followed.
Status put_in_place(const FolderReplacement& r, const std::string& stage_name, bool link_there) {
  if (!link_there) return rename_no_replace(r.parent_fd, stage_name, r.parent_fd, r.name);
  if (renameat2(r.parent_fd, stage_name.c_str(), r.parent_fd, r.name.c_str(), RENAME_EXCHANGE) == 0) return ok_status();
  if (!flag_unsupported(errno)) return Err{os_error_text(errno)};
  // Without the exchange the link goes first, then the copy takes its name.
  if (unlinkat(r.parent_fd, r.name.c_str(), 0) != 0) return Err{os_error_text(errno)};
  if (renameat(r.parent_fd, stage_name.c_str(), r.parent_fd, r.name.c_str()) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

Status replace_whole(const FolderReplacement& r, const FillFolder& fill, bool link_there) {
  const std::string shown = quoted(std::string_view(r.shown));
  const std::string stage_name = "." + r.name + std::string(kStagingName);
  UniqueFd stage;
  if (auto s = make_stage(r.parent_fd, stage_name, r.new_mode, shown, stage); !s) return s;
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

}  // namespace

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

Status sync_fd(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return Err{os_error_text(errno)};
  }
  return ok_status();
}

Status replace_folder(const FolderReplacement& r, const FillFolder& fill) {
  const std::string shown = quoted(std::string_view(r.shown));
  // A copy left by an interrupted first write of the folder.
  const std::string fresh_stage = "." + r.name + std::string(kStagingName);
  if (auto s = remove_tree_at(r.parent_fd, fresh_stage); !s) {
    std::string parent = std::filesystem::path(r.shown).parent_path().native();
    return Err{fmt::format("remove {}: {}", shown_entry(parent, fresh_stage), s.error())};
  }
  struct stat st {};
  if (fstatat(r.parent_fd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Err{fmt::format("create {}: {}", shown, os_error_text(errno))};
    return replace_whole(r, fill, false);
  }
  if (S_ISDIR(st.st_mode)) return replace_in_place(r, fill);
  if (S_ISLNK(st.st_mode)) {
    if (r.in_place == InPlace::replace_link) return replace_whole(r, fill, true);
    return Err{fmt::format("create {}: a symbolic link stands in the folder's place; it is not followed", shown)};
  }
  return Err{fmt::format("create {}: {}", shown, os_error_text(EEXIST))};
}

}  // namespace qm

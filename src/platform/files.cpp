/*
 * Reads, writes, syncs, removes and inspects files, turning each system failure into its error
 * text. Readers share one path: open_regular_file checks a non-blocking descriptor for kind and
 * size, read_regular_file_from fills a string under the same bound, and the wrappers choose how a
 * missing or refused file is reported. Writers go through sync_fd and sync_dir for durability:
 * write_file_atomic writes a temporary sibling, renames it over the target and syncs the folder.
 * Removal first renames an entry into a trash folder (rename_to_free_name), then deletes it; a
 * failed sync undoes the rename through put_back_from_trash.
 */
#include "platform/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"

namespace qm {

// Closes the descriptor held before taking the new one, so moving into a UniqueFd never leaks the
// old one.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

namespace {

// The unit follows the bound: 16 << 20 gives "larger than 16 MiB", while 1000 gives "larger than
// 1000 bytes".
std::string too_large_text(uint64_t max_bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (max_bytes % kMiB == 0) return fmt::format("larger than {} MiB", max_bytes / kMiB);
  return fmt::format("larger than {} bytes", max_bytes);
}

// errno is read before anything else can change it. The descriptor goes into the RegularFile
// before fstat, so each refusal below closes it. *open_errno stays 0 when the file opened but was
// refused for its kind or size, which is how read_stored_file tells "there but not readable" from
// a failed open.
Result<RegularFile> checked_regular(int fd, uint64_t max_bytes, int* open_errno) {
  if (open_errno) *open_errno = fd < 0 ? errno : 0;
  if (fd < 0) return Err{os_error_text(errno)};
  RegularFile file{UniqueFd(fd)};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    if (open_errno) *open_errno = errno;
    return Err{os_error_text(errno)};
  }
  if (!S_ISREG(st.st_mode)) return Err{"not a regular file"};
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Err{too_large_text(max_bytes)};
  file.size = static_cast<uint64_t>(st.st_size);
  file.inode = static_cast<uint64_t>(st.st_ino);
  return file;
}

// O_NONBLOCK keeps a FIFO from holding the open, and O_NOCTTY keeps a terminal from becoming the
// controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

Result<RegularFile> open_regular_file(const std::filesystem::path& path, uint64_t max_bytes, int* open_errno) {
  return checked_regular(open(path.c_str(), kReadFlags), max_bytes, open_errno);
}

Result<RegularFile> open_regular_file_at(int dir_fd, const char* name, uint64_t max_bytes, int* open_errno) {
  return checked_regular(openat(dir_fd, name, kReadFlags), max_bytes, open_errno);
}

Status read_regular_file_from(const RegularFile& file, uint64_t offset, uint64_t max_bytes, std::string& out,
                              uint64_t most, bool replace) {
  // Growing out writes zeros into the new room first: in place of what out held, only room past
  // its old size is cleared.
  const size_t kept = replace ? 0 : out.size();
  // Read straight into out: room for the file as measured, one byte more to see it end, and a
  // little spare after it, so that a reader padding the text for a parser does not copy it again.
  constexpr size_t kSpare = 64;
  // The room to reserve is a guess from the size at open time, used only while that size lies past
  // offset and within the bound. Example: size 100, offset 40, most unlimited gives 60, so kept +
  // 60 + 1 + 64 bytes are reserved.
  const uint64_t expected =
      file.size > offset && file.size <= max_bytes ? std::min<uint64_t>(file.size - offset, most) : 0;
  out.reserve(kept + static_cast<size_t>(expected) + 1 + kSpare);
  size_t length = kept;
  for (uint64_t at = offset;;) {
    // Reaching `most` ends the read without looking further, and the resize drops the unread room
    // added by the last chunk.
    if (length - kept >= most) {
      out.resize(length);  // in place of what it held: nothing of that stays past the read
      return ok_status();
    }
    // One byte past the bound tells a file that grew beyond it.
    const uint64_t room = std::min<uint64_t>(at <= max_bytes ? max_bytes - at + 1 : 1, most - (length - kept));
    const size_t free = out.capacity() > length + kSpare ? out.capacity() - length - kSpare : 0;
    // While the reserved room lasts, a chunk fills it up to the spare. Once it is used up, 64 KiB
    // chunks let the string grow on its own.
    const auto chunk = static_cast<size_t>(std::min<uint64_t>(free > 0 ? free : 65536, room));
    out.resize(length + chunk);
    ssize_t n = pread(file.fd.get(), out.data() + length, chunk, static_cast<off_t>(at));
    // An interrupted pread retries the same chunk; the next pass resizes out again from length.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      out.resize(kept);
      return Err{os_error_text(e)};
    }
    // Trims out to the bytes really read; a pread of 0 is the end of the file.
    out.resize(length + static_cast<size_t>(n));
    if (n == 0) return ok_status();
    at += static_cast<uint64_t>(n);
    length += static_cast<size_t>(n);
    if (at > max_bytes) {
      // A refusal puts out back to its kept size, which is empty with replace.
      out.resize(kept);
      return Err{too_large_text(max_bytes)};
    }
  }
}

Result<std::string> read_file_or_error(const std::filesystem::path& path, uint64_t max_bytes) {
  auto file = open_regular_file(path, max_bytes);
  if (!file) return Err{file.error()};
  std::string data;
  if (auto s = read_regular_file_from(*file, 0, max_bytes, data); !s) return Err{s.error()};
  return data;
}

std::optional<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  auto r = read_file_or_error(path, max_bytes);
  if (!r) return std::nullopt;
  return std::move(r.value());
}

// Only ENOENT means the file is absent here; ENOTDIR and every refusal are errors, so a caller
// never mistakes them for an empty file.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, uint64_t max_bytes) {
  int open_errno = 0;
  auto file = open_regular_file(path, max_bytes, &open_errno);
  if (!file) {
    if (open_errno == ENOENT) return std::optional<std::string>();
    return Err{file.error()};
  }
  std::string data;
  if (auto s = read_regular_file_from(*file, 0, max_bytes, data); !s) return Err{s.error()};
  return std::optional<std::string>(std::move(data));
}

Status fits_read_bound(uint64_t size, uint64_t max_bytes) {
  if (size > max_bytes) return Err{too_large_text(max_bytes)};
  return ok_status();
}

Result<StoredText> read_stored_file(const std::filesystem::path& path, uint64_t max_bytes) {
  StoredText stored;
  int open_errno = 0;
  auto file = open_regular_file(path, max_bytes, &open_errno);
  if (!file) {
    // A missing entry or a missing folder along the path both read as "not there": neither text
    // nor not_text is set.
    if (open_errno == ENOENT || open_errno == ENOTDIR) return stored;
    // A non-zero errno means the open or the fstat failed; zero means open_regular_file refused
    // what it opened.
    if (open_errno != 0) return Err{"read " + quoted(path) + ": " + file.error()};
    // There, but no regular file or past the bound.
    stored.not_text = file.error();
    return stored;
  }
  std::string data;
  if (auto s = read_regular_file_from(*file, 0, max_bytes, data); !s)
    return Err{"read " + quoted(path) + ": " + s.error()};
  stored.text = std::move(data);
  return stored;
}

Result<StoredText> read_stored_text(const std::filesystem::path& path, uint64_t max_bytes) {
  auto stored = read_stored_file(path, max_bytes);
  // bytes_read marks that the file was read within its bound and only its content was refused.
  if (stored && stored->text && !is_valid_utf8(*stored->text)) {
    stored->text.reset();
    stored->not_text = "stream did not contain valid UTF-8";
    stored->bytes_read = true;
  }
  return stored;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path, uint64_t max_bytes) {
  auto text = read_file(path, max_bytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool sync) {
  // creation_mode gives the permission bits for a new file; O_TRUNC keeps an existing file's mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, creation_mode(path, mode));
  if (fd < 0) return Err{os_error_text(errno)};
  if (!write_all_fd(fd, bytes)) {
    int e = errno;
    close(fd);
    return Err{os_error_text(e)};
  }
  if (sync) {
    if (auto synced = sync_fd(fd); !synced) {
      close(fd);
      return synced;
    }
  }
  // A failing close is reported as well, so the write counts as done only after the descriptor
  // closed cleanly.
  if (close(fd) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         AtomicWriteLabels labels) {
  // A labelled step names the file being replaced ("write tmp" alone leaves the user guessing
  // which); the temporary file is ours, and its name would tell the user nothing.
  auto failed = [&path](std::string_view label, const std::string& text) {
    // Example: label "write" gives "write: <quoted path>: <system text>".
    return Err{label.empty() ? text : std::string(label) + ": " + quoted(path) + ": " + text};
  };
  const std::filesystem::path tmp = atomic_write_temp_path(path);
  // A leftover of an earlier attempt may carry other permission bits: the file is made afresh.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode(path, mode));
  if (fd < 0) return failed(labels.write, os_error_text(errno));
  // errno is read only when the write failed; a failing sync carries its own text.
  Status written = write_all_fd(fd, bytes) ? sync_fd(fd) : Status(Err{os_error_text(errno)});
  // A close failure replaces only a success, so the first failure's text is the one reported.
  if (close(fd) != 0 && written) written = Err{os_error_text(errno)};
  if (!written) {
    unlink(tmp.c_str());
    return failed(labels.write, written.error());
  }
  // rename swaps the new file in for the old one in a single step, so readers see one content or
  // the other.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    return failed(labels.rename, os_error_text(e));
  }
  const std::filesystem::path dir = path.parent_path();
  // Only this sync makes the rename durable; by this point path already holds the new content.
  if (auto synced = sync_dir(dir); !synced) return Err{"sync folder " + quoted(dir) + ": " + synced.error()};
  return ok_status();
}

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

Status append_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, creation_mode(path, 0666));
  if (fd < 0) return Err{os_error_text(errno)};
  bool ok = write_all_fd(fd, bytes);
  int e = errno;
  close(fd);
  if (!ok) return Err{os_error_text(e)};
  return ok_status();
}

Status append_log_line(const std::filesystem::path& path, std::string_view line, LogAppend how) {
  // Without blocking: a FIFO in the log's place would wait for a reader.
  const int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (how.create ? O_CREAT : 0);
  UniqueFd fd(::open(path.c_str(), flags, creation_mode(path, 0666)));
  if (!fd) return Err{os_error_text(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{os_error_text(errno)};
  // The kind is checked before locking, so nothing waits on a lock for something that will not be
  // written.
  if (!S_ISREG(st.st_mode)) return Err{"not a regular file"};
  // Other appenders take the same lock; the length read under it is the one to cut back to.
  while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  // The size is read again under the lock, since another appender may have grown the file between
  // the first fstat and the lock.
  if (::fstat(fd.get(), &st) != 0) return Err{os_error_text(errno)};
  const off_t old_size = st.st_size;
  std::string text;
  text.reserve(line.size() + 2);
  if (old_size > 0) {
    char last = 0;
    ssize_t n;
    while ((n = ::pread(fd.get(), &last, 1, old_size - 1)) < 0 && errno == EINTR) {
    }
    // A last byte that cannot be read tells nothing of where the line would start: nothing is written.
    if (n < 0) return Err{os_error_text(errno)};
    // Example: a file holding "a\nb" ends in 'b', so "\n" goes first and the new line starts on
    // its own. A file that shrank to give a read of 0 bytes is treated the same way.
    if (n != 1 || last != '\n') text.push_back('\n');
  }
  text.append(line);
  text.push_back('\n');
  Status written = write_all_fd(fd.get(), text) ? ok_status() : Status(Err{os_error_text(errno)});
  if (written && how.sync) written = sync_fd(fd.get());
  if (!written) {
    // Cuts the file back to the length read under the lock, removing any part of the line that
    // landed. The lock ends when the descriptor closes at the end of the scope.
    while (::ftruncate(fd.get(), old_size) != 0 && errno == EINTR) {
    }
    return written;
  }
  return ok_status();
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

// These are the errnos renameat2 gives where a flag is unknown to the kernel or the file system.
bool rename_flag_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

namespace {
// Zero lets exchange_entries_at make the real call; an atomic lets a test set the value while
// other threads run exchanges.
std::atomic<int> exchange_failure{0};
}  // namespace

int exchange_entries_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (const int e = exchange_failure.load()) return e;
  return ::renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

void fail_exchanges_for_tests(int err) { exchange_failure.store(err); }

namespace {

// The missing folders of dir inside the private root, made with their private mode (the rest,
// and every error, is left to create_directories).
void make_private_dirs(const std::filesystem::path& dir) {
  // A mode that comes back unchanged at 0777 marks a path outside the private root, where nothing
  // needs a private mode.
  if (creation_mode(dir, 0777) == 0777) return;  // outside the private root
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  // Walks up while lstat says the entry is missing and collects each missing folder. The check at
  // the root stops the walk where parent_path returns the same path.
  for (std::filesystem::path p = dir; !p.empty() && lstat(p.c_str(), &st) != 0 && errno == ENOENT;
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (mkdir(it->c_str(), creation_mode(*it, 0777)) != 0 && errno != EEXIST) return;
}

}  // namespace

Status create_dir_all(const std::filesystem::path& dir) {
  // Private folders are made first, so create_directories finds them already present and leaves
  // their modes alone.
  make_private_dirs(dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err{os_error_text(ec)};
  return ok_status();
}

Status sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // EINVAL: nothing there has a way to be synced; there is nothing more to do.
    if (errno == EINVAL) break;
    return Err{os_error_text(errno)};
  }
  return ok_status();
}

Status sync_file_system(int fd) {
  if (::syncfs(fd) != 0) return Err{os_error_text(errno)};
  return ok_status();
}

namespace {

// Opens without blocking (a FIFO in the file's place would wait for a writer) and syncs.
Status sync_opened(const char* path, int flags) {
  UniqueFd fd(open(path, flags | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Err{os_error_text(errno)};
  return sync_fd(fd.get());
}

}  // namespace

Status sync_dir(const std::filesystem::path& dir) {
  // An empty path is a relative name with no parent folder, so the current folder is synced
  // instead.
  return sync_opened(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
}

Status create_dir_durable(const std::filesystem::path& dir, mode_t mode) {
  // The folders to make, the outermost last.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      // stat follows links. A non-folder at dir itself is EEXIST; a non-folder at an ancestor is
      // ENOTDIR.
      if (!S_ISDIR(st.st_mode)) return Err{os_error_text(at == dir ? EEXIST : ENOTDIR)};
      break;
    }
    if (errno != ENOENT) return Err{os_error_text(errno)};
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  // Example: for "a/b/c" with only "a" present, the list holds a/b/c then a/b. a/b is made and "a"
  // synced, then a/b/c is made and "a/b" synced.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), creation_mode(*it, mode)) != 0) {
      const int e = errno;
      // Made meanwhile by someone else: synced all the same.
      if (!(e == EEXIST && is_dir_following_links(*it))) return Err{os_error_text(e)};
    }
    const std::filesystem::path parent = it->parent_path();
    if (auto synced = sync_dir(parent); !synced)
      return Err{"sync folder " + quoted(parent.empty() ? std::filesystem::path(".") : parent) + ": " + synced.error()};
  }
  return ok_status();
}

Status sync_file(const std::filesystem::path& path, bool follow_links) {
  return sync_opened(path.c_str(), O_RDONLY | (follow_links ? 0 : O_NOFOLLOW));
}

namespace {

// Renames an entry to a name nothing holds; 0, or the errno of the failure (EEXIST when the name
// is taken). A file system without RENAME_NOREPLACE gets a plain rename once the name is seen free.
int rename_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of replacing whatever holds the name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (!rename_flag_unsupported(e)) return e;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<std::filesystem::path> move_to_trash(const std::filesystem::path& entry, const std::filesystem::path& trash,
                                            std::string_view trash_name) {
  struct stat st {};
  // lstat, so a link is moved as itself and never its target; nothing there answers an empty path.
  if (::lstat(entry.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::filesystem::path();
    return Err{"move " + quoted(entry) + " aside: " + os_error_text(errno)};
  }
  // Only the trash folder itself is made, not its parents.
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST)
    return Err{"move " + quoted(entry) + " aside: " + os_error_text(errno)};
  std::filesystem::path aside;
  for (int n = 0;; ++n) {
    aside = trash / (n == 0 ? std::string(trash_name) : fmt::format("{}.{}", trash_name, n));
    const int e = rename_to_free_name(entry, aside);
    if (e == 0) break;
    // Tries trash_name and then trash_name.1 up to trash_name.1000, 1001 names in all, before a
    // taken name becomes the error.
    if (e == EEXIST && n < 1000) continue;
    return Err{"move " + quoted(entry) + " aside: " + os_error_text(e)};
  }
  const std::filesystem::path holder = entry.parent_path();
  if (auto synced = sync_dir(holder); !synced) {
    // The move may not last: it is undone, so that a failure always leaves the entry in place.
    std::string text =
        "sync folder " + quoted(holder.empty() ? std::filesystem::path(".") : holder) + ": " + synced.error();
    if (auto back = put_back_from_trash(aside, entry); !back) text += "; " + back.error();
    return Err{std::move(text)};
  }
  return aside;
}

Status put_back_from_trash(const std::filesystem::path& aside, const std::filesystem::path& entry) {
  if (aside.empty()) return ok_status();
  // NOREPLACE keeps the put-back from overwriting anything made at the entry's place since the
  // move.
  if (const int e = rename_to_free_name(aside, entry); e != 0)
    return Err{"it could not be put back (" + os_error_text(e) + ") and is removed later"};
  const std::filesystem::path holder = entry.parent_path();
  // The entry is back in place even when this sync fails, so the failure is only logged.
  if (auto synced = sync_dir(holder); !synced) log::warn("put back {}: sync folder: {}", quoted(entry), synced.error());
  return ok_status();
}

void remove_from_trash(const std::filesystem::path& moved) {
  if (moved.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(moved, ec);
  if (ec) log::warn("remove {}: {}; it is removed at the next start", quoted(moved), os_error_text(ec));
}

Status remove_by_moving_aside(const std::filesystem::path& entry, const std::filesystem::path& trash,
                              std::string_view trash_name) {
  auto moved = move_to_trash(entry, trash, trash_name);
  if (!moved) return Err{moved.error()};
  remove_from_trash(*moved);
  return ok_status();
}

Status remove_trash_entries(const std::filesystem::path& trash) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  // Entries are collected before any removal, so deleting does not disturb the listing.
  for (std::filesystem::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ok_status();
    return Err{"list " + quoted(trash) + ": " + os_error_text(ec)};
  }
  Status first = ok_status();
  for (const auto& entry : entries) {
    std::filesystem::remove_all(entry, ec);
    if (ec && first) first = Err{"remove " + quoted(entry) + ": " + os_error_text(ec)};
  }
  // ENOTEMPTY is not an error: an entry added meanwhile is left for the next emptying.
  if (first && ::rmdir(trash.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY)
    first = Err{"remove " + quoted(trash) + ": " + os_error_text(errno)};
  return first;
}

FileStamp file_stamp_of(const struct stat& st) {
  FileStamp s;
  // Seconds and nanoseconds become one count: tv_sec 2 with tv_nsec 5 gives 2000000005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.size = static_cast<uint64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

namespace {
// The kind bits of what the path names, following links; nothing when it names nothing or cannot
// be looked at.
std::optional<mode_t> kind_of(const std::filesystem::path& path) {
  auto kind = path_kind(path);
  return kind ? *kind : std::nullopt;
}
}  // namespace

bool path_exists(const std::filesystem::path& path) { return kind_of(path).has_value(); }

bool is_dir_following_links(const std::filesystem::path& path) { return kind_of(path) == S_IFDIR; }

bool is_regular_following_links(const std::filesystem::path& path) { return kind_of(path) == S_IFREG; }

Result<std::optional<mode_t>> path_kind(const std::filesystem::path& path) {
  // The system would see the path cut short at the NUL, so such a path names nothing here.
  if (path.native().find('\0') != std::string::npos) return std::optional<mode_t>();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::optional<mode_t>(st.st_mode & S_IFMT);
  // A loop of links counts as naming nothing, like a missing entry or a file where a folder should
  // be.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<mode_t>();
  return Err{os_error_text(errno)};
}

int open_folder_handle(const std::filesystem::path& folder) {
  // An O_PATH handle is enough as the base for fstatat and needs no read permission on the folder.
  return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void close_folder_handle(int fd) {
  if (fd >= 0) close(fd);
}

std::optional<FileStamp> file_stamp_at(int dir_fd, const char* name) {
  struct stat st {};
  // A flags value of 0 makes fstatat follow a link to what it names.
  if (fstatat(dir_fd, name, &st, 0) != 0) return std::nullopt;
  return file_stamp_of(st);
}

Result<std::optional<FileStamp>> file_stamp_at_checked(int dir_fd, const char* name) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, 0) == 0) return std::optional<FileStamp>(file_stamp_of(st));
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStamp>();
  return Err{os_error_text(errno)};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_stamp_of(st);
}

}  // namespace qm

#pragma once
// File primitives with system error texts.
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qm {

// How much of each kind of file the backend reads: a file past its bound is refused whole.
// JSON sidecars, settings, the config and key files, markers, small system files.
inline constexpr uint64_t kSmallFileMaxBytes = uint64_t{16} << 20;
// Stage outputs, documents, chat transcripts, response cache entries, engine statistics.
inline constexpr uint64_t kDocumentMaxBytes = uint64_t{256} << 20;
// A run's call and payload logs: hundreds of MB are legitimate.
inline constexpr uint64_t kCallLogMaxBytes = uint64_t{2} << 30;

// An open descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A regular file opened for reading, with what fstat said of it when opened.
struct RegularFile {
  UniqueFd fd;
  uint64_t size = 0;
  uint64_t inode = 0;
};

// Opens a file for reading without blocking (a FIFO or a device in its place cannot hold the
// caller) and checks that it is a regular file of at most max_bytes. Errors: the system's text,
// "not a regular file" or "larger than <N> MiB" ("<N> bytes" for a bound that is no whole MiB). *open_errno (when
// given) receives the open call's errno, that of the look at the opened file when that failed, 0
// when the file opened but was refused.
Result<RegularFile> open_regular_file(const std::filesystem::path& path, uint64_t max_bytes, int* open_errno = nullptr);
// The same for an entry of an open folder.
Result<RegularFile> open_regular_file_at(int dir_fd, const char* name, uint64_t max_bytes, int* open_errno = nullptr);
// Appends the file's bytes from offset to its end (at most `most` of them) to out; refused with
// "larger than <N> MiB" (out unchanged) when the end lies past max_bytes, as a file that grew
// after opening may. With `replace`, the bytes take the place of what out held instead, read over
// its old bytes rather than into room cleared first (a reader that reads a long file a buffer at
// a time keeps one buffer); out is empty then when the read is refused.
Status read_regular_file_from(const RegularFile& file, uint64_t offset, uint64_t max_bytes, std::string& out,
                              uint64_t most = UINT64_MAX, bool replace = false);

// The whole regular file of at most max_bytes (see open_regular_file), or the error text.
Result<std::string> read_file_or_error(const std::filesystem::path& path, uint64_t max_bytes);
// The same, nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes);
// For a read-modify-write: the whole file, nothing when it does not exist, and the error text
// when it exists but cannot be read (a failed open, a folder in its place, past max_bytes), so
// that the caller never takes a file it could not read for an empty one and writes over it.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, uint64_t max_bytes);
// Ok when bytes of this size can be read back within max_bytes; else "larger than <N> MiB", the
// text a read past that bound fails with. Writers check what they write against their readers'
// bound, so that nothing they store is refused when read.
Status fits_read_bound(uint64_t size, uint64_t max_bytes);
// The whole file when it can be read and is valid UTF-8; nothing otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path, uint64_t max_bytes);

// A stored file as its reader finds it: not there (neither member set), read, or there but not
// readable as its kind, with why ("not a regular file", "larger than <N> MiB", and for text
// "stream did not contain valid UTF-8").
struct StoredText {
  std::optional<std::string> text;      // the file's bytes (text: checked to be UTF-8)
  std::optional<std::string> not_text;  // why the file that is there is not read as its kind
  bool bytes_read = false;              // with not_text: its bytes were read (a regular file within the bound)
  bool present() const { return text || not_text; }
};
// The one read of a stored file: not there when it has no entry or a folder of its path is none
// (ENOENT, ENOTDIR); the error "read \"<path>\": <system text>" when what is there could not be
// opened or read (EACCES, EIO, EMFILE, a loop of links). A caller that takes a file that is there
// but not readable as its kind for none says so where it calls. The bytes as they are:
Result<StoredText> read_stored_file(const std::filesystem::path& path, uint64_t max_bytes);
// Text: the same, the bytes checked to be UTF-8.
Result<StoredText> read_stored_text(const std::filesystem::path& path, uint64_t max_bytes);

// Creates or truncates the file with the given permission bits (before umask; an existing
// file keeps its mode) and writes the bytes; with sync, the data reaches the disk before return.
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666, bool sync = false);
// What a failed step of write_file_atomic is called in its error text: "<label>: <path>: <system
// text>", naming the file being replaced; the system's text alone for an empty label, whose
// caller names the file itself.
struct AtomicWriteLabels {
  std::string_view write;   // writing and syncing the temporary file
  std::string_view rename;  // renaming it over the target
};
// Replaces the file whole: writes the bytes to the sibling "<path>.tmp" (made afresh with the
// permission bits, before umask), syncs it, renames it over path and syncs the folder, so that a
// reader, or a later launch after a crash, sees the old content or the new one. On failure the
// temporary file is removed and path is left as it was, except when only the last step, the sync
// of the folder, fails ("sync folder <dir>: <system text>"): path then holds the new content,
// which may not survive a power cut.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666,
                         AtomicWriteLabels labels = {});
// The temporary sibling write_file_atomic writes through ("<path>.tmp"); a crash can leave it.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& path);
// Appends the bytes to the file (creating it).
Status append_file(const std::filesystem::path& path, std::string_view bytes);
// How append_log_line treats the log.
struct LogAppend {
  bool create = false;  // make the file when it is missing (otherwise that is an error)
  bool sync = false;    // the line reaches the disk before the call returns
};
// Appends one line (given without its line feed) to a log that other processes append to as
// well. The line starts on a line boundary: a line feed goes first when the file does not end in
// one (a writer stopped short), so a torn line stays one unreadable line of its own. It lands
// whole or not at all: short writes are continued, and when a write (or the sync) fails the file
// is cut back to its old length. Appenders hold an advisory lock on the file (flock) for the
// length of their append. Errors: the system's text, or "not a regular file".
Status append_log_line(const std::filesystem::path& path, std::string_view line, LogAppend how = {});
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Exchanges two entries of open folders in one step (renameat2 with RENAME_EXCHANGE). The errno of
// a failure (EINVAL, ENOSYS or EOPNOTSUPP where the file system cannot exchange), 0 when done.
int exchange_entries_at(int from_dir, const char* from, int to_dir, const char* to);
// For tests: every exchange fails with this errno (0, the default: none), as on a file system that
// cannot exchange (the FAT and exFAT of most USB sticks).
void fail_exchanges_for_tests(int err);
// Whether a renameat2 flag failed only because the file system cannot do it (an older or foreign
// one), so that the caller may fall back to plain renames.
bool rename_flag_unsupported(int err);
// Creates the folder with all missing parents, permission bits 0777 before umask.
Status create_dir_all(const std::filesystem::path& dir);
// The same, durably: each folder made is made with the permission bits given (before umask) and
// the folder holding it is synced, so that a power cut cannot lose a folder once this answered.
// An existing folder is left as it is. Errors: "<folder>: <system text>" of the step that failed.
Status create_dir_durable(const std::filesystem::path& dir, mode_t mode = 0777);
// The one way anything is pushed to disk: syncs the open file or folder, retrying when a signal
// interrupts, and reports every failure with the system's text. Something that has no way to be
// synced (EINVAL: a folder on a file system that cannot sync folders, a pipe) counts as done.
Status sync_fd(int fd);
// The same for everything written to the file system that holds the open file or folder (one call
// for a whole tree just written).
Status sync_file_system(int fd);
// Syncs a folder so that a rename, a removal or a new entry inside it is durable. Errors: the
// system's text of the open or the sync (see sync_fd).
Status sync_dir(const std::filesystem::path& dir);
// Pushes a file's pending data to disk. Errors as sync_dir's. A link is followed unless
// follow_links is false, when it fails with "Too many levels of symbolic links".
Status sync_file(const std::filesystem::path& path, bool follow_links = true);

// Removes a file or a folder with all it holds in two steps: one rename takes it out of sight into
// the trash folder (made 0700 when missing, on the same file system) under trash_name (".N" added
// while that name is taken), and the folder that held it is synced; then it is removed. A removal
// cut short leaves it in the trash, whose owner empties it later (remove_trash_entries). Nothing
// there is done at once. Errors: "move <entry> aside: <text>" and "sync folder <folder>: <text>" of
// the first step; the entry stays where it was (a move whose sync failed is undone; when even that
// fails, "; it could not be put back (<text>) and is removed later" is added). A failure of the
// removal itself is logged, not reported: the entry is out of sight and the trash's next emptying
// finishes it.
Status remove_by_moving_aside(const std::filesystem::path& entry, const std::filesystem::path& trash,
                              std::string_view trash_name);
// The two steps apart, for an object of several entries that must all be out of sight before any
// is removed: the first answers where the entry went (empty when nothing was there); the second
// removes that, logging a failure.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& entry, const std::filesystem::path& trash,
                                            std::string_view trash_name);
void remove_from_trash(const std::filesystem::path& moved);
// Undoes move_to_trash (nothing to do for an empty aside): the entry goes back to its place, which
// must still be free. Error: "it could not be put back (<text>) and is removed later".
Status put_back_from_trash(const std::filesystem::path& aside, const std::filesystem::path& entry);
// Removes every entry of the trash folder, and the folder when it ends empty. Errors: the first
// failure (the rest is still tried).
Status remove_trash_entries(const std::filesystem::path& trash);

// Whether the path names something, following links; and its kind. A path holding a NUL byte
// names nothing (the system would see it cut short at the NUL).
bool path_exists(const std::filesystem::path& path);
bool is_dir_following_links(const std::filesystem::path& path);
bool is_regular_following_links(const std::filesystem::path& path);
// The kind bits of what the path names, following links: nothing when it names nothing (no entry,
// a link to none or a loop of links, a file where a folder of the path should be); the system's
// text when it could not be looked at (a failing disk, too many open files).
Result<std::optional<mode_t>> path_kind(const std::filesystem::path& path);

// What a cache keyed by file state compares: modification time, size, inode and change time
// (a user can put a modification time back, as `touch -r` and `cp -p` do; no one can put the
// change time back).
struct FileStamp {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The stamp of what an fstat or stat answered.
FileStamp file_stamp_of(const struct stat& st);

// Stamps of several entries of one folder, resolving the folder's path once; an entry that
// cannot be examined (or a folder that cannot be opened) gives nothing.
template <size_t N>
std::array<std::optional<FileStamp>, N> file_stamps_in(const std::filesystem::path& folder,
                                                       const std::array<const char*, N>& names);
std::optional<FileStamp> file_stamp_at(int dir_fd, const char* name);
// The same, telling an entry that is not there (nothing) from one that could not be looked at (the
// system's text).
Result<std::optional<FileStamp>> file_stamp_at_checked(int dir_fd, const char* name);
int open_folder_handle(const std::filesystem::path& folder);
void close_folder_handle(int fd);

template <size_t N>
std::array<std::optional<FileStamp>, N> file_stamps_in(const std::filesystem::path& folder,
                                                       const std::array<const char*, N>& names) {
  std::array<std::optional<FileStamp>, N> out{};
  int fd = open_folder_handle(folder);
  if (fd < 0) return out;
  for (size_t i = 0; i < N; ++i) out[i] = file_stamp_at(fd, names[i]);
  close_folder_handle(fd);
  return out;
}

}  // namespace qm

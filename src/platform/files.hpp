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

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The whole file when it can be read and is valid UTF-8; nothing otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);
// The whole file, or the system's error text.
Result<std::string> read_file_or_error(const std::filesystem::path& path);

// Creates or truncates the file with the given permission bits (before umask; an existing
// file keeps its mode) and writes the bytes; with sync, the data reaches the disk before return.
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666, bool sync = false);
// What a failed step of write_file_atomic is called in its error text: "<label>: <system text>"
// (the system's text alone for an empty label).
struct AtomicWriteLabels {
  std::string_view write;   // writing and syncing the temporary file
  std::string_view rename;  // renaming it over the target
};
// Replaces the file whole: writes the bytes to the sibling "<path>.tmp" (made afresh with the
// permission bits, before umask), syncs it, renames it over path and syncs the folder, so that a
// reader, or a later launch after a crash, sees the old content or the new one. On failure the
// temporary file is removed and path is left as it was.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666,
                         AtomicWriteLabels labels = {});
// Appends the bytes to the file (creating it).
Status append_file(const std::filesystem::path& path, std::string_view bytes);
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates the folder with all missing parents, permission bits 0777 before umask.
Status create_dir_all(const std::filesystem::path& dir);
// Syncs a folder so that a rename inside it is durable.
void sync_dir(const std::filesystem::path& dir);
// Pushes a file's pending data to disk; nothing happens when it cannot be opened.
void sync_file(const std::filesystem::path& path);

// Whether the path names something, following links; and its kind. A path holding a NUL byte
// names nothing (the system would see it cut short at the NUL).
bool path_exists(const std::filesystem::path& path);
bool is_dir_following_links(const std::filesystem::path& path);
bool is_regular_following_links(const std::filesystem::path& path);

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

#include "storage/log_cursor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

constexpr size_t kTailCheck = 64;

uint64_t mix(uint64_t state, uint64_t word) {
  state ^= word;
  state *= 0xff51afd7ed558ccdULL;
  return state ^ (state >> 32);
}

}  // namespace

void LogCursor::Hash::mix_block(const unsigned char* block) {
  for (int k = 0; k < 8; ++k) {
    uint64_t word;
    std::memcpy(&word, block + 8 * k, 8);
    lanes[k] = mix(lanes[k], word);
  }
}

void LogCursor::Hash::add(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  if (pending_bytes != 0) {
    const size_t n = std::min<size_t>(sizeof pending - pending_bytes, text.size());
    std::memcpy(pending + pending_bytes, bytes, n);
    pending_bytes += static_cast<unsigned>(n);
    i = n;
    if (pending_bytes < sizeof pending) return;
    mix_block(pending);
    pending_bytes = 0;
  }
  for (; i + sizeof pending <= text.size(); i += sizeof pending) mix_block(bytes + i);
  std::memcpy(pending, bytes + i, text.size() - i);
  pending_bytes = static_cast<unsigned>(text.size() - i);
}

uint64_t LogCursor::Hash::value() const {
  unsigned char last[sizeof pending] = {};
  std::memcpy(last, pending, pending_bytes);
  uint64_t state =
      mix(mix(mix(lanes[0], lanes[1]), mix(lanes[2], lanes[3])), mix(mix(lanes[4], lanes[5]), mix(lanes[6], lanes[7])));
  for (int k = 0; k < 8; ++k) {
    uint64_t word;
    std::memcpy(&word, last + 8 * k, 8);
    state = mix(state, word);
  }
  return mix(state, pending_bytes);
}

bool LogCursor::prefix_unchanged(int fd) const {
  Hash again;
  std::string buf(size_t{1} << 20, '\0');
  for (uint64_t at = 0; at < offset_;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), offset_ - at));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    again.add(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  return again.value() == taken_.value();
}

LogCursor::Read LogCursor::read_on(int dir_fd, const char* name, uint64_t max_bytes, std::string& fresh,
                                   std::string* refused, uint64_t most) {
  if (refused) refused->clear();
  auto unreadable = [&](const std::string& why) {
    if (refused) *refused = why;
    *this = LogCursor{};
    fresh.clear();
    return Read::Unreadable;
  };
  int open_errno = 0;
  auto file = open_regular_file_at(dir_fd, name, max_bytes, &open_errno);
  if (!file) return unreadable(open_errno == ENOENT ? std::string() : file.error());
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0) return unreadable(os_error_text(errno));
  const FileStamp now = file_stamp_of(st);
  bool same = !at_start() && now.inode == seen_.inode && now.size >= offset_;
  // Nothing appended, yet the file was written to: rewritten in place.
  if (same && now.size == seen_.size && now != seen_) same = false;
  if (same && !tail_.empty()) {
    std::string check(tail_.size(), '\0');
    ssize_t n = ::pread(file->fd.get(), check.data(), check.size(), static_cast<off_t>(offset_ - tail_.size()));
    same = n == static_cast<ssize_t>(check.size()) && check == tail_;
  }
  // Bytes changed further back, followed by an append, show only in the bytes themselves.
  const int64_t now_ms = monotonic_ns() / 1000000;
  // A change that was not checked is checked once the pause has passed, also when the file
  // has not changed since: a log that goes idle is checked all the same.
  if (same && offset_ > 0 && (now.size != seen_.size || unverified_) && now_ms - verified_ms_ >= kVerifyEveryMs) {
    verified_ms_ = now_ms;
    unverified_ = false;
    same = prefix_unchanged(file->fd.get());
  } else if (same && now != seen_) {
    unverified_ = true;
  }
  Read result = Read::Continued;
  if (!same) {
    *this = LogCursor{};
    verified_ms_ = now_ms;  // the whole file is read now
    result = Read::Restarted;
  }
  seen_ = now;
  // The bytes read take the place of fresh's (one buffer for a reader that reads on and on).
  if (auto read = read_regular_file_from(*file, offset_, max_bytes, fresh, most, true); !read)
    return unreadable(read.error());
  return result;
}

bool LogCursor::verification_due() const {
  return unverified_ && monotonic_ns() / 1000000 - verified_ms_ >= kVerifyEveryMs;
}

void LogCursor::restart_with(const FileStamp& read) {
  *this = LogCursor{};
  seen_ = read;
  verified_ms_ = monotonic_ns() / 1000000;
}

void LogCursor::take(std::string_view complete) {
  if (complete.empty()) return;
  offset_ += complete.size();
  taken_.add(complete);
  std::string joined = tail_;
  joined.append(complete.substr(complete.size() > kTailCheck ? complete.size() - kTailCheck : 0));
  tail_ = joined.substr(joined.size() > kTailCheck ? joined.size() - kTailCheck : 0);
}

}  // namespace qm

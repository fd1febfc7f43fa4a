#include "storage/log_cursor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

constexpr size_t kTailCheck = 64;

std::atomic<uint64_t> g_verify_piece{LogCursor::kVerifyPieceBytes};
std::atomic<int64_t> g_verify_pause_ms{LogCursor::kVerifyEveryMs};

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

LogCursor::LogCursor()
    : piece_(g_verify_piece.load(std::memory_order_relaxed)),
      pause_ms_(g_verify_pause_ms.load(std::memory_order_relaxed)) {}

void LogCursor::set_checks_for_tests(std::optional<std::pair<uint64_t, int64_t>> piece_bytes_and_pause_ms) {
  auto [piece, pause] = piece_bytes_and_pause_ms.value_or(std::pair{kVerifyPieceBytes, kVerifyEveryMs});
  g_verify_piece = std::max<uint64_t>(piece, 1);
  g_verify_pause_ms = pause;
}

bool LogCursor::piece_unchanged(int fd, size_t k) const {
  Hash again;
  const uint64_t from = static_cast<uint64_t>(k) * piece_;
  const uint64_t to = std::min(from + piece_, offset_);
  std::string buf(static_cast<size_t>(std::min<uint64_t>(to - from, uint64_t{1} << 20)), '\0');
  for (uint64_t at = from; at < to;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - at));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    again.add(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  return again.value() == (k < pieces_.size() ? pieces_[k] : last_.value());
}

bool LogCursor::check(int fd, bool whole, int64_t now_ms) {
  // A change seen while the check was under way may have touched a piece it had passed: a check
  // that goes to the end starts again from the first piece.
  if (!checking_ || (whole && unverified_)) {
    checking_ = true;
    next_piece_ = 0;
    end_piece_ = piece_count();
    unverified_ = false;
  }
  // A check reads the pieces there were when it began: the bytes taken since are for the next
  // one, so that a log growing faster than a piece a read is checked all the same. One that
  // goes to the end reads them too.
  if (whole) end_piece_ = piece_count();
  do {
    if (!piece_unchanged(fd, next_piece_)) return false;
    ++next_piece_;
  } while (whole && next_piece_ < end_piece_);
  if (next_piece_ >= end_piece_) {
    checking_ = false;
    verified_ms_ = now_ms;
  }
  return true;
}

LogCursor::Read LogCursor::read_on(int dir_fd, const char* name, uint64_t max_bytes, std::string& fresh,
                                   std::string* refused, uint64_t most, Writer writer) {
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
  const bool changed = now != seen_;
  // A change that was not checked is checked once the pause has passed, also when the file
  // has not changed since: a log that goes idle is checked all the same. A log whose writer is
  // done is checked at once.
  const bool done = writer == Writer::Done;
  if (same && offset_ > 0 &&
      (checking_ || (done && (changed || unverified_)) ||
       ((now.size != seen_.size || unverified_) && now_ms - verified_ms_ >= pause_ms_))) {
    // A change seen while the check is under way may have touched a piece it has passed.
    if (checking_ && changed) unverified_ = true;
    // A log that stays as the last read left it, or whose writer is done, is checked to its end
    // at once.
    same = check(file->fd.get(), !changed || done, now_ms);
  } else if (same && changed) {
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
  return checking_ || (unverified_ && monotonic_ns() / 1000000 - verified_ms_ >= pause_ms_);
}

void LogCursor::restart_with(const FileStamp& read) {
  *this = LogCursor{};
  seen_ = read;
  verified_ms_ = monotonic_ns() / 1000000;
}

void LogCursor::take(std::string_view complete) {
  if (complete.empty()) return;
  // The hashes of the pieces the bytes fall in, piece by piece.
  for (std::string_view rest = complete; !rest.empty();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(rest.size(), piece_ - offset_ % piece_));
    last_.add(rest.substr(0, n));
    offset_ += n;
    rest.remove_prefix(n);
    if (offset_ % piece_ == 0) {
      pieces_.push_back(last_.value());
      last_ = Hash{};
    }
  }
  std::string joined = tail_;
  joined.append(complete.substr(complete.size() > kTailCheck ? complete.size() - kTailCheck : 0));
  tail_ = joined.substr(joined.size() > kTailCheck ? joined.size() - kTailCheck : 0);
}

}  // namespace qm

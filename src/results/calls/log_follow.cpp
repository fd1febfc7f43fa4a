#include "results/calls/log_follow.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "storage/json_line_parser.hpp"
#include "storage/text_helpers.hpp"

namespace qm::llm_stats_detail {

namespace {

std::atomic<size_t> g_read_bytes{LogReadSizes{}.read}, g_piece_bytes{LogReadSizes{}.piece},
    g_parallel_from{LogReadSizes{}.parallel_from}, g_thread_piece{LogReadSizes{}.thread_piece};

// The complete lines of fresh and the rest after them.
std::pair<std::string_view, std::string_view> split_complete(std::string_view fresh) {
  const size_t last_nl = fresh.rfind('\n');
  std::string_view complete = last_nl == std::string::npos ? std::string_view() : fresh.substr(0, last_nl + 1);
  return {complete, fresh.substr(complete.size())};
}

// Whether a last line without a line feed parses: it is then taken as it stands.
bool whole_line(std::string_view partial) {
  std::string_view line = trim_unicode(partial);
  if (line.empty()) return false;
  thread_local JsonLineParser parser;
  return parser.parse(line).has_value();
}

// Whether a log that could not be read failed on the way (an open, a look or a read the system
// refused), rather than being an odd file in its place (not a regular file, past the size bound),
// which the table passes over as it passes over a blank log.
bool failed_on_the_way(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, 0) != 0) return errno != ENOENT && errno != ENOTDIR;
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kCallLogMaxBytes;
}

}  // namespace

LogReadSizes log_read_sizes() {
  return LogReadSizes{g_read_bytes.load(std::memory_order_relaxed), g_piece_bytes.load(std::memory_order_relaxed),
                      g_parallel_from.load(std::memory_order_relaxed), g_thread_piece.load(std::memory_order_relaxed)};
}

void set_log_read_sizes_for_tests(const LogReadSizes& sizes) {
  g_read_bytes = std::max<size_t>(sizes.read, 1);
  g_piece_bytes = std::max<size_t>(sizes.piece, 1);
  g_parallel_from = sizes.parallel_from;
  g_thread_piece = std::max<size_t>(sizes.thread_piece, 1);
}

void LogFollow::reset(FollowedLines& to) {
  *this = LogFollow{};
  to.start_over();
}

bool LogFollow::read_log(int dir_fd, EventLogText* log, FollowedLines& to, bool& restarted, LogCursor::Writer writer,
                         std::string& refused) {
  if (log && log_.at_start() && !checked_) {
    // A table from the start: the bytes someone has read already (padded) will do.
    const auto& bytes = log->get();
    if (!bytes) {
      if (const auto& why = log->refused()) refused = *why;
      return false;
    }
    log_.restart_with(bytes->stamp);
    checked_ = true;
    take_lines(bytes->view(), true, to);
    return true;
  }
  // The rest of the log a few megabytes at a time, one buffer used again for each: what is read
  // stays small and warm however long the log is.
  std::string fresh;
  size_t most = log_read_sizes().read;
  for (;;) {
    switch (log_.read_on(dir_fd, kEventLogName, kCallLogMaxBytes, fresh, &refused, most, writer)) {
      case LogCursor::Read::Unreadable: return false;
      case LogCursor::Read::Restarted:
        if (checked_) {
          LogCursor cursor = log_;
          reset(to);
          log_ = cursor;
          restarted = true;
        }
        break;
      case LogCursor::Read::Continued: break;
    }
    checked_ = true;
    const bool at_end = fresh.size() < most;
    pad_for_line_parser(fresh);
    const uint64_t offset = log_.offset();
    take_lines(fresh, at_end, to);
    if (at_end) return true;
    // A line longer than what was read: read more at once.
    if (log_.offset() == offset) most *= 2;
  }
}

void LogFollow::take_lines(std::string_view text, bool at_end, FollowedLines& to) {
  auto [complete, partial] = split_complete(text);
  // A line with a byte that is not UTF-8 does not parse, and the table passes it over as any line
  // that does not parse (a line feed never falls inside a multi-byte sequence, so the damage
  // stays in its line); a last line cut inside a character is one not yet written whole.
  if (!complete.empty()) {
    if (!nonblank_ && !trim_unicode(complete).empty()) nonblank_ = true;
    to.call_lines(complete);
    log_.take(complete);
  }
  if (!at_end || trim_unicode(partial).empty()) return;
  nonblank_ = true;
  if (whole_line(partial)) {
    to.call_lines(partial);
    tail_taken_ = true;
  }
}

bool LogFollow::read_payloads(int dir_fd, FollowedLines& to, bool& restarted, LogCursor::Writer writer,
                              std::string& refused) {
  std::string fresh;
  // Payloads merged into the table can only be taken out by a start from nothing: when the log
  // is gone or rewritten.
  const bool merged = payloads_merged_;
  switch (payloads_.read_on(dir_fd, kPayloadLogName, kCallLogMaxBytes, fresh, &refused, UINT64_MAX, writer)) {
    case LogCursor::Read::Unreadable:
      if (merged) restarted = true;
      return false;
    case LogCursor::Read::Restarted:
      if (merged) restarted = true;
      break;
    case LogCursor::Read::Continued: break;
  }
  if (restarted) return false;
  pad_for_line_parser(fresh);
  // A line with a byte that is not UTF-8 is passed over as in the call log (see take_lines).
  auto [complete, partial] = split_complete(fresh);
  if (!complete.empty()) {
    to.payload_lines(complete);
    payloads_.take(complete);
    payloads_merged_ = true;
  }
  if (whole_line(partial)) {
    to.payload_lines(partial);
    payload_tail_taken_ = true;
    payloads_merged_ = true;
  }
  return true;
}

std::optional<FileStamp> LogFollow::call_log_stamp() const {
  if (log_.at_start()) return std::nullopt;
  return log_.seen();
}

LogFollow::Read LogFollow::read(int dir_fd, EventLogText* log, FollowedLines& to, LogCursor::Writer writer) {
  for (int attempt = 0;; ++attempt) {
    // A last line taken without its line feed is read again with whatever follows it.
    if ((tail_taken_ && file_stamp_at(dir_fd, kEventLogName) != log_seen_) ||
        (payload_tail_taken_ && file_stamp_at(dir_fd, kPayloadLogName) != payloads_seen_))
      reset(to);
    Read read;
    read.fresh_start = !checked_;
    if (!tail_taken_) {
      std::string refused;
      if (!read_log(dir_fd, log, to, read.restarted, writer, refused)) {
        if (checked_) reset(to);
        Read failed;
        if (!refused.empty() && failed_on_the_way(dir_fd, kEventLogName)) {
          failed.failed_log = kEventLogName;
          failed.failed_why = std::move(refused);
        }
        return failed;
      }
      // The stamp of the bytes taken (from before they were read): an append made since is
      // seen by the next read, which takes the last line again with what follows it.
      log_seen_ = log_.seen();
    }
    bool payloads_restarted = false;
    std::string payloads_refused;
    if (!payload_tail_taken_) {
      read_payloads(dir_fd, to, payloads_restarted, writer, payloads_refused);
      payloads_seen_ = payloads_.seen();
    }
    // Payloads already handed on are gone or rewritten: everything is read again. A start from
    // nothing has none to take back, so this happens once at most.
    if (payloads_restarted && attempt == 0) {
      reset(to);
      continue;
    }
    read.readable = true;
    read.usable = nonblank_;
    if (!payloads_refused.empty() && failed_on_the_way(dir_fd, kPayloadLogName)) {
      read.failed_log = kPayloadLogName;
      read.failed_why = std::move(payloads_refused);
    }
    return read;
  }
}

}  // namespace qm::llm_stats_detail

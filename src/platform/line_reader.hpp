#pragma once
// Reading a child's output line by line within bounds, so that a child that never ends a line
// (or prints without end) cannot grow the application's memory: every line is held up to a
// bound and the rest of it dropped, and what is kept of many lines is a tail of them.
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_redaction.hpp"

namespace qm {

// A line of a child's error output is kept to 8 KiB.
inline constexpr size_t kChildErrorLineMaxBytes = 8 * 1024;

// Splits what a pipe delivers into lines: the text up to a line feed, without it and without one
// carriage return before it. Bytes of a line past max_line are dropped (and never held);
// last_was_cut() tells whether the line returned last lost some.
//
// With a redactor, each line is redacted before it is cut: a line is held up to the longest
// secret's length past max_line, so that a secret across the cut goes whole, and a cut line that
// ends in the start of a secret loses that start.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = std::numeric_limits<size_t>::max(), const Redactor* redactor = nullptr);

  // The next line, or nothing at end of file (or on a read error).
  std::optional<std::string> next();
  bool last_was_cut() const { return last_cut_; }
  // The most bytes of one unfinished line held so far.
  size_t most_held() const { return most_held_; }

 private:
  std::pair<std::string, bool> finish(std::string line, bool capped) const;

  int fd_;
  size_t max_line_;
  size_t hold_;  // bytes of a line held before the rest of it is dropped
  const Redactor* redactor_;
  std::string cur_;
  bool has_partial_ = false;
  bool capped_ = false;                             // the current line reached hold_; the rest of it is dropped
  std::deque<std::pair<std::string, bool>> ready_;  // complete lines, and whether each was cut
  bool last_cut_ = false;
  bool eof_ = false;
  size_t most_held_ = 0;
};

// The last lines of a stream: at most max_lines, and no more than max_bytes (counting a line feed
// per line) once more than one line is kept.
class LineTail {
 public:
  LineTail(size_t max_lines, size_t max_bytes) : max_lines_(max_lines), max_bytes_(max_bytes) {}
  void push(std::string line);
  // The kept lines, each followed by a line feed.
  std::string text() const;
  size_t bytes() const { return bytes_; }

 private:
  size_t max_lines_;
  size_t max_bytes_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
};

}  // namespace qm

/*
 * LineReader pulls 8 KiB reads from a descriptor and splits them at line feeds into a queue of
 * finished lines, handed out one per next() call. It holds at most hold_ bytes of the line still
 * open, and finish() trims, redacts and cuts each line. LineTail keeps the newest lines within a
 * count and a byte budget.
 */
#include "platform/line_reader.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace qm {

namespace {

// A line cut at the byte limit may end inside a UTF-8 sequence; that sequence goes, so that the
// kept part of a valid line is still valid.
void cut_to_whole_characters(std::string& line) {
  // Walks back over at most three continuation bytes (10xxxxxx) to the byte that should lead the
  // last character. E.g. a line ending E2 82, the first two bytes of a three-byte sequence, gives
  // lead E2 and need 3 with only 2 present, so both bytes go.
  size_t start = line.size();
  while (start > 0 && (static_cast<unsigned char>(line[start - 1]) & 0xC0) == 0x80 && line.size() - start < 3) --start;
  if (start == 0) return;
  const unsigned char lead = static_cast<unsigned char>(line[start - 1]);
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (line.size() - (start - 1) < need) line.resize(start - 1);
}

}  // namespace

LineReader::LineReader(int fd, size_t max_line, const Redactor* redactor)
    : fd_(fd), max_line_(max_line), hold_(max_line), redactor_(redactor) {
  // Saturating sum: with the default max_line of SIZE_MAX the minimum is 0, so hold_ stays
  // SIZE_MAX instead of wrapping.
  if (redactor_) hold_ = max_line_ + std::min(redactor_->longest(), std::numeric_limits<size_t>::max() - max_line_);
}

std::pair<std::string, bool> LineReader::finish(std::string line, bool capped) const {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (redactor_) line = (*redactor_)(std::move(line));
  bool cut = capped;
  if (line.size() > max_line_) {
    line.resize(max_line_);
    cut = true;
  }
  // capped alone marks the line cut even when redaction brought it under max_line, since bytes
  // were already dropped while reading.
  if (cut) {
    cut_to_whole_characters(line);
    if (redactor_) redactor_->drop_secret_start_at_end(line);
  }
  return {std::move(line), cut};
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (!ready_.empty()) {
      std::string line = std::move(ready_.front().first);
      last_cut_ = ready_.front().second;
      ready_.pop_front();
      return line;
    }
    if (eof_) {
      if (!has_partial_) return std::nullopt;
      has_partial_ = false;
      auto [line, cut] = finish(std::move(cur_), capped_);
      cur_.clear();
      capped_ = false;
      last_cut_ = cut;
      return line;
    }
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the stream as end of file does, and any partial line is still returned on
    // the next pass.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    std::string_view got(chunk, static_cast<size_t>(n));
    while (!got.empty()) {
      size_t nl = got.find('\n');
      std::string_view piece = got.substr(0, nl);
      if (!capped_) {
        if (cur_.size() + piece.size() <= hold_) {
          cur_.append(piece);
        } else {
          cur_.append(piece.substr(0, hold_ - cur_.size()));
          capped_ = true;
        }
        most_held_ = std::max(most_held_, cur_.size());
      }
      has_partial_ = true;
      if (nl == std::string_view::npos) break;
      ready_.push_back(finish(std::move(cur_), capped_));
      cur_.clear();
      has_partial_ = false;
      capped_ = false;
      got.remove_prefix(nl + 1);
    }
  }
}

void LineTail::push(std::string line) {
  bytes_ += line.size() + 1;
  lines_.push_back(std::move(line));
  // A line longer than max_bytes is kept while it is the only one. E.g. with max_bytes 10, holding
  // "abcd" and "efgh" (10 bytes) and pushing "ij" makes 13, so "abcd" goes and 8 remain.
  while (lines_.size() > max_lines_ || (bytes_ > max_bytes_ && lines_.size() > 1)) {
    bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();
  }
}

std::string LineTail::text() const {
  std::string text;
  text.reserve(bytes_);
  for (const auto& l : lines_) {
    text += l;
    text.push_back('\n');
  }
  return text;
}

}  // namespace qm

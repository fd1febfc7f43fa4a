#pragma once
// Following a run's call log ("llm-calls.jsonl") and payload log ("llm-payloads.jsonl") from where
// the last read stopped: the complete lines of each are handed on in order, a last line without
// its line feed only when it parses as it stands, and a log that is rewritten or cut short is read
// again from its start. A line that does not parse (a byte not UTF-8 included) is the table's to
// pass over. The first step of the call table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/files.hpp"
#include "storage/log_cursor.hpp"
#include "storage/run_state.hpp"

namespace qm::llm_stats_detail {

inline constexpr const char* kPayloadLogName = "llm-payloads.jsonl";

// How the call log is read and parsed: the bytes of one read (a line longer than that makes the
// next read twice as large), the pieces one thread parses at a time, and, from how long a text
// on, several threads parse it, each a piece of about thread_piece bytes a round.
struct LogReadSizes {
  size_t read = size_t{4} << 20;
  size_t piece = size_t{1} << 18;
  size_t parallel_from = size_t{1} << 20;
  size_t thread_piece = size_t{1} << 20;
};
LogReadSizes log_read_sizes();
// Tests shrink the sizes, so that a small log crosses every edge a long one does.
void set_log_read_sizes_for_tests(const LogReadSizes& sizes);

// Where the lines of the two logs go. Each text is complete lines followed by SIMDJSON_PADDING
// readable bytes (or one last line without its line feed that parses).
class FollowedLines {
 public:
  virtual void call_lines(std::string_view lines) = 0;
  virtual void payload_lines(std::string_view lines) = 0;
  // What was handed on so far no longer stands: the lines come again from the start.
  virtual void start_over() = 0;

 protected:
  ~FollowedLines() = default;
};

class LogFollow {
 public:
  struct Read {
    bool readable = false;     // the call log could be read
    bool fresh_start = false;  // this read began at the start of the logs
    bool restarted = false;    // the call log was not what was read before: it came again whole
    // The logs read so far give statistics: the call log is not blank.
    bool usable = false;
    // The log that is there but could not be looked at or read (the call log's or the payload
    // log's name), and why; nothing failed when empty. An odd file in a log's place (not a
    // regular file, past the size bound) is passed over, as before, and is no failure.
    const char* failed_log = nullptr;
    std::string failed_why;
  };

  // Hands on what the run folder's logs hold beyond what was handed on before. A table at its
  // start takes the call log's bytes from log when given. A run that ended has its writer done:
  // whatever changed in its logs since the last read is found before anything is handed on.
  Read read(int dir_fd, EventLogText* log, FollowedLines& to, LogCursor::Writer writer);
  // The call log's stamp when last read (before its bytes were); nothing before a read.
  std::optional<FileStamp> call_log_stamp() const;

 private:
  void reset(FollowedLines& to);
  bool read_log(int dir_fd, EventLogText* log, FollowedLines& to, bool& restarted, LogCursor::Writer writer,
                std::string& refused);
  // Hands on the complete lines of text (padded for the line parser), and with at_end a last line
  // without its line feed that parses as it stands.
  void take_lines(std::string_view text, bool at_end, FollowedLines& to);
  bool read_payloads(int dir_fd, FollowedLines& to, bool& restarted, LogCursor::Writer writer, std::string& refused);

  LogCursor log_, payloads_;
  bool nonblank_ = false;
  bool payloads_merged_ = false;  // payload lines were handed on
  // A last line without a line feed that was handed on as it stood: the next change starts again.
  bool tail_taken_ = false, payload_tail_taken_ = false;
  std::optional<FileStamp> log_seen_, payloads_seen_;
  bool checked_ = false;  // the log was read at least once since the start
};

}  // namespace qm::llm_stats_detail

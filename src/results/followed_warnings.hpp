#pragma once
// The run list's warnings of a running run, kept up to date along its growing call log: only
// what was appended since the last poll is read, and only the calls it touched are classified
// again. Internal to the statistics build.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/json.hpp"
#include "results/llm_call_records.hpp"
#include "storage/log_cursor.hpp"
#include "storage/run_state.hpp"

namespace qm::llm_stats_detail {

class FollowedWarnings {
 public:
  // The statistics object the run list takes ({"warnings": ...}) at the end of the run's call
  // log, read through log; null when the log yields none (missing, not UTF-8 or blank). Nothing
  // when the log's last line has no line feed yet: the caller builds the object from the whole log.
  std::optional<Json> advance(const std::filesystem::path& run, EventLogText& log);

 private:
  void restart();
  void take(std::string_view complete);
  void follow_skip_markers(const std::filesystem::path& run, const std::optional<FileStamp>& stamp);
  int8_t counts_as(size_t call) const;
  void count(size_t call);
  void count_all();

  LogCursor cursor_;
  CallLogReplay replay_;
  bool poisoned_ = false;  // a complete line is not UTF-8
  bool nonblank_ = false;  // a complete line holds more than white space
  std::optional<FileStamp> skipped_stamp_;
  std::unordered_set<std::string, IdHash, std::equal_to<>> skipped_;  // names of the skip markers
  std::unordered_set<std::string, IdHash, std::equal_to<>> named_;    // ids named by "retry_of_call_id"
  std::vector<int8_t> counted_;  // per call: the warning kind it counts, -1 for none
  WarningCounts counts_{};
  std::vector<size_t> touched_;
};

}  // namespace qm::llm_stats_detail

/*
 * Follows a run's event log as it grows and keeps a running count of warnings by kind. advance
 * reads the whole log on the first call and only new bytes afterwards. take replays the complete
 * lines into replay_ and recounts just the calls those lines touched. counted_ records the kind
 * each call currently contributes, so count can move a call from one bucket to another.
 * follow_skip_markers reloads the skipped-call ids whenever the stamp of the skipped_calls folder
 * changes and then recounts everything.
 */
#include "results/followed_warnings.hpp"

#include <simdjson.h>

#include <algorithm>

#include "platform/text_format.hpp"
#include "results/result_files.hpp"
#include "storage/json_line_parser.hpp"
#include "storage/text_helpers.hpp"

namespace qm::llm_stats_detail {

void FollowedWarnings::restart() {
  // The cursor and the skip-marker state outlive the reset. The skip markers belong to the folder,
  // not the log, and follow_skip_markers returns early on an unchanged stamp, so a cleared set
  // would never be filled again.
  LogCursor cursor = cursor_;
  std::optional<FileStamp> skipped_stamp = skipped_stamp_;
  auto skipped = std::move(skipped_);
  *this = FollowedWarnings{};
  cursor_ = cursor;
  skipped_stamp_ = skipped_stamp;
  skipped_ = std::move(skipped);
}

// What one call counts as: the warning of its outcome when it is a chain leaf that ended and
// has no skip marker, as the full statistics object classifies it.
int8_t FollowedWarnings::counts_as(size_t call) const {
  const CallRecord& c = replay_.calls[call];
  // -1 means the call counts toward no kind: it has not ended, it is skipped, or a retry names it,
  // which makes it no chain leaf.
  if (c.success.is_null() || skipped_.count(c.call_id) || named_.count(c.call_id)) return -1;
  std::string outcome = call_outcome(c);
  // A plain success is relabelled from its retry chain, since a success reached through retries
  // can itself warrant a warning.
  if (outcome == "success") outcome = chain_success_label(replay_.calls, replay_.index, call);
  auto kind = warning_kind(outcome);
  return kind ? static_cast<int8_t>(*kind) : int8_t{-1};
}

void FollowedWarnings::count(size_t call) {
  const int8_t now = counts_as(call);
  // Subtracting the old kind before adding the new one keeps counts_ right when a call's outcome
  // changes between reads.
  int8_t& was = counted_[call];
  if (was >= 0) --counts_[static_cast<size_t>(was)];
  if (now >= 0) ++counts_[static_cast<size_t>(now)];
  was = now;
}

void FollowedWarnings::count_all() {
  counts_ = {};
  std::fill(counted_.begin(), counted_.end(), int8_t{-1});
  for (size_t i = 0; i < replay_.calls.size(); ++i) count(i);
}

void FollowedWarnings::take(std::string_view complete) {
  // Once any invalid UTF-8 is seen, the follower stops counting until a restart.
  if (!poisoned_ && !simdjson::validate_utf8(complete.data(), complete.size())) poisoned_ = true;
  if (poisoned_) return;
  if (!nonblank_ && !trim_unicode(complete).empty()) nonblank_ = true;
  const size_t before = replay_.calls.size();
  touched_.clear();
  continue_call_log(replay_, complete, false, &touched_);
  counted_.resize(replay_.calls.size(), -1);
  bool all = false;
  for (size_t i = before; i < replay_.calls.size(); ++i) {
    const CallRecord& c = replay_.calls[i];
    // A call that begins after a retry named it: the retry's chain reads differently now.
    if (named_.count(c.call_id)) all = true;
    if (!names_a_call(c)) continue;
    const std::string& parent = c.retry_of_call_id->get_ref<const std::string&>();
    // A parent that is already named was recounted when it was first named.
    if (!named_.insert(parent).second) continue;
    if (auto it = replay_.index.find(parent); it != replay_.index.end()) touched_.push_back(it->second);
  }
  if (all) return count_all();
  for (size_t call : touched_) count(call);
}

void FollowedWarnings::follow_skip_markers(const std::filesystem::path& run, const std::optional<FileStamp>& stamp) {
  if (stamp == skipped_stamp_) return;
  skipped_stamp_ = stamp;
  skipped_.clear();
  if (auto entries = list_folder(run / "skipped_calls"))
    for (const auto& e : *entries) skipped_.insert(utf8_lossy(e.filename().native()));
  count_all();
}

std::optional<Json> FollowedWarnings::advance(const std::filesystem::path& run, EventLogText& log) {
  std::string fresh;
  bool readable = false;
  // On the first call the whole log is read at once, and the cursor is started from the log's
  // stamp.
  if (cursor_.at_start()) {
    if (const auto& bytes = log.get()) {
      readable = true;
      restart();
      cursor_.restart_with(bytes->stamp);
      fresh = bytes->data;
    }
  } else {
    switch (cursor_.read_on(log.dir_fd(), kEventLogName, kCallLogMaxBytes, fresh)) {
      case LogCursor::Read::Unreadable: break;
      case LogCursor::Read::Restarted:
        restart();
        readable = true;
        break;
      case LogCursor::Read::Continued: readable = true; break;
    }
  }
  if (!readable) {
    // An unreadable log clears every count, and the result is null.
    restart();
    return Json(nullptr);
  }
  pad_for_line_parser(fresh);
  // Only lines up to the last newline are parsed and passed to the cursor; the unfinished tail is
  // not.
  const size_t last_nl = fresh.rfind('\n');
  std::string_view complete =
      last_nl == std::string::npos ? std::string_view() : std::string_view(fresh).substr(0, last_nl + 1);
  std::string_view partial = std::string_view(fresh).substr(complete.size());
  if (!complete.empty()) {
    take(complete);
    cursor_.take(complete);
  }
  follow_skip_markers(run, log.stamp("skipped_calls"));
  // A non-blank unfinished line means the log is being written, so no result is given yet.
  if (!trim_unicode(partial).empty()) return std::nullopt;
  // The result is null for a log that contains invalid UTF-8 or has never held a non-blank line.
  if (poisoned_ || !simdjson::validate_utf8(partial.data(), partial.size()) || !nonblank_) return Json(nullptr);
  Json out = Json::object();
  append_new(out, "warnings", warnings_object(counts_));
  return out;
}

}  // namespace qm::llm_stats_detail

#pragma once
// The replies about a run's LLM calls: the per-call table of run details, read a range at a time,
// one call's whole record, the whole statistics object, and the warnings of the run list. Each is
// written from the run's followed call table (one builder for the table and the statistics, so a
// re-read of a running run costs what its new lines cost), else from the engine's own
// "llm-stats.json", with the live values of the calls still open and whether each call's answer
// is in the response cache now. The last step of the call table, and the only one the commands
// call. Safe to call from any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "results/calls/engine_stats.hpp"
#include "storage/run_listing.hpp"
#include "storage/run_state.hpp"

namespace qm {

// Largest range one read returns.
inline constexpr int64_t kCallTableMaxRange = 500;

struct CallTableRange {
  int64_t start = 0;
  int64_t count = 0;
  // Whether the embeddings group is open: a closed group stands for all its chains in one row.
  bool embeddings_open = false;
  // The marker of the caller's last read; the summary is left out while it still holds, and a
  // running run's rows that did not change since are left out.
  std::string since;
  // Every row of the range whole, whatever changed (the page reads slots it has not read yet).
  bool whole = false;
};

// Compact JSON: "null" when the run has no statistics; else an object with
//   "marker": changes exactly when the table changes,
//   "layout": changes when the slots are arranged anew (rather than added at the end),
//   "slots": how many rows the table has with every chain collapsed,
//   "start", "rows": the slots of the range, each {"group": true} (the embeddings group) or
//            {"chain": [call, ...]} (leaf first, root last; each call with the table's fields,
//            its live values and "cached_now"); null for a row that did not change since the
//            marker `since` named (only in a "delta" reply),
//   "delta": true when the reply holds only what changed since `since` (same layout), with
//            "stale": the slots outside the range that changed since,
//   "summary" (unless `since` equals the marker): {"calls", "chains", "per_stage",
//            "embeddings" (null when the run has none), "full_io" (the calls that carry a
//            captured prompt or response: "call_id", "stage", "category")}.
Result<std::string> write_run_call_table(std::string_view run_id, const CallTableRange& range);

// One call's whole record as `read_run_llm_stats` lists it (live values and "cached_now"
// included), by call id; "null" when the run or the call is unknown.
Result<std::string> write_run_call_detail(std::string_view run_id, std::string_view call_id);

// The statistics of a run with the live overlay and the cache presence of every call, written as
// compact JSON straight from the table; "null" when there are none.
Result<std::string> write_run_llm_stats(std::string_view run_id);
// The same as a value.
Result<Json> read_run_llm_stats(std::string_view run_id);

// Each reply above answers from what was read whole: "null" only for a run that is not there, or
// whose call log and "llm-stats.json" are each not there or hold no statistics; the engine's
// statistics only for a run whose call log is not there or holds none. A look for the run's
// folder, an open of it, or a look at or read of its call log, payload log or "llm-stats.json"
// that failed is the error naming what could not be read.

// Builds the statistics object of a run folder; null when "llm-calls.jsonl" is missing,
// unreadable or blank (a line of it that does not parse is passed over).
Json materialize_llm_stats_from_jsonl(const std::filesystem::path& run_folder);

// The statistics object of a run folder from the process-wide cache, rebuilt when the call log,
// the payload log, "paused.flag" or "skipped_calls" changed. A hit copies nothing.
SharedLlmStats materialize_llm_stats_cached(const std::filesystem::path& run_folder);

// What the run listing takes from a run's statistics: an object with the statistics object's
// "warnings" (kept per run folder until the same inputs change), or else the engine's own
// "llm-stats.json" when it parses; nothing otherwise; the error naming "llm-stats.json" when it is
// there but could not be looked at or read. Callers read "warnings" and "llm_cache" of it. The call
// log is taken from log when given.
Result<SharedLlmStats> run_listing_stats(const std::filesystem::path& run_folder, EventLogText* log = nullptr);

// Empties the statistics caches (benchmarks of a first call).
void forget_llm_stats();
// Empties the table caches (benchmarks of a first call); the statistics caches too.
void forget_call_tables();

}  // namespace qm

namespace qm::llm_stats_detail {

class CallTableBuilder;

// The whole statistics object of a table as a value, every record as the statistics list it.
Json stats_value(CallTableBuilder& table);

}  // namespace qm::llm_stats_detail

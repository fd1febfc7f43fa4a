#pragma once
// The LLM statistics of a run, built from its call log ("llm-calls.jsonl") and companions, and
// kept per run folder until any of their inputs change.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "storage/run_listing.hpp"
#include "storage/run_state.hpp"

namespace qm {

// Builds the statistics object of a run folder; null when "llm-calls.jsonl" is missing,
// unreadable, not UTF-8 or blank.
Json materialize_llm_stats_from_jsonl(const std::filesystem::path& run_folder);

// Shared, immutable statistics: never a null pointer; the value itself is null when the run has
// no usable call log. The same type the run list takes.
using SharedLlmStats = SharedRunStats;

// The statistics object of a run folder from the process-wide cache, rebuilt when the call log,
// the payload log, "paused.flag" or "skipped_calls" changed. A hit copies nothing.
SharedLlmStats materialize_llm_stats_cached(const std::filesystem::path& run_folder);
// Whether the cache holds the object of the run folder's current inputs, so that
// materialize_llm_stats_cached would answer without a build.
bool llm_stats_current(const std::filesystem::path& run_folder);

// What the run listing takes from a run's statistics: an object with the statistics object's
// "warnings" (kept per run folder until the same inputs change), or else the engine's own
// "llm-stats.json" when its metadata can be read and it parses; nothing otherwise. Callers read
// "warnings" and "llm_cache" of it. The call log is taken from log when given.
SharedLlmStats run_listing_stats(const std::filesystem::path& run_folder, EventLogText* log = nullptr);

// Empties both statistics caches (benchmarks of a first call).
void forget_llm_stats();

// The statistics of a run with the live overlay and the cache presence of every call, written as
// compact JSON straight from the cached object; "null" when there are none.
std::string write_run_llm_stats(std::string_view run_id);
// The same as a value.
Json read_run_llm_stats(std::string_view run_id);

// The median of the values: the mean of the two middle values, rounded toward zero, for an even
// count; nothing for an empty list.
std::optional<int64_t> median_i64(std::vector<int64_t> values);

}  // namespace qm

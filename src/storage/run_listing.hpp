#pragma once
// The run list behind the page: every run folder's state sidecar overlaid with its derived
// state and its LLM call statistics, newest first.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/json.hpp"

namespace qm {

// A run's call statistics as the list takes them ("warnings" and "llm_cache" are read): shared
// and immutable, so the same pointer means the same content; never a null pointer, the value
// itself null when the run has none.
using SharedRunStats = std::shared_ptr<const Json>;
// Looks up the statistics of a run folder; given by the layer that reads them.
using RunStatsLookup = std::function<SharedRunStats(const std::filesystem::path& run_folder)>;

Json list_runs(const RunStatsLookup& run_stats);

}  // namespace qm

#pragma once
// The run list behind the page: every run folder's state sidecar overlaid with its derived
// state and its LLM call statistics, newest first.
#include <filesystem>
#include <optional>

#include "storage/json.hpp"

namespace qm {

Json list_runs();

// The LLM statistics object that a run's row takes "warnings" and "llm_cache" from; nothing
// when the run has none.
std::optional<Json> run_llm_stats_for_listing(const std::filesystem::path& run_dir);

}  // namespace qm

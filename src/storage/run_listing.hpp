#pragma once
// The run list behind the page: every run folder's state sidecar overlaid with its derived
// state and its LLM call statistics, newest first.
#include <filesystem>
#include <optional>

#include "storage/json.hpp"

namespace qm {

Json list_runs();
// Empties the listing's caches of parsed sidecars and finished rows (benchmarks of a first listing).
void forget_run_list_rows();

}  // namespace qm

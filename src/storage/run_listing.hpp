#pragma once
// The run list behind the page: every run folder's state sidecar overlaid with its derived
// state and its LLM call statistics, newest first.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "storage/run_state.hpp"

namespace qm {

// A run's call statistics as the list takes them ("warnings" and "llm_cache" are read): shared
// and immutable, so the same pointer means the same content; never a null pointer, the value
// itself null when the run has none.
using SharedRunStats = std::shared_ptr<const Json>;
// Looks up the statistics of a run folder; given by the layer that reads them: the error naming
// the file that is there but could not be read.
// The lookup may take the run's call log from log, which the list reads at most once per folder
// for the derived state and the statistics together.
using RunStatsLookup =
    std::function<Result<SharedRunStats>(const std::filesystem::path& run_folder, EventLogText* log)>;

// The rows are made on every core; the lookup is called from several threads at once. A run whose
// own files could not be read (the run folder could not be opened or looked into, its state
// sidecar, "run.json" or statistics could not be looked at or read) is one row that says so:
// {"run_id": <the folder's name>, "short_id": <from the name, when it has one>, "unreadable":
// <the error naming the file>}, never a list without that run, nor a failed list. A logs folder
// that could not be looked at, opened or listed is the error naming it. Nothing read is kept after
// a failed read, so the next listing reads it again.
Result<Json> list_runs(const RunStatsLookup& run_stats);
// The same list written out as compact JSON text (what the page is sent): the rows of runs that
// did not change since the last listing are not written again.
Result<std::string> write_run_list(const RunStatsLookup& run_stats);
// Empties the listing's caches of parsed sidecars and finished rows (benchmarks of a first listing).
void forget_run_list_rows();

}  // namespace qm

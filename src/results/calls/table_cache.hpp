#pragma once
// The followed call tables of the run folders that were read lately, each behind its own lock: a
// running run's table is kept current by the run list's polls and the view's re-reads, so a
// re-read costs what the new lines cost. The fourth step of the call table.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "results/calls/call_table.hpp"
#include "storage/run_state.hpp"

namespace qm::llm_stats_detail {

struct TableEntry {
  std::mutex mutex;
  FollowedCallTable followed;
  std::chrono::steady_clock::time_point used;
};

// The followed table of a run folder, brought up to its files and locked while held.
struct HeldTable {
  std::shared_ptr<TableEntry> entry;
  std::unique_lock<std::mutex> lock;
  FollowedCallTable& followed() const { return entry->followed; }
};

// keep: the table is kept for the next reader (else one is built for this reader alone unless
// one is kept already). The call log is taken from log when given and the table starts from
// nothing.
HeldTable hold_table(const std::filesystem::path& run_folder, bool keep, EventLogText* log = nullptr);
// Whether a table of the run folder is kept.
bool table_kept(const std::filesystem::path& run_folder);
// Lets every kept table go.
void forget_tables();

}  // namespace qm::llm_stats_detail

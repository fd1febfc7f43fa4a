#pragma once
// The followed call tables of the run folders that were read lately, each behind its own lock: a
// running run's table is kept current by the run list's polls and the view's re-reads, so a
// re-read costs what the new lines cost; a finished run's table, built by the run list for its
// warnings, is kept while few are, so that the first open of its details reads it rather than
// the log again. Every holder brings the table up to the run's files first: a finished run's
// table finds any change of its logs before it answers (a log rewritten since is read again), a
// running run's as its cursor checks the log while it grows. The fourth step of the call table.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // The errno of an open of the run folder that failed: the table was not brought up to its files.
  int open_errno = 0;
  FollowedCallTable& followed() const { return entry->followed; }
};

// How many tables are kept before those no one read for a while are let go, and how many a
// reader that keeps its table only where there is room (Keep::IfRoom) finds room among.
inline constexpr size_t kKeptTables = 4;
// The calls from which a table is worth keeping where there is room: a shorter log is read again
// in a few milliseconds.
inline constexpr size_t kWorthKeepingCalls = 1000;

// Whether a table built for a reader is kept for the next one. A table kept already is used
// whatever the reader asks.
enum class Keep : uint8_t {
  No,      // built for this reader alone
  IfRoom,  // kept while fewer than kKeptTables are (once those idle for a while are let go),
           // when it gives statistics and holds kWorthKeepingCalls calls or more
  Yes,     // kept
};

// The followed table of the run folder, kept or built as keep says. The call log is taken from
// log when given and the table starts from nothing.
HeldTable hold_table(const std::filesystem::path& run_folder, Keep keep, EventLogText* log = nullptr);
// Whether a table of the run folder is kept.
bool table_kept(const std::filesystem::path& run_folder);
// Lets every kept table go.
void forget_tables();

}  // namespace qm::llm_stats_detail

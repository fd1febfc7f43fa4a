#pragma once
// The per-call table of run details, read a range at a time: retry chains in display order with
// only the fields the table shows, the per-stage summary, and one call's whole record on demand.
// Made by the run's followed call table (one builder for the table and the statistics), so a
// re-read of a running run costs what its new lines cost. Safe to call from any thread.
#include <cstdint>
#include <string>
#include <string_view>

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
std::string write_run_call_table(std::string_view run_id, const CallTableRange& range);

// One call's whole record as `read_run_llm_stats` lists it (live values and "cached_now"
// included), by call id; "null" when the run or the call is unknown.
std::string write_run_call_detail(std::string_view run_id, std::string_view call_id);

// Empties the table caches (benchmarks of a first call).
void forget_call_tables();

}  // namespace qm

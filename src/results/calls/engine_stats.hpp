#pragma once
// The engine's own statistics ("llm-stats.json") of a run folder without a usable call log, and
// the call table arranged from them: what the replies fall back on. The fifth step of the call
// table.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "storage/run_listing.hpp"

namespace qm {

// Shared, immutable statistics: never a null pointer; the value itself is null when the run has
// no usable call log. The same type the run list takes.
using SharedLlmStats = SharedRunStats;

}  // namespace qm

namespace qm::llm_stats_detail {

// The engine's own statistics of a run folder, kept while the file stays the same (the same
// pointer for the same file); a null value without one (no file, or one that holds no JSON); the
// error naming the file when it is there but could not be looked at or read.
Result<SharedLlmStats> read_engine_stats(const std::filesystem::path& run_folder);

// The calls of the engine's statistics object arranged as the table shows them. Positions are
// indexes into the object's "calls" array.
struct EngineTable {
  SharedLlmStats stats;
  const Json* calls = nullptr;
  size_t call_count = 0;
  // Chains in display order: members leaf first, root last.
  std::vector<std::vector<size_t>> chains;
  // The rows of a collapsed table: a chain's index, or kGroupSlot for the embeddings group.
  std::vector<int32_t> slots_closed, slots_open;
  std::unordered_map<std::string_view, size_t> by_id;  // a later duplicate wins
  std::string marker;
  // "calls", "chains", "per_stage", "embeddings" and "full_io", written once.
  std::string summary;
};

// The table of the run folder's engine statistics as read_engine_stats gave them, kept while the
// same statistics stand, so that its marker changes only with them; null without them.
std::shared_ptr<const EngineTable> engine_table(const std::filesystem::path& run_folder, SharedLlmStats stats);

// Lets the kept statistics and tables go.
void forget_engine_stats();

}  // namespace qm::llm_stats_detail

#pragma once
// What the replies about a run's calls lay over the cached statistics: the live values of the
// calls still open and whether each call's answer is in the response cache now. Internal to the
// statistics replies.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "results/call_table_builder.hpp"
#include "results/llm_stats.hpp"

namespace qm::llm_stats_detail {

// Which answers the response cache holds. Each stage folder is listed once, instead of one lookup
// per call; a folder that cannot be listed or searched is asked one file at a time.
class CachePresence {
 public:
  explicit CachePresence(std::filesystem::path root) : root_(std::move(root)) {}

  // Whether the call object's "cache_key" names a stored answer of its stage ("_unknown" when the
  // call has no stage).
  bool call_present(const Json& call);
  // The same for a call's "stage" and "cache_key" values.
  bool present(const Json& stage, const Json& cache_key);
  // The same for a record of the call log.
  bool present(const llm_stats_detail::CallRecord& call);

 private:
  struct Folder {
    std::filesystem::path path;
    bool listed = false;
    std::unordered_set<std::string> regular;  // names of regular files, links followed
  };

  bool present(const std::string& stage_name, const std::string& key);
  Folder load(const std::string& stage_dir);

  std::filesystem::path root_;
  std::unordered_map<std::string, Folder> stages_;
  std::string key_, stage_, name_, last_stage_;
  const Folder* last_folder_ = nullptr;  // of last_stage_ (the map's nodes stay where they are)
};

// What a reply changes in one call object, in the order the changes are made: a key already
// there keeps its place, a new one comes last.
using CallOverlay = std::vector<std::pair<const char*, Json>>;

// The changes of the calls still open among those listed (positions in "calls"): the running
// time of those in flight and their live token counts. Keyed by position.
std::unordered_map<size_t, CallOverlay> open_call_overlays(std::string_view run_id, const Json& calls,
                                                           const std::vector<size_t>& positions);

// Writes the call object with the overlay's values laid over it, then "cached_now".
void write_call(std::string& out, const Json& call, CallOverlay* overlay, bool cached_now);

// The followed table of a run folder, brought up to its files and locked while held. keep: the
// table is kept for the next reader (else one is built for this reader alone unless one is
// kept already). The call log is taken from log when given and the table starts from nothing.
struct TableEntry {
  std::mutex mutex;
  FollowedCallTable followed;
  std::chrono::steady_clock::time_point used;
};
struct HeldTable {
  std::shared_ptr<TableEntry> entry;
  std::unique_lock<std::mutex> lock;
  FollowedCallTable& followed() const;
};
HeldTable hold_table(const std::filesystem::path& run_folder, bool keep, EventLogText* log = nullptr);

// The engine's own statistics ("llm-stats.json") of a run folder without a usable call log, kept
// while the file stays the same (the same pointer for the same file); a null value without one.
SharedLlmStats engine_stats(const std::filesystem::path& run_folder);

// The live values of the open calls among those listed (positions in the table).
std::unordered_map<size_t, OpenCallValues> open_calls_of(std::string_view run_id, const CallTableBuilder& table,
                                                         const std::vector<size_t>& positions);

}  // namespace qm::llm_stats_detail

#pragma once
// What the replies about a run's calls lay over the cached statistics: the live values of the
// calls still open and whether each call's answer is in the response cache now. Internal to the
// statistics replies.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/json.hpp"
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

// The statistics a reply is written from: the cached object, or else the engine's own
// "llm-stats.json" read anew; a null value when neither exists.
SharedLlmStats reply_stats(const std::filesystem::path& run_folder);

}  // namespace qm::llm_stats_detail

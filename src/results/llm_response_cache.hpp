#pragma once
// The engine's cache of LLM answers under the state root's "cache": one folder per stage, one
// JSON file per cache key. The application inspects and prunes it for the user.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/json.hpp"

namespace qm {

class EventSink;

struct CacheCount {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

std::filesystem::path llm_cache_root();
// The stage's folder name: every character that is not a Unicode letter or number, or "-",
// becomes "_".
std::string sanitize_cache_stage(std::string_view stage);
// The regular files one level inside each folder of dir.
CacheCount walk_cache_dir(const std::filesystem::path& dir);

Json get_llm_cache_stats();
// Removes the whole cache; replies with the counts taken before. Emits "llm-cache-changed".
Result<Json> wipe_llm_cache(EventSink& events);
Result<std::string> read_llm_cache_entry(std::string_view stage, std::string_view cache_key);
// True when a file was removed. Emits "llm-cache-changed".
Result<bool> bust_llm_cache_entry(EventSink& events, std::string_view stage, std::string_view cache_key);

}  // namespace qm

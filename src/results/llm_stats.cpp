#include "results/llm_stats.hpp"

#include <simdjson.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "platform/safe_paths.hpp"
#include "results/json_line_parser.hpp"
#include "results/llm_call_records.hpp"
#include "results/llm_response_cache.hpp"
#include "results/result_files.hpp"
#include "storage/app_paths.hpp"
#include "runs/live_tokens.hpp"
#include "storage/run_folders.hpp"
#include "storage/text_helpers.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace {

using namespace llm_stats_detail;

// Milliseconds from start to end, floored at 0; 0 when either stamp does not parse.
int64_t elapsed_ms(const Json& started_at, const std::string& reference) {
  if (!started_at.is_string()) return 0;
  auto start = iso_delta_ms::parse(started_at.get_ref<const std::string&>());
  auto end = iso_delta_ms::parse(reference);
  if (!start || !end) return 0;
  int64_t diff;
  if (__builtin_sub_overflow(*end, *start, &diff)) return *end > *start ? INT64_MAX : 0;
  return std::max<int64_t>(diff, 0);
}

std::string_view view(const simdjson::padded_string& s) { return view_of(s); }

void apply_skip_markers(Replay& r, const std::filesystem::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    auto it = r.index.find(utf8_lossy(e.filename().native()));
    if (it == r.index.end()) continue;
    r.calls[it->second].skipped = true;
    r.calls[it->second].error = nullptr;
  }
}

void complete_unfinished(Replay& r, bool stopped, const std::string& reference) {
  for (auto& c : r.calls) {
    if (!c.success.is_null()) continue;
    c.duration_ms = elapsed_ms(c.started_at_iso, reference);
    if (c.skipped) continue;
    if (stopped || c.cycle_seq < r.cycle) {
      c.aborted = true;
    } else {
      c.pending = true;
      c.mark_written(CallRecord::Pending);
    }
  }
}

// The state of every input of a statistics build, compared to decide whether a cached object
// still stands.
struct InputsState {
  // The skip markers are followed through their folder's stamp: adding or removing a marker
  // changes the folder's modification time.
  std::optional<FileStamp> calls, payloads, paused, skipped;
  bool operator==(const InputsState&) const = default;
};

InputsState inputs_state(const std::filesystem::path& run) {
  auto stamps = file_stamps_in<4>(run, {"llm-calls.jsonl", "llm-payloads.jsonl", "paused.flag", "skipped_calls"});
  return InputsState{stamps[0], stamps[1], stamps[2], stamps[3]};
}

struct CacheEntry {
  InputsState state;
  SharedLlmStats stats;
};

struct MaterializeCache {
  std::mutex mutex;
  std::unordered_map<std::string, CacheEntry> entries;  // run folder path as given -> entry
};

MaterializeCache& materialize_cache() {
  static MaterializeCache cache;
  return cache;
}

}  // namespace

Json materialize_llm_stats_from_jsonl(const std::filesystem::path& run) {
  Replay replay;
  {
    auto log = read_padded_utf8(run / "llm-calls.jsonl");
    if (!log || trim_unicode(view(*log)).empty()) return nullptr;
    replay = replay_call_log(view(*log));
  }
  if (auto payloads = read_padded_utf8(run / "llm-payloads.jsonl")) merge_payloads(replay, view(*payloads));

  bool stopped = replay.cycle_end.has_value() || path_exists(run / "paused.flag");
  std::string reference = replay.cycle_end ? *replay.cycle_end : iso_z_full();
  apply_skip_markers(replay, run / "skipped_calls");
  complete_unfinished(replay, stopped, reference);
  return summarize(replay.calls, replay.index);
}

SharedLlmStats materialize_llm_stats_cached(const std::filesystem::path& run) {
  InputsState state = inputs_state(run);
  auto& cache = materialize_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(run.native());
    if (it != cache.entries.end() && it->second.state == state) return it->second.stats;
  }
  auto stats = std::make_shared<const Json>(materialize_llm_stats_from_jsonl(run));
  SharedLlmStats replaced;
  {
    std::lock_guard lock(cache.mutex);
    CacheEntry& entry = cache.entries[run.native()];
    replaced = std::move(entry.stats);
    entry = CacheEntry{std::move(state), stats};
  }
  // A large object takes a while to free: never under the lock.
  replaced.reset();
  return stats;
}

SharedLlmStats run_listing_stats(const std::filesystem::path& run) {
  SharedLlmStats stats = materialize_llm_stats_cached(run);
  if (!stats->is_null()) return stats;
  auto engine_stats = read_json_file(run / "llm-stats.json");
  if (!engine_stats) return nullptr;
  return std::make_shared<const Json>(std::move(*engine_stats));
}

Json read_run_llm_stats(std::string_view run_id) {
  auto run = run_log_dir(run_id);
  if (!run) return nullptr;
  Json stats;
  if (SharedLlmStats built = materialize_llm_stats_cached(*run); !built->is_null()) {
    stats = *built;
  } else {
    auto engine_stats = read_json_file(*run / "llm-stats.json");
    if (!engine_stats) return nullptr;
    stats = std::move(*engine_stats);
  }
  auto calls = stats.is_object() ? stats.find("calls") : stats.end();
  if (!stats.is_object() || calls == stats.end() || !calls->is_array()) return stats;

  std::string now = iso_z_full();
  auto now_ms = iso_delta_ms::parse(now);
  {
    LiveTokenStore& live = live_token_state();
    std::lock_guard lock(live.mutex);
    auto run_live = live.runs.find(std::string(run_id));
    const LiveCalls* live_calls =
        run_live != live.runs.end() && !run_live->second.empty() ? &run_live->second : nullptr;
    for (Json& call : *calls) {
      if (!call.is_object()) continue;
      auto success = call.find("success");
      if (success != call.end() && !success->is_null()) continue;
      // Only a call still in flight keeps running; aborted and skipped calls stay as built.
      auto pending = call.find("pending");
      auto started = call.find("started_at_iso");
      if (pending != call.end() && is_true(*pending) && started != call.end() && started->is_string() && now_ms) {
        if (auto start = iso_delta_ms::parse(started->get_ref<const std::string&>())) {
          int64_t diff;
          if (!__builtin_sub_overflow(*now_ms, *start, &diff) && diff >= 0) json_set(call, "duration_ms", diff);
        }
      }
      auto id = call.find("call_id");
      if (!live_calls || id == call.end() || !id->is_string()) continue;
      auto l = live_calls->find(id->get_ref<const std::string&>());
      if (l == live_calls->end()) continue;
      const LiveTokenState& t = l->second;
      if (t.completion_tokens) json_set(call, "completion_tokens", *t.completion_tokens);
      if (t.reasoning_tokens) json_set(call, "reasoning_tokens", *t.reasoning_tokens);
      if (t.content_tokens) json_set(call, "content_tokens", *t.content_tokens);
      if (t.last_token_ms) json_set(call, "last_token_ms", *t.last_token_ms);
    }
  }

  std::filesystem::path cache_root = llm_cache_root();
  for (Json& call : *calls) {
    if (!call.is_object()) continue;
    auto stage = call.find("stage");
    std::string stage_name = stage != call.end() && stage->is_string() ? stage->get<std::string>() : "_unknown";
    bool present = false;
    auto key = call.find("cache_key");
    if (key != call.end() && key->is_string() && is_plain_component(key->get_ref<const std::string&>()))
      present = is_regular_following_links(cache_root / sanitize_cache_stage(stage_name) /
                                           (key->get_ref<const std::string&>() + ".json"));
    json_set(call, "cached_now", present);
  }
  return stats;
}

}  // namespace qm

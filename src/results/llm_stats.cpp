#include "results/llm_stats.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "platform/safe_paths.hpp"
#include "storage/json_line_parser.hpp"
#include "results/followed_warnings.hpp"
#include "results/llm_call_records.hpp"
#include "results/llm_response_cache.hpp"
#include "results/llm_stats_reply.hpp"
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

void apply_skip_markers(CallLogReplay& r, const std::filesystem::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    auto it = r.index.find(utf8_lossy(e.filename().native()));
    if (it == r.index.end()) continue;
    r.calls[it->second].skipped = true;
    r.calls[it->second].error = nullptr;
  }
}

void complete_unfinished(CallLogReplay& r, bool stopped, const std::string& reference) {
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

constexpr std::array<const char*, 4> kInputNames = {"llm-calls.jsonl", "llm-payloads.jsonl", "paused.flag",
                                                    "skipped_calls"};

InputsState inputs_state(const std::filesystem::path& run) {
  auto stamps = file_stamps_in<4>(run, kInputNames);
  return InputsState{stamps[0], stamps[1], stamps[2], stamps[3]};
}

// The same, through the handle on the run folder that the run list reads the log through.
InputsState inputs_state_at(EventLogText& log) {
  InputsState state;
  std::optional<FileStamp>* fields[] = {&state.calls, &state.payloads, &state.paused, &state.skipped};
  for (size_t i = 0; i < kInputNames.size(); ++i) *fields[i] = log.stamp(kInputNames[i]);
  return state;
}

struct StatsCacheEntry {
  InputsState state;
  SharedLlmStats stats;
};

struct MaterializeCache {
  std::mutex mutex;
  std::unordered_map<std::string, StatsCacheEntry> entries;  // run folder path as given -> entry
};

MaterializeCache& materialize_cache() {
  // Never torn down: a build on a worker may still be using it at exit.
  static MaterializeCache* cache = new MaterializeCache();
  return *cache;
}

// The markers, flags and clock that settle the calls of a replayed log.
void settle_calls(CallLogReplay& replay, const std::filesystem::path& run) {
  bool stopped = replay.cycle_end.has_value() || path_exists(run / "paused.flag");
  std::string reference = replay.cycle_end ? *replay.cycle_end : iso_z_full();
  apply_skip_markers(replay, run / "skipped_calls");
  complete_unfinished(replay, stopped, reference);
}

// What the run list shows of a run's statistics: its "warnings", classified exactly as the full
// object classifies them, without writing out the call records. Null when the log (bytes
// followed by the parser's padding) is not UTF-8 or blank.
Json listing_stats_from(const std::filesystem::path& run, std::string_view log) {
  if (!simdjson::validate_utf8(log.data(), log.size()) || trim_unicode(log).empty()) return nullptr;
  CallLogReplay replay = replay_call_log(log);
  settle_calls(replay, run);
  Json out = Json::object();
  append_new(out, "warnings", summarize_warnings(replay.calls, replay.index));
  return out;
}

struct ListingCache {
  std::mutex mutex;
  std::unordered_map<std::string, StatsCacheEntry> entries;  // run folder path as given -> entry
  // The warnings of running runs, followed along their logs; taken out while one is brought up
  // to date, so that a second caller meanwhile starts afresh instead of sharing it.
  std::unordered_map<std::string, std::unique_ptr<FollowedWarnings>> followed;
};

ListingCache& listing_cache() {
  static ListingCache* cache = new ListingCache();
  return *cache;
}

// The listing's statistics of a running run, read on from where the last poll stopped; nothing
// when they must be built from the whole log.
std::optional<Json> follow_listing_stats(const std::filesystem::path& run, EventLogText& log) {
  ListingCache& cache = listing_cache();
  std::unique_ptr<FollowedWarnings> followed;
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.followed.find(run.native()); it != cache.followed.end()) followed = std::move(it->second);
  }
  if (!followed) followed = std::make_unique<FollowedWarnings>();
  std::optional<Json> out = followed->advance(run, log);
  std::lock_guard lock(cache.mutex);
  cache.followed[run.native()] = std::move(followed);
  return out;
}

// A run that stopped running is read whole again, and what followed it is freed.
void forget_followed(const std::filesystem::path& run) {
  std::unique_ptr<FollowedWarnings> gone;
  ListingCache& cache = listing_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.followed.find(run.native());
  if (it == cache.followed.end()) return;
  gone = std::move(it->second);
  cache.followed.erase(it);
}

}  // namespace

Json materialize_llm_stats_from_jsonl(const std::filesystem::path& run) {
  CallLogReplay replay;
  {
    auto log = read_padded_utf8(run / "llm-calls.jsonl", kCallLogMaxBytes);
    if (!log || trim_unicode(view(*log)).empty()) return nullptr;
    replay = replay_call_log(view(*log));
  }
  if (auto payloads = read_padded_utf8(run / "llm-payloads.jsonl", kCallLogMaxBytes))
    merge_payloads(replay, view(*payloads));
  settle_calls(replay, run);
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
    StatsCacheEntry& entry = cache.entries[run.native()];
    replaced = std::move(entry.stats);
    entry = StatsCacheEntry{std::move(state), stats};
  }
  // A large object takes a while to free: never under the lock.
  replaced.reset();
  return stats;
}

bool llm_stats_current(const std::filesystem::path& run) {
  InputsState state = inputs_state(run);
  auto& cache = materialize_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(run.native());
  return it != cache.entries.end() && it->second.state == state;
}

void forget_llm_stats() {
  std::unordered_map<std::string, StatsCacheEntry> full, listing;
  std::unordered_map<std::string, std::unique_ptr<FollowedWarnings>> followed;
  {
    std::lock_guard lock(materialize_cache().mutex);
    full.swap(materialize_cache().entries);
  }
  std::lock_guard lock(listing_cache().mutex);
  listing.swap(listing_cache().entries);
  followed.swap(listing_cache().followed);
}

SharedLlmStats run_listing_stats(const std::filesystem::path& run, EventLogText* log) {
  InputsState state = log ? inputs_state_at(*log) : inputs_state(run);
  SharedLlmStats stats;
  {
    // A full object built from the same inputs holds the same warnings.
    auto& full = materialize_cache();
    std::lock_guard lock(full.mutex);
    auto it = full.entries.find(run.native());
    if (it != full.entries.end() && it->second.state == state) stats = it->second.stats;
  }
  auto& cache = listing_cache();
  if (!stats) {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(run.native());
    if (it != cache.entries.end() && it->second.state == state) stats = it->second.stats;
  }
  if (!stats) {
    std::optional<Json> built;
    if (log && log->growing()) built = follow_listing_stats(run, *log);
    else if (log) forget_followed(run);
    if (!built && log) {
      const auto& bytes = log->get();
      built = bytes ? listing_stats_from(run, bytes->view()) : Json(nullptr);
    } else if (!built) {
      auto bytes = read_padded_utf8(run / "llm-calls.jsonl", kCallLogMaxBytes);
      built = bytes ? listing_stats_from(run, view(*bytes)) : Json(nullptr);
    }
    stats = std::make_shared<const Json>(std::move(*built));
    std::lock_guard lock(cache.mutex);
    cache.entries[run.native()] = StatsCacheEntry{std::move(state), stats};
  }
  if (!stats->is_null()) return stats;
  auto engine_stats = read_json_file(run / "llm-stats.json", kDocumentMaxBytes);
  if (!engine_stats) return nullptr;
  return std::make_shared<const Json>(std::move(*engine_stats));
}

namespace llm_stats_detail {

bool CachePresence::call_present(const Json& call) {
  static const std::string unknown_stage = "_unknown";
  auto stage = call.find("stage");
  const std::string& stage_name =
      stage != call.end() && stage->is_string() ? stage->get_ref<const std::string&>() : unknown_stage;
  auto key = call.find("cache_key");
  if (key == call.end() || !key->is_string() || !is_plain_component(key->get_ref<const std::string&>())) return false;
  return present(stage_name, key->get_ref<const std::string&>());
}

bool CachePresence::present(const std::string& stage_name, const std::string& key) {
  auto [stage, fresh] = stages_.try_emplace(stage_name);
  if (fresh) stage->second = load(sanitize_cache_stage(stage_name));
  Folder& folder = stage->second;
  std::string name = key + ".json";
  if (folder.listed) return folder.regular.count(name) > 0;
  return is_regular_following_links(folder.path / name);
}

CachePresence::Folder CachePresence::load(const std::string& stage_dir) {
  Folder f;
  f.path = root_ / stage_dir;
  if (::access(f.path.c_str(), X_OK) != 0) {
    // No folder: no answer of that stage is cached.
    f.listed = errno == ENOENT || errno == ENOTDIR;
    return f;
  }
  DIR* dir = ::opendir(f.path.c_str());
  if (!dir) return f;
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (!name.ends_with(".json")) continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) f.regular.emplace(name);
  }
  ::closedir(dir);
  f.listed = true;
  return f;
}

void write_call(std::string& out, const Json& call, CallOverlay* overlay, bool cached_now) {
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, k);
    out.push_back(':');
  };
  bool cached_now_written = false;
  for (auto it = call.begin(); it != call.end(); ++it) {
    const std::string& k = it.key();
    key(k);
    if (k.size() == 10 && k == "cached_now") {
      out += cached_now ? "true" : "false";
      cached_now_written = true;
      continue;
    }
    auto o =
        overlay ? std::find_if(overlay->begin(), overlay->end(), [&](const auto& e) { return e.first && k == e.first; })
                : CallOverlay::iterator();
    if (!overlay || o == overlay->end()) {
      append_compact(out, it.value());
    } else {
      append_compact(out, o->second);
      o->first = nullptr;
    }
  }
  if (overlay)
    for (const auto& [k, v] : *overlay) {
      if (!k) continue;
      key(k);
      append_compact(out, v);
    }
  if (!cached_now_written) {
    key("cached_now");
    out += cached_now ? "true" : "false";
  }
  out.push_back('}');
}

namespace {

void set_overlay(CallOverlay& overlay, const char* key, Json value) {
  for (auto& e : overlay)
    if (std::string_view(e.first) == key) {
      e.second = std::move(value);
      return;
    }
  overlay.emplace_back(key, std::move(value));
}

}  // namespace

std::unordered_map<size_t, CallOverlay> open_call_overlays(std::string_view run_id, const Json& calls,
                                                           const std::vector<size_t>& positions) {
  std::unordered_map<size_t, CallOverlay> open_calls;
  std::string now = iso_z_full();
  auto now_ms = iso_delta_ms::parse(now);
  LiveTokenStore& live = live_token_state();
  std::lock_guard lock(live.mutex);
  auto run_live = live.runs.find(std::string(run_id));
  const LiveCalls* live_calls = run_live != live.runs.end() && !run_live->second.empty() ? &run_live->second : nullptr;
  for (size_t i : positions) {
    if (i >= calls.size()) continue;
    const Json& call = calls[i];
    if (!call.is_object()) continue;
    auto success = call.find("success");
    if (success != call.end() && !success->is_null()) continue;
    CallOverlay& overlay = open_calls[i];
    // Only a call still in flight keeps running; aborted and skipped calls stay as built.
    auto pending = call.find("pending");
    auto started = call.find("started_at_iso");
    if (pending != call.end() && is_true(*pending) && started != call.end() && started->is_string() && now_ms) {
      if (auto start = iso_delta_ms::parse(started->get_ref<const std::string&>())) {
        int64_t diff;
        if (!__builtin_sub_overflow(*now_ms, *start, &diff) && diff >= 0) set_overlay(overlay, "duration_ms", diff);
      }
    }
    auto id = call.find("call_id");
    if (!live_calls || id == call.end() || !id->is_string()) continue;
    auto l = live_calls->find(id->get_ref<const std::string&>());
    if (l == live_calls->end()) continue;
    const LiveTokenState& t = l->second;
    if (t.completion_tokens) set_overlay(overlay, "completion_tokens", *t.completion_tokens);
    if (t.reasoning_tokens) set_overlay(overlay, "reasoning_tokens", *t.reasoning_tokens);
    if (t.content_tokens) set_overlay(overlay, "content_tokens", *t.content_tokens);
    if (t.last_token_ms) set_overlay(overlay, "last_token_ms", *t.last_token_ms);
  }
  return open_calls;
}

SharedLlmStats reply_stats(const std::filesystem::path& run) {
  SharedLlmStats built = materialize_llm_stats_cached(run);
  if (!built->is_null()) return built;
  auto engine_stats = read_json_file(run / "llm-stats.json", kDocumentMaxBytes);
  if (!engine_stats) return built;
  return std::make_shared<const Json>(std::move(*engine_stats));
}

}  // namespace llm_stats_detail

std::string write_run_llm_stats(std::string_view run_id) {
  auto run = run_log_dir(run_id);
  if (!run) return "null";
  // The built object is shared with the cache and never changed: the reply is written from it,
  // with the live values of the calls laid over as they are written.
  SharedLlmStats held = reply_stats(*run);
  const Json* stats = held.get();
  if (stats->is_null()) return "null";
  auto calls_it = stats->is_object() ? stats->find("calls") : stats->end();
  if (!stats->is_object() || calls_it == stats->end() || !calls_it->is_array()) return to_compact(*stats);
  const Json& calls = *calls_it;

  std::vector<size_t> every(calls.size());
  for (size_t i = 0; i < every.size(); ++i) every[i] = i;
  auto open_calls = open_call_overlays(run_id, calls, every);

  CachePresence cache(llm_cache_root());
  std::string out;
  out.reserve(static_cast<size_t>(calls.size()) * 800 + 4096);
  out.push_back('{');
  bool first_member = true;
  for (auto member = stats->begin(); member != stats->end(); ++member) {
    if (!first_member) out.push_back(',');
    first_member = false;
    append_json_string(out, member.key());
    out.push_back(':');
    if (member != calls_it) {
      append_compact(out, member.value());
      continue;
    }
    out.push_back('[');
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i) out.push_back(',');
      const Json& call = calls[i];
      if (!call.is_object()) {
        append_compact(out, call);
        continue;
      }
      auto open = open_calls.find(i);
      write_call(out, call, open == open_calls.end() ? nullptr : &open->second, cache.call_present(call));
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

Json read_run_llm_stats(std::string_view run_id) {
  std::string text = write_run_llm_stats(run_id);
  auto value = parse_json(text);
  return value ? std::move(*value) : Json(nullptr);
}

}  // namespace qm

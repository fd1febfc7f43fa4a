/*
 * Serves a run's LLM call statistics from process-wide caches keyed by the run folder path as
 * given. One cache holds followed call tables, each with its own mutex and a last-use time. The
 * others hold the run list's warnings (checked against the stamps of the four input files), the
 * engine's "llm-stats.json" (checked against its stamp) and built statistics objects (checked
 * against the table's serial and version). A reader calls hold_table, which finds or makes the
 * entry, locks it and brings the table up to its files, then writes from the table while the lock
 * is held. write_run_llm_stats lays live token counts, running times and response-cache presence
 * over each call, using the table when the call log is usable and the engine's file otherwise.
 */
#include "results/llm_stats.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "platform/safe_paths.hpp"
#include "storage/json_line_parser.hpp"
#include "results/call_table_builder.hpp"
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

// The followed tables of the run folders that were read lately, each behind its own lock. A
// running run's table is kept current by the run list's polls and the view's re-reads; the tables
// no one read for a while are let go once more than a few are kept.
struct TableCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<TableEntry>> entries;  // run folder path as given
};

TableCache& table_cache() {
  // Never torn down: a reader on a worker may still be using it at exit.
  static TableCache* cache = new TableCache();
  return *cache;
}

// Idle tables are only looked for once this many are kept. If all kept tables were used within
// kIdleTable, none is dropped and the map grows past four: with 4 tables each used 3 s ago, a
// fifth run adds a fifth entry.
constexpr size_t kKeptTables = 4;
constexpr auto kIdleTable = std::chrono::seconds(10);

// Returns the kept entry and stamps its use time, or with create false returns nullptr and leaves
// the map alone. The map lock is released on return, so following a table never happens under it.
std::shared_ptr<TableEntry> table_entry(const std::filesystem::path& run, bool create) {
  auto& cache = table_cache();
  const auto now = std::chrono::steady_clock::now();
  // Declared before the lock_guard so it is destroyed after the guard, once the map is unlocked.
  std::vector<std::shared_ptr<TableEntry>> dropped;  // freed outside the lock
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(run.native());
  if (it != cache.entries.end()) {
    it->second->used = now;
    return it->second;
  }
  if (!create) return nullptr;
  if (cache.entries.size() >= kKeptTables) {
    for (auto e = cache.entries.begin(); e != cache.entries.end();) {
      // A dropped entry that another reader still holds stays alive through that reader's
      // shared_ptr; it just stops being found here.
      if (now - e->second->used > kIdleTable) {
        dropped.push_back(std::move(e->second));
        e = cache.entries.erase(e);
      } else {
        ++e;
      }
    }
  }
  auto entry = std::make_shared<TableEntry>();
  entry->used = now;
  cache.entries.emplace(run.native(), entry);
  return entry;
}

// The state of every input of the statistics, compared to decide whether the run list's
// warnings of a run that is not running still stand.
struct InputsState {
  // The skip markers are followed through their folder's stamp: adding or removing a marker
  // changes the folder's modification time.
  std::optional<FileStamp> calls, payloads, paused, skipped;
  // Compares all four optionals, so a file that went missing differs from one that has a stamp,
  // and two missing files compare equal.
  bool operator==(const InputsState&) const = default;
};

// The order must match InputsState's fields, because both inputs_state and inputs_state_at fill
// those fields by position in this array.
constexpr std::array<const char*, 4> kInputNames = {"llm-calls.jsonl", "llm-payloads.jsonl", "paused.flag",
                                                    "skipped_calls"};

InputsState inputs_state(const std::filesystem::path& run) {
  auto stamps = file_stamps_in<4>(run, kInputNames);
  return InputsState{stamps[0], stamps[1], stamps[2], stamps[3]};
}

// The same, through the handle on the run folder that the run list reads the log through.
InputsState inputs_state_at(EventLogText& log) {
  InputsState state;
  // Maps each index of kInputNames to its field, so the loop fills the fields in the same order as
  // inputs_state.
  std::optional<FileStamp>* fields[] = {&state.calls, &state.payloads, &state.paused, &state.skipped};
  for (size_t i = 0; i < kInputNames.size(); ++i) *fields[i] = log.stamp(kInputNames[i]);
  return state;
}

// The stats stand for the run only while a fresh InputsState compares equal to state.
struct StatsCacheEntry {
  InputsState state;
  SharedLlmStats stats;
};

struct ListingCache {
  std::mutex mutex;
  std::unordered_map<std::string, StatsCacheEntry> entries;  // run folder path as given -> entry
};

ListingCache& listing_cache() {
  static ListingCache* cache = new ListingCache();
  return *cache;
}

// The engine's own statistics of the run folders without a usable call log, kept while the
// file's stamp stays the same: the same pointer stands for the same content.
struct EngineStatsCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<FileStamp, SharedLlmStats>> entries;
};

EngineStatsCache& engine_stats_cache() {
  static EngineStatsCache* cache = new EngineStatsCache();
  return *cache;
}

// The statistics objects handed out by materialize_llm_stats_cached, by run folder, with the
// build and version of the table they were written from.
struct ObjectCache {
  std::mutex mutex;
  // The key is the followed table's serial and its table version; a change in either means the
  // object is stale.
  std::unordered_map<std::string, std::pair<std::pair<uint64_t, uint64_t>, SharedLlmStats>> entries;
};

ObjectCache& object_cache() {
  static ObjectCache* cache = new ObjectCache();
  return *cache;
}

}  // namespace

namespace llm_stats_detail {

// With keep false and no kept entry, a fresh TableEntry is followed from nothing and freed when
// the HeldTable goes.
HeldTable hold_table(const std::filesystem::path& run, bool keep, EventLogText* log) {
  HeldTable held;
  held.entry = table_entry(run, keep);
  if (!held.entry) held.entry = std::make_shared<TableEntry>();
  // The lock moves into held and stays taken after return. HeldTable declares entry before lock,
  // so the lock is released before the last reference can free the entry.
  held.lock = std::unique_lock<std::mutex>(held.entry->mutex);
  if (log) {
    held.entry->followed.follow(run, log->dir_fd(), log);
  } else {
    // The handle opened here lives only across this follow call.
    int fd = open_folder_handle(run);
    held.entry->followed.follow(run, fd);
    close_folder_handle(fd);
  }
  return held;
}

FollowedCallTable& HeldTable::followed() const { return entry->followed; }

// A missing file erases the run's entry and returns a shared null value. A file that fails to
// parse is cached as null under its stamp, so it is not read again until the stamp changes. The
// map lock is not held while reading, so two readers may both read and the later store wins.
SharedLlmStats engine_stats(const std::filesystem::path& run) {
  static const SharedLlmStats none = std::make_shared<const Json>(nullptr);
  const auto path = run / "llm-stats.json";
  auto stamp = file_stamp(path);
  auto& cache = engine_stats_cache();
  if (!stamp) {
    std::lock_guard lock(cache.mutex);
    cache.entries.erase(run.native());
    return none;
  }
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(run.native());
    if (it != cache.entries.end() && it->second.first == *stamp) return it->second.second;
  }
  // Reads at most kDocumentMaxBytes.
  auto parsed = read_json_file(path, kDocumentMaxBytes);
  SharedLlmStats stats = parsed ? std::make_shared<const Json>(std::move(*parsed)) : none;
  std::lock_guard lock(cache.mutex);
  cache.entries[run.native()] = {*stamp, stats};
  return stats;
}

// The running time is now minus the parsed start. For example, now 10 000 ms and start 9 400 ms
// give 600. A start later than now, or a subtraction that overflows, leaves duration_ms unset.
OpenCallValues open_call_values(const LiveCalls* live, std::optional<int64_t> now_ms, const CallRecord& c) {
  OpenCallValues v;
  // Only a call still in flight keeps running; aborted and skipped calls stay as settled.
  if (auto started_at = c.text(Field::StartedAtIso); c.pending && now_ms && started_at)
    if (auto start = iso_delta_ms::parse(std::string(*started_at))) {
      int64_t diff;
      if (!__builtin_sub_overflow(*now_ms, *start, &diff) && diff >= 0) v.duration_ms = diff;
    }
  if (live) {
    auto l = live->find(c.call_id);
    if (l != live->end()) {
      v.completion_tokens = l->second.completion_tokens;
      v.reasoning_tokens = l->second.reasoning_tokens;
      v.content_tokens = l->second.content_tokens;
      v.last_token_ms = l->second.last_token_ms;
    }
  }
  return v;
}

// Takes "now" once, so every open call is timed against the same instant. The live store's mutex
// is held for the whole loop; a run with an empty live map is treated as having no live values.
std::unordered_map<size_t, OpenCallValues> open_calls_of(std::string_view run_id, const CallTableBuilder& table,
                                                         const std::vector<size_t>& positions) {
  std::unordered_map<size_t, OpenCallValues> out;
  auto now_ms = iso_delta_ms::parse(iso_z_full());
  LiveTokenStore& live = live_token_state();
  std::lock_guard lock(live.mutex);
  auto run_live = live.runs.find(std::string(run_id));
  const LiveCalls* live_calls = run_live != live.runs.end() && !run_live->second.empty() ? &run_live->second : nullptr;
  for (size_t i : positions)
    if (table.open(i)) out.emplace(i, open_call_values(live_calls, now_ms, table.record(i)));
  return out;
}

}  // namespace llm_stats_detail

// Builds a table of its own for this call only: nothing is read from or stored in any cache.
Json materialize_llm_stats_from_jsonl(const std::filesystem::path& run) {
  FollowedCallTable followed;
  int fd = open_folder_handle(run);
  followed.follow(run, fd);
  close_folder_handle(fd);
  if (!followed.ready()) return nullptr;
  return followed.table().stats_json();
}

// A hit returns the same pointer. For example, a cached key of serial 3 and version 7 still
// answers after nothing changed, but an append that moves the version to 8 rebuilds. stats_json
// runs under the table's lock but outside the object cache's lock.
SharedLlmStats materialize_llm_stats_cached(const std::filesystem::path& run) {
  static const SharedLlmStats none = std::make_shared<const Json>(nullptr);
  HeldTable held = hold_table(run, true);
  FollowedCallTable& f = held.followed();
  if (!f.ready()) return none;
  const std::pair<uint64_t, uint64_t> key{f.serial(), f.table().version()};
  auto& cache = object_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(run.native());
    if (it != cache.entries.end() && it->second.first == key) return it->second.second;
  }
  auto stats = std::make_shared<const Json>(f.table().stats_json());
  // Declared before the lock so the object it replaces is freed after the cache is unlocked.
  SharedLlmStats replaced;
  std::lock_guard lock(cache.mutex);
  auto& entry = cache.entries[run.native()];
  replaced = std::move(entry.second);
  entry = {key, stats};
  return stats;
}

// The table and listing maps are swapped into locals declared before any lock, so their entries
// are freed only after every lock is released. Readers holding a table keep using it.
void forget_llm_stats() {
  std::unordered_map<std::string, std::shared_ptr<TableEntry>> tables;
  std::unordered_map<std::string, StatsCacheEntry> listing;
  {
    std::lock_guard lock(table_cache().mutex);
    tables.swap(table_cache().entries);
  }
  {
    std::lock_guard lock(object_cache().mutex);
    object_cache().entries.clear();
  }
  {
    std::lock_guard lock(engine_stats_cache().mutex);
    engine_stats_cache().entries.clear();
  }
  std::lock_guard lock(listing_cache().mutex);
  listing.swap(listing_cache().entries);
}

// A growing log skips the listing cache, because its inputs change while it is read. For other
// runs, the cached warnings are reused while the input stamps match. A table that is not ready is
// stored as a null value, so that absence is cached as well. Without warnings, the engine's file
// is used, and when neither exists the returned pointer is empty.
SharedLlmStats run_listing_stats(const std::filesystem::path& run, EventLogText* log) {
  const bool running = log && log->growing();
  SharedLlmStats stats;
  std::optional<InputsState> state;
  if (!running) {
    state = log ? inputs_state_at(*log) : inputs_state(run);
    std::lock_guard lock(listing_cache().mutex);
    auto it = listing_cache().entries.find(run.native());
    if (it != listing_cache().entries.end() && it->second.state == *state) stats = it->second.stats;
  }
  if (!stats) {
    // The warnings come from the run's table: the one kept for it when there is one (a running
    // run's, followed along its log), else one built for this answer and let go.
    HeldTable held = hold_table(run, running || table_entry(run, false) != nullptr, log);
    FollowedCallTable& f = held.followed();
    Json built = nullptr;
    if (f.ready()) {
      built = Json::object();
      append_new(built, "warnings", f.table().warnings());
    }
    stats = std::make_shared<const Json>(std::move(built));
    if (state) {
      std::lock_guard lock(listing_cache().mutex);
      listing_cache().entries[run.native()] = StatsCacheEntry{*state, stats};
    }
  }
  if (!stats->is_null()) return stats;
  SharedLlmStats engine = engine_stats(run);
  return engine->is_null() ? nullptr : engine;
}

namespace llm_stats_detail {

// Missing fields go through a static null Json: the key then answers false and the stage becomes
// "_unknown".
bool CachePresence::call_present(const Json& call) {
  static const Json missing;
  auto stage = call.find("stage");
  auto key = call.find("cache_key");
  return present(stage != call.end() ? *stage : missing, key != call.end() ? *key : missing);
}

// A key that is not a string or fails is_plain_component answers false without touching the disk.
bool CachePresence::present(const Json& stage, const Json& key) {
  static const std::string unknown_stage = "_unknown";
  const std::string& stage_name = stage.is_string() ? stage.get_ref<const std::string&>() : unknown_stage;
  if (!key.is_string() || !is_plain_component(key.get_ref<const std::string&>())) return false;
  return present(stage_name, key.get_ref<const std::string&>());
}

bool CachePresence::present(const llm_stats_detail::CallRecord& call) {
  using llm_stats_detail::Field;
  auto key = call.text(Field::CacheKey);
  if (!key) return false;
  // Called for every call of a reply: the texts are put together in buffers kept for it.
  key_.assign(*key);
  if (!is_plain_component(key_)) return false;
  stage_.assign(call.text(Field::Stage).value_or("_unknown"));
  return present(stage_, key_);
}

// last_folder_ skips the map lookup while consecutive calls share a stage, and try_emplace loads
// each stage at most once. For example, ten calls of one stage list its folder once and then
// answer from the set.
bool CachePresence::present(const std::string& stage_name, const std::string& key) {
  if (!last_folder_ || last_stage_ != stage_name) {
    auto [stage, fresh] = stages_.try_emplace(stage_name);
    if (fresh) stage->second = load(sanitize_cache_stage(stage_name));
    last_stage_ = stage_name;
    last_folder_ = &stage->second;
  }
  const Folder& folder = *last_folder_;
  name_.assign(key);
  name_ += ".json";
  // A listed folder answers from its set of names. Otherwise each file is checked on disk,
  // following links.
  if (folder.listed) return folder.regular.count(name_) > 0;
  return is_regular_following_links(folder.path / name_);
}

// A missing folder (ENOENT or ENOTDIR) counts as listed with no names, so every key of that stage
// answers false without a stat. A folder that exists but cannot be searched, or that opendir
// refuses, stays unlisted and falls back to per-file checks.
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
    // d_type is not always filled in, and links must be followed, so links and unknown types are
    // stat'ed through fstatat with flags 0, which follows links. Only names ending in ".json" are
    // kept.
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

// Writes the call's keys in their own order, and an overlay value takes the place of a key already
// there. Overlay keys not found are appended in overlay order, then "cached_now" is written
// exactly once. For example, {"a":1,"duration_ms":5,"cached_now":false} with overlay
// [duration_ms:900, completion_tokens:12] and cached_now true gives
// {"a":1,"duration_ms":900,"cached_now":true,"completion_tokens":12}.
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
    // The size test is a cheap filter before the string compare.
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
      // Marks the entry as used so the trailing loop skips it. This consumes the overlay, so it
      // cannot be written a second time.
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

// Keys are compared by content, so setting a key twice replaces its value and keeps its first
// position.
void set_overlay(CallOverlay& overlay, const char* key, Json value) {
  for (auto& e : overlay)
    if (std::string_view(e.first) == key) {
      e.second = std::move(value);
      return;
    }
  overlay.emplace_back(key, std::move(value));
}

}  // namespace

// A call counts as open when "success" is missing or null. Positions past the end, and entries
// that are not objects, are skipped.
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
    // operator[] creates the overlay even when nothing will be set, so an open call with no
    // changes still gets an empty entry.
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

}  // namespace llm_stats_detail

// Answers "null" when the run id has no folder, or when neither a usable call log nor the engine's
// file exists.
std::string write_run_llm_stats(std::string_view run_id) {
  auto run = run_log_dir(run_id);
  if (!run) return "null";
  {
    HeldTable held = hold_table(*run, true);
    FollowedCallTable& f = held.followed();
    if (f.ready()) {
      CallTableBuilder& table = f.table();
      std::vector<size_t> every(table.call_count());
      for (size_t i = 0; i < every.size(); ++i) every[i] = i;
      auto open_calls = open_calls_of(run_id, table, every);
      CachePresence cache(llm_cache_root());
      std::string out;
      // About 600 bytes of key names and 500 of values a call: one buffer for the whole reply.
      out.reserve(table.call_count() * 1100 + 4096);
      // The callback writes each record with its open-call values, when it has any, and its
      // current cache presence, into the same buffer.
      table.write_stats(out, [&](std::string& o, size_t i) {
        const CallRecord& c = table.record(i);
        auto open = open_calls.find(i);
        table.write_record(o, i, open == open_calls.end() ? nullptr : &open->second, cache.present(c));
      });
      return out;
    }
  }
  // No usable call log: the engine's own statistics, with the live values laid over.
  SharedLlmStats held = engine_stats(*run);
  const Json* stats = held.get();
  if (stats->is_null()) return "null";
  auto calls_it = stats->is_object() ? stats->find("calls") : stats->end();
  // Without a "calls" array, the engine's object is written as it is, with no overlays.
  if (!stats->is_object() || calls_it == stats->end() || !calls_it->is_array()) return to_compact(*stats);
  const Json& calls = *calls_it;

  std::vector<size_t> every(calls.size());
  for (size_t i = 0; i < every.size(); ++i) every[i] = i;
  auto open_calls = open_call_overlays(run_id, calls, every);

  CachePresence cache(llm_cache_root());
  std::string out;
  // Estimates about 800 bytes per engine call object, plus room for the other members.
  out.reserve(static_cast<size_t>(calls.size()) * 800 + 4096);
  out.push_back('{');
  bool first_member = true;
  for (auto member = stats->begin(); member != stats->end(); ++member) {
    if (!first_member) out.push_back(',');
    first_member = false;
    append_json_string(out, member.key());
    out.push_back(':');
    // Only the "calls" member is rewritten; every other member is copied in its original order.
    if (member != calls_it) {
      append_compact(out, member.value());
      continue;
    }
    out.push_back('[');
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i) out.push_back(',');
      const Json& call = calls[i];
      // Non-object entries are copied verbatim, and no presence check is made for them.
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

// Parses the written text back; text that fails to parse becomes a null value.
Json read_run_llm_stats(std::string_view run_id) {
  std::string text = write_run_llm_stats(run_id);
  auto value = parse_json(text);
  return value ? std::move(*value) : Json(nullptr);
}

}  // namespace qm

/*
 * Answers the run-details table a range of rows at a time, as compact JSON built by hand. When the
 * run's followed call table is ready, rows, markers and delta replies come from its builder.
 * Otherwise the engine's own statistics object is turned once into a CallTableIndex of chains,
 * slots and summary text, which is kept per run folder until the statistics pointer changes. Rows
 * are slots: a chain's index, or the embeddings group, whose chains are listed only when the
 * caller opens it. Open calls get live overlays, and every row reports whether its cache entry is
 * present now.
 */
#include "results/llm_call_table.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "results/call_table_builder.hpp"
#include "results/llm_call_records.hpp"
#include "results/llm_response_cache.hpp"
#include "results/llm_stats.hpp"
#include "results/llm_stats_reply.hpp"
#include "platform/log.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"

namespace qm {

namespace {

using namespace llm_stats_detail;

constexpr const char* kEmbeddingsStage = "embeddings";
// Negative, so a slot below zero is the group and any other slot indexes chains.
constexpr int32_t kGroupSlot = -1;

bool non_empty_string(const Json& call, const char* key) {
  auto it = call.find(key);
  return it != call.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Nothing for a non-object call, a missing key or a non-string value; the pointer lives as long as
// the statistics object.
const std::string* string_at(const Json& call, const char* key) {
  if (!call.is_object()) return nullptr;
  auto it = call.find(key);
  return it != call.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The calls of a statistics object arranged as the table shows them. Positions are indexes into
// the object's "calls" array.
struct CallTableIndex {
  SharedLlmStats stats;
  // Points into the statistics object, or at a static empty array when there is no usable "calls"
  // array.
  const Json* calls = nullptr;
  // Counts only listed entries (objects or arrays), so it can be below the array's size.
  size_t call_count = 0;
  // Chains in display order: members leaf first, root last.
  std::vector<std::vector<size_t>> chains;
  // The rows of a collapsed table: a chain's index, or kGroupSlot for the embeddings group.
  std::vector<int32_t> slots_closed, slots_open;
  // The views point at "call_id" strings inside stats, which this struct keeps alive.
  std::unordered_map<std::string_view, size_t> by_id;  // a later duplicate wins
  // "e" and a process-wide serial, so each rebuild gets a marker no earlier build had.
  std::string marker;
  // "calls", "chains", "per_stage", "embeddings" and "full_io", written once.
  std::string summary;
};

// Retry chains and their order, as the table of a run's call log has them.
void build_chains(CallTableIndex& t) {
  const Json& calls = *t.calls;
  ChainSource src;
  src.count = calls.size();
  // Scalars in "calls" are not listed, so they join no chain and are not counted.
  src.listed = [&](size_t i) { return calls[i].is_object() || calls[i].is_array(); };
  auto view = [](const std::string* s) { return s ? std::optional<std::string_view>(*s) : std::nullopt; };
  src.id = [&](size_t i) { return view(string_at(calls[i], "call_id")); };
  // An empty or non-string "retry_of_call_id" counts as no parent, so such a call starts its own
  // chain.
  src.retry_of = [&](size_t i) {
    return calls[i].is_object() && non_empty_string(calls[i], "retry_of_call_id")
               ? view(string_at(calls[i], "retry_of_call_id"))
               : std::nullopt;
  };
  t.chains = llm_stats_detail::build_chains(src);
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!src.listed(i)) continue;
    ++t.call_count;
    // Ids that repeat are overwritten in array order, so the detail view finds the last call with
    // that id.
    if (const std::string* id = string_at(calls[i], "call_id")) t.by_id[*id] = i;
  }
}

bool is_embeddings(const Json& call) {
  const std::string* stage = string_at(call, "stage");
  return stage && *stage == kEmbeddingsStage;
}

void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  append_json_string(out, key);
  out.push_back(':');
}

// Slots, the embeddings group's totals and the summary text.
void arrange(CallTableIndex& t) {
  const Json& calls = *t.calls;
  int32_t embeddings_at = -1;
  size_t count = 0, passed = 0, failed = 0;
  double prompt_tokens = 0;
  const Json* model_call = nullptr;
  std::vector<int32_t> group;  // the group's chains, which follow its row in the open table
  // Chains are walked in display order, and the group takes the place of the first embeddings
  // chain. Example: chains A, E1, B, E2 give closed slots [A, group, B] and open slots [A, group,
  // E1, E2, B].
  for (size_t i = 0; i < t.chains.size(); ++i) {
    const Json& leaf = calls[t.chains[i].front()];
    bool embeddings = is_embeddings(leaf);
    if (embeddings && embeddings_at < 0) {
      embeddings_at = static_cast<int32_t>(i);
      t.slots_closed.push_back(kGroupSlot);
      model_call = &leaf;
    }
    // A chain belongs to the group by its leaf's stage only; its earlier members are not looked
    // at.
    if (!embeddings) {
      t.slots_closed.push_back(static_cast<int32_t>(i));
      continue;
    }
    group.push_back(static_cast<int32_t>(i));
    ++count;
    auto success = leaf.find("success");
    // A "success" that is not a boolean counts toward count but toward neither passed nor failed.
    if (success != leaf.end() && success->is_boolean()) ++(success->get<bool>() ? passed : failed);
    auto tokens = leaf.find("prompt_tokens");
    // Summed as double so integer and floating token counts both add up.
    if (tokens != leaf.end() && tokens->is_number()) prompt_tokens += tokens->get<double>();
  }
  // The open layout repeats the closed one and inserts the group's chains right after the group
  // row.
  for (int32_t slot : t.slots_closed) {
    t.slots_open.push_back(slot);
    if (slot == kGroupSlot) t.slots_open.insert(t.slots_open.end(), group.begin(), group.end());
  }

  std::string& out = t.summary;
  bool first = true;
  append_key(out, first, "calls");
  out += std::to_string(t.call_count);
  append_key(out, first, "chains");
  out += std::to_string(t.chains.size());
  append_key(out, first, "per_stage");
  // A statistics object without "per_stage" writes null there.
  auto per_stage = t.stats->find("per_stage");
  append_compact(out, per_stage != t.stats->end() ? *per_stage : Json(nullptr));
  append_key(out, first, "embeddings");
  if (!model_call) {
    out += "null";
  } else {
    auto model = model_call->find("model");
    auto mode = model_call->find("mode");
    append_compact(out, embeddings_group(count, passed, failed, prompt_tokens,
                                         model != model_call->end() ? *model : Json(nullptr),
                                         mode != model_call->end() ? *mode : Json(nullptr)));
  }
  // Lists only calls whose captured prompt is an array or whose response is a string, with just
  // the three identifying keys each has.
  append_key(out, first, "full_io");
  out.push_back('[');
  bool first_io = true;
  for (const Json& c : calls) {
    if (!c.is_object()) continue;
    auto prompt = c.find("full_prompt");
    auto response = c.find("full_response");
    if (!(prompt != c.end() && prompt->is_array()) && !(response != c.end() && response->is_string())) continue;
    if (!first_io) out.push_back(',');
    first_io = false;
    Json entry = Json::object();
    for (const char* key : {"call_id", "stage", "category"}) {
      auto v = c.find(key);
      if (v != c.end()) entry[key] = *v;
    }
    append_compact(out, entry);
  }
  out.push_back(']');
}

std::shared_ptr<const CallTableIndex> build_index(SharedLlmStats stats) {
  auto t = std::make_shared<CallTableIndex>();
  t->stats = std::move(stats);
  // Shared by every index whose statistics hold no calls array; never modified.
  static const Json no_calls = Json::array();
  auto calls = t->stats->is_object() ? t->stats->find("calls") : t->stats->end();
  t->calls = t->stats->is_object() && calls != t->stats->end() && calls->is_array() ? &*calls : &no_calls;
  build_chains(*t);
  arrange(*t);
  t->marker = "e" + std::to_string(next_table_serial());
  return t;
}

// The tables of the engine's own statistics, by run folder: kept while the same statistics
// stand, so that the marker changes only with them.
struct EngineTables {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const CallTableIndex>> entries;
};

EngineTables& engine_tables() {
  // Never deleted, so the map and mutex stay usable while other statics are torn down at exit.
  static EngineTables* tables = new EngineTables();
  return *tables;
}

std::shared_ptr<const CallTableIndex> engine_table(const std::filesystem::path& run) {
  SharedLlmStats stats = engine_stats(run);
  auto& tables = engine_tables();
  // Null statistics drop the folder's cached table, so a later read cannot return a table for
  // statistics that are gone.
  if (stats->is_null()) {
    std::lock_guard lock(tables.mutex);
    tables.entries.erase(run.native());
    return nullptr;
  }
  {
    std::lock_guard lock(tables.mutex);
    auto it = tables.entries.find(run.native());
    // Same shared pointer means the same statistics, so the old table and its marker stay.
    if (it != tables.entries.end() && it->second->stats == stats) return it->second;
  }
  // Built outside the lock so slow builds do not block other runs; two callers may both build, and
  // the later store stands.
  auto built = build_index(std::move(stats));
  std::lock_guard lock(tables.mutex);
  tables.entries[run.native()] = built;
  return built;
}

// The keys of a call the table shows, copied as they are; the overlay's values replace theirs.
constexpr const char* kRowKeys[] = {"call_id",       "stage",          "category",
                                    "model",         "mode",           "outcome",
                                    "prompt_tokens", "content_tokens", "reasoning_tokens",
                                    "ttft_ms",       "duration_ms",    "cached",
                                    "cache_key"};

void write_row(std::string& out, const Json& call, const CallOverlay* overlay, bool cached_now) {
  out.push_back('{');
  bool first = true;
  if (call.is_object()) {
    for (const char* key : kRowKeys) {
      const Json* value = nullptr;
      // The whole overlay is scanned, so a key listed twice there takes its last value.
      if (overlay)
        for (const auto& [k, v] : *overlay)
          if (std::string_view(k) == key) value = &v;
      if (!value) {
        auto it = call.find(key);
        if (it == call.end()) continue;
        value = &*it;
      }
      append_key(out, first, key);
      append_compact(out, *value);
    }
    // Only the "reasoning" member of request_extras reaches the row; other extras stay for the
    // detail view.
    auto extras = call.find("request_extras");
    if (extras != call.end() && extras->is_object()) {
      auto reasoning = extras->find("reasoning");
      if (reasoning != extras->end()) {
        append_key(out, first, "request_extras");
        out += "{\"reasoning\":";
        append_compact(out, *reasoning);
        out.push_back('}');
      }
    }
  }
  // Written even for a non-object call, which then becomes {"cached_now":...} alone.
  append_key(out, first, "cached_now");
  out += cached_now ? "true" : "false";
  out.push_back('}');
}

// A marker of the followed table: its build and version.
std::string table_marker(const FollowedCallTable& f) {
  return "t" + std::to_string(f.serial()) + "." + std::to_string(f.table().version());
}

// The version of the table the caller's marker names; nothing when it names another build.
std::optional<uint64_t> since_version(const FollowedCallTable& f, std::string_view since) {
  // Example: serial 3 and since "t3.17" give 17; "t4.17", "e5" or "t3.1a" give nothing; "t3."
  // gives 0.
  const std::string prefix = "t" + std::to_string(f.serial()) + ".";
  if (!since.starts_with(prefix)) return std::nullopt;
  uint64_t v = 0;
  for (char c : since.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string write_followed_table(std::string_view run_id, FollowedCallTable& f, const CallTableRange& range) {
  CallTableBuilder& table = f.table();
  const auto& slots = table.slots(range.embeddings_open);
  const auto& chains = table.chains();
  const int64_t total = static_cast<int64_t>(slots.size());
  // Example: 1200 slots, start 1000, count 500: start stays 1000 and end is 1000 + min(500, 200) =
  // 1200. A negative start becomes 0.
  const int64_t start = std::clamp<int64_t>(range.start, 0, total);
  const int64_t end = start + std::clamp<int64_t>(range.count, 0, std::min(kCallTableMaxRange, total - start));
  const std::string marker = table_marker(f);

  // A re-read with the marker of a version whose slots still stand gets only what changed since:
  // the rows of the range that changed (or hold a call still open, whose live values move), null
  // for the others, and the slots outside the range that changed, for the page to read again.
  std::optional<uint64_t> since = since_version(f, range.since);
  // A delta needs the caller's version to be no newer than the table and no older than its last
  // re-layout; otherwise slot numbers may have shifted and every row is sent.
  const bool delta = since && *since <= table.version() && *since >= table.layout_version();
  // The group slot never counts as changed. open_counts treats a chain with an open call as
  // changed, since its live values move between reads.
  auto changed_since = [&](int32_t slot, bool open_counts) {
    if (slot < 0) return false;
    if (table.chain_version(static_cast<size_t>(slot)) > *since) return true;
    if (open_counts)
      for (size_t p : chains[static_cast<size_t>(slot)])
        if (table.open(p)) return true;
    return false;
  };

  std::vector<size_t> positions;
  // Every row is sent unless this is a delta and the caller did not ask for the range whole.
  std::vector<bool> send(static_cast<size_t>(end - start), true);
  for (int64_t s = start; s < end; ++s) {
    if (delta && !range.whole) send[static_cast<size_t>(s - start)] = changed_since(slots[s], true);
    if (slots[s] != kGroupSlot && send[static_cast<size_t>(s - start)])
      for (size_t p : chains[slots[s]]) positions.push_back(p);
  }
  // Overlays are looked up only for calls of rows that are sent.
  auto open_calls = open_calls_of(run_id, table, positions);
  CachePresence cache(llm_cache_root());

  std::string out;
  out.reserve(positions.size() * 400 + 256);
  out += "{\"marker\":";
  append_json_string(out, marker);
  out += ",\"layout\":";
  // The layout marker uses the layout version, so it stays the same while rows are only appended
  // or updated.
  append_json_string(out, "t" + std::to_string(f.serial()) + "." + std::to_string(table.layout_version()));
  out += ",\"slots\":" + std::to_string(total) + ",\"start\":" + std::to_string(start) + ",\"rows\":[";
  for (int64_t s = start; s < end; ++s) {
    if (s > start) out.push_back(',');
    if (!send[static_cast<size_t>(s - start)]) {
      out += "null";
      continue;
    }
    if (slots[s] == kGroupSlot) {
      out += "{\"group\":true}";
      continue;
    }
    out += "{\"chain\":[";
    bool first = true;
    for (size_t p : chains[slots[s]]) {
      if (!first) out.push_back(',');
      first = false;
      auto open = open_calls.find(p);
      const CallRecord& c = table.record(p);
      table.write_row(out, p, open == open_calls.end() ? nullptr : &open->second, cache.present(c));
    }
    out += "]}";
  }
  out.push_back(']');
  if (delta) {
    out += ",\"delta\":true,\"stale\":[";
    bool first = true;
    for (int64_t s = 0; s < total; ++s) {
      // Jumps over the range, whose rows already answer for themselves; the check after it ends
      // the loop when the range reaches the last slot.
      if (s == start) s = end;
      if (s >= total) break;
      // Outside the range open calls do not count, so only chains whose version moved are listed
      // as stale.
      if (!changed_since(slots[s], false)) continue;
      if (!first) out.push_back(',');
      first = false;
      out += std::to_string(s);
    }
    out.push_back(']');
  }
  // A caller already holding this exact marker has the current summary, so it is left out.
  if (range.since != marker) {
    out += ",\"summary\":{";
    out += table.summary();
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string write_engine_table(std::string_view run_id, const CallTableIndex& t, const CallTableRange& range) {
  // The engine table is built once per statistics object, so its layout never changes and the
  // layout marker equals the marker.
  const auto& slots = range.embeddings_open ? t.slots_open : t.slots_closed;
  const int64_t total = static_cast<int64_t>(slots.size());
  const int64_t start = std::clamp<int64_t>(range.start, 0, total);
  const int64_t end = start + std::clamp<int64_t>(range.count, 0, std::min(kCallTableMaxRange, total - start));

  std::vector<size_t> positions;
  for (int64_t s = start; s < end; ++s)
    if (slots[s] != kGroupSlot)
      for (size_t p : t.chains[slots[s]]) positions.push_back(p);
  const Json& calls = *t.calls;
  auto open_calls = open_call_overlays(run_id, calls, positions);
  CachePresence cache(llm_cache_root());

  std::string out;
  out.reserve(static_cast<size_t>(end - start) * 400 + t.summary.size() + 128);
  out += "{\"marker\":";
  append_json_string(out, t.marker);
  out += ",\"layout\":";
  append_json_string(out, t.marker);
  out += ",\"slots\":" + std::to_string(total) + ",\"start\":" + std::to_string(start) + ",\"rows\":[";
  for (int64_t s = start; s < end; ++s) {
    if (s > start) out.push_back(',');
    if (slots[s] == kGroupSlot) {
      out += "{\"group\":true}";
      continue;
    }
    out += "{\"chain\":[";
    bool first = true;
    for (size_t p : t.chains[slots[s]]) {
      if (!first) out.push_back(',');
      first = false;
      auto open = open_calls.find(p);
      const Json& call = calls[p];
      // Only object calls are checked against the cache; other entries report cached_now false.
      write_row(out, call, open == open_calls.end() ? nullptr : &open->second,
                call.is_object() && cache.call_present(call));
    }
    out += "]}";
  }
  out.push_back(']');
  if (range.since != t.marker) {
    out += ",\"summary\":{";
    out += t.summary;
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string write_run_call_table(std::string_view run_id, const CallTableRange& range) {
  auto run = run_log_dir(run_id);
  if (!run) return "null";
  {
    // Scoped so the held table is released before the slower engine fallback runs.
    HeldTable held = hold_table(*run, true);
    if (held.followed().ready()) return write_followed_table(run_id, held.followed(), range);
  }
  auto table = engine_table(*run);
  return table ? write_engine_table(run_id, *table, range) : "null";
}

std::string write_run_call_detail(std::string_view run_id, std::string_view call_id) {
  auto run = run_log_dir(run_id);
  if (!run) return "null";
  {
    HeldTable held = hold_table(*run, true);
    FollowedCallTable& f = held.followed();
    if (f.ready()) {
      auto at = f.table().position_of(call_id);
      if (!at) return "null";
      // Only the one position is looked up for a live overlay.
      auto open_calls = open_calls_of(run_id, f.table(), {*at});
      CachePresence cache(llm_cache_root());
      const CallRecord& c = f.table().record(*at);
      std::string out;
      auto open = open_calls.find(*at);
      f.table().write_record(out, *at, open == open_calls.end() ? nullptr : &open->second, cache.present(c));
      return out;
    }
  }
  auto table = engine_table(*run);
  if (!table) return "null";
  auto it = table->by_id.find(call_id);
  if (it == table->by_id.end()) return "null";
  const Json& calls = *table->calls;
  const Json& call = calls[it->second];
  // A listed non-object call is returned as it stands, without overlay or cache flag.
  if (!call.is_object()) return to_compact(call);
  auto open_calls = open_call_overlays(run_id, calls, {it->second});
  CachePresence cache(llm_cache_root());
  std::string out;
  auto open = open_calls.find(it->second);
  write_call(out, call, open == open_calls.end() ? nullptr : &open->second, cache.call_present(call));
  return out;
}

void forget_call_tables() {
  forget_llm_stats();
  // Declared before the lock, so the old tables are destroyed after the mutex is released.
  std::unordered_map<std::string, std::shared_ptr<const CallTableIndex>> dropped;
  std::lock_guard lock(engine_tables().mutex);
  dropped.swap(engine_tables().entries);
}

}  // namespace qm

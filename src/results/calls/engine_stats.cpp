/*
 * Reads a run folder's llm-stats.json and turns those engine statistics into a table shaped like
 * the one built from a call log: retry chains, closed and open slots with one embeddings group
 * row, and the summary text. read_engine_stats keeps the parsed JSON per folder while the file's
 * stamp stays the same, so an unchanged file gives back the same shared pointer. engine_table
 * keeps the built table per folder while that same pointer is passed in, so the table's marker
 * changes only when the statistics do. Both caches build outside their mutex and store under it,
 * and forget_engine_stats empties both.
 */
#include "results/calls/engine_stats.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "results/calls/call_table.hpp"
#include "results/result_files.hpp"
#include "storage/json_line_parser.hpp"

namespace qm::llm_stats_detail {

namespace {

// The engine's own statistics of the run folders without a usable call log, kept while the
// file's stamp stays the same: the same pointer stands for the same content.
struct EngineStatsCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<FileStamp, SharedLlmStats>> entries;
};

EngineStatsCache& engine_stats_cache() {
  // Allocated once and never destroyed, so calls made while static objects are being destroyed
  // still find a live cache.
  static EngineStatsCache* cache = new EngineStatsCache();
  return *cache;
}

// False for a missing key, a non-string value, or an empty string.
bool non_empty_string(const Json& call, const char* key) {
  auto it = call.find(key);
  return it != call.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Points into the call's own Json, so it is valid only while that Json lives; nullptr for a
// non-object, a missing key, or a non-string value.
const std::string* string_at(const Json& call, const char* key) {
  if (!call.is_object()) return nullptr;
  auto it = call.find(key);
  return it != call.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Retry chains and their order, as the table of a run's call log has them.
void arrange_engine_chains(EngineTable& t) {
  const Json& calls = *t.calls;
  ChainSource src;
  src.count = calls.size();
  // Arrays count as listed too, so they take part in the chains and in call_count even though they
  // carry no id.
  src.listed = [&](size_t i) { return calls[i].is_object() || calls[i].is_array(); };
  // The views point into calls, which t.stats keeps alive for as long as the table exists.
  auto view = [](const std::string* s) { return s ? std::optional<std::string_view>(*s) : std::nullopt; };
  src.id = [&](size_t i) { return view(string_at(calls[i], "call_id")); };
  src.retry_of = [&](size_t i) {
    // An empty retry id counts as no retry, so that call starts its own chain.
    return calls[i].is_object() && non_empty_string(calls[i], "retry_of_call_id")
               ? view(string_at(calls[i], "retry_of_call_id"))
               : std::nullopt;
  };
  t.chains = build_chains(src);
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!src.listed(i)) continue;
    ++t.call_count;
    // When two listed entries share an id, the last one wins.
    if (const std::string* id = string_at(calls[i], "call_id")) t.by_id[*id] = i;
  }
}

bool is_embeddings_call(const Json& call) {
  const std::string* stage = string_at(call, "stage");
  return stage && *stage == kEmbeddingsStage;
}

// Slots, the embeddings group's totals and the summary text.
void arrange(EngineTable& t) {
  const Json& calls = *t.calls;
  int32_t embeddings_at = -1;
  size_t count = 0, passed = 0, failed = 0;
  double prompt_tokens = 0;
  const Json* model_call = nullptr;
  std::vector<int32_t> group;  // the group's chains, which follow its row in the open table
  for (size_t i = 0; i < t.chains.size(); ++i) {
    // Chains are leaf first, so the leaf's stage decides whether the whole chain joins the group.
    const Json& leaf = calls[t.chains[i].front()];
    bool embeddings = is_embeddings_call(leaf);
    // The group row takes the closed slot of the first embeddings chain. For chains [a, e1, b,
    // e2], closed is [0, -1, 2] and open is [0, -1, 1, 3, 2].
    if (embeddings && embeddings_at < 0) {
      embeddings_at = static_cast<int32_t>(i);
      t.slots_closed.push_back(kGroupSlot);
      model_call = &leaf;
    }
    if (!embeddings) {
      t.slots_closed.push_back(static_cast<int32_t>(i));
      continue;
    }
    group.push_back(static_cast<int32_t>(i));
    ++count;
    auto success = leaf.find("success");
    // A leaf without a boolean "success" is counted in neither passed nor failed, so passed +
    // failed can be less than count.
    if (success != leaf.end() && success->is_boolean()) ++(success->get<bool>() ? passed : failed);
    auto tokens = leaf.find("prompt_tokens");
    if (tokens != leaf.end() && tokens->is_number()) prompt_tokens += tokens->get<double>();
  }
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
  // Copied as it stands from the engine's statistics; when absent it is written as null.
  auto per_stage = t.stats->find("per_stage");
  append_compact(out, per_stage != t.stats->end() ? *per_stage : Json(nullptr));
  append_key(out, first, "embeddings");
  // The model and mode shown come from the first embeddings leaf only.
  if (!model_call) {
    out += "null";
  } else {
    auto model = model_call->find("model");
    auto mode = model_call->find("mode");
    append_compact(out, embeddings_group(count, passed, failed, prompt_tokens,
                                         model != model_call->end() ? *model : Json(nullptr),
                                         mode != model_call->end() ? *mode : Json(nullptr)));
  }
  append_key(out, first, "full_io");
  out.push_back('[');
  bool first_io = true;
  // Covers every object entry, not only leaves, that has an array "full_prompt" or a string
  // "full_response". Only the call_id, stage and category it actually has are written.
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

std::shared_ptr<const EngineTable> build_index(SharedLlmStats stats) {
  auto t = std::make_shared<EngineTable>();
  t->stats = std::move(stats);
  // With this fallback, t->calls always points at an array, even when the statistics have no
  // "calls" array.
  static const Json no_calls = Json::array();
  auto calls = t->stats->is_object() ? t->stats->find("calls") : t->stats->end();
  t->calls = t->stats->is_object() && calls != t->stats->end() && calls->is_array() ? &*calls : &no_calls;
  arrange_engine_chains(*t);
  arrange(*t);
  // The serial comes from the same counter as call-log table builds, so no two tables in the
  // process share a marker.
  t->marker = "e" + std::to_string(next_table_serial());
  return t;
}

// The tables of the engine's own statistics, by run folder: kept while the same statistics
// stand, so that the marker changes only with them.
struct EngineTables {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const EngineTable>> entries;
};

EngineTables& engine_tables() {
  static EngineTables* tables = new EngineTables();
  return *tables;
}

}  // namespace

Result<SharedLlmStats> read_engine_stats(const std::filesystem::path& run) {
  // One shared null Json stands for "no engine statistics", which engine_table detects with
  // is_null.
  static const SharedLlmStats none = std::make_shared<const Json>(nullptr);
  const auto path = run / "llm-stats.json";
  auto& cache = engine_stats_cache();
  struct stat st {};
  // A failed stat also drops the cached entry. A missing file or a non-directory path component
  // means no statistics; any other error is reported.
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    {
      std::lock_guard lock(cache.mutex);
      cache.entries.erase(run.native());
    }
    if (e == ENOENT || e == ENOTDIR) return none;
    return Err{"look at " + quoted(path) + ": " + os_error_text(e)};
  }
  const FileStamp stamp = file_stamp_of(st);
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(run.native());
    // The lock is released while the file is read, so two threads may read it at once; the later
    // store replaces the earlier one.
    if (it != cache.entries.end() && it->second.first == stamp) return it->second.second;
  }
  // A read that failed is not kept: the next call reads the file again.
  auto read = read_stored_text(path, kDocumentMaxBytes);
  if (!read) return Err{read.error()};
  // The engine's own figures that are there but no text or no JSON are none: the statistics come
  // from the call log.
  std::optional<Json> parsed;
  // A file with no text, or text that is not JSON, gives none, and that result is cached under the
  // stamp as well.
  if (read->text) parsed = parse_json(*read->text);
  SharedLlmStats stats = parsed ? std::make_shared<const Json>(std::move(*parsed)) : none;
  std::lock_guard lock(cache.mutex);
  cache.entries[run.native()] = {stamp, stats};
  return stats;
}

std::shared_ptr<const EngineTable> engine_table(const std::filesystem::path& run, SharedLlmStats stats) {
  auto& tables = engine_tables();
  // Null statistics drop the folder's table, and no table is returned.
  if (stats->is_null()) {
    std::lock_guard lock(tables.mutex);
    tables.entries.erase(run.native());
    return nullptr;
  }
  {
    std::lock_guard lock(tables.mutex);
    auto it = tables.entries.find(run.native());
    // The match is by pointer, not by content: a fresh read after a stamp change builds a new
    // table even if the content is the same.
    if (it != tables.entries.end() && it->second->stats == stats) return it->second;
  }
  auto built = build_index(std::move(stats));
  std::lock_guard lock(tables.mutex);
  tables.entries[run.native()] = built;
  return built;
}

void forget_engine_stats() {
  // Declared before the lock, so the dropped tables are freed after the lock is released.
  std::unordered_map<std::string, std::shared_ptr<const EngineTable>> dropped;
  {
    std::lock_guard lock(engine_stats_cache().mutex);
    engine_stats_cache().entries.clear();
  }
  std::lock_guard lock(engine_tables().mutex);
  dropped.swap(engine_tables().entries);
}

}  // namespace qm::llm_stats_detail

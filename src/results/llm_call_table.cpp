#include "results/llm_call_table.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unicode/ucol.h>

#include "results/llm_call_records.hpp"
#include "results/llm_response_cache.hpp"
#include "results/llm_stats.hpp"
#include "results/llm_stats_reply.hpp"
#include "platform/log.hpp"
#include "platform/thread_pool.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_state.hpp"

namespace qm {

namespace {

using namespace llm_stats_detail;

constexpr const char* kEmbeddingsStage = "embeddings";
constexpr int32_t kGroupSlot = -1;

bool non_empty_string(const Json& call, const char* key) {
  auto it = call.find(key);
  return it != call.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

const std::string* string_at(const Json& call, const char* key) {
  if (!call.is_object()) return nullptr;
  auto it = call.find(key);
  return it != call.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The calls of a statistics object arranged as the table shows them. Positions are indexes into
// the object's "calls" array.
struct CallTableIndex {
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

// Retry chains and their order: every call that nothing retries is the leaf of a chain that
// follows "retry_of_call_id" back to its root (stopping at an unknown id or a loop); chains are
// ordered by the position of the first leaf that reached the same root, then by leaf id.
void build_chains(CallTableIndex& t) {
  const Json& calls = *t.calls;
  std::vector<size_t> listed;  // the calls the table counts: objects (and arrays, as the page did)
  listed.reserve(calls.size());
  std::unordered_set<std::string_view> retried;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Json& c = calls[i];
    if (!c.is_object() && !c.is_array()) continue;
    listed.push_back(i);
    if (const std::string* id = string_at(c, "call_id")) t.by_id[*id] = i;
    if (c.is_object() && non_empty_string(c, "retry_of_call_id")) retried.insert(*string_at(c, "retry_of_call_id"));
  }
  t.call_count = listed.size();
  struct Built {
    std::vector<size_t> members;
    size_t pos;
    std::string_view id;
  };
  std::vector<Built> built;
  std::unordered_map<size_t, size_t> first_leaf_of_root;
  for (size_t pos = 0; pos < listed.size(); ++pos) {
    size_t at = listed[pos];
    const std::string* id = string_at(calls[at], "call_id");
    if (id && retried.count(*id)) continue;
    std::vector<size_t> members{at};
    while (calls[at].is_object() && non_empty_string(calls[at], "retry_of_call_id")) {
      auto next = t.by_id.find(*string_at(calls[at], "retry_of_call_id"));
      if (next == t.by_id.end() || std::find(members.begin(), members.end(), next->second) != members.end()) break;
      members.push_back(next->second);
      at = next->second;
    }
    size_t first = first_leaf_of_root.try_emplace(members.back(), pos).first->second;
    built.push_back(Built{std::move(members), first, id ? std::string_view(*id) : std::string_view()});
  }
  // Leaves that share a root share a position; their ids then compare as the page's locale
  // compares text (only such ties need the collator).
  UCollator* collator = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  auto before = [&](const Built& a, const Built& b) {
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.id == b.id) return false;
    if (!collator && U_SUCCESS(status)) collator = ucol_open("en", &status);
    if (!collator || U_FAILURE(status)) return a.id < b.id;
    UErrorCode cmp = U_ZERO_ERROR;
    return ucol_strcollUTF8(collator, a.id.data(), static_cast<int32_t>(a.id.size()), b.id.data(),
                            static_cast<int32_t>(b.id.size()), &cmp) == UCOL_LESS;
  };
  std::stable_sort(built.begin(), built.end(), before);
  if (collator) ucol_close(collator);
  t.chains.reserve(built.size());
  for (auto& b : built) t.chains.push_back(std::move(b.members));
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
  for (size_t i = 0; i < t.chains.size(); ++i) {
    const Json& leaf = calls[t.chains[i].front()];
    bool embeddings = is_embeddings(leaf);
    if (embeddings && embeddings_at < 0) {
      embeddings_at = static_cast<int32_t>(i);
      t.slots_closed.push_back(kGroupSlot);
      t.slots_open.push_back(kGroupSlot);
      model_call = &leaf;
    }
    t.slots_open.push_back(static_cast<int32_t>(i));
    if (!embeddings) {
      t.slots_closed.push_back(static_cast<int32_t>(i));
      continue;
    }
    ++count;
    auto success = leaf.find("success");
    if (success != leaf.end() && success->is_boolean()) ++(success->get<bool>() ? passed : failed);
    auto tokens = leaf.find("prompt_tokens");
    if (tokens != leaf.end() && tokens->is_number()) prompt_tokens += tokens->get<double>();
  }

  std::string& out = t.summary;
  bool first = true;
  append_key(out, first, "calls");
  out += std::to_string(t.call_count);
  append_key(out, first, "chains");
  out += std::to_string(t.chains.size());
  append_key(out, first, "per_stage");
  auto per_stage = t.stats->find("per_stage");
  append_compact(out, per_stage != t.stats->end() ? *per_stage : Json(nullptr));
  append_key(out, first, "embeddings");
  if (!model_call) {
    out += "null";
  } else {
    Json group = Json::object();
    group["count"] = count;
    group["passed"] = passed;
    group["failed"] = failed;
    if (prompt_tokens == static_cast<double>(static_cast<int64_t>(prompt_tokens)))
      group["prompt_tokens"] = static_cast<int64_t>(prompt_tokens);
    else group["prompt_tokens"] = prompt_tokens;
    auto model = model_call->find("model");
    auto mode = model_call->find("mode");
    group["model"] = model != model_call->end() ? *model : Json(nullptr);
    group["mode"] = mode != model_call->end() ? *mode : Json(nullptr);
    append_compact(out, group);
  }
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
  static std::atomic<uint64_t> generation{0};
  auto t = std::make_shared<CallTableIndex>();
  t->stats = std::move(stats);
  static const Json no_calls = Json::array();
  auto calls = t->stats->is_object() ? t->stats->find("calls") : t->stats->end();
  t->calls = t->stats->is_object() && calls != t->stats->end() && calls->is_array() ? &*calls : &no_calls;
  build_chains(*t);
  arrange(*t);
  t->marker = std::to_string(++generation);
  return t;
}

struct TableCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const CallTableIndex>> entries;  // run folder -> table
  // The builds of running runs' next tables on the worker, by run folder.
  struct Builds {
    bool running = false;
    // A build starts no sooner than its last one took after that one ended: at most half of the
    // worker's time goes to one run's tables, and the table lags the log by about two builds.
    std::chrono::steady_clock::time_point not_before;
  };
  std::unordered_map<std::string, Builds> builds;
  uint64_t epoch = 0;  // moves on when the cache is emptied: a build begun before keeps nothing
};

TableCache& table_cache() {
  static TableCache* cache = new TableCache();
  return *cache;
}

// Builds the next tables of running runs and frees the tables they replace, beside the callers;
// made on first use and never torn down.
ThreadPool& table_worker() {
  static ThreadPool* worker = new ThreadPool(1);
  return *worker;
}

// The table of the run folder's current statistics, kept for the next read unless the cache was
// emptied since epoch; null when the run has none. The table it replaces (with the statistics
// only it still holds) is freed on the worker: freeing a large one takes a while.
std::shared_ptr<const CallTableIndex> current_table(const std::filesystem::path& run, uint64_t epoch) {
  SharedLlmStats stats = reply_stats(run);
  if (stats->is_null()) return nullptr;
  auto& cache = table_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(run.native());
    if (it != cache.entries.end() && it->second->stats == stats) return it->second;
  }
  auto built = build_index(std::move(stats));
  std::shared_ptr<const CallTableIndex> replaced;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.epoch == epoch) {
      auto& entry = cache.entries[run.native()];
      replaced = std::move(entry);
      entry = built;
    }
  }
  if (replaced) table_worker().post([replaced]() mutable { replaced.reset(); });
  return built;
}

uint64_t table_epoch() {
  std::lock_guard lock(table_cache().mutex);
  return table_cache().epoch;
}

// While a run is running its call log keeps growing, and each change rebuilds the statistics
// whole: a re-read then answers from the table already built, and the next table is built on
// the worker for the re-read after it. Null when the caller builds the table itself: no table
// yet, the statistics still current, or a run that is not running (its last state counts). Only
// a run last seen running is derived again to tell (the run list's polls keep that derivation
// current): a run that had ended keeps no replay of its log, and deriving it afresh would cost
// as much as the build.
std::shared_ptr<const CallTableIndex> table_while_running(const std::filesystem::path& run) {
  auto& cache = table_cache();
  std::shared_ptr<const CallTableIndex> last;
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(run.native());
    if (it == cache.entries.end()) return nullptr;
    last = it->second;
  }
  if (llm_stats_current(run) || last_derived_status(run) != "running" || derive_run_state(run).status != "running")
    return nullptr;
  uint64_t epoch;
  {
    std::lock_guard lock(cache.mutex);
    auto& builds = cache.builds[run.native()];
    if (builds.running || std::chrono::steady_clock::now() < builds.not_before) return last;
    builds.running = true;
    epoch = cache.epoch;
  }
  table_worker().post([run, epoch] {
    const auto start = std::chrono::steady_clock::now();
    try {
      current_table(run, epoch);
    } catch (const std::exception& e) {
      log::warn("call table of {}: {}", run.native(), e.what());
    }
    const auto end = std::chrono::steady_clock::now();
    std::lock_guard lock(table_cache().mutex);
    auto& builds = table_cache().builds[run.native()];
    builds.running = false;
    builds.not_before = end + (end - start);
  });
  return last;
}

// The table of a run; null when the run has none. A caller that can take the table of a
// moment ago (a re-read of a view already shown) gets it while a running run's next one is built.
std::shared_ptr<const CallTableIndex> call_table(std::string_view run_id, bool may_lag) {
  auto run = run_log_dir(run_id);
  if (!run) return nullptr;
  if (may_lag)
    if (auto last = table_while_running(*run)) return last;
  return current_table(*run, table_epoch());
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
  append_key(out, first, "cached_now");
  out += cached_now ? "true" : "false";
  out.push_back('}');
}

}  // namespace

std::string write_run_call_table(std::string_view run_id, const CallTableRange& range) {
  // A read with the marker of an earlier one re-reads a view already shown.
  auto table = call_table(run_id, !range.since.empty());
  if (!table) return "null";
  const auto& slots = range.embeddings_open ? table->slots_open : table->slots_closed;
  const int64_t total = static_cast<int64_t>(slots.size());
  const int64_t start = std::clamp<int64_t>(range.start, 0, total);
  const int64_t end = start + std::clamp<int64_t>(range.count, 0, std::min(kCallTableMaxRange, total - start));

  std::vector<size_t> positions;
  for (int64_t s = start; s < end; ++s)
    if (slots[s] != kGroupSlot)
      for (size_t p : table->chains[slots[s]]) positions.push_back(p);
  const Json& calls = *table->calls;
  auto open_calls = open_call_overlays(run_id, calls, positions);
  CachePresence cache(llm_cache_root());

  std::string out;
  out.reserve(static_cast<size_t>(end - start) * 400 + table->summary.size() + 128);
  out += "{\"marker\":";
  append_json_string(out, table->marker);
  out += ",\"slots\":" + std::to_string(total) + ",\"start\":" + std::to_string(start) + ",\"rows\":[";
  for (int64_t s = start; s < end; ++s) {
    if (s > start) out.push_back(',');
    if (slots[s] == kGroupSlot) {
      out += "{\"group\":true}";
      continue;
    }
    out += "{\"chain\":[";
    bool first = true;
    for (size_t p : table->chains[slots[s]]) {
      if (!first) out.push_back(',');
      first = false;
      auto open = open_calls.find(p);
      const Json& call = calls[p];
      write_row(out, call, open == open_calls.end() ? nullptr : &open->second,
                call.is_object() && cache.call_present(call));
    }
    out += "]}";
  }
  out.push_back(']');
  if (range.since != table->marker) {
    out += ",\"summary\":{";
    out += table->summary;
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string write_run_call_detail(std::string_view run_id, std::string_view call_id) {
  // The call was shown in a row of the table already built.
  auto table = call_table(run_id, true);
  if (!table) return "null";
  auto it = table->by_id.find(call_id);
  if (it == table->by_id.end()) return "null";
  const Json& calls = *table->calls;
  const Json& call = calls[it->second];
  if (!call.is_object()) return to_compact(call);
  auto open_calls = open_call_overlays(run_id, calls, {it->second});
  CachePresence cache(llm_cache_root());
  std::string out;
  auto open = open_calls.find(it->second);
  write_call(out, call, open == open_calls.end() ? nullptr : &open->second, cache.call_present(call));
  return out;
}

void forget_call_tables() {
  std::unordered_map<std::string, std::shared_ptr<const CallTableIndex>> dropped;
  std::lock_guard lock(table_cache().mutex);
  dropped.swap(table_cache().entries);
  table_cache().builds.clear();
  ++table_cache().epoch;
}

}  // namespace qm

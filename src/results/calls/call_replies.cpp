#include "results/calls/call_replies.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "results/calls/call_table.hpp"
#include "results/calls/engine_stats.hpp"
#include "results/calls/table_cache.hpp"
#include "results/llm_response_cache.hpp"
#include "results/result_files.hpp"
#include "runs/live_tokens.hpp"
#include "storage/run_folders.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace llm_stats_detail {

namespace {

// ---- what a reply lays over the table: live values and the response cache

// The live values a reply lays over a call still open.
struct OpenCallValues {
  std::optional<int64_t> duration_ms, completion_tokens, reasoning_tokens, content_tokens, last_token_ms;
};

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

// The live values of the open calls among those listed (positions in the table).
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

bool CachePresence::call_present(const Json& call) {
  static const Json missing;
  auto stage = call.find("stage");
  auto key = call.find("cache_key");
  return present(stage != call.end() ? *stage : missing, key != call.end() ? *key : missing);
}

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
  if (folder.listed) return folder.regular.count(name_) > 0;
  return is_regular_following_links(folder.path / name_);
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

// Writes the call object with the overlay's values laid over it, then "cached_now".
void write_call(std::string& out, const Json& call, CallOverlay* overlay, bool cached_now) {
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) { append_key(out, first, k); };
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

void set_overlay(CallOverlay& overlay, const char* key, Json value) {
  for (auto& e : overlay)
    if (std::string_view(e.first) == key) {
      e.second = std::move(value);
      return;
    }
  overlay.emplace_back(key, std::move(value));
}

// The changes of the calls still open among those listed (positions in "calls"): the running
// time of those in flight and their live token counts. Keyed by position.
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

// ---- writing the table's records

// The key of a member, as append_key writes it, for the record's own key names, which need no
// escaping.
void append_name(std::string& out, bool& first, std::string_view name) {
  char buf[64];
  size_t n = 0;
  if (!first) buf[n++] = ',';
  first = false;
  if (name.size() > sizeof buf - 4) {
    out.append(buf, n);
    append_json_string(out, name);
    out.push_back(':');
    return;
  }
  buf[n++] = '"';
  std::memcpy(buf + n, name.data(), name.size());
  n += name.size();
  buf[n++] = '"';
  buf[n++] = ':';
  out.append(buf, n);
}

// Writes a record's keys as compact JSON members.
struct TextPut {
  std::string& out;
  bool first = true;
  void value(std::string_view key, std::string_view held) {
    append_name(out, first, key);
    write_held(out, held);
  }
  void text(std::string_view key, std::string_view v) {
    append_name(out, first, key);
    append_json_string(out, v);
  }
  void flag(std::string_view key, bool v) {
    append_name(out, first, key);
    out += v ? "true" : "false";
  }
  void number(std::string_view key, int64_t v) {
    append_name(out, first, key);
    out += std::to_string(v);
  }
  void unsigned_number(std::string_view key, uint64_t v) {
    append_name(out, first, key);
    out += std::to_string(v);
  }
};

// Builds a record as a value.
struct JsonPut {
  Json& out;
  void value(std::string_view key, std::string_view held) { append_new(out, std::string(key), held_json(held)); }
  void text(std::string_view key, std::string_view v) { append_new(out, std::string(key), std::string(v)); }
  void flag(std::string_view key, bool v) { append_new(out, std::string(key), v); }
  void number(std::string_view key, int64_t v) { append_new(out, std::string(key), v); }
  void unsigned_number(std::string_view key, uint64_t v) { append_new(out, std::string(key), v); }
};

// Puts a record's keys in the order the statistics object lists them.
template <class Put>
void visit_record(const CallTableBuilder& table, size_t i, const OpenCallValues* live, Put& put) {
  const CallRecord& c = table.record(i);
  const CallTableBuilder::Settled& s = table.settled(i);
  const bool open = c.open();
  if (!open) live = nullptr;
  auto field = [&](std::string_view key, Field f) { put.value(key, c.held(f)); };
  auto if_there = [&](std::string_view key, Field f) {
    if (c.has(f)) field(key, f);
  };
  auto live_or = [&](std::string_view key, const std::optional<int64_t>& v, Field f) {
    if (v) put.number(key, *v);
    else field(key, f);
  };
  static const std::optional<int64_t> none;
  put.text("call_id", c.call_id);
  field("stage", Field::Stage);
  field("category", Field::Category);
  field("model", Field::Model);
  field("started_at_iso", Field::StartedAtIso);
  field("template_hash", Field::TemplateHash);
  if_there("budget", Field::Budget);
  if_there("request_extras", Field::RequestExtras);
  if_there("attempt", Field::Attempt);
  if_there("retry_of_call_id", Field::RetryOfCallId);
  if_there("retry_delay_ms", Field::RetryDelayMs);
  field("mode", Field::Mode);
  field("provider", Field::Provider);
  if (open) put.number("duration_ms", live && live->duration_ms ? *live->duration_ms : s.unfinished_ms);
  else field("duration_ms", Field::DurationMs);
  field("success", Field::Success);
  if (c.skipped) put.value("error", "null");
  else field("error", Field::Error);
  field("prompt_tokens", Field::PromptTokens);
  live_or("completion_tokens", live ? live->completion_tokens : none, Field::CompletionTokens);
  live_or("reasoning_tokens", live ? live->reasoning_tokens : none, Field::ReasoningTokens);
  field("reasoning_tokens_source", Field::ReasoningTokensSource);
  live_or("content_tokens", live ? live->content_tokens : none, Field::ContentTokens);
  field("finish_reason", Field::FinishReason);
  field("ttft_ms", Field::TtftMs);
  field("ttfr_ms", Field::TtfrMs);
  live_or("last_token_ms", live ? live->last_token_ms : none, Field::LastTokenMs);
  field("max_tokens_reserved", Field::MaxTokensReserved);
  field("input", Field::Input);
  field("output", Field::Output);
  put.flag("aborted", c.aborted);
  put.flag("skipped", c.skipped);
  put.flag("cached", c.cached);
  put.unsigned_number("cycle_seq", c.cycle_seq);
  field("cache_key", Field::CacheKey);
  put.flag("parse_error", c.parse_error);
  put.flag("empty_response", c.empty_response);
  put.flag("interrupted", c.interrupted);
  // Keys written later, in the order of their first write: the log's lines first, then the
  // payload log's (merged after the whole log), then the completion of an unfinished call.
  const CallTableBuilder::Payload* p = table.payload_of(c);
  bool prompt_done = false, response_done = false;
  for (uint8_t k = 0; k < c.late_count; ++k) {
    switch (c.late[k]) {
      case CallRecord::LlmStatus: field("llm_status", Field::LlmStatus); break;
      case CallRecord::FullPrompt:
        put.value("full_prompt", p && p->prompt ? std::string_view(*p->prompt) : c.held(Field::FullPrompt));
        prompt_done = true;
        break;
      case CallRecord::FullResponse:
        put.value("full_response", p && p->response ? std::string_view(*p->response) : c.held(Field::FullResponse));
        response_done = true;
        break;
      case CallRecord::Pending: break;
    }
  }
  if (p) {
    auto prompt = [&] {
      if (p->prompt && !prompt_done) put.value("full_prompt", *p->prompt);
    };
    auto response = [&] {
      if (p->response && !response_done) put.value("full_response", *p->response);
    };
    if (p->response_first) {
      response();
      prompt();
    } else {
      prompt();
      response();
    }
  }
  if (c.pending) put.flag("pending", true);
  put.text("outcome", outcome_name(s.outcome));
}

// The whole record as the statistics object lists it, with the live values and "cached_now".
void write_record(std::string& out, const CallTableBuilder& table, size_t call, const OpenCallValues* live,
                  bool cached_now) {
  out.push_back('{');
  TextPut put{out};
  visit_record(table, call, live, put);
  put.flag("cached_now", cached_now);
  out.push_back('}');
}

// A row of the table: the fields it shows, the live values and "cached_now".
void write_table_row(std::string& out, const CallTableBuilder& table, size_t call, const OpenCallValues* live,
                     bool cached_now) {
  const CallRecord& c = table.record(call);
  const CallTableBuilder::Settled& s = table.settled(call);
  const bool open = c.open();
  if (!open) live = nullptr;
  TextPut put{out};
  out.push_back('{');
  auto field = [&](std::string_view key, Field f) { put.value(key, c.held(f)); };
  auto live_or = [&](std::string_view key, const std::optional<int64_t>* v, Field f) {
    if (v && *v) put.number(key, **v);
    else field(key, f);
  };
  put.text("call_id", c.call_id);
  field("stage", Field::Stage);
  field("category", Field::Category);
  field("model", Field::Model);
  field("mode", Field::Mode);
  put.text("outcome", outcome_name(s.outcome));
  field("prompt_tokens", Field::PromptTokens);
  live_or("content_tokens", live ? &live->content_tokens : nullptr, Field::ContentTokens);
  live_or("reasoning_tokens", live ? &live->reasoning_tokens : nullptr, Field::ReasoningTokens);
  field("ttft_ms", Field::TtftMs);
  if (open) put.number("duration_ms", live && live->duration_ms ? *live->duration_ms : s.unfinished_ms);
  else field("duration_ms", Field::DurationMs);
  put.flag("cached", c.cached);
  field("cache_key", Field::CacheKey);
  if (auto reasoning = held_member(c.held(Field::RequestExtras), "reasoning")) {
    append_key(out, put.first, "request_extras");
    out += "{\"reasoning\":";
    out += *reasoning;
    out.push_back('}');
  }
  put.flag("cached_now", cached_now);
  out.push_back('}');
}

// The whole statistics object of the table; each call written by write_one(out, position).
void write_stats(std::string& out, CallTableBuilder& table,
                 const std::function<void(std::string&, size_t)>& write_one) {
  uint64_t cached = 0;
  out += R"({"schema":"llm-stats/v1-inflight","in_flight":true,"totals":)";
  append_compact(out, table.totals(cached));
  out += ",\"per_stage\":";
  table.append_per_stage(out);
  out += ",\"calls\":[";
  for (size_t i = 0; i < table.call_count(); ++i) {
    if (i) out.push_back(',');
    write_one(out, i);
  }
  out += "],\"totals_cached\":" + std::to_string(cached) + ",\"warnings\":";
  append_compact(out, table.warnings());
  out.push_back('}');
}

}  // namespace

Json stats_value(CallTableBuilder& table) {
  uint64_t cached = 0;
  Json out = Json::object();
  append_new(out, "schema", "llm-stats/v1-inflight");
  append_new(out, "in_flight", true);
  append_new(out, "totals", table.totals(cached));
  Json per_stage = Json::object();
  table.each_stage([&](const std::string& name, std::string_view text) {
    auto entry = parse_json(text);
    append_new(per_stage, name, entry ? std::move(*entry) : Json(nullptr));
  });
  append_new(out, "per_stage", std::move(per_stage));
  const size_t n = table.call_count();
  Json records = Json::array();
  auto& list = records.get_ref<Json::array_t&>();
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Json r = Json::object();
    r.get_ref<Json::object_t&>().reserve(41);
    JsonPut put{r};
    visit_record(table, i, nullptr, put);
    list.push_back(std::move(r));
  }
  append_new(out, "calls", std::move(records));
  append_new(out, "totals_cached", cached);
  append_new(out, "warnings", table.warnings());
  return out;
}

namespace {

// ---- the call table reply

// The keys of a call the table shows, copied as they are; the overlay's values replace theirs.
constexpr const char* kRowKeys[] = {"call_id",       "stage",          "category",
                                    "model",         "mode",           "outcome",
                                    "prompt_tokens", "content_tokens", "reasoning_tokens",
                                    "ttft_ms",       "duration_ms",    "cached",
                                    "cache_key"};

void write_engine_row(std::string& out, const Json& call, const CallOverlay* overlay, bool cached_now) {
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

// A marker of the followed table: its build and version.
std::string table_marker(const FollowedCallTable& f) {
  return "t" + std::to_string(f.serial()) + "." + std::to_string(f.table().version());
}

// The version of the table the caller's marker names; nothing when it names another build.
std::optional<uint64_t> since_version(const FollowedCallTable& f, std::string_view since) {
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
  const int64_t start = std::clamp<int64_t>(range.start, 0, total);
  const int64_t end = start + std::clamp<int64_t>(range.count, 0, std::min(kCallTableMaxRange, total - start));
  const std::string marker = table_marker(f);

  // A re-read with the marker of a version whose slots still stand gets only what changed since:
  // the rows of the range that changed (or hold a call still open, whose live values move), null
  // for the others, and the slots outside the range that changed, for the page to read again.
  std::optional<uint64_t> since = since_version(f, range.since);
  const bool delta = since && *since <= table.version() && *since >= table.layout_version();
  auto changed_since = [&](int32_t slot, bool open_counts) {
    // The group's row changes only when it appears.
    if (slot < 0) return table.group_version() > *since;
    if (table.chain_version(static_cast<size_t>(slot)) > *since) return true;
    if (open_counts)
      for (size_t p : chains[static_cast<size_t>(slot)])
        if (table.open(p)) return true;
    return false;
  };

  std::vector<size_t> positions;
  std::vector<bool> send(static_cast<size_t>(end - start), true);
  for (int64_t s = start; s < end; ++s) {
    if (delta && !range.whole) send[static_cast<size_t>(s - start)] = changed_since(slots[s], true);
    if (slots[s] != kGroupSlot && send[static_cast<size_t>(s - start)])
      for (size_t p : chains[slots[s]]) positions.push_back(p);
  }
  auto open_calls = open_calls_of(run_id, table, positions);
  CachePresence cache(llm_cache_root());

  std::string out;
  out.reserve(positions.size() * 400 + 256);
  out += "{\"marker\":";
  append_json_string(out, marker);
  out += ",\"layout\":";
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
      write_table_row(out, table, p, open == open_calls.end() ? nullptr : &open->second, cache.present(c));
    }
    out += "]}";
  }
  out.push_back(']');
  if (delta) {
    out += ",\"delta\":true,\"stale\":[";
    bool first = true;
    for (int64_t s = 0; s < total; ++s) {
      if (s == start) s = end;
      if (s >= total) break;
      if (!changed_since(slots[s], false)) continue;
      if (!first) out.push_back(',');
      first = false;
      out += std::to_string(s);
    }
    out.push_back(']');
  }
  if (range.since != marker) {
    out += ",\"summary\":{";
    out += table.summary();
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string write_engine_table(std::string_view run_id, const EngineTable& t, const CallTableRange& range) {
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
      write_engine_row(out, call, open == open_calls.end() ? nullptr : &open->second,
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

// ---- the statistics object and the run list's warnings

// The state of every input of the statistics, compared to decide whether the run list's
// warnings of a run that is not running still stand.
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

struct ListingCache {
  std::mutex mutex;
  std::unordered_map<std::string, StatsCacheEntry> entries;  // run folder path as given -> entry
};

ListingCache& listing_cache() {
  static ListingCache* cache = new ListingCache();
  return *cache;
}

// The statistics objects handed out by materialize_llm_stats_cached, by run folder, with the
// build and version of the table they were written from.
struct ObjectCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<std::pair<uint64_t, uint64_t>, SharedLlmStats>> entries;
};

ObjectCache& object_cache() {
  static ObjectCache* cache = new ObjectCache();
  return *cache;
}

}  // namespace

}  // namespace llm_stats_detail

using namespace llm_stats_detail;

namespace {

// Whether the held table was brought up to the run's files: the error naming the folder that
// could not be opened, or the log that is there but could not be looked at or read.
Status table_read(const std::filesystem::path& run, const HeldTable& held) {
  if (held.open_errno != 0) return Err{"open " + quoted(run) + ": " + os_error_text(held.open_errno)};
  const FollowedCallTable& f = held.followed();
  if (f.failed_log()) return Err{"read " + quoted(run / f.failed_log()) + ": " + f.failed_why()};
  return ok_status();
}

// The table of the engine's own statistics, for a run whose call log gives none: nothing without
// them; the error naming "llm-stats.json" when it is there but could not be looked at or read.
Result<std::shared_ptr<const EngineTable>> read_engine_table(const std::filesystem::path& run) {
  auto stats = read_engine_stats(run);
  if (!stats) return Err{stats.error()};
  return engine_table(run, std::move(*stats));
}

}  // namespace

Result<std::string> write_run_call_table(std::string_view run_id, const CallTableRange& range) {
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  if (!*run) return std::string("null");
  {
    HeldTable held = hold_table(**run, Keep::Yes);
    if (auto s = table_read(**run, held); !s) return Err{s.error()};
    if (held.followed().ready()) return write_followed_table(run_id, held.followed(), range);
  }
  auto table = read_engine_table(**run);
  if (!table) return Err{table.error()};
  return *table ? write_engine_table(run_id, **table, range) : std::string("null");
}

Result<std::string> write_run_call_detail(std::string_view run_id, std::string_view call_id) {
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  if (!*run) return std::string("null");
  {
    HeldTable held = hold_table(**run, Keep::Yes);
    if (auto s = table_read(**run, held); !s) return Err{s.error()};
    FollowedCallTable& f = held.followed();
    if (f.ready()) {
      auto at = f.table().position_of(call_id);
      if (!at) return std::string("null");
      auto open_calls = open_calls_of(run_id, f.table(), {*at});
      CachePresence cache(llm_cache_root());
      const CallRecord& c = f.table().record(*at);
      std::string out;
      auto open = open_calls.find(*at);
      write_record(out, f.table(), *at, open == open_calls.end() ? nullptr : &open->second, cache.present(c));
      return out;
    }
  }
  auto read = read_engine_table(**run);
  if (!read) return Err{read.error()};
  const auto& table = *read;
  if (!table) return std::string("null");
  auto it = table->by_id.find(call_id);
  if (it == table->by_id.end()) return std::string("null");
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

void forget_call_tables() { forget_llm_stats(); }

Json materialize_llm_stats_from_jsonl(const std::filesystem::path& run) {
  FollowedCallTable followed;
  int fd = open_folder_handle(run);
  followed.follow(run, fd);
  close_folder_handle(fd);
  if (!followed.ready()) return nullptr;
  return stats_value(followed.table());
}

SharedLlmStats materialize_llm_stats_cached(const std::filesystem::path& run) {
  static const SharedLlmStats none = std::make_shared<const Json>(nullptr);
  HeldTable held = hold_table(run, Keep::Yes);
  FollowedCallTable& f = held.followed();
  if (!f.ready()) return none;
  const std::pair<uint64_t, uint64_t> key{f.serial(), f.table().version()};
  auto& cache = object_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(run.native());
    if (it != cache.entries.end() && it->second.first == key) return it->second.second;
  }
  auto stats = std::make_shared<const Json>(stats_value(f.table()));
  SharedLlmStats replaced;
  std::lock_guard lock(cache.mutex);
  auto& entry = cache.entries[run.native()];
  replaced = std::move(entry.second);
  entry = {key, stats};
  return stats;
}

void forget_llm_stats() {
  std::unordered_map<std::string, StatsCacheEntry> listing;
  forget_tables();
  {
    std::lock_guard lock(object_cache().mutex);
    object_cache().entries.clear();
  }
  forget_engine_stats();
  std::lock_guard lock(listing_cache().mutex);
  listing.swap(listing_cache().entries);
}

Result<SharedLlmStats> run_listing_stats(const std::filesystem::path& run, EventLogText* log) {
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
    // The warnings come from the run's table: a running run's is kept and followed along its
    // log; a finished run's is kept while there is room, for the first open of its details.
    HeldTable held = hold_table(run, running ? Keep::Yes : Keep::IfRoom, log);
    FollowedCallTable& f = held.followed();
    if (f.failed_log()) return Err{"read " + quoted(run / f.failed_log()) + ": " + f.failed_why()};
    Json built = nullptr;
    if (f.ready()) {
      built = Json::object();
      append_new(built, "warnings", f.table().warnings());
    }
    stats = std::make_shared<const Json>(std::move(built));
    // Kept under the stamps taken before the read only when the table holds the call log they
    // name: a log that changed in between is read again at the next listing.
    if (state && f.call_log_stamp() == state->calls) {
      std::lock_guard lock(listing_cache().mutex);
      listing_cache().entries[run.native()] = StatsCacheEntry{*state, stats};
    }
  }
  if (!stats->is_null()) return stats;
  auto engine = read_engine_stats(run);
  if (!engine) return Err{engine.error()};
  return (*engine)->is_null() ? SharedLlmStats() : std::move(*engine);
}

Result<std::string> write_run_llm_stats(std::string_view run_id) {
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  if (!*run) return std::string("null");
  {
    HeldTable held = hold_table(**run, Keep::Yes);
    if (auto s = table_read(**run, held); !s) return Err{s.error()};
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
      write_stats(out, table, [&](std::string& o, size_t i) {
        const CallRecord& c = table.record(i);
        auto open = open_calls.find(i);
        write_record(o, table, i, open == open_calls.end() ? nullptr : &open->second, cache.present(c));
      });
      return out;
    }
  }
  // No usable call log: the engine's own statistics, with the live values laid over.
  auto read = read_engine_stats(**run);
  if (!read) return Err{read.error()};
  SharedLlmStats held = std::move(*read);
  const Json* stats = held.get();
  if (stats->is_null()) return std::string("null");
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

Result<Json> read_run_llm_stats(std::string_view run_id) {
  auto text = write_run_llm_stats(run_id);
  if (!text) return Err{text.error()};
  auto value = parse_json(*text);
  return value ? std::move(*value) : Json(nullptr);
}

}  // namespace qm

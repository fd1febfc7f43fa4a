// Call outcomes, retry chains and the per-stage and run summaries of the statistics object.
#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <unordered_map>

#include "results/llm_call_records.hpp"
#include "results/llm_stats.hpp"
#include "results/parallel_work.hpp"

namespace qm {

std::optional<int64_t> median_i64(std::vector<int64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  // The sum of two 64-bit values needs 65 bits; the halved sum fits again.
  __int128 sum = static_cast<__int128>(values[n / 2 - 1]) + values[n / 2];
  return static_cast<int64_t>(sum / 2);
}

namespace llm_stats_detail {

std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

namespace {

constexpr std::array<const char*, 17> kOutcomes = {"success",
                                                   "pending",
                                                   "aborted",
                                                   "skipped",
                                                   "success_empty",
                                                   "cap_hit (sizing)",
                                                   "timeout (sizing)",
                                                   "timeout (load)",
                                                   "parse_error (sizing)",
                                                   "empty_response (load)",
                                                   "interrupted (sizing)",
                                                   "interrupted (load)",
                                                   "failed (load)",
                                                   "failed (sizing)",
                                                   "failed (other)",
                                                   "success_sampled",
                                                   "success_reasoning_off"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }
bool starts_with(std::string_view s, std::string_view head) { return s.starts_with(head); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view string_or_empty(const Json& v) {
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

struct Facts {
  bool succeeded = false, length_stop = false, timeout = false, network = false;
  std::string_view cls, message;
  int64_t duration = 0;
};

Facts facts_of(const CallRecord& c) {
  Facts f;
  f.succeeded = is_true(c.success) && !c.error.is_object();
  f.length_stop = c.finish_reason.is_string() && c.finish_reason.get_ref<const std::string&>() == "length";
  if (c.error.is_object()) {
    if (auto it = c.error.find("class"); it != c.error.end()) f.cls = string_or_empty(*it);
    if (auto it = c.error.find("message"); it != c.error.end()) f.message = string_or_empty(*it);
  }
  if (!f.cls.empty()) {
    std::string lc = ascii_lower(f.cls), lm = ascii_lower(f.message);
    f.timeout = contains(lc, "timeout") || contains(lm, "timeout") || contains(lm, "timed out");
    f.network = contains(f.cls, "RemoteProtocolError") || contains(f.cls, "ReadError") ||
                contains(f.cls, "ConnectError") || contains(f.cls, "ConnectTimeout");
  }
  f.duration = as_i64(c.duration_ms).value_or(0);
  return f;
}

bool output_zero(const Json& output) {
  if (!output.is_object()) return false;
  for (const auto& [k, v] : output.items()) {
    if (auto n = as_i64(v)) return *n == 0;
  }
  return false;
}

enum class Phase { Load, Sizing, Other };

Phase timing_phase(const CallRecord& c, int64_t duration) {
  auto ttft = as_i64(c.ttft_ms);
  if (!ttft || *ttft < 0) return Phase::Load;
  if (duration < 1) return Phase::Sizing;
  if (static_cast<double>(duration) < static_cast<double>(*ttft)) return Phase::Sizing;
  if (static_cast<double>(duration) * 0.5 > static_cast<double>(*ttft)) return Phase::Sizing;
  return Phase::Load;
}

Phase failure_phase(const CallRecord& c, const Facts& f) {
  std::string_view status = string_or_empty(c.llm_status);
  if (!status.empty()) {
    if (status == "LOAD") return Phase::Load;
    if (status == "CAP_HIT" || status == "PARSE_ERROR" || status == "TIMEOUT_WITH_TOKENS") return Phase::Sizing;
    return Phase::Other;
  }
  std::string_view cls = f.cls, msg = f.message;
  if (ends_with(cls, "_CapHitResponse") || ends_with(cls, "_ParseError")) return Phase::Sizing;
  if (ends_with(cls, "_SuccessEmpty")) return Phase::Other;
  if (ends_with(cls, "_EmptyResponse") || ends_with(cls, "_InterruptedResponse")) return Phase::Load;
  if (ends_with(cls, "_ErraticResponse")) {
    if (c.parse_error || contains(msg, "parse_error")) return Phase::Sizing;
    if (c.empty_response || contains(msg, "empty_response") || c.interrupted || contains(msg, "interrupted"))
      return Phase::Load;
    return Phase::Sizing;
  }
  if (ends_with(cls, "_WorkloadNeeded")) return Phase::Sizing;
  if (f.timeout || f.network) return f.network ? Phase::Load : timing_phase(c, f.duration);
  for (const char* name :
       {"RateLimitError", "InternalServerError", "APIConnectionError", "AttestationFlake", "TinfoilRouterUnavailable",
        "ConnectionError", "ConnectionResetError", "ConnectionAbortedError"})
    if (contains(cls, name)) return Phase::Load;
  return Phase::Other;
}

}  // namespace

std::string call_outcome(const CallRecord& c) {
  if (c.skipped) return "skipped";
  if (c.pending) return "pending";
  if (c.aborted) return "aborted";
  Facts f = facts_of(c);
  if (f.succeeded) {
    if (f.length_stop) return "cap_hit (sizing)";
    if (c.parse_error) return "parse_error (sizing)";
    if (c.empty_response) return "empty_response (load)";
    if (output_zero(c.output)) return "success_empty";
    return "success";
  }
  Phase phase = failure_phase(c, f);
  if (ends_with(f.cls, "_CapHitResponse") || f.length_stop) return "cap_hit (sizing)";
  if (c.parse_error || contains(f.message, "parse_error")) return "parse_error (sizing)";
  if (c.empty_response || contains(f.message, "empty_response")) return "empty_response (load)";
  if (c.interrupted || contains(f.message, "interrupted"))
    return phase == Phase::Sizing ? "interrupted (sizing)" : "interrupted (load)";
  if (ends_with(f.cls, "_SuccessEmpty") || contains(f.message, "success_empty")) return "success_empty";
  if (f.timeout) return phase == Phase::Sizing ? "timeout (sizing)" : "timeout (load)";
  switch (phase) {
    case Phase::Load: return "failed (load)";
    case Phase::Sizing: return "failed (sizing)";
    case Phase::Other: break;
  }
  return "failed (other)";
}

const char* chain_success_label(const CallRecords& calls, const CallIndex& by_id, size_t leaf) {
  bool sampled = false, reasoning_off = false;
  // At most 64 ids are visited: a linear search beats hashing them.
  std::array<std::string_view, 64> visited;
  size_t visited_count = 0;
  size_t current = leaf;
  while (true) {
    const CallRecord& c = calls[current];
    std::string_view id = c.call_id;
    if (std::find(visited.begin(), visited.begin() + visited_count, id) != visited.begin() + visited_count) break;
    visited[visited_count++] = id;
    std::string_view category = string_or_empty(c.category);
    if (contains(category, "/sample-")) sampled = true;
    else if (contains(category, "/reasoning-off")) reasoning_off = true;
    if (!c.retry_of_call_id || !c.retry_of_call_id->is_string() || visited_count >= 64) break;
    auto it = by_id.find(c.retry_of_call_id->get_ref<const std::string&>());
    if (it == by_id.end()) break;
    current = it->second;
  }
  if (sampled) return "success_sampled";
  if (reasoning_off) return "success_reasoning_off";
  return "success";
}

std::optional<WarningKind> warning_kind(std::string_view o) {
  if (starts_with(o, "cap_hit")) return WarningKind::CapHits;
  if (starts_with(o, "empty_response")) return WarningKind::EmptyResponses;
  if (starts_with(o, "interrupted")) return WarningKind::Interrupted;
  if (starts_with(o, "timeout")) return WarningKind::Timeouts;
  if (o == "success_empty") return WarningKind::SuccessEmpty;
  if (starts_with(o, "parse_error")) return WarningKind::ParseErrors;
  if (o == "success_sampled") return WarningKind::Sampled;
  if (o == "success_reasoning_off") return WarningKind::ReasoningOff;
  if (starts_with(o, "failed")) return WarningKind::Failed;
  return std::nullopt;
}

Json warnings_object(const WarningCounts& n) {
  auto at = [&](WarningKind k) { return n[static_cast<size_t>(k)]; };
  Json warnings = Json::object();
  append_new(warnings, "cap_hits", at(WarningKind::CapHits));
  append_new(warnings, "empty_responses", at(WarningKind::EmptyResponses));
  append_new(warnings, "interrupted", at(WarningKind::Interrupted));
  append_new(warnings, "input_overflows", uint64_t{0});
  append_new(warnings, "timeouts", at(WarningKind::Timeouts));
  append_new(warnings, "success_empty", at(WarningKind::SuccessEmpty));
  append_new(warnings, "parse_errors", at(WarningKind::ParseErrors));
  append_new(warnings, "sampled", at(WarningKind::Sampled));
  append_new(warnings, "reasoning_off", at(WarningKind::ReasoningOff));
  append_new(warnings, "failed", at(WarningKind::Failed));
  return warnings;
}

bool names_a_call(const CallRecord& c) { return c.retry_of_call_id && c.retry_of_call_id->is_string(); }

namespace {

// Relabels the successful last attempts of retry chains that sampled or turned reasoning off;
// returns which calls are chain leaves.
std::vector<bool> relabel_retry_chains(CallRecords& calls, const CallIndex& by_id) {
  // A call is a leaf unless some call names it in "retry_of_call_id".
  std::vector<bool> leaf(calls.size(), true);
  for (const auto& c : calls) {
    if (!names_a_call(c)) continue;
    auto it = by_id.find(c.retry_of_call_id->get_ref<const std::string&>());
    if (it != by_id.end()) leaf[it->second] = false;
  }
  for (size_t i = 0; i < calls.size(); ++i)
    if (leaf[i] && calls[i].outcome == "success") calls[i].outcome = chain_success_label(calls, by_id, i);
  return leaf;
}

struct StageTotals {
  uint64_t total = 0, failed = 0, aborted = 0, skipped = 0, pending = 0, cached = 0;
  std::array<uint64_t, kOutcomes.size()> outcomes{};
  std::vector<int64_t> durations, ttfts;
  __int128 reasoning = 0;
  std::vector<std::string> models;
};

size_t outcome_index(const std::string& outcome) {
  for (size_t i = 0; i < kOutcomes.size(); ++i)
    if (outcome == kOutcomes[i]) return i;
  return 0;
}

Json median_json(std::vector<int64_t>& values) {
  auto m = median_i64(std::move(values));
  return m ? Json(*m) : Json(nullptr);
}

Json stage_json(const std::string& name, StageTotals& s) {
  Json e = Json::object();
  append_new(e, "name", name);
  append_new(e, "calls_total", s.total);
  append_new(e, "calls_failed", s.failed);
  append_new(e, "calls_aborted", s.aborted);
  append_new(e, "calls_skipped", s.skipped);
  append_new(e, "calls_pending", s.pending);
  append_new(e, "calls_cached", s.cached);
  Json outcomes = Json::object();
  for (size_t i = 0; i < kOutcomes.size(); ++i) append_new(outcomes, kOutcomes[i], s.outcomes[i]);
  append_new(e, "outcomes", std::move(outcomes));
  append_new(e, "duration_ms", Json{{"median", median_json(s.durations)}});
  append_new(e, "ttft_ms", Json{{"median", median_json(s.ttfts)}});
  Json reasoning = nullptr;
  if (s.reasoning >= 1) reasoning = s.reasoning > INT64_MAX ? INT64_MAX : static_cast<int64_t>(s.reasoning);
  append_new(e, "reasoning_tokens", Json{{"total", std::move(reasoning)}});
  append_new(e, "models_used", Json(s.models));
  return e;
}

}  // namespace

Json record_json(CallRecord& c, Json r) {
  append_new(r, "call_id", std::move(c.call_id));
  append_new(r, "stage", std::move(c.stage));
  append_new(r, "category", std::move(c.category));
  append_new(r, "model", std::move(c.model));
  append_new(r, "started_at_iso", std::move(c.started_at_iso));
  append_new(r, "template_hash", std::move(c.template_hash));
  if (c.budget) append_new(r, "budget", std::move(*c.budget));
  if (c.request_extras) append_new(r, "request_extras", std::move(*c.request_extras));
  if (c.attempt) append_new(r, "attempt", std::move(*c.attempt));
  if (c.retry_of_call_id) append_new(r, "retry_of_call_id", std::move(*c.retry_of_call_id));
  if (c.retry_delay_ms) append_new(r, "retry_delay_ms", std::move(*c.retry_delay_ms));
  append_new(r, "mode", std::move(c.mode));
  append_new(r, "provider", std::move(c.provider));
  append_new(r, "duration_ms", std::move(c.duration_ms));
  append_new(r, "success", std::move(c.success));
  append_new(r, "error", std::move(c.error));
  append_new(r, "prompt_tokens", std::move(c.prompt_tokens));
  append_new(r, "completion_tokens", std::move(c.completion_tokens));
  append_new(r, "reasoning_tokens", std::move(c.reasoning_tokens));
  append_new(r, "reasoning_tokens_source", std::move(c.reasoning_tokens_source));
  append_new(r, "content_tokens", std::move(c.content_tokens));
  append_new(r, "finish_reason", std::move(c.finish_reason));
  append_new(r, "ttft_ms", std::move(c.ttft_ms));
  append_new(r, "ttfr_ms", std::move(c.ttfr_ms));
  append_new(r, "last_token_ms", std::move(c.last_token_ms));
  append_new(r, "max_tokens_reserved", std::move(c.max_tokens_reserved));
  append_new(r, "input", std::move(c.input));
  append_new(r, "output", std::move(c.output));
  append_new(r, "aborted", c.aborted);
  append_new(r, "skipped", c.skipped);
  append_new(r, "cached", c.cached);
  append_new(r, "cycle_seq", c.cycle_seq);
  append_new(r, "cache_key", std::move(c.cache_key));
  append_new(r, "parse_error", c.parse_error);
  append_new(r, "empty_response", c.empty_response);
  append_new(r, "interrupted", c.interrupted);
  for (uint8_t i = 0; i < c.late_count; ++i) {
    switch (c.late[i]) {
      case CallRecord::LlmStatus: append_new(r, "llm_status", std::move(c.llm_status)); break;
      case CallRecord::FullPrompt: append_new(r, "full_prompt", std::move(c.full_prompt)); break;
      case CallRecord::FullResponse: append_new(r, "full_response", std::move(c.full_response)); break;
      case CallRecord::Pending: append_new(r, "pending", c.pending); break;
    }
  }
  append_new(r, "outcome", std::move(c.outcome));
  return r;
}

namespace {

// Classifies every call and relabels retry-chain leaves; returns which calls are chain leaves.
std::vector<bool> classify(CallRecords& calls, const CallIndex& index) {
  parallel_ranges(calls.size(), 20000, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) calls[i].outcome = call_outcome(calls[i]);
  });
  return relabel_retry_chains(calls, index);
}

// Warnings count the last attempt of every chain once.
Json warnings_json(const CallRecords& calls, const std::vector<bool>& leaf) {
  WarningCounts counts{};
  for (size_t i = 0; i < calls.size(); ++i)
    if (leaf[i])
      if (auto kind = warning_kind(calls[i].outcome)) ++counts[static_cast<size_t>(*kind)];
  return warnings_object(counts);
}

}  // namespace

Json summarize_warnings(CallRecords& calls, const CallIndex& index) {
  std::vector<bool> leaf = classify(calls, index);
  return warnings_json(calls, leaf);
}

Json summarize(CallRecords& calls, const CallIndex& index) {
  std::vector<bool> leaf = classify(calls, index);
  // Counted before the records take the outcomes away.
  Json warnings = warnings_json(calls, leaf);
  std::map<std::string, StageTotals> stages;
  uint64_t failed = 0, aborted = 0, skipped = 0, pending = 0, cached = 0;
  for (const auto& c : calls) {
    StageTotals& s = stages[c.stage.is_string() ? c.stage.get<std::string>() : std::string("unknown")];
    ++s.total;
    if (c.skipped) ++s.skipped, ++skipped;
    else if (c.pending) ++s.pending, ++pending;
    else if (c.aborted) ++s.aborted, ++aborted;
    else if (!is_true(c.success)) ++s.failed, ++failed;
    if (c.cached) ++s.cached, ++cached;
    ++s.outcomes[outcome_index(c.outcome)];
    if (auto d = as_i64(c.duration_ms)) s.durations.push_back(*d);
    if (auto t = as_i64(c.ttft_ms)) s.ttfts.push_back(*t);
    if (auto r = as_i64(c.reasoning_tokens)) s.reasoning += *r;
    if (c.model.is_string()) {
      const std::string& m = c.model.get_ref<const std::string&>();
      if (std::find(s.models.begin(), s.models.end(), m) == s.models.end()) s.models.push_back(m);
    }
  }

  uint64_t n = calls.size();
  uint64_t unsuccessful = pending + skipped + aborted + failed;
  Json out = Json::object();
  append_new(out, "schema", "llm-stats/v1-inflight");
  append_new(out, "in_flight", true);
  Json totals = Json::object();
  append_new(totals, "calls", n);
  append_new(totals, "successful", n > unsuccessful ? n - unsuccessful : 0);
  append_new(totals, "failed", failed);
  append_new(totals, "aborted", aborted);
  append_new(totals, "skipped", skipped);
  append_new(totals, "pending", pending);
  append_new(out, "totals", std::move(totals));
  Json per_stage = Json::object();
  for (auto& [name, s] : stages) append_new(per_stage, name, stage_json(name, s));
  append_new(out, "per_stage", std::move(per_stage));
  // The records' storage is taken in one sweep, before anything is freed: interleaving these
  // allocations with the frees of building would make the allocator sweep its free lists for each.
  Json records = Json::array();
  auto& list = records.get_ref<Json::array_t&>();
  list.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    list.push_back(Json::object());
    list.back().get_ref<Json::object_t&>().reserve(41);
  }
  parallel_ranges(calls.size(), 20000, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) list[i] = record_json(calls[i], std::move(list[i]));
  });
  append_new(out, "calls", std::move(records));
  append_new(out, "totals_cached", cached);
  append_new(out, "warnings", std::move(warnings));
  return out;
}

}  // namespace llm_stats_detail
}  // namespace qm

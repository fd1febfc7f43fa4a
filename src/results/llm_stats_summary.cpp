// Call outcomes, retry chains and the per-stage and run summaries of the statistics object.
#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "results/llm_call_records.hpp"
#include "results/llm_stats.hpp"
#include "results/parallel_work.hpp"

namespace qm {

// Takes the values by copy so nth_element can reorder them. Empty input gives nothing, an odd
// count gives the middle value, and an even count averages the two middle values. For example,
// {1,9,3,7} has n=4 and its middle at index 2: nth_element puts 7 there, the largest of the two
// values before it is 3, and (3+7)/2 gives 5.
std::optional<int64_t> median_i64(std::vector<int64_t> values) {
  if (values.empty()) return std::nullopt;
  const size_t n = values.size();
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  // Afterwards the middle slot holds the value it would hold if sorted, and no value before it is
  // greater.
  std::nth_element(values.begin(), middle, values.end());
  if (n % 2 == 1) return *middle;
  // The lower middle value is the largest of those before the middle. The sum of two 64-bit
  // values needs 65 bits; the halved sum fits again.
  const int64_t lower = *std::max_element(values.begin(), middle);
  __int128 sum = static_cast<__int128>(lower) + *middle;
  // Division of the 128-bit sum truncates toward zero, so lower -3 and middle -2 give -5/2 = -2.
  return static_cast<int64_t>(sum / 2);
}

namespace llm_stats_detail {

namespace {

// The position of a name is its outcome index, used by outcome_index, outcome_name and the
// outcomes object in stage_json. Index 0, "success", is the fallback for an unknown name or index.
// The static_assert below ties the count to kOutcomeCount.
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

// Only the bytes A to Z change, so multi-byte UTF-8 sequences pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Derived once per call record by facts_of, then read by call_outcome and failure_phase. cls and
// message stay empty unless the Error field is an object.
struct Facts {
  bool succeeded = false, length_stop = false, timeout = false, network = false;
  std::string cls, message;
  int64_t duration = 0;
};

Facts facts_of(const CallRecord& c) {
  Facts f;
  const bool error_object = c.is_object(Field::Error);
  // A record with Success true that still holds an error object counts as failed.
  f.succeeded = c.is_true(Field::Success) && !error_object;
  f.length_stop = c.text(Field::FinishReason) == std::optional<std::string_view>("length");
  if (error_object) std::tie(f.cls, f.message) = error_class_and_message(c.held(Field::Error));
  // timeout matches the class or the message without regard to case; network matches exact class
  // names, case included.
  if (!f.cls.empty()) {
    std::string lc = ascii_lower(f.cls), lm = ascii_lower(f.message);
    f.timeout = contains(lc, "timeout") || contains(lm, "timeout") || contains(lm, "timed out");
    f.network = contains(f.cls, "RemoteProtocolError") || contains(f.cls, "ReadError") ||
                contains(f.cls, "ConnectError") || contains(f.cls, "ConnectTimeout");
  }
  // A missing duration becomes 0, and timing_phase then reports Sizing whenever a first-token time
  // is present.
  f.duration = c.integer(Field::DurationMs).value_or(0);
  return f;
}

// True only when Output has a first integer member equal to 0; with no such member the output is
// not treated as zero.
bool output_zero(const CallRecord& c) {
  auto n = first_integer_member(c.held(Field::Output));
  return n && *n == 0;
}

enum class Phase { Load, Sizing, Other };

// Without a first-token time (or with a negative one), the failure counts as Load. A duration
// under 1 ms, one shorter than the first-token time, or one more than twice it counts as Sizing.
// With ttft 400, a duration of 700 gives 350 > 400, false, so Load; a duration of 1000 gives 500 >
// 400, so Sizing.
Phase timing_phase(const CallRecord& c, int64_t duration) {
  auto ttft = c.integer(Field::TtftMs);
  if (!ttft || *ttft < 0) return Phase::Load;
  if (duration < 1) return Phase::Sizing;
  if (static_cast<double>(duration) < static_cast<double>(*ttft)) return Phase::Sizing;
  if (static_cast<double>(duration) * 0.5 > static_cast<double>(*ttft)) return Phase::Sizing;
  return Phase::Load;
}

// A non-empty LlmStatus decides alone, and any status it does not list is Other. Without one, the
// class suffixes are checked in order, then timeout and network, then the listed load error names.
Phase failure_phase(const CallRecord& c, const Facts& f) {
  std::string_view status = c.text(Field::LlmStatus).value_or(std::string_view());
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
    // A parse error outranks empty or interrupted markers, and an erratic response with none of
    // them still counts as Sizing.
    if (c.parse_error || contains(msg, "parse_error")) return Phase::Sizing;
    if (c.empty_response || contains(msg, "empty_response") || c.interrupted || contains(msg, "interrupted"))
      return Phase::Load;
    return Phase::Sizing;
  }
  if (ends_with(cls, "_WorkloadNeeded")) return Phase::Sizing;
  // Network wins over timeout: a ConnectTimeout class sets both flags and goes to Load, while a
  // plain timeout is judged by timing_phase.
  if (f.timeout || f.network) return f.network ? Phase::Load : timing_phase(c, f.duration);
  for (const char* name :
       {"RateLimitError", "InternalServerError", "APIConnectionError", "AttestationFlake", "TinfoilRouterUnavailable",
        "ConnectionError", "ConnectionResetError", "ConnectionAbortedError"})
    if (contains(cls, name)) return Phase::Load;
  return Phase::Other;
}

}  // namespace

// Skipped, pending and aborted are decided before any fact is derived. The sampled and
// reasoning-off labels never come from here; chain_success_label gives them.
const char* call_outcome(const CallRecord& c) {
  if (c.skipped) return "skipped";
  if (c.pending) return "pending";
  if (c.aborted) return "aborted";
  Facts f = facts_of(c);
  if (f.succeeded) {
    // A success that stopped on length is reported as a cap hit even when it produced output.
    if (f.length_stop) return "cap_hit (sizing)";
    if (c.parse_error) return "parse_error (sizing)";
    if (c.empty_response) return "empty_response (load)";
    if (output_zero(c)) return "success_empty";
    return "success";
  }
  Phase phase = failure_phase(c, f);
  // The checks below run in priority order; the phase only splits the interrupted, timeout and
  // plain failure labels.
  if (ends_with(f.cls, "_CapHitResponse") || f.length_stop) return "cap_hit (sizing)";
  if (c.parse_error || contains(f.message, "parse_error")) return "parse_error (sizing)";
  if (c.empty_response || contains(f.message, "empty_response")) return "empty_response (load)";
  if (c.interrupted || contains(f.message, "interrupted"))
    return phase == Phase::Sizing ? "interrupted (sizing)" : "interrupted (load)";
  if (ends_with(f.cls, "_SuccessEmpty") || contains(f.message, "success_empty")) return "success_empty";
  // A timeout whose phase is Other is labelled as load, since only Sizing picks the sizing label.
  if (f.timeout) return phase == Phase::Sizing ? "timeout (sizing)" : "timeout (load)";
  switch (phase) {
    case Phase::Load: return "failed (load)";
    case Phase::Sizing: return "failed (sizing)";
    case Phase::Other: break;
  }
  return "failed (other)";
}

// Follows RetryOfCallId links from the leaf through by_id. Any record in the chain with a
// "/sample-" category makes the result sampled, which outranks reasoning-off. The walk ends at an
// id already seen (a loop), at a missing link, at an id not in by_id, or after 64 ids.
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
    std::string_view category = c.text(Field::Category).value_or(std::string_view());
    if (contains(category, "/sample-")) sampled = true;
    else if (contains(category, "/reasoning-off")) reasoning_off = true;
    auto retry_of = c.text(Field::RetryOfCallId);
    // Stopping at 64 keeps the next write inside the visited array.
    if (!retry_of || visited_count >= 64) break;
    auto it = by_id.find(*retry_of);
    if (it == by_id.end()) break;
    current = it->second;
  }
  if (sampled) return "success_sampled";
  if (reasoning_off) return "success_reasoning_off";
  return "success";
}

// Maps an outcome name to its warning counter. "success", "pending", "aborted" and "skipped" count
// toward none.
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
  // No outcome maps to an input overflow, so this count is always written as 0.
  append_new(warnings, "input_overflows", uint64_t{0});
  append_new(warnings, "timeouts", at(WarningKind::Timeouts));
  append_new(warnings, "success_empty", at(WarningKind::SuccessEmpty));
  append_new(warnings, "parse_errors", at(WarningKind::ParseErrors));
  append_new(warnings, "sampled", at(WarningKind::Sampled));
  append_new(warnings, "reasoning_off", at(WarningKind::ReasoningOff));
  append_new(warnings, "failed", at(WarningKind::Failed));
  return warnings;
}

static_assert(kOutcomes.size() == kOutcomeCount);

// An index past the table falls back to "success" instead of reading beyond it.
const char* outcome_name(size_t index) { return kOutcomes[index < kOutcomes.size() ? index : 0]; }

// An unknown name returns 0, the index of "success".
size_t outcome_index(std::string_view outcome) {
  for (size_t i = 0; i < kOutcomes.size(); ++i)
    if (outcome == kOutcomes[i]) return i;
  return 0;
}

namespace {

// The vector is moved out and left empty or unspecified; an empty vector gives JSON null.
Json median_json(std::vector<int64_t>& values) {
  auto m = median_i64(std::move(values));
  return m ? Json(*m) : Json(nullptr);
}

}  // namespace

// Takes the totals by non-const reference because building the medians consumes s.durations and
// s.ttfts. Every outcome is written, zeros included, in table order.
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
  // A total below 1 is written as null, and one above INT64_MAX is clamped to INT64_MAX.
  if (s.reasoning >= 1) reasoning = s.reasoning > INT64_MAX ? INT64_MAX : static_cast<int64_t>(s.reasoning);
  append_new(e, "reasoning_tokens", Json{{"total", std::move(reasoning)}});
  append_new(e, "models_used", Json(s.models));
  return e;
}

}  // namespace llm_stats_detail
}  // namespace qm

/*
 * Sorts each LLM call record into one of seventeen outcome labels and the warning kinds those
 * labels count as, then turns the calls of a run into a per-stage summary. It also groups calls
 * into retry chains ordered for display. CallTableBuilder takes call-log and payload lines as they
 * arrive, then `settle` decides each call's pending, aborted or skipped state and outcome.
 * `settle` also arranges the chains into slots, with all embeddings chains under one group row,
 * and stamps changed rows and chains with the next version. Per-stage counters are kept by taking
 * away a call's old settled values and adding its new ones, so only dirty stages are rewritten.
 * FollowedCallTable feeds the builder from a run folder's files and settles it only when lines,
 * the pause flag or the skipped folder changed.
 */
#include "results/calls/call_table.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_set>

#include <unicode/ucol.h>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "results/result_files.hpp"
#include "storage/json_line_parser.hpp"
#include "storage/run_state.hpp"
#include "storage/text_helpers.hpp"
#include "storage/timestamps.hpp"

namespace qm {

// ---- outcomes and the per-stage summary

std::optional<int64_t> median_i64(std::vector<int64_t> values) {
  // An empty list has no median. The vector is taken by value, so reordering it never touches the
  // caller's.
  if (values.empty()) return std::nullopt;
  const size_t n = values.size();
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  // nth_element puts the (n/2)-th smallest value at `middle` and only values not above it before
  // it. For [5,1,3], n/2 is 1, so the result is 3.
  std::nth_element(values.begin(), middle, values.end());
  if (n % 2 == 1) return *middle;
  // The lower middle value is the largest of those before the middle. The sum of two 64-bit
  // values needs 65 bits; the halved sum fits again.
  const int64_t lower = *std::max_element(values.begin(), middle);
  __int128 sum = static_cast<__int128>(lower) + *middle;
  // Even count: for [4,1,3,2] the middle holds 3 and the largest before it is 2, so the result is
  // 5/2 = 2. The division truncates toward zero, so {-3,-2} gives -2.
  return static_cast<int64_t>(sum / 2);
}

namespace llm_stats_detail {

namespace {

// The order is part of the output. Index 0 ("success") is what outcome_name and outcome_index fall
// back to and what settle_call tests before relabelling a leaf. stage_json writes the outcomes in
// this order, and kLeafWarnings is indexed by it.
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

// Only ASCII A-Z are lowered. Every other byte, UTF-8 included, is copied as it is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What facts_of reads once from a record so that call_outcome and failure_phase share it; cls and
// message stay empty unless the record's error is an object.
struct Facts {
  bool succeeded = false, length_stop = false, timeout = false, network = false;
  std::string cls, message;
};

// A call counts as succeeded only when its success field is true and no error object is present.
Facts facts_of(const CallRecord& c) {
  Facts f;
  const bool error_object = c.is_object(Field::Error);
  f.succeeded = c.is_true(Field::Success) && !error_object;
  f.length_stop = c.text(Field::FinishReason) == std::optional<std::string_view>("length");
  if (error_object) std::tie(f.cls, f.message) = error_class_and_message(c.held(Field::Error));
  // Timeout is matched without regard to case in class or message, network only by exact class
  // text. "ConnectTimeout" sets both, and failure_phase then takes it as network.
  if (!f.cls.empty()) {
    std::string lc = ascii_lower(f.cls), lm = ascii_lower(f.message);
    f.timeout = contains(lc, "timeout") || contains(lm, "timeout") || contains(lm, "timed out");
    f.network = contains(f.cls, "RemoteProtocolError") || contains(f.cls, "ReadError") ||
                contains(f.cls, "ConnectError") || contains(f.cls, "ConnectTimeout");
  }
  return f;
}

// True only when the first integer found in the held output is 0; an output with no integer is not
// zero.
bool output_zero(const CallRecord& c) {
  auto n = first_integer_member(c.held(Field::Output));
  return n && *n == 0;
}

enum class Phase { Load, Sizing, Other };

// Without a time to first token, or with a negative one, the call never got going: Load. Otherwise
// Sizing when the duration is under 1 ms, shorter than ttft, or more than twice ttft. For example,
// ttft 400 and duration 1000 gives 500 > 400, so Sizing; duration 700 gives 350, so Load.
Phase timing_phase(const CallRecord& c, int64_t duration) {
  auto ttft = c.integer(Field::TtftMs);
  if (!ttft || *ttft < 0) return Phase::Load;
  if (duration < 1) return Phase::Sizing;
  if (static_cast<double>(duration) < static_cast<double>(*ttft)) return Phase::Sizing;
  if (static_cast<double>(duration) * 0.5 > static_cast<double>(*ttft)) return Phase::Sizing;
  return Phase::Load;
}

// An explicit status decides first, and any status not named here is Other. After that the checks
// go error-class suffix, erratic sub-cases, timeout or network, then known load-side class names.
// The first match wins.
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
    if (c.parse_error || contains(msg, "parse_error")) return Phase::Sizing;
    if (c.empty_response || contains(msg, "empty_response") || c.interrupted || contains(msg, "interrupted"))
      return Phase::Load;
    return Phase::Sizing;
  }
  if (ends_with(cls, "_WorkloadNeeded")) return Phase::Sizing;
  // A network class always means Load; a timeout alone is placed by timing_phase from its
  // duration, 0 when missing.
  if (f.timeout || f.network)
    return f.network ? Phase::Load : timing_phase(c, c.integer(Field::DurationMs).value_or(0));
  for (const char* name :
       {"RateLimitError", "InternalServerError", "APIConnectionError", "AttestationFlake", "TinfoilRouterUnavailable",
        "ConnectionError", "ConnectionResetError", "ConnectionAbortedError"})
    if (contains(cls, name)) return Phase::Load;
  return Phase::Other;
}

}  // namespace

// The flags that settle_call sets win over everything else, in the order skipped, pending,
// aborted. A succeeded call is still labelled by its worst sign: a length stop beats parse error,
// which beats empty response, which beats zero output.
const char* call_outcome(const CallRecord& c) {
  if (c.skipped) return "skipped";
  if (c.pending) return "pending";
  if (c.aborted) return "aborted";
  Facts f = facts_of(c);
  if (f.succeeded) {
    if (f.length_stop) return "cap_hit (sizing)";
    if (c.parse_error) return "parse_error (sizing)";
    if (c.empty_response) return "empty_response (load)";
    if (output_zero(c)) return "success_empty";
    return "success";
  }
  // The phase is worked out once and only breaks ties for interrupted, timeout and plain failures.
  // Cap hit, parse error, empty response and success_empty labels ignore it.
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

// Maps an outcome label to its warning by prefix; "success", "pending", "aborted" and "skipped"
// raise no warning.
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

// The keys come in a fixed order; "input_overflows" is always 0 because no outcome maps to it.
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

static_assert(kOutcomes.size() == kOutcomeCount);

// An index past the table reads as "success".
const char* outcome_name(size_t index) { return kOutcomes[index < kOutcomes.size() ? index : 0]; }

// A name not in the table returns 0, so it counts as "success".
size_t outcome_index(std::string_view outcome) {
  for (size_t i = 0; i < kOutcomes.size(); ++i)
    if (outcome == kOutcomes[i]) return i;
  return 0;
}

namespace {

// The vector is moved into median_i64, so the caller's copy is left moved from. refresh_stages
// builds a fresh StageTotals for each write.
Json median_json(std::vector<int64_t>& values) {
  auto m = median_i64(std::move(values));
  return m ? Json(*m) : Json(nullptr);
}

}  // namespace

// Writes one stage's entry: the counters, every outcome name with its count (zeros included), the
// medians (null when empty) and the models.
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
  // The reasoning total is null when it is under 1 and is capped at INT64_MAX above that.
  if (s.reasoning >= 1) reasoning = s.reasoning > INT64_MAX ? INT64_MAX : static_cast<int64_t>(s.reasoning);
  append_new(e, "reasoning_tokens", Json{{"total", std::move(reasoning)}});
  append_new(e, "models_used", Json(s.models));
  return e;
}

}  // namespace llm_stats_detail
}  // namespace qm

namespace qm::llm_stats_detail {

// ---- the builder

namespace {

// Each entry name in this folder is read by follow as the id of a skipped call.
constexpr const char* kSkippedFolder = "skipped_calls";

// Milliseconds from start to the end, floored at 0; 0 when either stamp does not parse.
int64_t elapsed_ms_to(std::optional<std::string_view> started_at, std::optional<int64_t> end) {
  // Either stamp missing, or a start that does not parse, gives 0.
  if (!started_at || !end) return 0;
  auto start = iso_delta_ms::parse(std::string(*started_at));
  if (!start) return 0;
  int64_t diff;
  // When the subtraction overflows, the sign of the true difference picks between INT64_MAX and 0.
  if (__builtin_sub_overflow(*end, *start, &diff)) return *end > *start ? INT64_MAX : 0;
  return std::max<int64_t>(diff, 0);
}

// The reference is ISO text; if it does not parse the result is 0.
int64_t elapsed_ms(std::optional<std::string_view> started_at, const std::string& reference) {
  return elapsed_ms_to(started_at, iso_delta_ms::parse(reference));
}

// Calls without a stage are pooled under "unknown".
std::string_view stage_key(const CallRecord& c) { return c.text(Field::Stage).value_or("unknown"); }

bool is_embeddings(const CallRecord& c) { return c.text(Field::Stage) == std::string_view(kEmbeddingsStage); }

// An empty retry id is treated as no retry at all.
std::optional<std::string_view> retry_target(const CallRecord& c) {
  auto id = c.text(Field::RetryOfCallId);
  if (id && id->empty()) return std::nullopt;
  return id;
}

// Whether a held value is an array or a string: a captured prompt or answer.
bool held_array(std::string_view held) { return !held.empty() && held[0] == '['; }
bool held_string(std::string_view held) { return !held.empty() && held[0] == 's'; }

}  // namespace

Json embeddings_group(size_t count, size_t passed, size_t failed, double prompt_tokens, const Json& model,
                      const Json& mode) {
  Json group = Json::object();
  group["count"] = count;
  group["passed"] = passed;
  group["failed"] = failed;
  if (prompt_tokens == static_cast<double>(static_cast<int64_t>(prompt_tokens)))
    group["prompt_tokens"] = static_cast<int64_t>(prompt_tokens);
  else group["prompt_tokens"] = prompt_tokens;
  group["model"] = model;
  group["mode"] = mode;
  return group;
}

namespace {

// Retry chains over the calls 0..count-1 as build_chains describes them, handed to emit (a
// pointer to the members, leaf first, and their count) in display order. listed(i) whether the
// table counts a call, retried(i) whether a listed call's id is retried by a listed call,
// parent(i) the call it retries (nothing at an unknown id), id(i) its id.
template <class Listed, class Retried, class Parent, class Id, class Emit>
void arrange_chains(size_t count, Listed listed, Retried retried, Parent parent, Id id, Emit emit) {
  // One chain: [start, end) in `members`, the display position it sorts by, and its leaf call.
  struct Built {
    size_t start, end, pos, leaf;
  };
  std::vector<size_t> members;  // every chain's, one after the other
  std::vector<Built> built;
  members.reserve(count);
  built.reserve(count);
  constexpr uint32_t kNone = UINT32_MAX;
  // For each root call, the position of the first leaf whose chain reached it.
  std::vector<uint32_t> first_leaf_of_root(count, kNone);
  bool shared_roots = false;
  size_t pos = 0;
  // Positions count every listed call, retried ones included. With calls 0, 1 and 2, where 2
  // retries 0: call 1 gets chain [1] at position 1 and call 2 gets chain [2,0] at position 2.
  for (size_t leaf = 0; leaf < count; ++leaf) {
    if (!listed(leaf)) continue;
    const size_t at_pos = pos++;
    // A retried call is never a leaf; it appears only inside the chains of the calls that retry
    // it.
    if (retried(leaf)) continue;
    const size_t start = members.size();
    members.push_back(leaf);
    size_t at = leaf;
    // The parent walk stops at an unknown id or at a call already in this chain, so a retry loop
    // ends instead of running forever.
    while (const auto next = parent(at)) {
      if (std::find(members.begin() + static_cast<ptrdiff_t>(start), members.end(), *next) != members.end()) break;
      members.push_back(*next);
      at = *next;
    }
    // The last member reached is the root.
    uint32_t& first = first_leaf_of_root[members.back()];
    if (first == kNone) first = static_cast<uint32_t>(at_pos);
    else shared_roots = true;
    built.push_back(Built{start, members.size(), first, leaf});
  }
  // Leaves that share a root share a position; their ids then compare as the page's locale
  // compares text (only such ties need the collator).
  UCollator* collator = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  auto before = [&](const Built& x, const Built& y) {
    if (x.pos != y.pos) return x.pos < y.pos;
    const std::string_view a = id(x.leaf), b = id(y.leaf);
    if (a == b) return false;
    // The collator is opened lazily, at most once, and only when two distinct ids tie on position.
    // If opening fails, `status` stays failed and byte order is used from then on.
    if (!collator && U_SUCCESS(status)) collator = ucol_open("en", &status);
    if (!collator || U_FAILURE(status)) return a < b;
    UErrorCode cmp = U_ZERO_ERROR;
    return ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                            static_cast<int32_t>(b.size()), &cmp) == UCOL_LESS;
  };
  // Only leaves that share a root can come out of order.
  if (shared_roots) std::stable_sort(built.begin(), built.end(), before);
  // The collator is closed here, after the sort is done.
  if (collator) ucol_close(collator);
  // The pointer passed to emit is into a local vector, so emit must copy what it keeps.
  for (const Built& b : built) emit(members.data() + b.start, b.end - b.start);
}

}  // namespace

// Uses the caller's find and retried callbacks when both are given. Otherwise it builds an id map
// and a set of retried ids from the listed calls only.
std::vector<std::vector<size_t>> build_chains(const ChainSource& src) {
  std::unordered_map<std::string_view, size_t> by_id;  // a later duplicate wins
  std::unordered_set<std::string_view> retried;
  // The scan over the calls runs only when at least one callback is missing.
  if (!src.find || !src.retried)
    for (size_t i = 0; i < src.count; ++i) {
      if (!src.listed(i)) continue;
      if (!src.find)
        if (auto id = src.id(i)) by_id[*id] = i;
      if (!src.retried)
        if (auto r = src.retry_of(i)) retried.insert(*r);
    }
  auto find = [&](std::string_view id) -> std::optional<size_t> {
    if (src.find) return src.find(id);
    auto it = by_id.find(id);
    return it == by_id.end() ? std::nullopt : std::optional<size_t>(it->second);
  };
  std::vector<std::vector<size_t>> chains;
  arrange_chains(
      src.count, [&](size_t i) { return src.listed(i); },
      [&](size_t i) {
        if (src.retried) return src.retried(i);
        const auto id = src.id(i);
        return id && retried.count(*id) > 0;
      },
      [&](size_t i) -> std::optional<size_t> {
        const auto r = src.retry_of(i);
        return r ? find(*r) : std::nullopt;
      },
      [&](size_t i) { return src.id(i).value_or(std::string_view()); },
      [&](const size_t* members, size_t n) { chains.emplace_back(members, members + n); });
  return chains;
}

// Only takes the lines in; nothing is settled until settle runs, which FollowedCallTable::follow
// starts through its unsettled_ flag.
void CallTableBuilder::take_log(std::string_view lines) {
  // The calls are taken piece by piece, while the values of those a piece began are still warm.
  continue_call_log(replay_, lines, &touched_, [this] { take_new_calls(); });
}

// Grows every per-call array to the new call count. New calls start at row version 0, with no
// retries naming them and no cached parent.
void CallTableBuilder::take_new_calls() {
  const size_t before = settled_.size();
  const size_t after = replay_.calls.size();
  // No new calls: the arrays are already the right size.
  if (before == after) return;
  settled_.resize(after);
  row_version_.resize(after, 0);
  named_.resize(after, 0);
  named_call_.resize(after, kNoCall);
  links_.resize(after);
  with_io_.resize(after, false);
  stage_of_.resize(after, nullptr);
  for (size_t i = before; i < after; ++i) {
    const CallRecord& c = replay_.calls[i];
    // Example: call B with retry id "A" arrives before A does, so named_early_["A"] becomes 1.
    // When A arrives, named_[A] takes that 1 and A is no longer a leaf.
    if (auto it = named_early_.empty() ? named_early_.end() : named_early_.find(c.call_id); it != named_early_.end()) {
      // Retries named this call before it began: their chains reach through it now.
      named_[i] += it->second;
      named_early_.erase(it);
      restructured_ = true;
    }
    // A named parent that is already known gets its count raised and the link cached. An unknown
    // one is counted under its id until it shows up. Either way the chains must be rearranged.
    if (auto named = c.text(Field::RetryOfCallId)) {
      const std::string_view parent = *named;
      if (auto p = replay_.index.find(parent); p != replay_.index.end()) {
        ++named_[p->second];
        named_call_[i] = static_cast<uint32_t>(p->second);
      } else {
        ++named_early_[std::string(parent)];
      }
      restructured_ = true;
    }
    // Calls of one stage mostly come together: the last call's stage is tried first.
    const std::string_view key = stage_key(c);
    // The last stage found is reused when the name matches, skipping the lookup for runs of calls
    // from one stage.
    Stage* stage_at = i > 0 && stage_of_[i - 1] && last_stage_name_ == key ? stage_of_[i - 1] : nullptr;
    if (!stage_at) {
      auto at = stages_.find(key);
      if (at == stages_.end()) at = stages_.emplace(std::string(key), Stage{}).first;
      stage_at = &at->second;
      last_stage_name_ = at->first;
    }
    Stage& stage = *stage_at;
    // A stage's members stay in call order, which refresh_stages relies on to list models in
    // first-seen order.
    stage.members.push_back(i);
    stage_of_[i] = &stage;
  }
}

// A later payload line for the same call replaces its prompt or response. response_first records
// that a response came before any prompt. Only calls already known are pushed into touched_, so
// settle recomputes whether they carry captured I/O.
void CallTableBuilder::take_payloads(std::string_view lines) {
  for (PayloadLine& line : payload_lines(lines)) {
    Payload& p = payloads_[line.call_id];
    if (line.full_prompt) p.prompt = std::move(line.full_prompt);
    if (line.full_response) {
      if (!p.prompt) p.response_first = true;
      p.response = std::move(line.full_response);
    }
    if (auto it = replay_.index.find(line.call_id); it != replay_.index.end()) touched_.push_back(it->second);
  }
}

// The empty check skips the hash lookup for runs without payloads.
const CallTableBuilder::Payload* CallTableBuilder::payload_of(const CallRecord& c) const {
  if (payloads_.empty()) return nullptr;
  auto it = payloads_.find(c.call_id);
  return it == payloads_.end() ? nullptr : &it->second;
}

std::optional<size_t> CallTableBuilder::position_of(std::string_view call_id) const {
  auto it = replay_.index.find(call_id);
  if (it == replay_.index.end()) return std::nullopt;
  return it->second;
}

// Id 0 means no model; real ids start at 1 and index models_ at id - 1, so the first model seen
// gets 1.
uint32_t CallTableBuilder::model_id(const CallRecord& c) {
  auto model = c.text(Field::Model);
  if (!model) return 0;
  // Calls mostly name the model of the call before them.
  if (last_model_ && models_[last_model_ - 1] == *model) return last_model_;
  auto it = model_ids_.find(*model);
  if (it == model_ids_.end()) {
    it = model_ids_.emplace(std::string(*model), static_cast<uint32_t>(models_.size() + 1)).first;
    models_.push_back(it->first);
  }
  return last_model_ = it->second;
}

// The cached index is trusted only while that call still carries the named id. Otherwise the index
// is searched and the cache updated.
std::optional<size_t> CallTableBuilder::named_call(size_t i) {
  auto named = replay_.calls[i].text(Field::RetryOfCallId);
  if (!named) return std::nullopt;
  // The call found last time, while it still has that id (ids keep their call once seen).
  uint32_t& at = named_call_[i];
  if (at != kNoCall && replay_.calls[at].call_id == *named) return at;
  auto it = replay_.index.find(*named);
  // An id that is not found clears the cache, so the next look searches again.
  if (it == replay_.index.end()) {
    at = kNoCall;
    return std::nullopt;
  }
  at = static_cast<uint32_t>(it->second);
  return it->second;
}

// What a successful chain leaf is relabelled: "success_sampled", "success_reasoning_off" or
// "success" again, by the categories along the chain that "retry_of_call_id" leads back through.
const char* CallTableBuilder::chain_success_label(size_t leaf) {
  bool sampled = false, reasoning_off = false;
  // At most 64 calls are visited: a linear search beats hashing them.
  std::array<size_t, 64> visited;
  size_t visited_count = 0;
  size_t current = leaf;
  while (true) {
    if (std::find(visited.begin(), visited.begin() + visited_count, current) != visited.begin() + visited_count) break;
    visited[visited_count++] = current;
    const CallRecord& c = replay_.calls[current];
    std::string_view category = c.text(Field::Category).value_or(std::string_view());
    if (contains(category, "/sample-")) sampled = true;
    else if (contains(category, "/reasoning-off")) reasoning_off = true;
    // The cap keeps `visited` within its 64 slots.
    if (visited_count >= 64) break;
    auto next = named_call(current);
    if (!next) break;
    current = *next;
  }
  if (sampled) return "success_sampled";
  if (reasoning_off) return "success_reasoning_off";
  return "success";
}

namespace {

// The index of an outcome name that call_outcome or the chain relabelling gave: mostly the very
// text listed.
size_t index_of_outcome(const char* name) {
  for (size_t i = 0; i < kOutcomes.size(); ++i)
    if (name == kOutcomes[i]) return i;
  return outcome_index(name);
}

// The warning each outcome of a chain leaf counts as, -1 for none.
const std::array<int8_t, kOutcomeCount> kLeafWarnings = [] {
  std::array<int8_t, kOutcomeCount> warnings{};
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    auto kind = warning_kind(outcome_name(i));
    warnings[i] = kind ? static_cast<int8_t>(*kind) : int8_t{-1};
  }
  return warnings;
}();

}  // namespace

// An open call is aborted when the cycle has ended, when the run is paused, or when it began in an
// earlier cycle; otherwise it is pending. A skipped call is neither. Its running time is measured
// to the cycle end, or else to `now`.
CallTableBuilder::Settled CallTableBuilder::settle_call(size_t i, bool& changed) {
  CallRecord& c = replay_.calls[i];
  const bool stopped = replay_.cycle_end.has_value() || inputs_.paused;
  const bool skipped = !inputs_.skipped.empty() && inputs_.skipped.count(c.call_id) > 0;
  bool pending = false, aborted = false;
  Settled s;
  const bool open = c.open();
  if (open) {
    s.unfinished_ms = elapsed_ms(c.text(Field::StartedAtIso), replay_.cycle_end ? *replay_.cycle_end : inputs_.now);
    if (!skipped) {
      if (stopped || c.cycle_seq < replay_.cycle) aborted = true;
      else pending = true;
    }
  }
  // `changed` first records a flip of any of the three flags; below it also takes in outcome,
  // warning and running time.
  changed = c.skipped != skipped || c.pending != pending || c.aborted != aborted;
  c.skipped = skipped;
  c.pending = pending;
  c.aborted = aborted;
  size_t outcome = index_of_outcome(call_outcome(c));
  // A leaf is a call no other call names as its retry target. Only leaves are relabelled from
  // "success" and only leaves raise warnings, so a failure that was later retried adds no warning.
  const bool leaf = named_[i] == 0;
  if (leaf && outcome == 0) outcome = index_of_outcome(chain_success_label(i));
  s.outcome = static_cast<uint8_t>(outcome);
  if (leaf) s.warning = kLeafWarnings[outcome];
  // An open call's duration is its running time so far.
  s.duration = open ? std::optional<int64_t>(s.unfinished_ms) : c.integer(Field::DurationMs);
  // Counted by the flags first, then by the success field. A successful call with a length stop
  // therefore counts as succeeded even though its outcome is "cap_hit (sizing)".
  s.count = c.skipped                    ? Settled::Skipped
            : c.pending                  ? Settled::Pending
            : c.aborted                  ? Settled::Aborted
            : !c.is_true(Field::Success) ? Settled::Failed
                                         : Settled::Succeeded;
  s.cached = c.cached;
  s.model = model_id(c);
  s.ttft = c.integer(Field::TtftMs);
  s.reasoning = c.integer(Field::ReasoningTokens);
  // On the first settle `was` is a default Settled, so any non-default value marks the row.
  const Settled& was = settled_[i];
  changed = changed || was.unfinished_ms != s.unfinished_ms || was.outcome != s.outcome || was.warning != s.warning;
  return s;
}

// Stamps the row and every chain that contains it with version_ + 1, the version settle is about
// to move to. It also queues the row in changed_ and flags its stage for rewriting.
void CallTableBuilder::mark(size_t i) {
  row_version_[i] = version_ + 1;
  for (uint32_t k = member_of_at_[i]; k < member_of_at_[i + 1]; ++k) chain_version_[member_of_[k]] = version_ + 1;
  changed_.push_back(i);
  stage_of_[i]->dirty = true;
}

// Rebuilds every chain and slot from links_, which settle filled in, then recomputes which chains
// each call belongs to.
void CallTableBuilder::rechain() {
  const size_t n = replay_.calls.size();
  chains_.clear();
  chains_.reserve(n, n);
  arrange_chains(
      n, [](size_t) { return true; }, [this](size_t i) { return links_[i].retried; },
      [this](size_t i) -> std::optional<size_t> {
        const uint32_t p = links_[i].parent;
        return p == kNoCall ? std::nullopt : std::optional<size_t>(p);
      },
      [this](size_t i) { return std::string_view(replay_.calls[i].call_id); },
      [this](const size_t* members, size_t count) { chains_.push_back(members, count); });
  // The chains each call is a member of, call by call: counted at m + 2, summed so that m + 1
  // holds where call m's start, then moved on past each one filled in (to where the next start).
  member_of_at_.assign(n + 2, 0);
  for (size_t k = 0; k < chains_.size(); ++k)
    for (size_t m : chains_[k]) ++member_of_at_[m + 2];
  for (size_t i = 2; i < n + 2; ++i) member_of_at_[i] += member_of_at_[i - 1];
  member_of_.resize(member_of_at_[n + 1]);
  chain_version_.assign(chains_.size(), 0);
  for (size_t k = 0; k < chains_.size(); ++k)
    for (size_t m : chains_[k]) {
      member_of_[member_of_at_[m + 1]++] = static_cast<uint32_t>(k);
      // A chain's version is the newest row version among its members.
      chain_version_[k] = std::max(chain_version_[k], row_version_[m]);
    }
  // With chains [1,0] and [2,0] over 3 calls, the offsets end as [0,2,3,4]. Call 0 is then in
  // chains member_of_[0..2) = {0,1}, call 1 in {0}, and call 2 in {1}.
  member_of_at_.pop_back();
  slots_closed_.clear();
  slots_open_.clear();
  embedding_chains_.clear();
  has_group_ = false;
  group_end_ = 0;
  group_version_ = 0;
  // A chain goes under the group when its leaf is an embeddings call.
  for (size_t i = 0; i < chains_.size(); ++i) place_chain(i, links_[chains_[i].front()].embeddings);
}

// The chain's slots: a chain of the embeddings stage goes under the group row, after the
// group's other chains, so that the open group's rows stay together; any other chain last.
// Returns whether a slot was put before others rather than at the end.
bool CallTableBuilder::place_chain(size_t chain, bool embeddings) {
  const auto index = static_cast<int32_t>(chain);
  if (!embeddings) {
    slots_open_.push_back(index);
    slots_closed_.push_back(index);
    return false;
  }
  embedding_chains_.push_back(chain);
  if (!has_group_) {
    has_group_ = true;
    // The group's version is set only when the group row first appears.
    group_version_ = version_ + 1;  // the settle that places it moves the version on
    slots_closed_.push_back(kGroupSlot);
    slots_open_.push_back(kGroupSlot);
    group_end_ = slots_open_.size();
  }
  // True when some slot already sits after the group's end, so the insert moves it.
  const bool inserted = group_end_ != slots_open_.size();
  slots_open_.insert(slots_open_.begin() + static_cast<ptrdiff_t>(group_end_), index);
  ++group_end_;
  return inserted;
}

// A call that begins as a chain of its own, retrying nothing and retried by nothing, is the last
// chain in display order; returns whether its slot went before others. The calls come in order,
// each after the calls the chains were arranged for.
bool CallTableBuilder::append_chain(size_t call) {
  const size_t index = chains_.size();
  chains_.push_back(&call, 1);
  member_of_.push_back(static_cast<uint32_t>(index));
  // Keeps member_of_at_ one entry longer than the call count, so the new call's range is its
  // single chain.
  member_of_at_.push_back(static_cast<uint32_t>(member_of_.size()));
  chain_version_.push_back(row_version_[call]);
  return place_chain(index, is_embeddings(replay_.calls[call]));
}

// A global settle redoes every call. It happens on the first settle, after a chain change, on new
// paused or skipped inputs, or when the cycle or its end moved. Otherwise only touched calls are
// resettled, and untouched open calls just get their running time updated.
bool CallTableBuilder::settle(SettleInputs in) {
  const bool global = !settled_once_ || restructured_ || in.paused != inputs_.paused || in.skipped != inputs_.skipped ||
                      replay_.cycle != cycle_ || replay_.cycle_end != cycle_end_;
  // Calls before `known` already have chains; those from it on are appended as new chains.
  const size_t known = settled_once_ ? chains_call_count_ : 0;
  inputs_ = std::move(in);
  cycle_ = replay_.cycle;
  cycle_end_ = replay_.cycle_end;
  changed_.clear();

  // The calls are settled before the chains are arranged, which then read only what settling
  // noted of each call; the rows that changed are marked once the chains stand.
  // Mostly in order already: the lines touch calls in the order they began.
  if (!std::is_sorted(touched_.begin(), touched_.end())) std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  std::vector<size_t> to_mark, still_open;
  if (!global) {
    // The unfinished calls no line touched keep their outcome: only their running time moves
    // with the clock (whole seconds).
    const auto reference = iso_delta_ms::parse(replay_.cycle_end ? *replay_.cycle_end : inputs_.now);
    for (size_t i : unfinished_) {
      if (std::binary_search(touched_.begin(), touched_.end(), i)) continue;
      still_open.push_back(i);
      const int64_t ms = elapsed_ms_to(replay_.calls[i].text(Field::StartedAtIso), reference);
      // An unchanged running time leaves the row unmarked.
      if (ms == settled_[i].unfinished_ms) continue;
      settled_[i].unfinished_ms = ms;
      settled_[i].duration = ms;
      to_mark.push_back(i);
    }
  }
  auto settle_one = [&](size_t i, bool touched) {
    bool changed = false;
    Stage& stage = *stage_of_[i];
    // Adding ~0 to an unsigned counter wraps to taking one away. The call's old settled values
    // leave its stage before its new ones are counted.
    stage.count(settled_[i], ~uint64_t{0});
    settled_[i] = settle_call(i, changed);
    stage.count(settled_[i], 1);
    // A touched row is marked even when nothing settled differently, since its lines may have
    // changed what the row shows.
    if (changed || touched) to_mark.push_back(i);
    CallRecord& c = replay_.calls[i];
    if (c.open()) still_open.push_back(i);
    // Whether the call carries a captured prompt or response changes only with its lines.
    const Payload* p = payload_of(c);
    std::string_view prompt = p && p->prompt ? std::string_view(*p->prompt) : c.held(Field::FullPrompt);
    std::string_view response = p && p->response ? std::string_view(*p->response) : c.held(Field::FullResponse);
    with_io_[i] = held_array(prompt) || held_string(response);
    // What arranging the chains reads of the call.
    Link& link = links_[i];
    // Retried only when some call names it and it has an id of its own.
    link.retried = named_[i] != 0 && !c.call_id.empty();
    link.embeddings = is_embeddings(c);
    // A parent is linked only when the retry id is non-empty and names a known call.
    std::optional<size_t> parent = retry_target(c) ? named_call(i) : std::nullopt;
    link.parent = parent ? static_cast<uint32_t>(*parent) : kNoCall;
  };
  if (global) {
    // Both this loop and touched_ run in ascending order, so one iterator marks the touched calls.
    auto next_touched = touched_.begin();  // the calls ascend, as the touched ones do
    const size_t n = replay_.calls.size();
    for (size_t i = 0; i < n; ++i) {
      const bool touched = next_touched != touched_.end() && *next_touched == i;
      if (touched) ++next_touched;
      settle_one(i, touched);
    }
  } else {
    for (size_t i : touched_) settle_one(i, true);
  }
  // unfinished_ is kept ascending for the next pass.
  std::sort(still_open.begin(), still_open.end());
  unfinished_ = std::move(still_open);

  bool layout_changed = false;
  // A restructure rearranges everything and always counts as a layout change. Otherwise new calls
  // become tail chains, and only an insert before other slots changes the layout.
  if (restructured_) {
    rechain();
    layout_changed = true;
  } else {
    for (size_t i = known; i < replay_.calls.size(); ++i)
      if (append_chain(i)) layout_changed = true;
  }
  chains_call_count_ = replay_.calls.size();
  // Marking waits until the chains stand, so member_of_ already covers newly chained calls.
  for (size_t i : to_mark) mark(i);

  touched_.clear();
  restructured_ = false;
  settled_once_ = true;
  // Without changes version_ stays put, so rows and chains keep the versions they had.
  if (changed_.empty() && !layout_changed) return false;
  ++version_;
  if (layout_changed) layout_version_ = version_;
  return true;
}

// `by` is 1 to count a call, or ~0 to take it away again.
void CallTableBuilder::Stage::count(const Settled& s, uint64_t by) {
  switch (s.count) {
    case Settled::Skipped: skipped += by; break;
    case Settled::Pending: pending += by; break;
    case Settled::Aborted: aborted += by; break;
    case Settled::Failed: failed += by; break;
    // Successes get no counter; totals works them out as what is left.
    case Settled::Succeeded: break;
  }
  if (s.cached) cached += by;
  if (s.warning >= 0) warnings[static_cast<size_t>(s.warning)] += by;
}

// Only dirty stages are rebuilt, from the settled values, and their compact JSON is cached in
// stage.text.
void CallTableBuilder::refresh_stages() {
  for (auto& [name, stage] : stages_) {
    if (!stage.dirty) continue;
    StageTotals t;
    t.total = stage.members.size();
    t.failed = stage.failed;
    t.aborted = stage.aborted;
    t.skipped = stage.skipped;
    t.pending = stage.pending;
    t.cached = stage.cached;
    t.durations.reserve(stage.members.size());
    t.ttfts.reserve(stage.members.size());
    // Only the settled values are read: the records stay out of the cache.
    uint32_t last_model = 0;
    for (size_t i : stage.members) {
      const Settled& s = settled_[i];
      ++t.outcomes[s.outcome];
      if (s.duration) t.durations.push_back(*s.duration);
      if (s.ttft) t.ttfts.push_back(*s.ttft);
      if (s.reasoning) t.reasoning += *s.reasoning;
      // Repeats of the previous model id skip the search, while the search keeps models in
      // first-seen order without duplicates.
      if (s.model && s.model != last_model) {
        const std::string& model = models_[s.model - 1];
        if (std::find(t.models.begin(), t.models.end(), model) == t.models.end()) t.models.push_back(model);
        last_model = s.model;
      }
    }
    stage.text.clear();
    append_compact(stage.text, stage_json(name, t));
    stage.dirty = false;
  }
}

// Sums the per-stage warning counters kept by Stage::count; nothing is recounted from records.
Json CallTableBuilder::warnings() {
  WarningCounts counts{};
  for (const auto& [name, stage] : stages_)
    for (size_t k = 0; k < counts.size(); ++k) counts[k] += stage.warnings[k];
  return warnings_object(counts);
}

// Cached per version_. Keys come in the order calls, chains, per_stage, embeddings, full_io.
const std::string& CallTableBuilder::summary() {
  if (summary_version_ == version_) return summary_;
  refresh_stages();
  std::string& out = summary_;
  out.clear();
  bool first = true;
  append_key(out, first, "calls");
  out += std::to_string(replay_.calls.size());
  append_key(out, first, "chains");
  out += std::to_string(chains_.size());
  append_key(out, first, "per_stage");
  append_per_stage(out);

  append_key(out, first, "embeddings");
  size_t count = 0, passed = 0, failed = 0;
  double prompt_tokens = 0;
  const CallRecord* model_call = nullptr;
  // Each embeddings chain counts once through its leaf, and the first chain's leaf supplies model
  // and mode. Passed and failed count only leaves whose success field is a boolean, so they can
  // sum to less than count.
  for (size_t chain : embedding_chains_) {
    const CallRecord& leaf = replay_.calls[chains_[chain].front()];
    if (!model_call) model_call = &leaf;
    ++count;
    if (leaf.is_bool(Field::Success)) ++(leaf.is_true(Field::Success) ? passed : failed);
    if (auto n = leaf.number(Field::PromptTokens)) prompt_tokens += *n;
  }
  if (!model_call) out += "null";
  else
    append_compact(out,
                   embeddings_group(count, passed, failed, prompt_tokens, held_json(model_call->held(Field::Model)),
                                    held_json(model_call->held(Field::Mode))));

  append_key(out, first, "full_io");
  out.push_back('[');
  bool first_io = true;
  // Calls with captured I/O are listed in call order.
  for (size_t i = 0; i < with_io_.size(); ++i) {
    if (!with_io_[i]) continue;
    const CallRecord& c = replay_.calls[i];
    if (!first_io) out.push_back(',');
    first_io = false;
    out.push_back('{');
    bool first_key = true;
    append_key(out, first_key, "call_id");
    append_json_string(out, c.call_id);
    append_key(out, first_key, "stage");
    write_held(out, c.held(Field::Stage));
    append_key(out, first_key, "category");
    write_held(out, c.held(Field::Category));
    out.push_back('}');
  }
  out.push_back(']');
  summary_version_ = version_;
  return out;
}

// "successful" is the call count minus every other counter, floored at 0.
Json CallTableBuilder::totals(uint64_t& cached) {
  uint64_t failed = 0, aborted = 0, skipped = 0, pending = 0;
  cached = 0;
  for (const auto& [name, stage] : stages_) {
    failed += stage.failed;
    aborted += stage.aborted;
    skipped += stage.skipped;
    pending += stage.pending;
    cached += stage.cached;
  }
  const uint64_t n = replay_.calls.size();
  const uint64_t unsuccessful = pending + skipped + aborted + failed;
  Json totals = Json::object();
  append_new(totals, "calls", n);
  append_new(totals, "successful", n > unsuccessful ? n - unsuccessful : 0);
  append_new(totals, "failed", failed);
  append_new(totals, "aborted", aborted);
  append_new(totals, "skipped", skipped);
  append_new(totals, "pending", pending);
  return totals;
}

// Stages are written in stages_' iteration order, each as its cached text.
void CallTableBuilder::append_per_stage(std::string& out) {
  refresh_stages();
  out.push_back('{');
  bool first = true;
  for (const auto& [name, stage] : stages_) {
    append_key(out, first, name);
    out += stage.text;
  }
  out.push_back('}');
}

// ---- following a run folder's files

uint64_t next_table_serial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

// unsettled_ makes the next follow settle even when nothing else changed.
void FollowedCallTable::call_lines(std::string_view lines) {
  table_.take_log(lines);
  unsettled_ = true;
}

void FollowedCallTable::payload_lines(std::string_view lines) {
  table_.take_payloads(lines);
  unsettled_ = true;
}

// Drops everything. skipped_seen_ is reset so the next follow lists the skipped folder again, and
// a new serial makes follow report the change.
void FollowedCallTable::start_over() {
  table_ = CallTableBuilder{};
  ready_ = false;
  skipped_seen_.reset();
  paused_ = false;
  unsettled_ = false;
  skipped_.clear();
  serial_ = next_table_serial();
}

// Returns true when settling changed the table, when the table just became ready, or when
// start_over ran during the read. serial_ moves only in start_over, which is why it is compared.
bool FollowedCallTable::follow(const std::filesystem::path& run, int dir_fd, EventLogText* log,
                               LogCursor::Writer writer) {
  const bool was_ready = ready_;
  const uint64_t serial_before = serial_;
  LogFollow::Read read = logs_.read(dir_fd, log, *this, writer);
  failed_log_ = read.failed_log;
  failed_why_ = std::move(read.failed_why);
  // When the log cannot be read nothing is settled, and the result is whether the table was ready
  // before.
  if (!read.readable) return was_ready;
  // Paused is simply whether the flag file exists.
  const bool paused = path_exists(run / kPausedFlagName);
  const auto skipped = file_stamp_at(dir_fd, kSkippedFolder);
  const bool inputs_changed = paused != paused_ || skipped != skipped_seen_;
  paused_ = paused;
  // The skipped ids are read again when the folder's stamp changed or the read started fresh; each
  // entry's file name, taken as lossy UTF-8, is one id.
  if (skipped != skipped_seen_ || read.fresh_start) {
    skipped_seen_ = skipped;
    skipped_.clear();
    if (auto entries = list_folder(run / kSkippedFolder))
      for (const auto& e : *entries) skipped_.insert(utf8_lossy(e.filename().native()));
  }
  ready_ = read.usable;
  if (!ready_) return was_ready;
  // Nothing new since the last settle: nothing to report.
  if (!read.fresh_start && !read.restarted && !inputs_changed && !unsettled_) return false;
  SettleInputs in;
  in.paused = paused;
  in.skipped = skipped_;
  // The current time is the clock that open calls' running times are measured against.
  in.now = iso_z_full();
  const bool settled = table_.settle(std::move(in));
  unsettled_ = false;
  return settled || !was_ready || serial_ != serial_before;
}

}  // namespace qm::llm_stats_detail

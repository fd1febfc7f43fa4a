#pragma once
// One LLM call record per call, replayed from the call log. Internal to the statistics build.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "results/result_files.hpp"
#include "platform/json.hpp"

namespace qm::llm_stats_detail {

struct CallRecord {
  std::string call_id;
  Json stage, category, model, started_at_iso, template_hash;
  // Present only when the begin line had the key.
  std::optional<Json> budget, request_extras, attempt, retry_of_call_id, retry_delay_ms;
  Json mode, provider, duration_ms, success, error, prompt_tokens, completion_tokens, reasoning_tokens,
      reasoning_tokens_source, content_tokens, finish_reason, ttft_ms, ttfr_ms, last_token_ms, max_tokens_reserved,
      input, output;
  bool aborted = false, skipped = false, cached = false;
  uint64_t cycle_seq = 0;
  Json cache_key;
  bool parse_error = false, empty_response = false, interrupted = false;

  // Keys appended after creation, in the order of their first write.
  enum Late : uint8_t { LlmStatus, FullPrompt, FullResponse, Pending };
  Json llm_status, full_prompt, full_response;
  bool pending = false;
  uint8_t late[4] = {};
  uint8_t late_count = 0;
  std::string outcome;

  void mark_written(Late key) {
    for (uint8_t i = 0; i < late_count; ++i)
      if (late[i] == key) return;
    late[late_count++] = key;
  }
};

struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Call id -> position in begin order.
using CallIndex = std::unordered_map<std::string, size_t, IdHash, std::equal_to<>>;
using CallRecords = std::deque<CallRecord>;  // grows without moving its records

struct CallLogReplay {
  CallRecords calls;  // begin order
  CallIndex index;
  uint64_t cycle = 0;  // the final cycle number
  std::optional<std::string> cycle_end;
};

// Continues a replay with more of the call log (valid UTF-8, complete lines, followed by
// SIMDJSON_PADDING readable bytes). The positions of the records the text created or changed are
// added to touched when given.
void continue_call_log(CallLogReplay& replay, std::string_view text, std::vector<size_t>* touched = nullptr);

// One line of the payload log that names a call: the prompt and the response it carries (a key
// that is there counts, null included), and whether the response came first.
struct PayloadLine {
  std::string call_id;
  std::optional<Json> full_prompt, full_response;
};
// The payload log's lines that name a call, in order (text padded likewise).
std::vector<PayloadLine> payload_lines(std::string_view text);

// The outcome of one call as the statistics object names it, before retry chains relabel it.
std::string call_outcome(const CallRecord& record);
// What a successful chain leaf is relabelled: "success_sampled", "success_reasoning_off" or
// "success" again.
const char* chain_success_label(const CallRecords& calls, const CallIndex& index, size_t leaf);
// Whether the record names another call in "retry_of_call_id" (which is then no chain leaf).
bool names_a_call(const CallRecord& record);

// The kinds of warning the statistics object counts, one per chain leaf at most.
enum class WarningKind : uint8_t {
  CapHits,
  EmptyResponses,
  Interrupted,
  Timeouts,
  SuccessEmpty,
  ParseErrors,
  Sampled,
  ReasoningOff,
  Failed,
  Count
};
using WarningCounts = std::array<uint64_t, static_cast<size_t>(WarningKind::Count)>;
// The warning a leaf's (relabelled) outcome counts as; nothing for the others.
std::optional<WarningKind> warning_kind(std::string_view outcome);
// The "warnings" object of the counts.
Json warnings_object(const WarningCounts& counts);

// The outcomes the per-stage summary counts, in its order.
inline constexpr size_t kOutcomeCount = 17;
const char* outcome_name(size_t index);
// The index of an outcome name; 0 ("success") for a name not listed.
size_t outcome_index(std::string_view outcome);

// What one stage's entry of "per_stage" is made from.
struct StageTotals {
  uint64_t total = 0, failed = 0, aborted = 0, skipped = 0, pending = 0, cached = 0;
  std::array<uint64_t, kOutcomeCount> outcomes{};
  std::vector<int64_t> durations, ttfts;
  __int128 reasoning = 0;
  std::vector<std::string> models;
};
// The stage's entry of "per_stage"; its value lists are used up.
Json stage_json(const std::string& name, StageTotals& totals);

// An integer within the signed 64-bit range.
std::optional<int64_t> as_i64(const Json& v);
inline bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

using qm::append_new;

}  // namespace qm::llm_stats_detail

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

// Replays the call log text (valid UTF-8, followed by SIMDJSON_PADDING readable bytes) into
// records.
CallLogReplay replay_call_log(std::string_view text);
// Merges the payload log's prompts and responses (text padded likewise).
void merge_payloads(CallLogReplay& replay, std::string_view text);

// Continues a replay with more of the call log (complete lines, padded likewise). Without
// payloads, the "full_io" lines are passed over (what the warnings need keeps them out). The
// positions of the records the text created or changed are added to touched when given.
void continue_call_log(CallLogReplay& replay, std::string_view text, bool payloads,
                       std::vector<size_t>* touched = nullptr);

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

// Classifies every call, relabels retry-chain leaves and builds the statistics object.
Json summarize(CallRecords& calls, const CallIndex& index);
// The same classification, giving only the statistics object's "warnings".
Json summarize_warnings(CallRecords& calls, const CallIndex& index);

// The record as the statistics object's "calls" element, written into the empty object given;
// the record's values are moved out.
Json record_json(CallRecord& record, Json object = Json::object());

// An integer within the signed 64-bit range.
std::optional<int64_t> as_i64(const Json& v);
inline bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

using qm::append_new;

}  // namespace qm::llm_stats_detail

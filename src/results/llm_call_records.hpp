#pragma once
// One LLM call record per call, replayed from the call log. Internal to the statistics build.
#include <array>
#include <memory>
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

// The fields a record lists, each as the log's lines last gave it.
enum class Field : uint8_t {
  Stage,
  Category,
  Model,
  StartedAtIso,
  TemplateHash,
  Budget,
  RequestExtras,
  Attempt,
  RetryOfCallId,
  RetryDelayMs,
  Mode,
  Provider,
  DurationMs,
  Success,
  Error,
  PromptTokens,
  CompletionTokens,
  ReasoningTokens,
  ReasoningTokensSource,
  ContentTokens,
  FinishReason,
  TtftMs,
  TtfrMs,
  LastTokenMs,
  MaxTokensReserved,
  Input,
  Output,
  CacheKey,
  LlmStatus,
  FullPrompt,
  FullResponse,
  Count
};

// A value as a record holds it ("held"): a string as 's' and its bytes, any other value as its
// compact JSON text; empty for a value that is not there. A reply writes it back as JSON without
// building a value, and only the few values an outcome depends on are ever read.
void write_held(std::string& out, std::string_view held);  // "null" for a value not there
Json held_json(std::string_view held);

// The held values of one record's fields, in one buffer: small values side by side behind a
// two-byte length, large ones (captured prompts and answers) apart. A value written again takes
// the old one's place when it fits; what it leaves behind is dropped when it grows large.
class CallFields {
 public:
  CallFields() = default;
  CallFields(CallFields&&) noexcept = default;
  CallFields& operator=(CallFields&&) noexcept = default;

  bool has(Field f) const { return at_[index(f)] != 0; }
  std::string_view get(Field f) const;
  void set(Field f, std::string_view held);
  // Makes room for about that many bytes of values; gives back the buffer's spare room.
  void reserve(size_t bytes);
  void shrink();

 private:
  static constexpr size_t kCount = static_cast<size_t>(Field::Count);
  static constexpr size_t kInlineMax = 512;
  static constexpr uint16_t kLarge = 0x8000;
  static size_t index(Field f) { return static_cast<size_t>(f); }
  void compact();

  std::string bytes_;
  std::array<uint16_t, kCount> at_{};  // 0: not there; kLarge | i: large_[i]; else 1 + offset
  uint16_t garbage_ = 0;
  std::unique_ptr<std::vector<std::string>> large_;
};

// What a reply reads inside a held object: one member in compact form (nothing when the value is
// no object or lacks the key), the "class" and "message" strings of an error (empty when not
// strings), and the first member that is an integer within the signed 64-bit range.
std::optional<std::string> held_member(std::string_view held, std::string_view key);
std::pair<std::string, std::string> error_class_and_message(std::string_view held);
std::optional<int64_t> first_integer_member(std::string_view held);

struct CallRecord {
  std::string call_id;
  CallFields fields;
  uint64_t cycle_seq = 0;
  bool aborted = false, skipped = false, cached = false;
  bool parse_error = false, empty_response = false, interrupted = false;
  bool pending = false;

  // Keys appended after creation, in the order of their first write.
  enum Late : uint8_t { LlmStatus, FullPrompt, FullResponse, Pending };
  uint8_t late[4] = {};
  uint8_t late_count = 0;

  void mark_written(Late key) {
    for (uint8_t i = 0; i < late_count; ++i)
      if (late[i] == key) return;
    late[late_count++] = key;
  }

  std::string_view held(Field f) const { return fields.get(f); }
  bool has(Field f) const { return fields.has(f); }
  // A string value's bytes; nothing for any other value.
  std::optional<std::string_view> text(Field f) const {
    std::string_view h = held(f);
    if (h.empty() || h[0] != 's') return std::nullopt;
    return h.substr(1);
  }
  bool is_null(Field f) const {
    std::string_view h = held(f);
    return h.empty() || h == "null";
  }
  bool is_true(Field f) const { return held(f) == "true"; }
  bool is_bool(Field f) const {
    std::string_view h = held(f);
    return h == "true" || h == "false";
  }
  bool is_object(Field f) const {
    std::string_view h = held(f);
    return !h.empty() && h[0] == '{';
  }
  // An integer value within the signed 64-bit range.
  std::optional<int64_t> integer(Field f) const;
  // Any number, as a double.
  std::optional<double> number(Field f) const;
  // Still running: no end line gave it a "success".
  bool open() const { return is_null(Field::Success); }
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

// How the call log is read and parsed: the bytes of one read (a line longer than that makes the
// next read twice as large), the pieces one thread parses at a time, and, from how long a text
// on, several threads parse it, each a piece of about thread_piece bytes a round.
struct LogReadSizes {
  size_t read = size_t{4} << 20;
  size_t piece = size_t{1} << 18;
  size_t parallel_from = size_t{1} << 20;
  size_t thread_piece = size_t{1} << 20;
};
LogReadSizes log_read_sizes();
// Tests shrink the sizes, so that a small log crosses every edge a long one does.
void set_log_read_sizes_for_tests(const LogReadSizes& sizes);

// Continues a replay with more of the call log (valid UTF-8, complete lines, followed by
// SIMDJSON_PADDING readable bytes). The positions of the records the text created or changed are
// added to touched when given.
void continue_call_log(CallLogReplay& replay, std::string_view text, std::vector<size_t>* touched = nullptr);

// One line of the payload log that names a call: the prompt and the response it carries (a key
// that is there counts, null included), and whether the response came first.
struct PayloadLine {
  std::string call_id;
  std::optional<std::string> full_prompt, full_response;  // held
};
// The payload log's lines that name a call, in order (text padded likewise).
std::vector<PayloadLine> payload_lines(std::string_view text);

// The outcome of one call as the statistics object names it, before retry chains relabel it.
const char* call_outcome(const CallRecord& record);
// What a successful chain leaf is relabelled: "success_sampled", "success_reasoning_off" or
// "success" again.
const char* chain_success_label(const CallRecords& calls, const CallIndex& index, size_t leaf);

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

inline bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

using qm::append_new;

}  // namespace qm::llm_stats_detail

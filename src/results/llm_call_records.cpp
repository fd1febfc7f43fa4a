// Replaying the call log into one record per call.
#include <simdjson.h>

#include <array>
#include <string_view>
#include <unordered_map>

#include "results/llm_call_records.hpp"
#include "results/result_files.hpp"
#include "storage/text_helpers.hpp"

namespace qm::llm_stats_detail {

namespace {

namespace dom = simdjson::dom;

// The keys read from a log line.
enum Key : uint8_t {
  kEvent, kCallId, kCycleSeq, kTs,
  kStage, kCategory, kModel, kStartedAtIso, kTemplateHash, kBudget, kRequestExtras, kAttempt, kRetryOfCallId,
  kRetryDelayMs, kProvider, kPromptTokensEst, kMaxTokensReserved,
  kPromptTokens, kDurationMs, kSuccess, kError, kCompletionTokens, kReasoningTokens, kReasoningTokensSource,
  kContentTokens, kFinishReason, kTtftMs, kTtfrMs, kLastTokenMs, kLlmStatus, kMode, kCached, kCacheKey,
  kInput, kOutput, kParseError, kEmptyResponse, kInterrupted, kFullPrompt, kFullResponse,
  kKeyCount
};

const std::unordered_map<std::string_view, Key>& key_table() {
  static const std::unordered_map<std::string_view, Key> table = {
      {"event", kEvent}, {"call_id", kCallId}, {"cycle_seq", kCycleSeq}, {"ts", kTs},
      {"stage", kStage}, {"category", kCategory}, {"model", kModel}, {"started_at_iso", kStartedAtIso},
      {"template_hash", kTemplateHash}, {"budget", kBudget}, {"request_extras", kRequestExtras},
      {"attempt", kAttempt}, {"retry_of_call_id", kRetryOfCallId}, {"retry_delay_ms", kRetryDelayMs},
      {"provider", kProvider}, {"prompt_tokens_est", kPromptTokensEst},
      {"max_tokens_reserved", kMaxTokensReserved}, {"prompt_tokens", kPromptTokens},
      {"duration_ms", kDurationMs}, {"success", kSuccess}, {"error", kError},
      {"completion_tokens", kCompletionTokens}, {"reasoning_tokens", kReasoningTokens},
      {"reasoning_tokens_source", kReasoningTokensSource}, {"content_tokens", kContentTokens},
      {"finish_reason", kFinishReason}, {"ttft_ms", kTtftMs}, {"ttfr_ms", kTtfrMs},
      {"last_token_ms", kLastTokenMs}, {"llm_status", kLlmStatus}, {"mode", kMode}, {"cached", kCached},
      {"cache_key", kCacheKey}, {"input", kInput}, {"output", kOutput}, {"parse_error", kParseError},
      {"empty_response", kEmptyResponse}, {"interrupted", kInterrupted}, {"full_prompt", kFullPrompt},
      {"full_response", kFullResponse}};
  return table;
}

static_assert(kKeyCount <= 64);

// The fields of one line that this build reads; a repeated key counts with its last value.
struct Line {
  std::array<dom::element, kKeyCount> value;
  uint64_t present = 0;

  bool has(Key k) const { return present & (uint64_t{1} << k); }
  const dom::element& get(Key k) const { return value[k]; }
  bool has_value(Key k) const { return has(k) && !value[k].is_null(); }
  std::optional<std::string_view> string(Key k) const {
    if (!has(k)) return std::nullopt;
    std::string_view s;
    if (value[k].get_string().get(s)) return std::nullopt;
    return s;
  }
};

Json to_json(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      Json a = Json::array();
      for (dom::element c : dom::array(e)) a.push_back(to_json(c));
      return a;
    }
    case dom::element_type::OBJECT: {
      Json o = Json::object();
      for (dom::key_value_pair kv : dom::object(e)) o[std::string(kv.key)] = to_json(kv.value);
      return o;
    }
    case dom::element_type::INT64: {
      int64_t v = int64_t(e);
      return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(v);
    }
    case dom::element_type::UINT64: return Json(uint64_t(e));
    case dom::element_type::DOUBLE: return Json(double(e));
    case dom::element_type::STRING: return Json(std::string(std::string_view(e)));
    case dom::element_type::BOOL: return Json(bool(e));
    case dom::element_type::NULL_VALUE: return Json(nullptr);
  }
  return Json(nullptr);
}

// Reads every line of the text, trimmed of white space, as a JSON object; lines that are blank or
// do not parse are skipped.
class LineReader {
 public:
  template <class F>
  void each(std::string_view text, F&& f) {
    for_each_line(text, [&](std::string_view raw) {
      std::string_view line = trim_unicode(raw);
      if (line.empty()) return;
      dom::element doc;
      if (parser_.parse(line.data(), line.size()).get(doc)) {
        // Numbers beyond 64 bits: read them the general way, as floating point.
        Json v = Json::parse(line.begin(), line.end(), nullptr, false);
        if (v.is_discarded()) return;
        fallback_ = v.dump();
        if (parser_.parse(fallback_).get(doc)) return;
      }
      dom::object obj;
      if (doc.get_object().get(obj)) return;
      Line fields;
      const auto& table = key_table();
      for (dom::key_value_pair kv : obj) {
        auto it = table.find(kv.key);
        if (it == table.end()) continue;
        fields.value[it->second] = kv.value;
        fields.present |= uint64_t{1} << it->second;
      }
      f(fields);
    });
  }

 private:
  dom::parser parser_;
  std::string fallback_;
};

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CallIndex = std::unordered_map<std::string, size_t, Hash, std::equal_to<>>;

Json value_or_null(const Line& l, Key k) { return l.has(k) ? to_json(l.get(k)) : Json(nullptr); }
std::optional<Json> value_if_present(const Line& l, Key k) {
  return l.has(k) ? std::optional<Json>(to_json(l.get(k))) : std::nullopt;
}
void copy_if_value(const Line& l, Key k, Json& into) {
  if (l.has_value(k)) into = to_json(l.get(k));
}
bool flag_true(const Line& l, Key k) {
  bool b = false;
  return l.has(k) && !l.get(k).get_bool().get(b) && b;
}

void begin_call(Replay& r, CallIndex& index, std::string_view id, const Line& l) {
  auto [it, fresh] = index.try_emplace(std::string(id), r.calls.size());
  if (!fresh) return;  // the first begin wins
  CallRecord& c = r.calls.emplace_back();
  c.call_id = std::string(id);
  c.stage = value_or_null(l, kStage);
  c.category = value_or_null(l, kCategory);
  c.model = value_or_null(l, kModel);
  c.started_at_iso = value_or_null(l, kStartedAtIso);
  c.template_hash = value_or_null(l, kTemplateHash);
  c.budget = value_if_present(l, kBudget);
  c.request_extras = value_if_present(l, kRequestExtras);
  c.attempt = value_if_present(l, kAttempt);
  c.retry_of_call_id = value_if_present(l, kRetryOfCallId);
  c.retry_delay_ms = value_if_present(l, kRetryDelayMs);
  c.provider = value_or_null(l, kProvider);
  c.prompt_tokens = value_or_null(l, kPromptTokensEst);
  c.max_tokens_reserved = value_or_null(l, kMaxTokensReserved);
  c.cycle_seq = r.cycle;
}

void end_call(CallRecord& c, const Line& l) {
  if (l.has_value(kPromptTokens)) {
    const dom::element& p = l.get(kPromptTokens);
    double d = 0;
    bool zero = p.is_number() && !p.get_double().get(d) && d == 0;
    if (!zero) c.prompt_tokens = to_json(p);
  }
  copy_if_value(l, kDurationMs, c.duration_ms);
  copy_if_value(l, kSuccess, c.success);
  copy_if_value(l, kError, c.error);
  copy_if_value(l, kCompletionTokens, c.completion_tokens);
  copy_if_value(l, kReasoningTokens, c.reasoning_tokens);
  copy_if_value(l, kReasoningTokensSource, c.reasoning_tokens_source);
  copy_if_value(l, kContentTokens, c.content_tokens);
  copy_if_value(l, kFinishReason, c.finish_reason);
  copy_if_value(l, kTtftMs, c.ttft_ms);
  copy_if_value(l, kTtfrMs, c.ttfr_ms);
  copy_if_value(l, kLastTokenMs, c.last_token_ms);
  copy_if_value(l, kMaxTokensReserved, c.max_tokens_reserved);
  if (l.has_value(kLlmStatus)) {
    c.llm_status = to_json(l.get(kLlmStatus));
    c.mark_written(CallRecord::LlmStatus);
  }
  copy_if_value(l, kModel, c.model);
  copy_if_value(l, kMode, c.mode);
  copy_if_value(l, kProvider, c.provider);
  if (flag_true(l, kCached)) c.cached = true;
  copy_if_value(l, kCacheKey, c.cache_key);
}

void counts_call(CallRecord& c, const Line& l) {
  copy_if_value(l, kInput, c.input);
  copy_if_value(l, kOutput, c.output);
  if (flag_true(l, kParseError)) c.parse_error = true;
  if (flag_true(l, kEmptyResponse)) c.empty_response = true;
  if (flag_true(l, kInterrupted)) c.interrupted = true;
}

void full_io_call(CallRecord& c, const Line& l) {
  if (l.has(kFullPrompt)) {
    c.full_prompt = to_json(l.get(kFullPrompt));
    c.mark_written(CallRecord::FullPrompt);
  }
  if (l.has(kFullResponse)) {
    c.full_response = to_json(l.get(kFullResponse));
    c.mark_written(CallRecord::FullResponse);
  }
}

void stream_progress_call(CallRecord& c, const Line& l) {
  copy_if_value(l, kCompletionTokens, c.completion_tokens);
  copy_if_value(l, kReasoningTokens, c.reasoning_tokens);
  copy_if_value(l, kContentTokens, c.content_tokens);
  copy_if_value(l, kTtftMs, c.ttft_ms);
  copy_if_value(l, kTtfrMs, c.ttfr_ms);
  copy_if_value(l, kLastTokenMs, c.last_token_ms);
}

CallIndex index_of(const Replay& r) {
  CallIndex index;
  index.reserve(r.calls.size());
  for (size_t i = 0; i < r.calls.size(); ++i) index.emplace(r.calls[i].call_id, i);
  return index;
}

}  // namespace

Replay replay_call_log(std::string_view text) {
  Replay r;
  CallIndex index;
  LineReader reader;
  reader.each(text, [&](const Line& l) {
    auto event = l.string(kEvent);
    if (event == "cycle_start") {
      r.cycle_end.reset();
      uint64_t seq = 0;
      if (l.has(kCycleSeq) && !l.get(kCycleSeq).get_uint64().get(seq)) r.cycle = seq;
      else if (r.cycle != UINT64_MAX) ++r.cycle;
    } else if (event == "cycle_end" || event == "cycle_cancelled" || event == "cycle_error") {
      if (auto ts = l.string(kTs)) r.cycle_end = std::string(*ts);
    }
    auto id = l.string(kCallId);
    if (!id || !event) return;
    if (*event == "begin") {
      begin_call(r, index, *id, l);
      return;
    }
    auto it = index.find(*id);
    if (it == index.end()) return;
    CallRecord& c = r.calls[it->second];
    if (*event == "end") end_call(c, l);
    else if (*event == "counts") counts_call(c, l);
    else if (*event == "full_io") full_io_call(c, l);
    else if (*event == "stream_progress") stream_progress_call(c, l);
  });
  return r;
}

void merge_payloads(Replay& r, std::string_view text) {
  CallIndex index = index_of(r);
  LineReader reader;
  reader.each(text, [&](const Line& l) {
    auto id = l.string(kCallId);
    if (!id) return;
    auto it = index.find(*id);
    if (it != index.end()) full_io_call(r.calls[it->second], l);
  });
}

}  // namespace qm::llm_stats_detail

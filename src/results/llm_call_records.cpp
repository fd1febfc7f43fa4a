// Replaying the call log into one record per call.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "results/llm_call_records.hpp"
#include "storage/json_line_parser.hpp"
#include "results/parallel_work.hpp"
#include "results/result_files.hpp"
#include "storage/text_helpers.hpp"

namespace qm::llm_stats_detail {

namespace {

namespace dom = simdjson::dom;

// The keys read from a log line.
enum Key : uint8_t {
  // Each key's value is also its bit in the 64-bit "present" masks and its slot in Line::value, so
  // the order here fixes both, and no more than 64 keys may come before kKeyCount.
  kEvent,
  kCallId,
  kCycleSeq,
  kTs,
  kStage,
  kCategory,
  kModel,
  kStartedAtIso,
  kTemplateHash,
  kBudget,
  kRequestExtras,
  kAttempt,
  kRetryOfCallId,
  kRetryDelayMs,
  kProvider,
  kPromptTokensEst,
  kMaxTokensReserved,
  kPromptTokens,
  kDurationMs,
  kSuccess,
  kError,
  kCompletionTokens,
  kReasoningTokens,
  kReasoningTokensSource,
  kContentTokens,
  kFinishReason,
  kTtftMs,
  kTtfrMs,
  kLastTokenMs,
  kLlmStatus,
  kMode,
  kCached,
  kCacheKey,
  kInput,
  kOutput,
  kParseError,
  kEmptyResponse,
  kInterrupted,
  kFullPrompt,
  kFullResponse,
  // Serves both as the size of Line::value and as the answer for a field name this build does not
  // read.
  kKeyCount
};

// The key a field name stands for; kKeyCount for keys this build does not read.
Key key_of(std::string_view k) {
  // The switch on length narrows each name to the few candidates of that size; "is" answers the
  // key only on an exact match, so "mode" finds kMode while "moda" of the same length gives
  // kKeyCount.
  auto is = [&](std::string_view name, Key key) { return k == name ? key : kKeyCount; };
  switch (k.size()) {
    case 2: return is("ts", kTs);
    case 4: return is("mode", kMode);
    case 5:
      if (k == "event") return kEvent;
      if (k == "stage") return kStage;
      if (k == "model") return kModel;
      if (k == "input") return kInput;
      return is("error", kError);
    case 6:
      if (k == "budget") return kBudget;
      if (k == "cached") return kCached;
      if (k == "output") return kOutput;
      return kKeyCount;
    case 7:
      if (k == "call_id") return kCallId;
      if (k == "success") return kSuccess;
      if (k == "attempt") return kAttempt;
      if (k == "ttft_ms") return kTtftMs;
      if (k == "ttfr_ms") return kTtfrMs;
      return kKeyCount;
    case 8:
      if (k == "category") return kCategory;
      if (k == "provider") return kProvider;
      return kKeyCount;
    case 9:
      if (k == "cycle_seq") return kCycleSeq;
      return is("cache_key", kCacheKey);
    case 10: return is("llm_status", kLlmStatus);
    case 11:
      if (k == "duration_ms") return kDurationMs;
      if (k == "parse_error") return kParseError;
      if (k == "interrupted") return kInterrupted;
      return is("full_prompt", kFullPrompt);
    case 13:
      if (k == "template_hash") return kTemplateHash;
      if (k == "prompt_tokens") return kPromptTokens;
      if (k == "finish_reason") return kFinishReason;
      if (k == "last_token_ms") return kLastTokenMs;
      return is("full_response", kFullResponse);
    case 14:
      if (k == "started_at_iso") return kStartedAtIso;
      if (k == "request_extras") return kRequestExtras;
      if (k == "retry_delay_ms") return kRetryDelayMs;
      if (k == "content_tokens") return kContentTokens;
      return is("empty_response", kEmptyResponse);
    case 16:
      if (k == "retry_of_call_id") return kRetryOfCallId;
      return is("reasoning_tokens", kReasoningTokens);
    case 17:
      if (k == "prompt_tokens_est") return kPromptTokensEst;
      return is("completion_tokens", kCompletionTokens);
    case 19: return is("max_tokens_reserved", kMaxTokensReserved);
    case 23: return is("reasoning_tokens_source", kReasoningTokensSource);
    // Lengths with no read name, such as 3 or 12, fall here without any string comparison.
    default: return kKeyCount;
  }
}

// One bit per key in a uint64_t mask, so adding a key past the 64th would break every mask built
// with bit().
static_assert(kKeyCount <= 64);

// The fields of one line that this build reads; a repeated key counts with its last value.
struct Line {
  // A slot means something only where its bit in present is set; the elements point into the
  // parser's buffer and stay valid only until that parser's next parse.
  std::array<dom::element, kKeyCount> value;
  uint64_t present = 0;

  // True for a key given as JSON null as well; has_value is the test that rules null out.
  bool has(Key k) const { return present & (uint64_t{1} << k); }
  const dom::element& get(Key k) const { return value[k]; }
  bool has_value(Key k) const { return has(k) && !value[k].is_null(); }
  // Nothing both when the key is absent and when it is not a string, so a numeric "call_id" of 42
  // leaves the line without a call id.
  std::optional<std::string_view> string(Key k) const {
    if (!has(k)) return std::nullopt;
    std::string_view s;
    if (value[k].get_string().get(s)) return std::nullopt;
    return s;
  }
};

// The event kinds the replay acts on.
enum class Event : uint8_t { Other, Begin, End, Counts, FullIo, StreamProgress, CycleStart, CycleEnd };

// The three ways a cycle can finish all map to CycleEnd; any other or unknown name gives Other,
// which the replay ignores.
Event event_of(std::string_view e) {
  if (e == "begin") return Event::Begin;
  if (e == "end") return Event::End;
  if (e == "counts") return Event::Counts;
  if (e == "full_io") return Event::FullIo;
  if (e == "stream_progress") return Event::StreamProgress;
  if (e == "cycle_start") return Event::CycleStart;
  if (e == "cycle_end" || e == "cycle_cancelled" || e == "cycle_error") return Event::CycleEnd;
  return Event::Other;
}

constexpr uint64_t bit(Key k) { return uint64_t{1} << k; }

// The keys each kind of line contributes to a record.
constexpr uint64_t kBeginKeys = bit(kStage) | bit(kCategory) | bit(kModel) | bit(kStartedAtIso) | bit(kTemplateHash) |
                                bit(kBudget) | bit(kRequestExtras) | bit(kAttempt) | bit(kRetryOfCallId) |
                                bit(kRetryDelayMs) | bit(kProvider) | bit(kPromptTokensEst) | bit(kMaxTokensReserved);
// model, provider and max_tokens_reserved appear in both begin and end sets: end_call overwrites
// the begin's values with them only when they are not null.
constexpr uint64_t kEndKeys = bit(kPromptTokens) | bit(kDurationMs) | bit(kSuccess) | bit(kError) |
                              bit(kCompletionTokens) | bit(kReasoningTokens) | bit(kReasoningTokensSource) |
                              bit(kContentTokens) | bit(kFinishReason) | bit(kTtftMs) | bit(kTtfrMs) |
                              bit(kLastTokenMs) | bit(kMaxTokensReserved) | bit(kLlmStatus) | bit(kModel) | bit(kMode) |
                              bit(kProvider) | bit(kCacheKey);
// A counts line contributes these two values; its three boolean markers travel in Parsed::flags
// instead.
constexpr uint64_t kCountsKeys = bit(kInput) | bit(kOutput);
// Also the only keys kept in Payloads mode, whatever the line's event.
constexpr uint64_t kFullIoKeys = bit(kFullPrompt) | bit(kFullResponse);
// The running figures a stream_progress line may update before the call's end line arrives.
constexpr uint64_t kStreamKeys = bit(kCompletionTokens) | bit(kReasoningTokens) | bit(kContentTokens) | bit(kTtftMs) |
                                 bit(kTtfrMs) | bit(kLastTokenMs);

// One line reduced to what the replay needs, with its values already converted. Lines are parsed
// apart (in parallel for large logs) and applied in file order.
struct Parsed {
  // Other also stands for a call-log line whose "event" is missing or not a string.
  Event event = Event::Other;
  bool has_call_id = false;
  // Lets end_call keep the begin line's estimate instead of a reported zero.
  bool prompt_zero = false;  // "prompt_tokens" is a number equal to zero
  // Bits of Flag; set only for markers given as JSON true.
  uint8_t flags = 0;         // the flags the line carries as true
  std::optional<uint64_t> cycle_seq;
  std::optional<std::string> ts;
  std::string call_id;
  // Only bits of the keys the event wants, and none at all without a call id.
  uint64_t present = 0;  // keys present (null included) among the values
  // Filled lowest key first by reduce, one entry per bit of present.
  std::vector<std::pair<Key, Json>> values;

  // A linear scan, cheap because a line carries at most the handful of keys of one event kind.
  const Json* get(Key k) const {
    if (!(present & bit(k))) return nullptr;
    for (const auto& [key, v] : values)
      if (key == k) return &v;
    return nullptr;
  }
  // Callers move the value out through this pointer, so each key is taken at most once per line.
  Json* take(Key k) { return const_cast<Json*>(get(k)); }
};

// Powers of two so that several markers can share one byte.
enum Flag : uint8_t { kFlagCached = 1, kFlagParseError = 2, kFlagEmptyResponse = 4, kFlagInterrupted = 8 };

// How a line is read: as a call-log line or as a payload-log line.
enum class Mode { CallLog, Payloads };

class LineParser {
 public:
  explicit LineParser(Mode mode) : mode_(mode) {}

  // The line (trimmed, not blank) reduced, or nothing when it does not parse as an object.
  // The text after the line must be readable for SIMDJSON_PADDING bytes.
  std::optional<Parsed> parse(std::string_view line) {
    // Nothing when the text is not one JSON value; a value that is not an object is dropped here
    // as well.
    auto doc = parser_.parse(line);
    dom::object obj;
    if (!doc || doc->get_object().get(obj)) return std::nullopt;
    Line fields;
    // A key met twice overwrites its slot, so its last value is the one kept.
    for (dom::key_value_pair kv : obj) {
      Key k = key_of(kv.key);
      if (k == kKeyCount) continue;
      fields.value[k] = kv.value;
      fields.present |= bit(k);
    }
    return reduce(fields);
  }

 private:
  // Converts only the wanted keys to Json, so the dom elements are not needed once the line is
  // reduced.
  Parsed reduce(const Line& l) {
    Parsed p;
    if (auto id = l.string(kCallId)) {
      p.has_call_id = true;
      p.call_id = std::string(*id);
    }
    uint64_t wanted = 0;
    if (mode_ == Mode::Payloads) {
      wanted = kFullIoKeys;
    } else if (auto e = l.string(kEvent)) {
      p.event = event_of(*e);
      switch (p.event) {
        case Event::CycleStart: {
          uint64_t seq = 0;
          // Taken only as an unsigned 64-bit integer; any other value leaves cycle_seq empty and
          // the replay counts on from its current cycle.
          if (l.has(kCycleSeq) && !l.get(kCycleSeq).get_uint64().get(seq)) p.cycle_seq = seq;
          break;
        }
        case Event::CycleEnd:
          // A non-string "ts" leaves ts empty, and the replay then keeps its previous cycle end.
          if (auto ts = l.string(kTs)) p.ts = std::string(*ts);
          break;
        case Event::Begin: wanted = kBeginKeys; break;
        case Event::End:
          wanted = kEndKeys;
          if (flag_true(l, kCached)) p.flags |= kFlagCached;
          if (l.has_value(kPromptTokens)) {
            const dom::element& pt = l.get(kPromptTokens);
            double d = 0;
            // True for 0 or 0.0 but not for the string "0" or null.
            p.prompt_zero = pt.is_number() && !pt.get_double().get(d) && d == 0;
          }
          break;
        case Event::Counts:
          wanted = kCountsKeys;
          if (flag_true(l, kParseError)) p.flags |= kFlagParseError;
          if (flag_true(l, kEmptyResponse)) p.flags |= kFlagEmptyResponse;
          if (flag_true(l, kInterrupted)) p.flags |= kFlagInterrupted;
          break;
        case Event::FullIo: wanted = kFullIoKeys; break;
        case Event::StreamProgress: wanted = kStreamKeys; break;
        case Event::Other: break;
      }
    }
    // Cycle lines need no call id: their sequence number and time were already taken above.
    if (!p.has_call_id) wanted = 0;
    p.present = l.present & wanted;
    // Walks the set bits lowest first: rest &= rest - 1 clears the lowest one, so a mask with bits
    // 2 and 5 yields key 2, then key 5.
    p.values.reserve(static_cast<size_t>(__builtin_popcountll(p.present)));
    for (uint64_t rest = p.present; rest; rest &= rest - 1) {
      auto k = static_cast<Key>(__builtin_ctzll(rest));
      p.values.emplace_back(k, to_json(l.get(k)));
    }
    return p;
  }

  // Only a JSON true counts: the string "true" or the number 1 leave the flag unset.
  static bool flag_true(const Line& l, Key k) {
    bool b = false;
    return l.has(k) && !l.get(k).get_bool().get(b) && b;
  }

  Mode mode_;
  JsonLineParser parser_;
};

// The lines of the text, reduced, in file order. Large texts are cut at line feeds into pieces
// that threads of their own parse at once.
std::vector<Parsed> parse_lines(std::string_view text, Mode mode) {
  // Each piece gets a parser of its own, since a parser's buffers serve one line at a time; blank
  // lines and lines that do not parse as objects are dropped.
  auto parse_piece = [mode](std::string_view piece, std::vector<Parsed>& out) {
    LineParser parser(mode);
    for_each_line(piece, [&](std::string_view raw) {
      std::string_view line = trim_unicode(raw);
      if (line.empty()) return;
      if (auto p = parser.parse(line)) out.push_back(std::move(*p));
    });
  };
  // 1 MiB; smaller texts, or a single work thread, are parsed on the calling thread alone.
  constexpr size_t kParallelFrom = size_t{1} << 20;
  unsigned threads = work_threads();
  std::vector<Parsed> out;
  if (text.size() < kParallelFrom || threads == 1) {
    parse_piece(text, out);
    return out;
  }
  // Cut points just after a line feed, so that no line is split between two pieces.
  std::vector<std::string_view> pieces;
  size_t begin = 0;
  // For 3,000,000 bytes and 3 threads the first cut aims at 1,000,000 and moves to just past the
  // next line feed; a cut already overrun by the previous piece is clamped to begin, and the loop
  // stops once begin reaches the end, so there may be fewer pieces than threads.
  for (unsigned i = 1; i <= threads && begin < text.size(); ++i) {
    size_t end = i == threads ? text.size() : text.size() * i / threads;
    if (end < begin) end = begin;
    if (end < text.size()) {
      size_t nl = text.find('\n', end);
      end = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    pieces.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  // One result vector per piece, joined in piece order so the lines stay in file order.
  std::vector<std::vector<Parsed>> results(pieces.size());
  std::vector<std::thread> workers;
  // Pieces from the second on go to new threads while this thread takes the first; all are joined
  // before results is read.
  for (size_t i = 1; i < pieces.size(); ++i) workers.emplace_back([&, i] { parse_piece(pieces[i], results[i]); });
  parse_piece(pieces[0], results[0]);
  for (auto& w : workers) w.join();
  size_t total = 0;
  for (const auto& r : results) total += r.size();
  out.reserve(total);
  for (auto& r : results)
    for (auto& p : r) out.push_back(std::move(p));
  return out;
}

// A missing or null value leaves the record's current value in place.
void set_if_value(Parsed& p, Key k, Json& into) {
  if (Json* v = p.take(k); v && !v->is_null()) into = std::move(*v);
}
// An absent key and a key given as null both give null.
Json take_or_null(Parsed& p, Key k) {
  Json* v = p.take(k);
  return v ? std::move(*v) : Json(nullptr);
}
// Keeps absent apart from a present null, for the record's optional fields.
std::optional<Json> take_if_present(Parsed& p, Key k) {
  Json* v = p.take(k);
  return v ? std::optional<Json>(std::move(*v)) : std::nullopt;
}

void begin_call(CallLogReplay& r, Parsed& p) {
  // The new record's index is the current size, taken before the record is appended; a repeated
  // call id leaves the first record untouched.
  auto [it, fresh] = r.index.try_emplace(p.call_id, r.calls.size());
  if (!fresh) return;  // the first begin wins
  CallRecord& c = r.calls.emplace_back();
  c.call_id = std::move(p.call_id);
  c.stage = take_or_null(p, kStage);
  c.category = take_or_null(p, kCategory);
  c.model = take_or_null(p, kModel);
  c.started_at_iso = take_or_null(p, kStartedAtIso);
  c.template_hash = take_or_null(p, kTemplateHash);
  c.budget = take_if_present(p, kBudget);
  c.request_extras = take_if_present(p, kRequestExtras);
  c.attempt = take_if_present(p, kAttempt);
  c.retry_of_call_id = take_if_present(p, kRetryOfCallId);
  c.retry_delay_ms = take_if_present(p, kRetryDelayMs);
  c.provider = take_or_null(p, kProvider);
  c.prompt_tokens = take_or_null(p, kPromptTokensEst);
  c.max_tokens_reserved = take_or_null(p, kMaxTokensReserved);
  // A record belongs to the cycle current when its begin line is replayed.
  c.cycle_seq = r.cycle;
}

void end_call(CallRecord& c, Parsed& p) {
  // prompt_tokens was filled from prompt_tokens_est at begin; the end line's count replaces it
  // unless it is zero or null.
  if (!p.prompt_zero) set_if_value(p, kPromptTokens, c.prompt_tokens);
  set_if_value(p, kDurationMs, c.duration_ms);
  set_if_value(p, kSuccess, c.success);
  set_if_value(p, kError, c.error);
  set_if_value(p, kCompletionTokens, c.completion_tokens);
  set_if_value(p, kReasoningTokens, c.reasoning_tokens);
  set_if_value(p, kReasoningTokensSource, c.reasoning_tokens_source);
  set_if_value(p, kContentTokens, c.content_tokens);
  set_if_value(p, kFinishReason, c.finish_reason);
  set_if_value(p, kTtftMs, c.ttft_ms);
  set_if_value(p, kTtfrMs, c.ttfr_ms);
  set_if_value(p, kLastTokenMs, c.last_token_ms);
  set_if_value(p, kMaxTokensReserved, c.max_tokens_reserved);
  // Marked as written only when a non-null status arrives.
  if (Json* v = p.take(kLlmStatus); v && !v->is_null()) {
    c.llm_status = std::move(*v);
    c.mark_written(CallRecord::LlmStatus);
  }
  set_if_value(p, kModel, c.model);
  set_if_value(p, kMode, c.mode);
  set_if_value(p, kProvider, c.provider);
  // The markers only ever turn on: a later line without them leaves them set.
  if (p.flags & kFlagCached) c.cached = true;
  set_if_value(p, kCacheKey, c.cache_key);
}

void counts_call(CallRecord& c, Parsed& p) {
  set_if_value(p, kInput, c.input);
  set_if_value(p, kOutput, c.output);
  if (p.flags & kFlagParseError) c.parse_error = true;
  if (p.flags & kFlagEmptyResponse) c.empty_response = true;
  if (p.flags & kFlagInterrupted) c.interrupted = true;
}

void full_io_call(CallRecord& c, Parsed& p) {
  if (Json* v = p.take(kFullPrompt)) {
    c.full_prompt = std::move(*v);
    // Unlike set_if_value, a present null is taken and marked as written too.
    c.mark_written(CallRecord::FullPrompt);
  }
  if (Json* v = p.take(kFullResponse)) {
    c.full_response = std::move(*v);
    c.mark_written(CallRecord::FullResponse);
  }
}

void stream_progress_call(CallRecord& c, Parsed& p) {
  set_if_value(p, kCompletionTokens, c.completion_tokens);
  set_if_value(p, kReasoningTokens, c.reasoning_tokens);
  set_if_value(p, kContentTokens, c.content_tokens);
  set_if_value(p, kTtftMs, c.ttft_ms);
  set_if_value(p, kTtfrMs, c.ttfr_ms);
  set_if_value(p, kLastTokenMs, c.last_token_ms);
}

}  // namespace

// May be called again with each newly appended stretch of the log: the cycle, the call index and
// the records in r carry over between calls. touched receives record indexes, possibly more than
// once each.
void continue_call_log(CallLogReplay& r, std::string_view text, std::vector<size_t>* touched) {
  for (Parsed& p : parse_lines(text, Mode::CallLog)) {
    if (p.event == Event::CycleStart) {
      r.cycle_end.reset();
      // An explicit sequence number wins; otherwise the cycle counts on by one, stopping at
      // UINT64_MAX rather than wrapping to zero.
      if (p.cycle_seq) r.cycle = *p.cycle_seq;
      else if (r.cycle != UINT64_MAX) ++r.cycle;
    } else if (p.event == Event::CycleEnd) {
      // A cycle end without a string time keeps the earlier value.
      if (p.ts) r.cycle_end = std::move(p.ts);
    }
    // Cycle lines and any other line without a call id stop here.
    if (!p.has_call_id) continue;
    if (p.event == Event::Begin) {
      const size_t before = r.calls.size();
      begin_call(r, p);
      // Only a newly appended record counts as touched; a repeated begin changes nothing.
      if (touched && r.calls.size() != before) touched->push_back(before);
      continue;
    }
    auto it = r.index.find(p.call_id);
    // Lines for a call whose begin has not been seen are dropped, so an end line read before its
    // begin is lost.
    if (it == r.index.end()) continue;
    CallRecord& c = r.calls[it->second];
    // A line of an unknown event for a known call changes nothing and is not recorded as touched.
    if (touched && p.event != Event::Other) touched->push_back(it->second);
    switch (p.event) {
      case Event::End: end_call(c, p); break;
      case Event::Counts: counts_call(c, p); break;
      case Event::FullIo: full_io_call(c, p); break;
      case Event::StreamProgress: stream_progress_call(c, p); break;
      default: break;
    }
  }
}

// One entry per payload line with a call id, in file order; lines for the same call are not
// merged.
std::vector<PayloadLine> payload_lines(std::string_view text) {
  std::vector<PayloadLine> out;
  for (Parsed& p : parse_lines(text, Mode::Payloads)) {
    if (!p.has_call_id) continue;
    PayloadLine& line = out.emplace_back();
    line.call_id = std::move(p.call_id);
    // Absent fields stay empty, while a field given as null comes through as null.
    line.full_prompt = take_if_present(p, kFullPrompt);
    line.full_response = take_if_present(p, kFullResponse);
  }
  return out;
}

}  // namespace qm::llm_stats_detail

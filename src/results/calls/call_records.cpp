#include "results/calls/call_records.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "results/calls/log_follow.hpp"
#include "results/parallel_work.hpp"
#include "results/result_files.hpp"
#include "storage/json_line_parser.hpp"
#include "storage/text_helpers.hpp"

namespace qm::llm_stats_detail {

namespace {

namespace dom = simdjson::dom;

// The keys read from a log line.
enum Key : uint8_t {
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
  kKeyCount
};

// The names of the keys, in the order of Key.
constexpr std::string_view kKeyNames[] = {"event",
                                          "call_id",
                                          "cycle_seq",
                                          "ts",
                                          "stage",
                                          "category",
                                          "model",
                                          "started_at_iso",
                                          "template_hash",
                                          "budget",
                                          "request_extras",
                                          "attempt",
                                          "retry_of_call_id",
                                          "retry_delay_ms",
                                          "provider",
                                          "prompt_tokens_est",
                                          "max_tokens_reserved",
                                          "prompt_tokens",
                                          "duration_ms",
                                          "success",
                                          "error",
                                          "completion_tokens",
                                          "reasoning_tokens",
                                          "reasoning_tokens_source",
                                          "content_tokens",
                                          "finish_reason",
                                          "ttft_ms",
                                          "ttfr_ms",
                                          "last_token_ms",
                                          "llm_status",
                                          "mode",
                                          "cached",
                                          "cache_key",
                                          "input",
                                          "output",
                                          "parse_error",
                                          "empty_response",
                                          "interrupted",
                                          "full_prompt",
                                          "full_response"};
static_assert(std::size(kKeyNames) == kKeyCount);

// Where a name lands in the table of keys: no two of the names above share a place, so a
// name is one comparison away from its key.
constexpr size_t key_slot(std::string_view k) {
  return (static_cast<unsigned char>(k[0]) * 22u + static_cast<unsigned char>(k.back()) * 6u +
          static_cast<unsigned char>(k[k.size() / 2])) %
         128u;
}

constexpr std::array<Key, 128> key_table() {
  std::array<Key, 128> table{};
  for (auto& k : table) k = kKeyCount;
  for (size_t i = 0; i < kKeyCount; ++i) table[key_slot(kKeyNames[i])] = static_cast<Key>(i);
  return table;
}

constexpr bool slots_apart() {
  std::array<bool, 128> used{};
  for (std::string_view name : kKeyNames) {
    if (used[key_slot(name)]) return false;
    used[key_slot(name)] = true;
  }
  return true;
}
static_assert(slots_apart());

constexpr std::array<Key, 128> kKeyTable = key_table();

// The key a field name stands for; kKeyCount for keys this build does not read.
Key key_of(std::string_view k) {
  if (k.empty()) return kKeyCount;
  const Key key = kKeyTable[key_slot(k)];
  return key != kKeyCount && kKeyNames[key] == k ? key : kKeyCount;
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

// The event kinds the replay acts on.
enum class Event : uint8_t { Other, Begin, End, Counts, FullIo, StreamProgress, CycleStart, CycleEnd };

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
constexpr uint64_t kEndKeys = bit(kPromptTokens) | bit(kDurationMs) | bit(kSuccess) | bit(kError) |
                              bit(kCompletionTokens) | bit(kReasoningTokens) | bit(kReasoningTokensSource) |
                              bit(kContentTokens) | bit(kFinishReason) | bit(kTtftMs) | bit(kTtfrMs) |
                              bit(kLastTokenMs) | bit(kMaxTokensReserved) | bit(kLlmStatus) | bit(kModel) | bit(kMode) |
                              bit(kProvider) | bit(kCacheKey);
constexpr uint64_t kCountsKeys = bit(kInput) | bit(kOutput);
constexpr uint64_t kFullIoKeys = bit(kFullPrompt) | bit(kFullResponse);
constexpr uint64_t kStreamKeys = bit(kCompletionTokens) | bit(kReasoningTokens) | bit(kContentTokens) | bit(kTtftMs) |
                                 bit(kTtfrMs) | bit(kLastTokenMs);

// The field a key gives a record.
constexpr Field field_of(Key k) {
  switch (k) {
    case kStage: return Field::Stage;
    case kCategory: return Field::Category;
    case kModel: return Field::Model;
    case kStartedAtIso: return Field::StartedAtIso;
    case kTemplateHash: return Field::TemplateHash;
    case kBudget: return Field::Budget;
    case kRequestExtras: return Field::RequestExtras;
    case kAttempt: return Field::Attempt;
    case kRetryOfCallId: return Field::RetryOfCallId;
    case kRetryDelayMs: return Field::RetryDelayMs;
    case kProvider: return Field::Provider;
    case kPromptTokensEst:
    case kPromptTokens: return Field::PromptTokens;
    case kMaxTokensReserved: return Field::MaxTokensReserved;
    case kDurationMs: return Field::DurationMs;
    case kSuccess: return Field::Success;
    case kError: return Field::Error;
    case kCompletionTokens: return Field::CompletionTokens;
    case kReasoningTokens: return Field::ReasoningTokens;
    case kReasoningTokensSource: return Field::ReasoningTokensSource;
    case kContentTokens: return Field::ContentTokens;
    case kFinishReason: return Field::FinishReason;
    case kTtftMs: return Field::TtftMs;
    case kTtfrMs: return Field::TtfrMs;
    case kLastTokenMs: return Field::LastTokenMs;
    case kLlmStatus: return Field::LlmStatus;
    case kMode: return Field::Mode;
    case kCacheKey: return Field::CacheKey;
    case kInput: return Field::Input;
    case kOutput: return Field::Output;
    case kFullPrompt: return Field::FullPrompt;
    case kFullResponse: return Field::FullResponse;
    default: return Field::Count;
  }
}

// The held form of a parsed value.
void append_held(std::string& out, dom::element e) {
  std::string_view s;
  if (!e.get_string().get(s)) {
    out.push_back('s');
    out.append(s);
  } else {
    append_compact(out, e);
  }
}

// A text kept in a piece's buffer.
struct Span {
  uint32_t at = 0, size = 0;
};

// One line reduced to what the replay needs, its values already in held form. Lines are parsed
// apart (in parallel for large logs) and applied in file order.
struct Parsed {
  Event event = Event::Other;
  bool has_call_id = false;
  bool has_ts = false;
  bool prompt_zero = false;  // "prompt_tokens" is a number equal to zero
  uint8_t flags = 0;         // the flags the line carries as true
  std::optional<uint64_t> cycle_seq;
  Span ts, call_id;
  uint32_t first_value = 0, value_count = 0;  // into the piece's values
};

struct HeldValue {
  Key key;
  Span text;
};

// The lines of one piece of the text and the bytes their values and ids are kept in.
struct ParsedPiece {
  std::vector<Parsed> lines;
  std::vector<HeldValue> values;
  std::string bytes;

  std::string_view view(Span s) const { return std::string_view(bytes).substr(s.at, s.size); }
  Span keep(std::string_view text) {
    Span s{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(text.size())};
    bytes.append(text);
    return s;
  }
};

enum Flag : uint8_t { kFlagCached = 1, kFlagParseError = 2, kFlagEmptyResponse = 4, kFlagInterrupted = 8 };

// How a line is read: as a call-log line or as a payload-log line.
enum class Mode { CallLog, Payloads };

class LineParser {
 public:
  explicit LineParser(Mode mode) : mode_(mode) {}
  // The piece the next lines go to.
  void into(ParsedPiece& out) { out_ = &out; }

  // Adds the line (trimmed, not blank) reduced, unless it does not parse as an object.
  // The text after the line must be readable for SIMDJSON_PADDING bytes.
  void parse(std::string_view line) {
    auto doc = parser_.parse(line);
    dom::object obj;
    if (!doc || doc->get_object().get(obj)) return;
    // One line's fields at a time: only the keys marked present are read.
    fields_.present = 0;
    for (dom::key_value_pair kv : obj) {
      Key k = key_of(kv.key);
      if (k == kKeyCount) continue;
      fields_.value[k] = kv.value;
      fields_.present |= bit(k);
    }
    reduce(fields_);
  }

 private:
  void reduce(const Line& l) {
    Parsed p;
    if (auto id = l.string(kCallId)) {
      p.has_call_id = true;
      p.call_id = out_->keep(*id);
    }
    uint64_t wanted = 0;
    if (mode_ == Mode::Payloads) {
      wanted = kFullIoKeys;
    } else if (auto e = l.string(kEvent)) {
      p.event = event_of(*e);
      switch (p.event) {
        case Event::CycleStart: {
          uint64_t seq = 0;
          if (l.has(kCycleSeq) && !l.get(kCycleSeq).get_uint64().get(seq)) p.cycle_seq = seq;
          break;
        }
        case Event::CycleEnd:
          if (auto ts = l.string(kTs)) {
            p.has_ts = true;
            p.ts = out_->keep(*ts);
          }
          break;
        case Event::Begin: wanted = kBeginKeys; break;
        case Event::End:
          wanted = kEndKeys;
          if (flag_true(l, kCached)) p.flags |= kFlagCached;
          if (l.has_value(kPromptTokens)) {
            const dom::element& pt = l.get(kPromptTokens);
            double d = 0;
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
    if (!p.has_call_id) wanted = 0;
    p.first_value = static_cast<uint32_t>(out_->values.size());
    for (uint64_t rest = l.present & wanted; rest; rest &= rest - 1) {
      auto k = static_cast<Key>(__builtin_ctzll(rest));
      const uint32_t at = static_cast<uint32_t>(out_->bytes.size());
      append_held(out_->bytes, l.get(k));
      out_->values.push_back(HeldValue{k, Span{at, static_cast<uint32_t>(out_->bytes.size() - at)}});
    }
    p.value_count = static_cast<uint32_t>(out_->values.size()) - p.first_value;
    out_->lines.push_back(p);
  }

  static bool flag_true(const Line& l, Key k) {
    bool b = false;
    return l.has(k) && !l.get(k).get_bool().get(b) && b;
  }

  Mode mode_;
  ParsedPiece* out_ = nullptr;
  JsonLineParser parser_;
  Line fields_;
};

// The lines of the text, reduced, handed to apply piece by piece in file order. Each piece is
// applied and its buffers used again for the next, so that what is held between the text and the
// records stays small. Large texts are parsed a round at a time: each round is cut at line feeds
// into pieces that threads of their own parse at once.
void parse_lines(std::string_view text, Mode mode, const std::function<void(const ParsedPiece&)>& apply) {
  const LogReadSizes sizes = log_read_sizes();
  const size_t kPieceBytes = sizes.piece;
  auto parse_piece = [](std::string_view piece, LineParser& parser, ParsedPiece& out) {
    out.lines.clear();
    out.values.clear();
    out.bytes.clear();
    parser.into(out);
    for_each_line(piece, [&](std::string_view raw) {
      std::string_view line = trim_unicode(raw);
      if (!line.empty()) parser.parse(line);
    });
  };
  // The end of a piece of about want bytes from begin: just after a line feed.
  auto cut = [&](size_t begin, size_t want) {
    if (want >= text.size() - begin) return text.size();
    size_t nl = text.find('\n', begin + want);
    return nl == std::string_view::npos ? text.size() : nl + 1;
  };
  const unsigned threads = text.size() < sizes.parallel_from ? 1 : work_threads();
  std::vector<ParsedPiece> pieces(threads);
  std::vector<std::unique_ptr<LineParser>> parsers;
  for (unsigned i = 0; i < threads; ++i) parsers.push_back(std::make_unique<LineParser>(mode));
  size_t begin = 0;
  if (threads == 1) {
    while (begin < text.size()) {
      const size_t end = cut(begin, kPieceBytes);
      parse_piece(text.substr(begin, end - begin), *parsers[0], pieces[0]);
      apply(pieces[0]);
      begin = end;
    }
    return;
  }
  const size_t kThreadBytes = sizes.thread_piece;
  while (begin < text.size()) {
    std::vector<std::string_view> round;
    for (unsigned i = 0; i < threads && begin < text.size(); ++i) {
      const size_t end = cut(begin, kThreadBytes);
      round.push_back(text.substr(begin, end - begin));
      begin = end;
    }
    std::vector<std::thread> workers;
    for (size_t i = 1; i < round.size(); ++i)
      workers.emplace_back([&, i] { parse_piece(round[i], *parsers[i], pieces[i]); });
    parse_piece(round[0], *parsers[0], pieces[0]);
    for (auto& w : workers) w.join();
    for (size_t i = 0; i < round.size(); ++i) apply(pieces[i]);
  }
}

// The values of one line, each with its field.
template <class Each>
void each_value(const ParsedPiece& piece, const Parsed& p, Each each) {
  for (uint32_t i = p.first_value; i < p.first_value + p.value_count; ++i)
    each(piece.values[i].key, piece.view(piece.values[i].text));
}

// Adds the call a begin line names, unless a call of that id began before (the first begin
// wins); returns its entry of the index.
CallIndex::const_iterator begin_call(CallLogReplay& r, const ParsedPiece& piece, const Parsed& p) {
  auto [it, fresh] = r.index.try_emplace(std::string(piece.view(p.call_id)), r.calls.size());
  if (!fresh) return it;
  CallRecord& c = r.calls.emplace_back();
  c.call_id = it->first;
  // Room for the begin line's values and about as much again from the lines after it.
  size_t held = 0;
  each_value(piece, p, [&](Key, std::string_view v) { held += 2 + v.size(); });
  c.fields.reserve(2 * held + 64);
  each_value(piece, p, [&](Key k, std::string_view v) { c.fields.set(field_of(k), v); });
  c.cycle_seq = r.cycle;
  return it;
}

// The lines after a call's begin change what they carry; a null leaves a value as it was,
// except in the captured prompt and answer.
void update_call(CallRecord& c, const ParsedPiece& piece, const Parsed& p) {
  each_value(piece, p, [&](Key k, std::string_view v) {
    const Field f = field_of(k);
    if (f == Field::FullPrompt || f == Field::FullResponse) {
      c.fields.set(f, v);
      c.mark_written(f == Field::FullPrompt ? CallRecord::FullPrompt : CallRecord::FullResponse);
      return;
    }
    if (v == "null") return;
    if (k == kPromptTokens && p.prompt_zero) return;
    c.fields.set(f, v);
    if (f == Field::LlmStatus) c.mark_written(CallRecord::LlmStatus);
  });
  if (p.flags & kFlagCached) c.cached = true;
  if (p.flags & kFlagParseError) c.parse_error = true;
  if (p.flags & kFlagEmptyResponse) c.empty_response = true;
  if (p.flags & kFlagInterrupted) c.interrupted = true;
}

// A held value within one buffer: its two-byte length, then its bytes.
uint16_t length_at(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}
void put_length(std::string& bytes, size_t at, size_t n) {
  bytes[at] = static_cast<char>(n & 0xFF);
  bytes[at + 1] = static_cast<char>(n >> 8);
}

// A thread's parser of held texts (which carry no padding of their own).
dom::parser& held_parser() {
  thread_local dom::parser parser;
  return parser;
}

}  // namespace

std::string_view CallFields::get(Field f) const {
  const uint16_t at = at_[index(f)];
  if (at == 0) return {};
  if (at & kLarge) return (*large_)[at & ~kLarge];
  const size_t o = at - 1u;
  return std::string_view(bytes_).substr(o + 2, length_at(bytes_, o));
}

void CallFields::set(Field f, std::string_view held) {
  uint16_t& at = at_[index(f)];
  if (held.size() > kInlineMax) {
    if (at & kLarge) {
      (*large_)[at & ~kLarge] = std::string(held);
      return;
    }
    if (at) garbage_ = static_cast<uint16_t>(garbage_ + 2 + length_at(bytes_, at - 1u));
    if (!large_) large_ = std::make_unique<std::vector<std::string>>();
    // A place a large value left (none in use is empty), or a new one: at most one a field.
    auto free = std::find_if(large_->begin(), large_->end(), [](const std::string& v) { return v.empty(); });
    if (free == large_->end()) free = large_->emplace(large_->end());
    free->assign(held);
    at = static_cast<uint16_t>(kLarge | (free - large_->begin()));
    return;
  }
  if (at && !(at & kLarge)) {
    const size_t o = at - 1u;
    const uint16_t old = length_at(bytes_, o);
    if (held.size() <= old) {
      // In the old value's place; the bytes it no longer needs are left behind.
      std::memcpy(bytes_.data() + o + 2, held.data(), held.size());
      put_length(bytes_, o, held.size());
      garbage_ = static_cast<uint16_t>(garbage_ + (old - held.size()));
      return;
    }
    garbage_ = static_cast<uint16_t>(garbage_ + 2 + old);
  } else if (at & kLarge) {
    (*large_)[at & ~kLarge].clear();
    (*large_)[at & ~kLarge].shrink_to_fit();
  }
  at = 0;
  if (bytes_.size() + 2 + held.size() >= kLarge || (garbage_ > 256 && garbage_ > bytes_.size() / 2)) compact();
  const size_t o = bytes_.size();
  bytes_.resize(o + 2);
  put_length(bytes_, o, held.size());
  bytes_.append(held);
  at = static_cast<uint16_t>(o + 1);
}

void CallFields::compact() {
  std::string kept;
  kept.reserve(bytes_.size() - garbage_);
  for (uint16_t& at : at_) {
    if (at == 0 || (at & kLarge)) continue;
    const size_t o = at - 1u;
    const uint16_t n = length_at(bytes_, o);
    at = static_cast<uint16_t>(kept.size() + 1);
    kept.append(bytes_, o, 2u + n);
  }
  bytes_ = std::move(kept);
  garbage_ = 0;
}

void CallFields::reserve(size_t bytes) { bytes_.reserve(std::min<size_t>(bytes, kLarge - 1)); }

void CallFields::shrink() {
  if (garbage_ > 64) compact();
  if (bytes_.capacity() > bytes_.size() + 16) bytes_.shrink_to_fit();
}

void write_held(std::string& out, std::string_view held) {
  if (held.empty()) out += "null";
  else if (held[0] == 's') append_json_string(out, held.substr(1));
  else out += held;
}

void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  append_json_string(out, key);
  out.push_back(':');
}

Json held_json(std::string_view held) {
  if (held.empty() || held == "null") return nullptr;
  if (held[0] == 's') return std::string(held.substr(1));
  if (held == "true" || held == "false") return held == "true";
  if (held[0] >= '0' && held[0] <= '9') {
    uint64_t u = 0;
    auto res = std::from_chars(held.data(), held.data() + held.size(), u);
    if (res.ec == std::errc() && res.ptr == held.data() + held.size()) return u;
  } else if (held[0] == '-') {
    int64_t i = 0;
    auto res = std::from_chars(held.data(), held.data() + held.size(), i);
    if (res.ec == std::errc() && res.ptr == held.data() + held.size()) return i;
  }
  dom::element e;
  if (held_parser().parse(held.data(), held.size()).get(e)) return nullptr;
  return to_json(e);
}

std::optional<int64_t> CallRecord::integer(Field f) const {
  std::string_view h = held(f);
  if (h.empty() || !(h[0] == '-' || (h[0] >= '0' && h[0] <= '9'))) return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(h.data(), h.data() + h.size(), v);
  if (res.ec != std::errc() || res.ptr != h.data() + h.size()) return std::nullopt;
  return v;
}

std::optional<double> CallRecord::number(Field f) const {
  std::string_view h = held(f);
  if (h.empty() || !(h[0] == '-' || (h[0] >= '0' && h[0] <= '9'))) return std::nullopt;
  // Integers too: the nearest double, as a conversion of the integer gives.
  double d = 0;
  auto res = std::from_chars(h.data(), h.data() + h.size(), d);
  if (res.ec != std::errc() || res.ptr != h.data() + h.size()) return std::nullopt;
  return d;
}

namespace {

// The members of a held object, in order, while each returns true.
template <class Each>
void each_member(std::string_view held, Each each) {
  if (held.empty() || held[0] != '{') return;
  dom::object obj;
  if (held_parser().parse(held.data(), held.size()).get_object().get(obj)) return;
  for (dom::key_value_pair kv : obj)
    if (!each(kv.key, kv.value)) return;
}

// Held objects are compact JSON (no white space between tokens), so their members can be found
// by skipping strings and brackets, without the parser. The readers below answer so where the text
// is plain, and leave what needs more (escapes, integers beyond 64 bits, "-0") to the parser.

// Past the closing quote of the string whose opening quote p is at; nullptr when it does not end.
const char* string_end(const char* p, const char* end, bool& escaped) {
  for (++p; p < end; ++p) {
    if (*p == '\\') {
      escaped = true;
      ++p;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

// Past the value that starts at p; nullptr when it does not end.
const char* value_end(const char* p, const char* end) {
  bool escaped = false;
  if (p >= end) return nullptr;
  if (*p == '"') return string_end(p, end, escaped);
  if (*p != '{' && *p != '[') {
    while (p < end && *p != ',' && *p != '}' && *p != ']') ++p;
    return p;
  }
  size_t depth = 0;
  while (p < end) {
    if (*p == '"') {
      p = string_end(p, end, escaped);
      if (!p) return nullptr;
      continue;
    }
    if (*p == '{' || *p == '[') ++depth;
    else if ((*p == '}' || *p == ']') && --depth == 0) return p + 1;
    ++p;
  }
  return nullptr;
}

// Each member of a compact held object as its raw key (between the quotes, and whether it holds
// an escape) and its raw value, in order, while each returns true; false when the text is not
// such an object.
template <class Each>
bool scan_members(std::string_view held, Each each) {
  const char* p = held.data();
  const char* const end = p + held.size();
  if (p == end || *p != '{') return false;
  if (++p < end && *p == '}') return p + 1 == end;
  while (p < end && *p == '"') {
    bool escaped = false;
    const char* key_end = string_end(p, end, escaped);
    if (!key_end || key_end >= end || *key_end != ':') return false;
    const std::string_view key(p + 1, static_cast<size_t>(key_end - 1 - (p + 1)));
    const char* value = key_end + 1;
    const char* after = value_end(value, end);
    if (!after || after == value || after >= end) return false;
    if (!each(key, escaped, std::string_view(value, static_cast<size_t>(after - value)))) return true;
    if (*after == '}') return after + 1 == end;
    if (*after != ',') return false;
    p = after + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> held_member(std::string_view held, std::string_view key) {
  std::optional<std::string> out;
  each_member(held, [&](std::string_view k, dom::element v) {
    if (k != key) return true;
    out.emplace();
    append_compact(*out, v);
    return false;
  });
  return out;
}

std::pair<std::string, std::string> error_class_and_message(std::string_view held) {
  std::pair<std::string, std::string> out;
  bool parse = false;
  auto leave_to_parser = [&] {
    parse = true;
    return false;
  };
  const bool plain = scan_members(held, [&](std::string_view k, bool k_escaped, std::string_view v) {
    if (k_escaped) return leave_to_parser();
    std::string* into = k == "class" ? &out.first : k == "message" ? &out.second : nullptr;
    if (!into) return true;
    if (v[0] != '"') into->clear();
    else if (v.find('\\') != std::string_view::npos) return leave_to_parser();
    else into->assign(v.substr(1, v.size() - 2));
    return true;
  });
  if (plain && !parse) return out;
  out = {};
  each_member(held, [&](std::string_view k, dom::element v) {
    std::string_view s;
    if (k == "class") out.first = v.get_string().get(s) ? std::string() : std::string(s);
    else if (k == "message") out.second = v.get_string().get(s) ? std::string() : std::string(s);
    return true;
  });
  return out;
}

std::optional<int64_t> first_integer_member(std::string_view held) {
  if (held.empty() || held[0] != '{') return std::nullopt;
  std::optional<int64_t> out;
  bool parse = false;
  auto leave_to_parser = [&] {
    parse = true;
    return false;
  };
  const bool plain = scan_members(held, [&](std::string_view, bool, std::string_view v) {
    if (v[0] != '-' && (v[0] < '0' || v[0] > '9')) return true;
    if (v.find_first_of(".eE") != std::string_view::npos) return true;  // a floating-point number
    // A leading zero ("-0" among them) is left to the parser, as is what does not fit 64 bits.
    if (v.size() > 1 && v[v[0] == '-' ? 1 : 0] == '0') return leave_to_parser();
    int64_t i = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), i);
    if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return leave_to_parser();
    out = i;
    return false;
  });
  if (plain && !parse) return out;
  out.reset();
  each_member(held, [&](std::string_view, dom::element v) {
    int64_t i = 0;
    uint64_t u = 0;
    if (v.is_int64() && !v.get_int64().get(i)) out = i;
    else if (v.is_uint64() && !v.get_uint64().get(u) && u <= static_cast<uint64_t>(INT64_MAX))
      out = static_cast<int64_t>(u);
    return !out;
  });
  return out;
}

void continue_call_log(CallLogReplay& r, std::string_view text, std::vector<size_t>* touched) {
  // A call's lines often follow one another: its position is looked up once for them.
  std::string_view last_id;
  size_t last_at = 0;
  auto touch = [&](size_t at) {
    if (touched && (touched->empty() || touched->back() != at)) touched->push_back(at);
  };
  parse_lines(text, Mode::CallLog, [&](const ParsedPiece& piece) {
    for (const Parsed& p : piece.lines) {
      if (p.event == Event::CycleStart) {
        r.cycle_end.reset();
        if (p.cycle_seq) r.cycle = *p.cycle_seq;
        else if (r.cycle != UINT64_MAX) ++r.cycle;
      } else if (p.event == Event::CycleEnd) {
        if (p.has_ts) r.cycle_end = std::string(piece.view(p.ts));
      }
      if (!p.has_call_id) continue;
      if (p.event == Event::Begin) {
        const size_t before = r.calls.size();
        auto it = begin_call(r, piece, p);
        if (r.calls.size() != before) touch(before);
        last_id = it->first;
        last_at = it->second;
        continue;
      }
      if (p.event == Event::Other || p.event == Event::CycleStart || p.event == Event::CycleEnd) continue;
      const std::string_view id = piece.view(p.call_id);
      if (last_id.data() == nullptr || id != last_id) {
        auto it = r.index.find(id);
        if (it == r.index.end()) continue;
        last_id = it->first;
        last_at = it->second;
      }
      touch(last_at);
      update_call(r.calls[last_at], piece, p);
    }
  });
}

std::vector<PayloadLine> payload_lines(std::string_view text) {
  std::vector<PayloadLine> out;
  parse_lines(text, Mode::Payloads, [&](const ParsedPiece& piece) {
    for (const Parsed& p : piece.lines) {
      if (!p.has_call_id) continue;
      PayloadLine& line = out.emplace_back();
      line.call_id = std::string(piece.view(p.call_id));
      each_value(piece, p, [&](Key k, std::string_view v) {
        (k == kFullPrompt ? line.full_prompt : line.full_response) = std::string(v);
      });
    }
  });
  return out;
}

}  // namespace qm::llm_stats_detail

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

// A name's bytes as a little-endian word: n of them from at.
constexpr uint64_t word_of(std::string_view name, size_t at, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(name[at + i])) << (8 * i);
  return w;
}

// What a slot of the table of keys holds: the key, its name's size and the words of the name a
// key of that size is compared by (see same_name).
struct KeySlot {
  Key key = kKeyCount;
  uint8_t size = 0;
  uint64_t head = 0, middle = 0, tail = 0;
};

constexpr KeySlot slot_of(Key key, std::string_view name) {
  KeySlot s;
  s.key = key;
  s.size = static_cast<uint8_t>(name.size());
  const size_t n = name.size();
  if (n >= 8) {
    s.head = word_of(name, 0, 8);
    s.tail = word_of(name, n - 8, 8);
    if (n > 16) s.middle = word_of(name, 8, 8);
  } else if (n >= 4) {
    s.head = word_of(name, 0, 4);
    s.tail = word_of(name, n - 4, 4);
  } else {
    s.head = word_of(name, 0, n);
  }
  return s;
}

constexpr std::array<KeySlot, 128> key_table() {
  std::array<KeySlot, 128> table{};
  for (size_t i = 0; i < kKeyCount; ++i) table[key_slot(kKeyNames[i])] = slot_of(static_cast<Key>(i), kKeyNames[i]);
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

constexpr std::array<KeySlot, 128> kKeyTable = key_table();

// Whether a text of the slot's size, at most 24 bytes, is the slot's name: a few loads that may
// overlap, against words worked out in advance, instead of a call to memcmp for each key of
// each line.
bool same_name(const KeySlot& s, const char* a, size_t n) {
  auto load8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return uint64_t{v};
  };
  if (n >= 8) {
    if (n > 16 && load8(a + 8) != s.middle) return false;
    return load8(a) == s.head && load8(a + n - 8) == s.tail;
  }
  if (n >= 4) return load4(a) == s.head && load4(a + n - 4) == s.tail;
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(a[i])) << (8 * i);
  return w == s.head;
}

constexpr size_t kLongestKey = 24;
static_assert(std::ranges::all_of(kKeyNames, [](std::string_view k) { return k.size() <= kLongestKey; }));

// The key a field name stands for; kKeyCount for keys this build does not read.
Key key_of(std::string_view k) {
  if (k.empty() || k.size() > kLongestKey) return kKeyCount;
  const KeySlot& s = kKeyTable[key_slot(k)];
  if (s.size != k.size()) return kKeyCount;  // an empty slot's size is 0
  return same_name(s, k.data(), k.size()) ? s.key : kKeyCount;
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

// Whether text is word, compared a word's bytes at a time (the words here are constants).
template <size_t N>
bool is_word(std::string_view text, const char (&word)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

Event event_of(std::string_view e) {
  if (is_word(e, "begin")) return Event::Begin;
  if (is_word(e, "end")) return Event::End;
  if (is_word(e, "counts")) return Event::Counts;
  if (is_word(e, "full_io")) return Event::FullIo;
  if (is_word(e, "stream_progress")) return Event::StreamProgress;
  if (is_word(e, "cycle_start")) return Event::CycleStart;
  if (is_word(e, "cycle_end") || is_word(e, "cycle_cancelled") || is_word(e, "cycle_error")) return Event::CycleEnd;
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

// An integer's decimal digits at w (room for 20 bytes); returns their end. The small ones, most
// counts and times, are written without the general routine.
char* write_integer(char* w, int64_t v) {
  static constexpr auto kPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
      pairs[2 * i] = static_cast<char>('0' + i / 10);
      pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
  }();
  if (v < 0 || v >= 10000) return std::to_chars(w, w + 20, v).ptr;
  const auto u = static_cast<unsigned>(v);
  if (u < 10) {
    *w = static_cast<char>('0' + u);
    return w + 1;
  }
  if (u < 100) {
    std::memcpy(w, &kPairs[2 * u], 2);
    return w + 2;
  }
  const unsigned high = u / 100, low = u % 100;
  if (high < 10) {
    *w = static_cast<char>('0' + high);
    std::memcpy(w + 1, &kPairs[2 * low], 2);
    return w + 3;
  }
  std::memcpy(w, &kPairs[2 * high], 2);
  std::memcpy(w + 2, &kPairs[2 * low], 2);
  return w + 4;
}

// A double's text as append_json_number writes it. A log's doubles mostly repeat a value or two
// (a temperature, say): the text of the last one is kept and written again for the same bits.
void append_double(std::string& out, double d) {
  struct Last {
    uint64_t bits = 0;
    std::string text;  // empty until a double was written
  };
  thread_local Last last;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  if (!last.text.empty() && bits == last.bits) {
    out.append(last.text);
    return;
  }
  const size_t at = out.size();
  append_json_number(out, d);
  last.bits = bits;
  last.text.assign(out, at);
}

// Whether no byte of s needs an escape in compact JSON (a control character, a quote or a
// backslash), eight bytes at a time; the parser has checked that s is UTF-8, so its other bytes
// stand as they are.
bool needs_no_escape(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const char* p = s.data();
  size_t n = s.size();
  // Whether any of the eight bytes at q needs an escape.
  auto any_in_word = [&](const char* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    // The lowest byte below 0x20, or equal to the quote or the backslash, sets its high bit here.
    const uint64_t below = (w - kOnes * 0x20) & ~w, quotes = (quote - kOnes) & ~quote,
                   backslashes = (backslash - kOnes) & ~backslash;
    if (((below | quotes | backslashes) & kHighs) == 0) return false;
    // The test may flag bytes next to a flagged one: a byte at a time decides.
    for (int i = 0; i < 8; ++i) {
      const auto c = static_cast<unsigned char>(q[i]);
      if (c < 0x20 || c == '"' || c == '\\') return true;
    }
    return false;
  };
  if (n >= 8) {
    for (; n >= 8; p += 8, n -= 8)
      if (any_in_word(p)) return false;
    // The last bytes in one word that overlaps the ones checked.
    return n == 0 || !any_in_word(p + n - 8);
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// An object of at most eight members, each with a number, a boolean, null or a string that needs
// no escape, under a key that needs none, in compact form, as append_compact writes it; false,
// with nothing written, for any other object (more members, nested values, escapes, a repeated
// key). The members are written into a buffer on the stack, a double through the shared writer.
bool append_flat_object(std::string& out, dom::object members) {
  constexpr size_t kMost = 8;
  constexpr size_t kScalar = 24;  // the longest integer, true, false or null, and room for ":,}"
  // The keys seen, left unset until written: the object is mostly one or two members.
  const char* key_data[kMost];
  size_t key_size[kMost];
  size_t n = 0;
  const size_t start = out.size();
  char buf[256];
  char* w = buf;
  char* const end = buf + sizeof buf;
  auto refuse = [&] {
    out.resize(start);
    return false;
  };
  auto put = [&](std::string_view text) {
    std::memcpy(w, text.data(), text.size());
    w += text.size();
  };
  // Hands what the buffer holds on to the text; the buffer is empty again.
  auto flush = [&] {
    out.append(buf, static_cast<size_t>(w - buf));
    w = buf;
  };
  *w++ = '{';
  for (dom::key_value_pair kv : members) {
    if (n == kMost) return refuse();
    for (size_t i = 0; i < n; ++i)
      if (std::string_view(key_data[i], key_size[i]) == kv.key) return refuse();
    key_data[n] = kv.key.data();
    key_size[n++] = kv.key.size();
    if (!needs_no_escape(kv.key)) return refuse();
    if (static_cast<size_t>(end - w) < kv.key.size() + 4 + kScalar) {
      flush();
      if (kv.key.size() + 4 + kScalar > sizeof buf) return refuse();
    }
    if (n > 1) *w++ = ',';
    *w++ = '"';
    put(kv.key);
    *w++ = '"';
    *w++ = ':';
    const dom::element v = kv.value;
    switch (v.type()) {
      case dom::element_type::INT64: w = write_integer(w, v.get_int64().value_unsafe()); break;
      case dom::element_type::UINT64: w = std::to_chars(w, end, v.get_uint64().value_unsafe()).ptr; break;
      case dom::element_type::BOOL: put(v.get_bool().value_unsafe() ? "true" : "false"); break;
      case dom::element_type::NULL_VALUE: put("null"); break;
      case dom::element_type::DOUBLE:
        flush();
        append_double(out, v.get_double().value_unsafe());
        break;
      case dom::element_type::STRING: {
        const std::string_view text = v.get_string().value_unsafe();
        if (!needs_no_escape(text)) return refuse();
        if (static_cast<size_t>(end - w) < text.size() + 3) {
          flush();
          if (text.size() + 3 > sizeof buf) {
            out.push_back('"');
            out.append(text);
            out.push_back('"');
            break;
          }
        }
        *w++ = '"';
        put(text);
        *w++ = '"';
        break;
      }
      default: return refuse();
    }
  }
  *w++ = '}';
  flush();
  return true;
}

// The held form of a parsed value that is no string or scalar (those are written into the piece
// at once): the flat objects most lines carry through their own writer, other values as
// append_compact writes them.
void append_held(std::string& out, dom::element e) {
  switch (e.type()) {
    case dom::element_type::OBJECT:
      if (append_flat_object(out, e.get_object().value_unsafe())) return;
      break;
    default: break;
  }
  append_compact(out, e);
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

// The bytes a piece keeps its values and ids in, written through a pointer: room is made once
// for a value and the value written into it without a check or a call for each part.
class PieceBytes {
 public:
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  std::string_view view(Span s) const { return std::string_view(data_.get() + s.at, s.size); }
  // Room for n more bytes at the end; what is written there counts once end_at() moves past it.
  char* room(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void end_at(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }
  void append(std::string_view text) {
    char* w = room(text.size());
    copy_bytes(w, text.data(), text.size());
    size_ += text.size();
  }

 private:
  void grow(size_t n) {
    const size_t capacity = std::max(size_ + n, 2 * capacity_ + 4096);
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

// The lines of one piece of the text and the bytes their values and ids are kept in.
struct ParsedPiece {
  std::vector<Parsed> lines;
  std::vector<HeldValue> values;
  PieceBytes bytes;

  std::string_view view(Span s) const { return bytes.view(s); }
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
  // Everything it calls is inlined: the parser's element readers are otherwise calls of their own
  // for each value of each line.
  [[gnu::flatten]] void reduce(const Line& l) {
    Parsed& p = out_->lines.emplace_back();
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
      hold(l.get(k));
      out_->values.push_back(HeldValue{k, Span{at, static_cast<uint32_t>(out_->bytes.size() - at)}});
    }
    p.value_count = static_cast<uint32_t>(out_->values.size()) - p.first_value;
  }

  // Adds the held form of e to the piece's bytes: strings and scalars written in place, any
  // other value as append_held writes it.
  void hold(dom::element e) {
    PieceBytes& b = out_->bytes;
    switch (e.type()) {
      case dom::element_type::STRING: {
        const std::string_view text = e.get_string().value_unsafe();
        char* w = b.room(text.size() + 1);
        *w = 's';
        copy_bytes(w + 1, text.data(), text.size());
        b.end_at(w + 1 + text.size());
        return;
      }
      case dom::element_type::INT64: {
        char* w = b.room(24);
        b.end_at(write_integer(w, e.get_int64().value_unsafe()));
        return;
      }
      case dom::element_type::BOOL:
        b.append(e.get_bool().value_unsafe() ? std::string_view("true") : std::string_view("false"));
        return;
      case dom::element_type::NULL_VALUE: b.append("null"); return;
      default: break;
    }
    scratch_.clear();
    append_held(scratch_, e);
    b.append(scratch_);
  }

  static bool flag_true(const Line& l, Key k) {
    bool b = false;
    return l.has(k) && !l.get(k).get_bool().get(b) && b;
  }

  Mode mode_;
  ParsedPiece* out_ = nullptr;
  JsonLineParser parser_;
  Line fields_;
  std::string scratch_;  // a value held the general way, before it joins the piece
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
// wins); returns its position.
size_t begin_call(CallLogReplay& r, const ParsedPiece& piece, const Parsed& p) {
  const std::string_view id = piece.view(p.call_id);
  const auto [at, fresh] = r.index.add(id);
  if (!fresh) return at;
  CallRecord& c = r.calls.emplace_back();
  c.call_id = id;
  c.fields = CallFields(r.arena.get());
  each_value(piece, p, [&](Key k, std::string_view v) { c.fields.set(field_of(k), v); });
  c.cycle_seq = r.cycle;
  return at;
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
    if (is_word(v, "null")) return;
    if (k == kPromptTokens && p.prompt_zero) return;
    c.fields.set(f, v);
    if (f == Field::LlmStatus) c.mark_written(CallRecord::LlmStatus);
  });
  if (p.flags & kFlagCached) c.cached = true;
  if (p.flags & kFlagParseError) c.parse_error = true;
  if (p.flags & kFlagEmptyResponse) c.empty_response = true;
  if (p.flags & kFlagInterrupted) c.interrupted = true;
}

// A thread's parser of held texts (which carry no padding of their own).
dom::parser& held_parser() {
  thread_local dom::parser parser;
  return parser;
}

}  // namespace

bool HeldArena::new_block() {
  if (blocks_.size() == kMaxBlocks) return false;
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
  // Handle 0 names no value: the first block's first bytes stay unused.
  top_ = blocks_.size() == 1 ? 2 : 0;
  return true;
}

HeldArena& CallFields::arena() {
  if (!arena_) {
    own_ = std::make_unique<HeldArena>();
    arena_ = own_.get();
  }
  return *arena_;
}

void CallFields::set_again(uint32_t& at, std::string_view held) {
  if (at != 0 && !(at & kLarge)) {
    if (arena().put_over(at, held)) return;
    arena().drop(at);
    at = 0;
  }
  const uint32_t handle = arena().put(held);  // 0 for a large value or a full arena
  if (handle != 0) {
    if (at & kLarge) {
      (*large_)[at & ~kLarge].clear();
      (*large_)[at & ~kLarge].shrink_to_fit();
    }
    at = handle;
  } else if (at & kLarge) {
    (*large_)[at & ~kLarge] = std::string(held);
  } else {
    if (!large_) large_ = std::make_unique<std::vector<std::string>>();
    // A place a large value left (none in use is empty), or a new one: at most one a field.
    auto free = std::find_if(large_->begin(), large_->end(), [](const std::string& v) { return v.empty(); });
    if (free == large_->end()) free = large_->emplace(large_->end());
    free->assign(held);
    at = static_cast<uint32_t>(kLarge | static_cast<uint32_t>(free - large_->begin()));
  }
  // A record of its own compacts its arena itself.
  if (own_ && own_->wasteful()) {
    auto fresh = std::make_unique<HeldArena>();
    move_to(*fresh);
    own_ = std::move(fresh);
    arena_ = own_.get();
  }
}

void CallFields::move_to(HeldArena& to) {
  for (uint32_t& at : at_) {
    if (at == 0 || (at & kLarge)) continue;
    const std::string_view held = arena_->get(at);
    const uint32_t handle = to.put(held);
    if (handle != 0) {
      at = handle;
      continue;
    }
    if (!large_) large_ = std::make_unique<std::vector<std::string>>();
    large_->emplace_back(held);
    at = static_cast<uint32_t>(kLarge | (large_->size() - 1));
  }
  arena_ = &to;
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
  if (h.size() <= 18) {
    // Mostly a count or a time: its digits read here (nothing else in it, no overflow possible).
    int64_t v = 0;
    bool digits = true;
    for (char c : h) {
      digits = digits && c >= '0' && c <= '9';
      v = v * 10 + (c - '0');
    }
    if (digits) return v;
  }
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

size_t CallIndex::probe(std::string_view id, size_t hash) const {
  const uint8_t tag = tag_of(hash);
  for (size_t i = home(hash);; i = (i + 1) & (tags_.size() - 1)) {
    if (tags_[i] == 0 || (tags_[i] == tag && id_at(at_[i]) == id)) return i;
  }
}

CallIndex::iterator CallIndex::find(std::string_view id) const {
  if (tags_.empty()) return end();
  const size_t i = probe(id, IdHash{}(id));
  if (tags_[i] == 0) return end();
  return iterator(Entry{id_at(at_[i]), at_[i]});
}

std::pair<size_t, bool> CallIndex::add(std::string_view id) {
  if (2 * (spans_.size() + 1) > tags_.size()) grow();
  const size_t hash = IdHash{}(id);
  const size_t i = probe(id, hash);
  if (tags_[i] != 0) return {at_[i], false};
  const size_t at = spans_.size();
  spans_.push_back(Span{ids_.size(), static_cast<uint32_t>(id.size())});
  ids_.append(id);
  tags_[i] = tag_of(hash);
  at_[i] = static_cast<uint32_t>(at);
  return {at, true};
}

void CallIndex::grow() {
  const size_t slots = std::max<size_t>(64, 2 * tags_.size());
  tags_.assign(slots, 0);
  at_.resize(slots);
  for (size_t at = 0; at < spans_.size(); ++at) {
    const size_t hash = IdHash{}(id_at(at));
    size_t i = home(hash);
    while (tags_[i] != 0) i = (i + 1) & (slots - 1);
    tags_[i] = tag_of(hash);
    at_[i] = static_cast<uint32_t>(at);
  }
}

void continue_call_log(CallLogReplay& r, std::string_view text, std::vector<size_t>* touched,
                       const std::function<void()>& after_piece) {
  // A call's lines often follow one another: its position is looked up once for them (and its
  // record, which stays where it is as records are added).
  constexpr size_t kNone = SIZE_MAX;
  size_t last_at = kNone;
  CallRecord* last = nullptr;
  auto touch = [&](size_t at) {
    if (touched && (touched->empty() || touched->back() != at)) touched->push_back(at);
  };
  if (!r.arena) r.arena = std::make_unique<HeldArena>();  // a replay moved from
  parse_lines(text, Mode::CallLog, [&](const ParsedPiece& piece) {
    if (r.arena->wasteful()) {
      // Values written over and over have left more garbage than values: write them anew.
      auto fresh = std::make_unique<HeldArena>();
      for (CallRecord& c : r.calls) c.fields.move_to(*fresh);
      r.arena = std::move(fresh);
    }
    constexpr size_t kAhead = 8;  // lines: about two calls
    const size_t count = piece.lines.size();
    for (size_t j = 0; j < count; ++j) {
      if (j + kAhead < count) {
        const Parsed& ahead = piece.lines[j + kAhead];
        if (ahead.event == Event::Begin && ahead.has_call_id) r.index.prefetch(piece.view(ahead.call_id));
      }
      const Parsed& p = piece.lines[j];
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
        last_at = begin_call(r, piece, p);
        last = &r.calls[last_at];
        if (r.calls.size() != before) touch(before);
        continue;
      }
      if (p.event == Event::Other || p.event == Event::CycleStart || p.event == Event::CycleEnd) continue;
      const std::string_view id = piece.view(p.call_id);
      if (!last || id != last->call_id) {
        auto it = r.index.find(id);
        if (it == r.index.end()) continue;
        last_at = it->second;
        last = &r.calls[last_at];
      }
      touch(last_at);
      update_call(*last, piece, p);
    }
    if (after_piece) after_piece();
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

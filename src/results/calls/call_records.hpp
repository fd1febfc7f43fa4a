#pragma once
// One record per LLM call, replayed from the lines of the call log and the payload log that the
// log follow hands on; each value held as the lines gave it. The second step of the call table.
#include <array>
#include <memory>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "results/result_files.hpp"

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
// Writes the key of an object's member, after a comma unless it is the first.
void append_key(std::string& out, bool& first, std::string_view key);

// Copies n bytes, at least sizeof(Word) and at most twice that, as two words that may overlap.
template <class Word>
inline void copy_two_words(char* to, const char* from, size_t n) {
  Word head, tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}

// Copies n bytes from one buffer to another (apart): held values are mostly a few bytes to a few
// dozen, copied here with two loads and two stores instead of a call.
inline void copy_bytes(char* to, const char* from, size_t n) {
  struct Sixteen {
    char bytes[16];
  };
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    copy_two_words<Sixteen>(to, from, n);
  } else if (n >= 8) {
    copy_two_words<uint64_t>(to, from, n);
  } else if (n >= 4) {
    copy_two_words<uint32_t>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Where the small held values of a table's records live: one after another, each behind a
// two-byte length, in blocks of a megabyte that are never moved, so that a new call allocates
// nothing of its own and a call's values lie near those of the calls beside it in the log. A
// value is named by a 31-bit handle (0 for none). A value written again takes the old one's place
// when it fits; what it leaves behind is garbage until the owner of the records compacts them.
class HeldArena {
 public:
  static constexpr size_t kBlockBits = 20;
  static constexpr size_t kBlock = size_t{1} << kBlockBits;
  static constexpr size_t kMaxBlocks = size_t{1} << (31 - kBlockBits);
  static constexpr size_t kMaxValue = 512;  // larger values are kept by their record

  // The value's handle; 0 when the arena is full (the record keeps the value itself then).
  uint32_t put(std::string_view held) {
    if (held.size() > kMaxValue) return 0;
    if (top_ + 2 + held.size() > kBlock && !new_block()) return 0;
    char* p = blocks_.back().get() + top_;
    p[0] = static_cast<char>(held.size() & 0xFF);
    p[1] = static_cast<char>(held.size() >> 8);
    copy_bytes(p + 2, held.data(), held.size());
    const auto handle = static_cast<uint32_t>((blocks_.size() - 1) << kBlockBits | top_);
    top_ += 2 + held.size();
    used_ += 2 + held.size();
    return handle;
  }
  std::string_view get(uint32_t handle) const {
    const char* p = blocks_[handle >> kBlockBits].get() + (handle & (kBlock - 1));
    return std::string_view(p + 2, length_at(p));
  }
  // Writes held over the value at handle when it fits; returns whether it did.
  bool put_over(uint32_t handle, std::string_view held) {
    char* p = blocks_[handle >> kBlockBits].get() + (handle & (kBlock - 1));
    const size_t old = length_at(p);
    if (held.size() > old) return false;
    copy_bytes(p + 2, held.data(), held.size());
    p[0] = static_cast<char>(held.size() & 0xFF);
    p[1] = static_cast<char>(held.size() >> 8);
    garbage_ += old - held.size();
    return true;
  }
  // The value at handle is no longer used.
  void drop(uint32_t handle) { garbage_ += 2 + get(handle).size(); }
  // Whether so much of the arena is garbage that its values should be written anew.
  bool wasteful() const { return garbage_ > (size_t{4} << 20) && 2 * garbage_ > used_; }
  size_t used() const { return used_; }

 private:
  bool new_block();
  static size_t length_at(const char* p) {
    return static_cast<unsigned char>(p[0]) | static_cast<size_t>(static_cast<unsigned char>(p[1])) << 8;
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t top_ = kBlock;  // the free space of the last block starts here
  size_t used_ = 0, garbage_ = 0;
};

// The held values of one record's fields: small values in an arena the table's records share
// (or one of its own for a record that stands alone), large ones (captured prompts and answers)
// apart.
class CallFields {
 public:
  CallFields() = default;
  explicit CallFields(HeldArena* arena) : arena_(arena) {}
  CallFields(CallFields&&) noexcept = default;
  CallFields& operator=(CallFields&&) noexcept = default;

  bool has(Field f) const { return at_[index(f)] != 0; }
  [[gnu::always_inline]] std::string_view get(Field f) const {
    const uint32_t at = at_[index(f)];
    if (at == 0) return {};
    if (at & kLarge) return (*large_)[at & ~kLarge];
    return arena_->get(at);
  }
  void set(Field f, std::string_view held) {
    // Mostly a field written for the first time, into the shared arena.
    uint32_t& at = at_[index(f)];
    if (arena_ && !own_) {
      if (at == 0) {
        if (const uint32_t handle = arena_->put(held)) {
          at = handle;
          return;
        }
      } else if (!(at & kLarge) && arena_->put_over(at, held)) {
        return;  // written again, no longer than before: in its old place
      }
    }
    set_again(at, held);
  }
  // Writes the small values anew into to (the arena this record's values now live in).
  void move_to(HeldArena& to);

 private:
  static constexpr size_t kCount = static_cast<size_t>(Field::Count);
  static constexpr uint32_t kLarge = 0x80000000u;
  static size_t index(Field f) { return static_cast<size_t>(f); }
  HeldArena& arena();
  void set_again(uint32_t& at, std::string_view held);

  HeldArena* arena_ = nullptr;
  std::array<uint32_t, kCount> at_{};  // 0: not there; kLarge | i: large_[i]; else the arena's handle
  std::unique_ptr<HeldArena> own_;     // the arena of a record that stands alone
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

  [[gnu::always_inline]] std::string_view held(Field f) const { return fields.get(f); }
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

// Call ids are short: eight bytes at a time, mixed, then a final mix that spreads every bit.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    uint64_t tail = 0;
    for (size_t i = 0; i < n; ++i) tail |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }
};
// Call id -> position in begin order, the first begin of an id keeping it. The ids are kept side
// by side in one buffer and found by open addressing, so that a new call allocates nothing of
// its own. Reads as a map does: find() gives end() or an entry whose second is the position (its
// first, the id, stands until the next add).
class CallIndex {
 public:
  struct Entry {
    std::string_view first;
    size_t second = 0;
  };
  class iterator {
   public:
    iterator() = default;
    explicit iterator(Entry e) : entry_(e), end_(false) {}
    const Entry* operator->() const { return &entry_; }
    const Entry& operator*() const { return entry_; }
    bool operator==(const iterator& o) const { return end_ == o.end_ && (end_ || entry_.second == o.entry_.second); }

   private:
    Entry entry_;
    bool end_ = true;
  };
  using const_iterator = iterator;

  iterator find(std::string_view id) const;
  iterator end() const { return iterator(); }
  // The position of id, added as the next one (size() before) when it is not there yet; and
  // whether it was added.
  std::pair<size_t, bool> add(std::string_view id);
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  // Starts loading the slot where id is looked up, a few calls ahead of the add or find: the
  // slots of a long log do not stay in the cache between two calls' begins. (Inlined: a call to
  // a function that only prefetches is taken for one without effect and dropped.)
  [[gnu::always_inline]] void prefetch(std::string_view id) const {
    if (tags_.empty()) return;
    const size_t i = home(IdHash{}(id));
    __builtin_prefetch(tags_.data() + i);
    __builtin_prefetch(at_.data() + i, 1);
  }

 private:
  struct Span {
    uint64_t offset = 0;
    uint32_t size = 0;
  };
  std::string_view id_at(size_t at) const { return std::string_view(ids_).substr(spans_[at].offset, spans_[at].size); }
  static uint8_t tag_of(size_t hash) { return static_cast<uint8_t>(0x80 | (hash >> 57)); }
  size_t home(size_t hash) const { return hash & (tags_.size() - 1); }
  // The slot that holds id, or the empty slot where it would go.
  size_t probe(std::string_view id, size_t hash) const;
  void grow();

  // The slots, a power of two of them, at most half in use: a byte each to probe (0 when empty,
  // else seven bits of its id's hash), small enough to stay in the cache, and the position of
  // each slot's id, read only where the byte matches.
  std::vector<uint8_t> tags_;
  std::vector<uint32_t> at_;
  std::vector<Span> spans_;  // per position: its id in ids_
  std::string ids_;
};
using CallRecords = std::deque<CallRecord>;  // grows without moving its records

struct CallLogReplay {
  // Where the records' small values live (apart, so that it stays in place when the replay moves).
  std::unique_ptr<HeldArena> arena = std::make_unique<HeldArena>();
  CallRecords calls;  // begin order
  CallIndex index;
  uint64_t cycle = 0;  // the final cycle number
  std::optional<std::string> cycle_end;
};

// Continues a replay with more of the call log (valid UTF-8, complete lines, followed by
// SIMDJSON_PADDING readable bytes). The positions of the records the text created or changed are
// added to touched when given. after_piece, when given, is called each time a piece of the text
// has been applied (the records it began are the last ones then).
void continue_call_log(CallLogReplay& replay, std::string_view text, std::vector<size_t>* touched = nullptr,
                       const std::function<void()>& after_piece = nullptr);

// One line of the payload log that names a call: the prompt and the response it carries (a key
// that is there counts, null included), and whether the response came first.
struct PayloadLine {
  std::string call_id;
  std::optional<std::string> full_prompt, full_response;  // held
};
// The payload log's lines that name a call, in order (text padded likewise).
std::vector<PayloadLine> payload_lines(std::string_view text);

inline bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

using qm::append_new;

}  // namespace qm::llm_stats_detail

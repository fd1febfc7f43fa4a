/*
 * Builds the statistics of a run's LLM calls from its call log and payload log: per-call records
 * and rows, retry chains, per-stage totals, warnings and a summary. CallTableBuilder::take_log and
 * take_payloads only store the new lines and note which calls they touched. settle then extends or
 * rebuilds the chains, works out each affected call's Settled values, and bumps version_ when
 * anything changed. The writers read those settled values and reuse per-stage text until a stage
 * is marked dirty. FollowedCallTable drives this from a run folder: it reads both logs through
 * cursors, holds back text that is not UTF-8 or a line cut short, and settles at most once per
 * follow.
 */
#include "results/call_table_builder.hpp"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include <unicode/ucol.h>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "results/result_files.hpp"
#include "storage/json_line_parser.hpp"
#include "storage/run_state.hpp"
#include "storage/text_helpers.hpp"
#include "storage/timestamps.hpp"

namespace qm::llm_stats_detail {

namespace {

constexpr const char* kEmbeddingsStage = "embeddings";
constexpr const char* kPayloadLogName = "llm-payloads.jsonl";
constexpr const char* kSkippedFolder = "skipped_calls";
// A slot holding -1 is the embeddings group row; every other slot is a chain index, which is never
// negative.
constexpr int32_t kGroupSlot = -1;

// Milliseconds from start to the end, floored at 0; 0 when either stamp does not parse.
int64_t elapsed_ms_to(std::optional<std::string_view> started_at, std::optional<int64_t> end) {
  // A missing start stamp or reference gives 0.
  if (!started_at || !end) return 0;
  auto start = iso_delta_ms::parse(std::string(*started_at));
  if (!start) return 0;
  int64_t diff;
  // The difference is end minus start; for example, end 10000 and start 2500 give 7500. If the
  // subtraction overflows, the result is INT64_MAX when end is later and 0 otherwise.
  if (__builtin_sub_overflow(*end, *start, &diff)) return *end > *start ? INT64_MAX : 0;
  return std::max<int64_t>(diff, 0);
}

// The reference is parsed on every call; settle parses it once and calls elapsed_ms_to directly
// when it updates many unfinished calls.
int64_t elapsed_ms(std::optional<std::string_view> started_at, const std::string& reference) {
  return elapsed_ms_to(started_at, iso_delta_ms::parse(reference));
}

// Writes a comma before every key but the first, then the escaped key and a colon; one first flag
// is shared by all keys of an object.
void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  append_json_string(out, key);
  out.push_back(':');
}

// The same for the record's own key names, which need no escaping.
void append_name(std::string& out, bool& first, std::string_view name) {
  char buf[64];
  size_t n = 0;
  if (!first) buf[n++] = ',';
  first = false;
  // The buffer holds a comma, two quotes, the name and a colon, so names of up to 60 bytes go out
  // in one append. For example, "call_id" after a comma needs 1+1+7+1+1 = 11 bytes. Longer names
  // take the escaping path instead.
  if (name.size() > sizeof buf - 4) {
    out.append(buf, n);
    append_json_string(out, name);
    out.push_back(':');
    return;
  }
  buf[n++] = '"';
  std::memcpy(buf + n, name.data(), name.size());
  n += name.size();
  buf[n++] = '"';
  buf[n++] = ':';
  out.append(buf, n);
}

// Calls without a stage are grouped and counted under "unknown".
std::string_view stage_key(const CallRecord& c) { return c.text(Field::Stage).value_or("unknown"); }

bool is_embeddings(const CallRecord& c) { return c.text(Field::Stage) == std::string_view(kEmbeddingsStage); }

// An empty retry id counts as no retry, so it neither links a chain nor marks a parent as retried.
std::optional<std::string_view> retry_target(const CallRecord& c) {
  auto id = c.text(Field::RetryOfCallId);
  if (id && id->empty()) return std::nullopt;
  return id;
}

// Whether a held value is an array or a string: a captured prompt or answer.
bool held_array(std::string_view held) { return !held.empty() && held[0] == '['; }
// Both tests look only at the first byte of the held form; an empty held value is neither.
bool held_string(std::string_view held) { return !held.empty() && held[0] == 's'; }

// Writes a record's keys as compact JSON members.
struct TextPut {
  std::string& out;
  // Tracks the comma for this object; write_row passes it to append_key as well, so keys written
  // both ways stay correctly separated.
  bool first = true;
  void value(std::string_view key, std::string_view held) {
    append_name(out, first, key);
    write_held(out, held);
  }
  void text(std::string_view key, std::string_view v) {
    append_name(out, first, key);
    append_json_string(out, v);
  }
  void flag(std::string_view key, bool v) {
    append_name(out, first, key);
    out += v ? "true" : "false";
  }
  void number(std::string_view key, int64_t v) {
    append_name(out, first, key);
    out += std::to_string(v);
  }
  void unsigned_number(std::string_view key, uint64_t v) {
    append_name(out, first, key);
    out += std::to_string(v);
  }
};

// Builds a record as a value.
struct JsonPut {
  // Has the same member functions as TextPut, so visit_record can fill either one; each key is
  // copied into a std::string member.
  Json& out;
  void value(std::string_view key, std::string_view held) { append_new(out, std::string(key), held_json(held)); }
  void text(std::string_view key, std::string_view v) { append_new(out, std::string(key), std::string(v)); }
  void flag(std::string_view key, bool v) { append_new(out, std::string(key), v); }
  void number(std::string_view key, int64_t v) { append_new(out, std::string(key), v); }
  void unsigned_number(std::string_view key, uint64_t v) { append_new(out, std::string(key), v); }
};

}  // namespace

Json embeddings_group(size_t count, size_t passed, size_t failed, double prompt_tokens, const Json& model,
                      const Json& mode) {
  Json group = Json::object();
  group["count"] = count;
  group["passed"] = passed;
  group["failed"] = failed;
  // A whole-number token sum is stored as an integer and any other sum as a double; for example,
  // 1200.0 becomes 1200 while 1200.5 stays 1200.5.
  if (prompt_tokens == static_cast<double>(static_cast<int64_t>(prompt_tokens)))
    group["prompt_tokens"] = static_cast<int64_t>(prompt_tokens);
  else group["prompt_tokens"] = prompt_tokens;
  group["model"] = model;
  group["mode"] = mode;
  return group;
}

// Each chain starts at a leaf, a listed call that no listed call retries, and follows retry_of
// links back toward the root. When ChainSource supplies find or retried, those callbacks replace
// the maps built in the first pass.
std::vector<std::vector<size_t>> build_chains(const ChainSource& src) {
  std::unordered_map<std::string_view, size_t> by_id;  // a later duplicate wins
  std::unordered_set<std::string_view> retried;
  std::vector<size_t> listed;
  listed.reserve(src.count);
  for (size_t i = 0; i < src.count; ++i) {
    if (!src.listed(i)) continue;
    listed.push_back(i);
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
  struct Built {
    std::vector<size_t> members;
    size_t pos;
    std::string_view id;
  };
  std::vector<Built> built;
  built.reserve(listed.size());
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> first_leaf_of_root(src.count, kNone);
  bool shared_roots = false;
  for (size_t pos = 0; pos < listed.size(); ++pos) {
    size_t at = listed[pos];
    const auto id = src.id(at);
    // Calls that some other call retries begin no chain; they appear only inside the chains of
    // their retries.
    if (src.retried ? src.retried(at) : id && retried.count(*id)) continue;
    std::vector<size_t> members{at};
    while (const auto r = src.retry_of(at)) {
      auto next = find(*r);
      // The walk stops at a retry target that is missing or already in this chain, so a cycle of
      // retries ends instead of looping forever.
      if (!next || std::find(members.begin(), members.end(), *next) != members.end()) break;
      members.push_back(*next);
      at = *next;
    }
    // Leaves that reach the same root all take the position of the first such leaf. For example,
    // leaves at positions 0, 1 and 2 with roots A, B and A get positions 0, 1 and 0, and come out
    // as the two A chains, then the B chain.
    size_t& first = first_leaf_of_root[members.back()];
    if (first == kNone) first = pos;
    else shared_roots = true;
    built.push_back(Built{std::move(members), first, id.value_or(std::string_view())});
  }
  // Leaves that share a root share a position; their ids then compare as the page's locale
  // compares text (only such ties need the collator).
  UCollator* collator = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  // The collator is opened only at the first real tie and closed after the sort. If opening fails,
  // status stays failed, no further attempt is made, and byte order decides the remaining ties.
  auto before = [&](const Built& a, const Built& b) {
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.id == b.id) return false;
    if (!collator && U_SUCCESS(status)) collator = ucol_open("en", &status);
    if (!collator || U_FAILURE(status)) return a.id < b.id;
    UErrorCode cmp = U_ZERO_ERROR;
    return ucol_strcollUTF8(collator, a.id.data(), static_cast<int32_t>(a.id.size()), b.id.data(),
                            static_cast<int32_t>(b.id.size()), &cmp) == UCOL_LESS;
  };
  // Only leaves that share a root can come out of order.
  if (shared_roots) std::stable_sort(built.begin(), built.end(), before);
  if (collator) ucol_close(collator);
  std::vector<std::vector<size_t>> chains;
  chains.reserve(built.size());
  for (auto& b : built) chains.push_back(std::move(b.members));
  return chains;
}

// Appends the parsed lines to replay_, grows the per-call arrays to match, counts retry references
// in named_, and files each new call under its stage. Any retry link sets restructured_, so the
// next settle rebuilds all chains instead of appending single-call chains.
void CallTableBuilder::take_log(std::string_view lines) {
  const size_t before = replay_.calls.size();
  continue_call_log(replay_, lines, &touched_);
  const size_t after = replay_.calls.size();
  // The per-call arrays stay as long as replay_.calls; new entries start unsettled, at row version
  // 0, with nothing naming them.
  settled_.resize(after);
  row_version_.resize(after, 0);
  named_.resize(after, 0);
  stage_of_.resize(after, nullptr);
  for (size_t i = before; i < after; ++i) {
    const CallRecord& c = replay_.calls[i];
    if (auto it = named_early_.empty() ? named_early_.end() : named_early_.find(c.call_id); it != named_early_.end()) {
      // Retries named this call before it began: their chains reach through it now.
      named_[i] += it->second;
      named_early_.erase(it);
      restructured_ = true;
    }
    if (auto named = c.text(Field::RetryOfCallId)) {
      const std::string_view parent = *named;
      // named_[p] counts the calls that name p as their retry parent. A parent not yet in the
      // index is counted in named_early_ under its id until it arrives.
      if (auto p = replay_.index.find(parent); p != replay_.index.end()) ++named_[p->second];
      else ++named_early_[std::string(parent)];
      restructured_ = true;
    }
    // Calls of one stage mostly come together: the last call's stage is tried first.
    const std::string_view key = stage_key(c);
    Stage* stage_at = i > 0 && stage_of_[i - 1] && last_stage_name_ == key ? stage_of_[i - 1] : nullptr;
    if (!stage_at) {
      auto at = stages_.find(key);
      // stage_of_ points at Stage values inside stages_, and last_stage_name_ views one of its
      // keys, so both rely on entries staying in place while others are added.
      if (at == stages_.end()) at = stages_.emplace(std::string(key), Stage{}).first;
      stage_at = &at->second;
      last_stage_name_ = at->first;
    }
    Stage& stage = *stage_at;
    stage.members.push_back(i);
    stage_of_[i] = &stage;
  }
}

// A later line for the same call replaces an earlier prompt or response. Payloads for calls not
// yet in the log are kept, and payload_of finds them once the call arrives.
void CallTableBuilder::take_payloads(std::string_view lines) {
  for (PayloadLine& line : payload_lines(lines)) {
    Payload& p = payloads_[line.call_id];
    if (line.full_prompt) p.prompt = std::move(line.full_prompt);
    if (line.full_response) {
      // Records that the response arrived before any prompt, so visit_record writes the two in
      // that order.
      if (!p.prompt) p.response_first = true;
      p.response = std::move(line.full_response);
    }
    // Only calls already in the log are queued for settling again.
    if (auto it = replay_.index.find(line.call_id); it != replay_.index.end()) touched_.push_back(it->second);
  }
}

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

// Models get ids starting at 1 in the order they are first seen, and 0 means no model. For
// example, the first model seen gets 1 and is stored at models_[0], which refresh_stages reads
// back as models_[s.model - 1].
uint32_t CallTableBuilder::model_id(const CallRecord& c) {
  auto model = c.text(Field::Model);
  if (!model) return 0;
  auto [it, fresh] = model_ids_.try_emplace(std::string(*model), static_cast<uint32_t>(models_.size() + 1));
  if (fresh) models_.push_back(it->first);
  return it->second;
}

CallTableBuilder::Settled CallTableBuilder::settle_call(size_t i, bool& changed) {
  CallRecord& c = replay_.calls[i];
  // Once the cycle has ended or the run is paused, no open call can still finish.
  const bool stopped = replay_.cycle_end.has_value() || inputs_.paused;
  const bool skipped = inputs_.skipped.count(c.call_id) > 0;
  bool pending = false, aborted = false;
  Settled s;
  if (c.open()) {
    s.unfinished_ms = elapsed_ms(c.text(Field::StartedAtIso), replay_.cycle_end ? *replay_.cycle_end : inputs_.now);
    if (!skipped) {
      // An open call from an earlier cycle, or any open call once stopped, is aborted; an open
      // call of the current cycle is pending; a skipped call is neither.
      if (stopped || c.cycle_seq < replay_.cycle) aborted = true;
      else pending = true;
    }
  }
  // This first covers only the state flags; after the new values are filled in, it is widened by
  // comparing them with the previous settled_[i].
  changed = c.skipped != skipped || c.pending != pending || c.aborted != aborted;
  c.skipped = skipped;
  c.pending = pending;
  c.aborted = aborted;
  size_t outcome = outcome_index(call_outcome(c));
  const bool leaf = named_[i] == 0;
  // A leaf whose own outcome has index 0 takes its label from its whole chain through
  // chain_success_label. A call that others retry keeps its own outcome and never gets a warning.
  if (leaf && outcome == 0) outcome = outcome_index(chain_success_label(replay_.calls, replay_.index, i));
  s.outcome = static_cast<uint8_t>(outcome);
  if (leaf)
    if (auto kind = warning_kind(outcome_name(outcome))) s.warning = static_cast<int8_t>(*kind);
  s.duration = c.open() ? std::optional<int64_t>(s.unfinished_ms) : c.integer(Field::DurationMs);
  // The first matching state wins. A skipped open call therefore counts as skipped, and a finished
  // call without a true success field counts as failed.
  s.count = c.skipped                    ? Settled::Skipped
            : c.pending                  ? Settled::Pending
            : c.aborted                  ? Settled::Aborted
            : !c.is_true(Field::Success) ? Settled::Failed
                                         : Settled::Succeeded;
  s.cached = c.cached;
  s.model = model_id(c);
  s.ttft = c.integer(Field::TtftMs);
  s.reasoning = c.integer(Field::ReasoningTokens);
  const Settled& was = settled_[i];
  changed = changed || was.unfinished_ms != s.unfinished_ms || was.outcome != s.outcome || was.warning != s.warning;
  return s;
}

// Stamps the row, and every chain that contains it, with version_ + 1, the version settle
// publishes because changed_ is now non-empty. It also marks the stage dirty so refresh_stages
// counts it again.
void CallTableBuilder::mark(size_t i) {
  row_version_[i] = version_ + 1;
  for (uint32_t chain : chains_of_[i]) chain_version_[chain] = version_ + 1;
  changed_.push_back(i);
  stage_of_[i]->dirty = true;
}

// Rebuilds every chain from all calls. A call counts as retried only when named_ says another call
// names it and its own id is not empty.
void CallTableBuilder::rechain() {
  ChainSource src;
  src.count = replay_.calls.size();
  src.listed = [](size_t) { return true; };
  src.id = [this](size_t i) { return std::optional<std::string_view>(replay_.calls[i].call_id); };
  src.retry_of = [this](size_t i) { return retry_target(replay_.calls[i]); };
  src.find = [this](std::string_view id) { return position_of(id); };
  src.retried = [this](size_t i) { return named_[i] != 0 && !replay_.calls[i].call_id.empty(); };
  chains_ = build_chains(src);
  chains_of_.assign(replay_.calls.size(), {});
  chain_version_.assign(chains_.size(), 0);
  for (size_t k = 0; k < chains_.size(); ++k)
    for (size_t m : chains_[k]) {
      chains_of_[m].push_back(static_cast<uint32_t>(k));
      // A chain's version is the newest row version among its members, so rebuilding the chains
      // keeps their change stamps.
      chain_version_[k] = std::max(chain_version_[k], row_version_[m]);
    }
  // The slot lists and the embeddings group are rebuilt from nothing by placing each chain again
  // in order.
  slots_closed_.clear();
  slots_open_.clear();
  embedding_chains_.clear();
  has_group_ = false;
  group_end_ = 0;
  for (size_t i = 0; i < chains_.size(); ++i) place_chain(i);
}

// The chain's slots: a chain of the embeddings stage goes under the group row, after the
// group's other chains, so that the open group's rows stay together; any other chain last.
// Returns whether a slot was put before others rather than at the end.
bool CallTableBuilder::place_chain(size_t chain) {
  const auto index = static_cast<int32_t>(chain);
  if (!is_embeddings(replay_.calls[chains_[chain].front()])) {
    slots_open_.push_back(index);
    slots_closed_.push_back(index);
    return false;
  }
  embedding_chains_.push_back(chain);
  if (!has_group_) {
    has_group_ = true;
    // The first embeddings chain adds the group slot to both lists; slots_closed_ never lists the
    // embeddings chains themselves.
    slots_closed_.push_back(kGroupSlot);
    slots_open_.push_back(kGroupSlot);
    group_end_ = slots_open_.size();
  }
  // For example, with slots_open_ = [0, G, 2] and group_end_ = 2, embeddings chain 3 goes in at
  // index 2. This gives [0, G, 3, 2] and group_end_ 3, and returns true.
  const bool inserted = group_end_ != slots_open_.size();
  slots_open_.insert(slots_open_.begin() + static_cast<ptrdiff_t>(group_end_), index);
  ++group_end_;
  return inserted;
}

// A call that begins as a chain of its own, retrying nothing and retried by nothing, is the last
// chain in display order; returns whether its slot went before others.
bool CallTableBuilder::append_chain(size_t call) {
  // The new chain takes the next index, and its version starts at the call's row version.
  const size_t index = chains_.size();
  chains_.push_back({call});
  // chains_of_ grows to cover every call added since the last settle, not just this one.
  chains_of_.resize(replay_.calls.size());
  chains_of_[call].push_back(static_cast<uint32_t>(index));
  chain_version_.push_back(row_version_[call]);
  return place_chain(index);
}

bool CallTableBuilder::settle(SettleInputs in) {
  // Every call must be settled again on the first settle, after new retry links, when paused or
  // the skipped set changes, or when the cycle number or its end changes.
  const bool global = !settled_once_ || restructured_ || in.paused != inputs_.paused || in.skipped != inputs_.skipped ||
                      replay_.cycle != cycle_ || replay_.cycle_end != cycle_end_;
  // Calls below known are already in chains; only calls after them need chains added.
  const size_t known = settled_once_ ? chains_call_count_ : 0;
  inputs_ = std::move(in);
  cycle_ = replay_.cycle;
  cycle_end_ = replay_.cycle_end;
  changed_.clear();
  bool layout_changed = false;
  if (restructured_) {
    rechain();
    layout_changed = true;
  } else {
    for (size_t i = known; i < replay_.calls.size(); ++i)
      if (append_chain(i)) layout_changed = true;
  }
  chains_call_count_ = replay_.calls.size();

  std::vector<size_t> candidates;
  // touched_ can list a call more than once, once from the log and once from payloads. Sorting it
  // and removing duplicates also makes the binary_search calls below valid.
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  std::vector<size_t> still_open;
  if (global) {
    candidates.resize(replay_.calls.size());
    for (size_t i = 0; i < candidates.size(); ++i) candidates[i] = i;
  } else {
    candidates = touched_;
    // The unfinished calls no line touched keep their outcome: only their running time moves
    // with the clock (whole seconds).
    const auto reference = iso_delta_ms::parse(replay_.cycle_end ? *replay_.cycle_end : inputs_.now);
    for (size_t i : unfinished_) {
      if (std::binary_search(touched_.begin(), touched_.end(), i)) continue;
      still_open.push_back(i);
      // The reference is parsed once, above, and reused for every unfinished call in this loop.
      const int64_t ms = elapsed_ms_to(replay_.calls[i].text(Field::StartedAtIso), reference);
      if (ms == settled_[i].unfinished_ms) continue;
      settled_[i].unfinished_ms = ms;
      settled_[i].duration = ms;
      mark(i);
    }
  }
  for (size_t i : candidates) {
    bool changed = false;
    Settled s = settle_call(i, changed);
    settled_[i] = s;
    // A touched call is marked even when its settled values are unchanged, because its record text
    // may still differ.
    if (changed || std::binary_search(touched_.begin(), touched_.end(), i)) mark(i);
    CallRecord& c = replay_.calls[i];
    // A finished call's fields no longer change, so their storage is shrunk; open calls go into
    // unfinished_ for the next settle that is not global.
    if (c.open()) still_open.push_back(i);
    else c.fields.shrink();
    // Whether the call carries a captured prompt or response changes only with its lines.
    const Payload* p = payload_of(c);
    std::string_view prompt = p && p->prompt ? std::string_view(*p->prompt) : c.held(Field::FullPrompt);
    std::string_view response = p && p->response ? std::string_view(*p->response) : c.held(Field::FullResponse);
    // A call is listed for full input and output when it has an array prompt or a string response,
    // taking the payload log's version over the call log's.
    if (held_array(prompt) || held_string(response)) with_io_.insert(i);
    else with_io_.erase(i);
  }
  std::sort(still_open.begin(), still_open.end());
  unfinished_ = std::move(still_open);
  touched_.clear();
  restructured_ = false;
  settled_once_ = true;
  // When nothing changed, version_ stays the same and false is returned, so version-keyed caches
  // such as summary_ stay valid.
  if (changed_.empty() && !layout_changed) return false;
  ++version_;
  // layout_version_ moves only when chains or slots were rebuilt or a slot was inserted before
  // others.
  if (layout_changed) layout_version_ = version_;
  return true;
}

// Counts only dirty stages again, using settled_, and stores each as compact JSON in stage.text.
// append_per_stage and stats_json read that text.
void CallTableBuilder::refresh_stages() {
  for (auto& [name, stage] : stages_) {
    if (!stage.dirty) continue;
    StageTotals t;
    stage.warnings = {};
    t.durations.reserve(stage.members.size());
    t.ttfts.reserve(stage.members.size());
    // Only the settled values are read: the records stay out of the cache.
    uint32_t last_model = 0;
    for (size_t i : stage.members) {
      const Settled& s = settled_[i];
      ++t.total;
      switch (s.count) {
        case Settled::Skipped: ++t.skipped; break;
        case Settled::Pending: ++t.pending; break;
        case Settled::Aborted: ++t.aborted; break;
        case Settled::Failed: ++t.failed; break;
        case Settled::Succeeded: break;
      }
      if (s.cached) ++t.cached;
      ++t.outcomes[s.outcome];
      if (s.duration) t.durations.push_back(*s.duration);
      if (s.ttft) t.ttfts.push_back(*s.ttft);
      if (s.reasoning) t.reasoning += *s.reasoning;
      // last_model skips the list search while consecutive calls share a model; a model seen again
      // later is still found by the search and never listed twice.
      if (s.model && s.model != last_model) {
        const std::string& model = models_[s.model - 1];
        if (std::find(t.models.begin(), t.models.end(), model) == t.models.end()) t.models.push_back(model);
        last_model = s.model;
      }
      // A warning of -1 means the call has none.
      if (s.warning >= 0) ++stage.warnings[static_cast<size_t>(s.warning)];
    }
    stage.failed = t.failed;
    stage.aborted = t.aborted;
    stage.skipped = t.skipped;
    stage.pending = t.pending;
    stage.cached = t.cached;
    stage.text.clear();
    append_compact(stage.text, stage_json(name, t));
    stage.dirty = false;
  }
}

// Adds up the per-stage warning counts after bringing dirty stages up to date.
Json CallTableBuilder::warnings() {
  refresh_stages();
  WarningCounts counts{};
  for (const auto& [name, stage] : stages_)
    for (size_t k = 0; k < counts.size(); ++k) counts[k] += stage.warnings[k];
  return warnings_object(counts);
}

// Rebuilt only when version_ has moved since the last build. It writes the members of an object
// without the enclosing braces.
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
  for (size_t chain : embedding_chains_) {
    const CallRecord& leaf = replay_.calls[chains_[chain].front()];
    // The model and mode come from the leaf of the first embeddings chain; with no such chain the
    // member is null.
    if (!model_call) model_call = &leaf;
    ++count;
    // Only leaves whose success field is a boolean count as passed or failed, so count can be
    // larger than passed plus failed.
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
  for (size_t i : with_io_) {
    const CallRecord& c = replay_.calls[i];
    if (!first_io) out.push_back(',');
    first_io = false;
    TextPut put{out};
    out.push_back('{');
    put.text("call_id", c.call_id);
    put.value("stage", c.held(Field::Stage));
    put.value("category", c.held(Field::Category));
    out.push_back('}');
  }
  out.push_back(']');
  summary_version_ = version_;
  return out;
}

template <class Put>
void CallTableBuilder::visit_record(size_t i, const OpenCallValues* live, Put& put) const {
  const CallRecord& c = replay_.calls[i];
  const Settled& s = settled_[i];
  const bool open = c.open();
  if (!open) live = nullptr;
  auto field = [&](std::string_view key, Field f) { put.value(key, c.held(f)); };
  auto if_there = [&](std::string_view key, Field f) {
    if (c.has(f)) field(key, f);
  };
  auto live_or = [&](std::string_view key, const std::optional<int64_t>& v, Field f) {
    if (v) put.number(key, *v);
    else field(key, f);
  };
  static const std::optional<int64_t> none;
  put.text("call_id", c.call_id);
  field("stage", Field::Stage);
  field("category", Field::Category);
  field("model", Field::Model);
  field("started_at_iso", Field::StartedAtIso);
  field("template_hash", Field::TemplateHash);
  if_there("budget", Field::Budget);
  if_there("request_extras", Field::RequestExtras);
  if_there("attempt", Field::Attempt);
  if_there("retry_of_call_id", Field::RetryOfCallId);
  if_there("retry_delay_ms", Field::RetryDelayMs);
  field("mode", Field::Mode);
  field("provider", Field::Provider);
  // An open call reports the live duration if there is one, and otherwise the running time stored
  // by the last settle.
  if (open) put.number("duration_ms", live && live->duration_ms ? *live->duration_ms : s.unfinished_ms);
  else field("duration_ms", Field::DurationMs);
  field("success", Field::Success);
  // A skipped call always reports a null error, whatever the log holds.
  if (c.skipped) put.value("error", "null");
  else field("error", Field::Error);
  field("prompt_tokens", Field::PromptTokens);
  // Each live_or key uses the live count when one is present, and otherwise the value from the
  // log.
  live_or("completion_tokens", live ? live->completion_tokens : none, Field::CompletionTokens);
  live_or("reasoning_tokens", live ? live->reasoning_tokens : none, Field::ReasoningTokens);
  field("reasoning_tokens_source", Field::ReasoningTokensSource);
  live_or("content_tokens", live ? live->content_tokens : none, Field::ContentTokens);
  field("finish_reason", Field::FinishReason);
  field("ttft_ms", Field::TtftMs);
  field("ttfr_ms", Field::TtfrMs);
  live_or("last_token_ms", live ? live->last_token_ms : none, Field::LastTokenMs);
  field("max_tokens_reserved", Field::MaxTokensReserved);
  field("input", Field::Input);
  field("output", Field::Output);
  put.flag("aborted", c.aborted);
  put.flag("skipped", c.skipped);
  put.flag("cached", c.cached);
  put.unsigned_number("cycle_seq", c.cycle_seq);
  field("cache_key", Field::CacheKey);
  put.flag("parse_error", c.parse_error);
  put.flag("empty_response", c.empty_response);
  put.flag("interrupted", c.interrupted);
  // Keys written later, in the order of their first write: the log's lines first, then the
  // payload log's (merged after the whole log), then the completion of an unfinished call.
  const Payload* p = payload_of(c);
  bool prompt_done = false, response_done = false;
  // The late keys come out in the order they were first written to the record, and each payload
  // part takes the payload log's value when it has one.
  for (uint8_t k = 0; k < c.late_count; ++k) {
    switch (c.late[k]) {
      case CallRecord::LlmStatus: field("llm_status", Field::LlmStatus); break;
      case CallRecord::FullPrompt:
        put.value("full_prompt", p && p->prompt ? std::string_view(*p->prompt) : c.held(Field::FullPrompt));
        prompt_done = true;
        break;
      case CallRecord::FullResponse:
        put.value("full_response", p && p->response ? std::string_view(*p->response) : c.held(Field::FullResponse));
        response_done = true;
        break;
      case CallRecord::Pending: break;
    }
  }
  // Payload parts not written in the loop above follow here, in the order they arrived.
  if (p) {
    auto prompt = [&] {
      if (p->prompt && !prompt_done) put.value("full_prompt", *p->prompt);
    };
    auto response = [&] {
      if (p->response && !response_done) put.value("full_response", *p->response);
    };
    if (p->response_first) {
      response();
      prompt();
    } else {
      prompt();
      response();
    }
  }
  // The pending key is written only for pending calls; the outcome key always comes last.
  if (c.pending) put.flag("pending", true);
  put.text("outcome", outcome_name(s.outcome));
}

void CallTableBuilder::write_record(std::string& out, size_t call, const OpenCallValues* live, bool cached_now) const {
  out.push_back('{');
  TextPut put{out};
  visit_record(call, live, put);
  put.flag("cached_now", cached_now);
  out.push_back('}');
}

// A shorter row than write_record. request_extras is cut down to its reasoning member and left out
// when that member is absent.
void CallTableBuilder::write_row(std::string& out, size_t call, const OpenCallValues* live, bool cached_now) const {
  const CallRecord& c = replay_.calls[call];
  const Settled& s = settled_[call];
  const bool open = c.open();
  if (!open) live = nullptr;
  TextPut put{out};
  out.push_back('{');
  auto field = [&](std::string_view key, Field f) { put.value(key, c.held(f)); };
  // The pointer is null for finished calls, so they always use the value from the log.
  auto live_or = [&](std::string_view key, const std::optional<int64_t>* v, Field f) {
    if (v && *v) put.number(key, **v);
    else field(key, f);
  };
  put.text("call_id", c.call_id);
  field("stage", Field::Stage);
  field("category", Field::Category);
  field("model", Field::Model);
  field("mode", Field::Mode);
  put.text("outcome", outcome_name(s.outcome));
  field("prompt_tokens", Field::PromptTokens);
  live_or("content_tokens", live ? &live->content_tokens : nullptr, Field::ContentTokens);
  live_or("reasoning_tokens", live ? &live->reasoning_tokens : nullptr, Field::ReasoningTokens);
  field("ttft_ms", Field::TtftMs);
  if (open) put.number("duration_ms", live && live->duration_ms ? *live->duration_ms : s.unfinished_ms);
  else field("duration_ms", Field::DurationMs);
  put.flag("cached", c.cached);
  field("cache_key", Field::CacheKey);
  if (auto reasoning = held_member(c.held(Field::RequestExtras), "reasoning")) {
    // Shares put.first, so this hand-written member gets a correct comma before it.
    append_key(out, put.first, "request_extras");
    out += "{\"reasoning\":";
    out += *reasoning;
    out.push_back('}');
  }
  put.flag("cached_now", cached_now);
  out.push_back('}');
}

// Brings stages up to date and adds up their counts; the cached total goes back to the caller
// through cached.
Json CallTableBuilder::totals(uint64_t& cached) {
  refresh_stages();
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
  // For example, 10 calls with 2 failed, 1 aborted and 1 pending give 6 successful. The floor
  // keeps the result at 0 should the counts exceed the calls.
  append_new(totals, "successful", n > unsuccessful ? n - unsuccessful : 0);
  append_new(totals, "failed", failed);
  append_new(totals, "aborted", aborted);
  append_new(totals, "skipped", skipped);
  append_new(totals, "pending", pending);
  return totals;
}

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

// Writes the same top-level shape as stats_json as text, with write_call choosing how each call is
// written. totals runs first and brings the stage text up to date before per_stage copies it.
void CallTableBuilder::write_stats(std::string& out, const std::function<void(std::string&, size_t)>& write_call) {
  uint64_t cached = 0;
  out += R"({"schema":"llm-stats/v1-inflight","in_flight":true,"totals":)";
  append_compact(out, totals(cached));
  out += ",\"per_stage\":";
  append_per_stage(out);
  out += ",\"calls\":[";
  for (size_t i = 0; i < replay_.calls.size(); ++i) {
    if (i) out.push_back(',');
    write_call(out, i);
  }
  out += "],\"totals_cached\":" + std::to_string(cached) + ",\"warnings\":";
  append_compact(out, warnings());
  out.push_back('}');
}

// Builds the same statistics as a Json value. totals runs first and refreshes stage.text; each
// stage entry is parsed back from that text, and becomes null if it does not parse.
Json CallTableBuilder::stats_json() {
  uint64_t cached = 0;
  Json out = Json::object();
  append_new(out, "schema", "llm-stats/v1-inflight");
  append_new(out, "in_flight", true);
  append_new(out, "totals", totals(cached));
  Json per_stage = Json::object();
  for (const auto& [name, stage] : stages_) {
    auto entry = parse_json(stage.text);
    append_new(per_stage, name, entry ? std::move(*entry) : Json(nullptr));
  }
  append_new(out, "per_stage", std::move(per_stage));
  const size_t n = replay_.calls.size();
  Json records = Json::array();
  auto& list = records.get_ref<Json::array_t&>();
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Json r = Json::object();
    r.get_ref<Json::object_t&>().reserve(41);
    JsonPut put{r};
    // Without live values, every record shows only what the logs and the last settle hold.
    visit_record(i, nullptr, put);
    list.push_back(std::move(r));
  }
  append_new(out, "calls", std::move(records));
  append_new(out, "totals_cached", cached);
  append_new(out, "warnings", warnings());
  return out;
}

// ---- following a run folder's files

uint64_t next_table_serial() {
  // Shared by the whole process and atomic, so tables on different threads get different serials;
  // the first serial is 1.
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

// Resets every member to its default, cursors included; read_log keeps its cursor around this call
// when needed.
void FollowedCallTable::restart() { *this = FollowedCallTable{}; }

namespace {

// The complete lines of fresh and the rest after them.
std::pair<std::string_view, std::string_view> split_complete(std::string_view fresh) {
  // For example, "a\nb" gives "a\n" and "b"; text without a line feed gives an empty complete part
  // and the whole text as the rest.
  const size_t last_nl = fresh.rfind('\n');
  std::string_view complete = last_nl == std::string::npos ? std::string_view() : fresh.substr(0, last_nl + 1);
  return {complete, fresh.substr(complete.size())};
}

// Whether a last line without a line feed parses: it is then taken as it stands.
bool whole_line(std::string_view partial) {
  std::string_view line = trim_unicode(partial);
  if (line.empty()) return false;
  // Each thread keeps one parser and reuses it for every check.
  thread_local JsonLineParser parser;
  return parser.parse(line).has_value();
}

}  // namespace

// Returns false when the log cannot be read. Sets restarted when the file turned out to be
// rewritten after this table had already read it.
bool FollowedCallTable::read_log(int dir_fd, EventLogText* log, bool& restarted) {
  if (log && log_.at_start() && !checked_) {
    // A table from the start: the bytes someone has read already (padded) will do.
    const auto& bytes = log->get();
    // Nothing has been read into the shared log yet, so the call fails and the cursor stays where
    // it was.
    if (!bytes) return false;
    log_.restart_with(bytes->stamp);
    checked_ = true;
    take_lines(bytes->view(), true);
    return true;
  }
  // The rest of the log a few megabytes at a time, one buffer used again for each: what is read
  // stays small and warm however long the log is.
  std::string fresh;
  size_t most = log_read_sizes().read;
  for (;;) {
    switch (log_.read_on(dir_fd, kEventLogName, kCallLogMaxBytes, fresh, nullptr, most)) {
      case LogCursor::Read::Unreadable: return false;
      case LogCursor::Read::Restarted:
        // Rewritten after earlier reads: the table starts over, but the cursor is saved and put
        // back because restart() would reset it too.
        if (checked_) {
          LogCursor cursor = log_;
          restart();
          log_ = cursor;
          restarted = true;
        }
        break;
      case LogCursor::Read::Continued: break;
    }
    checked_ = true;
    // Getting fewer bytes than were asked for means the end of the file was reached.
    const bool at_end = fresh.size() < most;
    pad_for_line_parser(fresh);
    const uint64_t offset = log_.offset();
    take_lines(fresh, at_end);
    if (at_end) return true;
    // A line longer than what was read: read more at once.
    if (log_.offset() == offset) most *= 2;
  }
}

void FollowedCallTable::take_lines(std::string_view text, bool at_end) {
  auto [complete, partial] = split_complete(text);
  if (!complete.empty()) {
    // A line feed never falls inside a multi-byte sequence, so complete lines can be checked
    // alone; their bytes stay as they are until the log is rewritten.
    if (!poisoned_ && !simdjson::validate_utf8(complete.data(), complete.size())) poisoned_ = true;
    if (!poisoned_) {
      if (!nonblank_ && !trim_unicode(complete).empty()) nonblank_ = true;
      table_.take_log(complete);
      unsettled_ = true;
    }
    // The cursor moves past complete lines even while poisoned, so they are not read again.
    log_.take(complete);
  }
  // A line without a line feed is only considered at the end of the file; in the middle of a read
  // it starts the next buffer.
  if (!at_end || partial.empty() || poisoned_) return;
  if (!simdjson::validate_utf8(partial.data(), partial.size())) {
    // A last line cut inside a character: the log reads as not UTF-8 only until the line is
    // written on, and it is read again from its start then.
    tail_torn_ = true;
  } else if (!trim_unicode(partial).empty()) {
    nonblank_ = true;
    // A tail that does not parse is left for a later read. tail_taken_ lets follow start over once
    // the file changes after a tail was taken.
    if (whole_line(partial)) {
      table_.take_log(partial);
      tail_taken_ = true;
      unsettled_ = true;
    }
  }
}

// Returns true when payload text was taken. restarted tells follow that payloads already merged
// are no longer valid and everything must be read again.
bool FollowedCallTable::read_payloads(int dir_fd, bool& restarted) {
  std::string fresh;
  // Payloads merged into the table can only be taken out by a start from nothing: when the log
  // is gone, rewritten, or found not to be UTF-8 after all.
  const bool merged = payloads_merged_;
  switch (payloads_.read_on(dir_fd, kPayloadLogName, kCallLogMaxBytes, fresh)) {
    case LogCursor::Read::Unreadable:
      // A missing or rewritten payload log is checked from scratch, so the poisoned mark is
      // dropped.
      payloads_poisoned_ = false;
      if (merged) restarted = true;
      return false;
    case LogCursor::Read::Restarted:
      payloads_poisoned_ = false;
      if (merged) restarted = true;
      break;
    case LogCursor::Read::Continued: break;
  }
  // Nothing is taken from a restarted log when earlier payloads are already merged; follow starts
  // over instead.
  if (restarted) return false;
  pad_for_line_parser(fresh);
  auto [complete, partial] = split_complete(fresh);
  // A payload log that is not UTF-8 anywhere is passed over whole; its complete lines stay as
  // they are, so it stays passed over, without a word, until it is rewritten.
  if (!payloads_poisoned_ && !simdjson::validate_utf8(complete.data(), complete.size())) {
    payloads_poisoned_ = true;
    if (merged) {
      restarted = true;
      return false;
    }
  }
  if (payloads_poisoned_) {
    // While poisoned, the cursor still moves past complete lines, but nothing from them reaches
    // the table.
    payloads_.take(complete);
    return false;
  }
  // A last line cut inside a character: the log is not UTF-8 until the line is written on, so
  // nothing of it counts meanwhile, and all of it is read again then.
  if (!simdjson::validate_utf8(partial.data(), partial.size())) {
    if (merged) restarted = true;
    return false;
  }
  if (!complete.empty()) {
    table_.take_payloads(complete);
    payloads_.take(complete);
    payloads_merged_ = true;
    unsettled_ = true;
  }
  // A final line without a line feed is taken only if it parses; payload_tail_taken_ makes follow
  // start over once the file changes.
  if (whole_line(partial)) {
    table_.take_payloads(partial);
    payload_tail_taken_ = true;
    payloads_merged_ = true;
    unsettled_ = true;
  }
  return true;
}

// Runs at most two passes; a second pass happens only when the payload log forced a start over.
// Returns true when settling changed the table, when it has just become ready, when serial_ moved,
// or when both passes ended in a start over.
bool FollowedCallTable::follow(const std::filesystem::path& run, int dir_fd, EventLogText* log) {
  const bool was_ready = ready_;
  const uint64_t serial_before = serial_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A last line taken without its line feed is read again with whatever follows it.
    if ((tail_taken_ && file_stamp_at(dir_fd, kEventLogName) != log_seen_) ||
        (payload_tail_taken_ && file_stamp_at(dir_fd, kPayloadLogName) != payloads_seen_))
      restart();
    const bool fresh_start = !checked_;
    tail_torn_ = false;
    bool restarted = false;
    if (!tail_taken_) {
      if (!read_log(dir_fd, log, restarted)) {
        // A failed read clears any partial state and reports the readiness the table had on entry.
        if (checked_ || ready_) restart();
        return was_ready;
      }
      log_seen_ = file_stamp_at(dir_fd, kEventLogName);
    }
    bool payloads_restarted = false;
    // Payloads are not read while the log is poisoned, nor after their tail was taken and its file
    // is unchanged.
    if (!payload_tail_taken_ && !poisoned_) {
      read_payloads(dir_fd, payloads_restarted);
      payloads_seen_ = file_stamp_at(dir_fd, kPayloadLogName);
    }
    if (payloads_restarted) {
      // Payloads already merged are gone or rewritten: everything is read again.
      restart();
      continue;
    }
    const bool paused = path_exists(run / kPausedFlagName);
    const auto skipped = file_stamp_at(dir_fd, kSkippedFolder);
    const bool inputs_changed = paused != paused_ || skipped != skipped_seen_;
    paused_ = paused;
    // The skipped set is rebuilt from the folder's entry names only when its stamp changes or on a
    // fresh start.
    if (skipped != skipped_seen_ || fresh_start) {
      skipped_seen_ = skipped;
      skipped_.clear();
      if (auto entries = list_folder(run / kSkippedFolder))
        for (const auto& e : *entries) skipped_.insert(utf8_lossy(e.filename().native()));
    }
    // The table is ready only when the log is all UTF-8, its tail is not cut inside a character,
    // and it holds something besides blanks.
    ready_ = !poisoned_ && !tail_torn_ && nonblank_;
    if (!ready_) return was_ready;
    // When nothing new was read and the inputs are unchanged, it returns false without settling.
    if (!fresh_start && !restarted && !inputs_changed && !unsettled_) return false;
    SettleInputs in;
    in.paused = paused;
    in.skipped = skipped_;
    // The current time, used as the reference for the running time of open calls while no cycle
    // end is recorded.
    in.now = iso_z_full();
    const bool settled = table_.settle(std::move(in));
    unsettled_ = false;
    return settled || !was_ready || serial_ != serial_before;
  }
  return true;
}

}  // namespace qm::llm_stats_detail

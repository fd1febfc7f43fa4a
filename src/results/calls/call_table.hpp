#pragma once
// The one builder of a run's call table and its statistics, fed the records of the call log: a
// finished run's log read from the start, or a running run's log followed from where the last
// read stopped (a rewrite the log follow notices starts it again). It settles each call's
// outcome, arranges the retry chains and the table's slots, and keeps the per-stage summary and
// the warnings; only what the new lines touched is settled again. The third step of the call
// table; the replies write what it holds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/json.hpp"
#include "results/calls/call_records.hpp"
#include "results/calls/log_follow.hpp"
#include "storage/run_state.hpp"

namespace qm {

// The median of the values: the mean of the two middle values, rounded toward zero, for an even
// count; nothing for an empty list.
std::optional<int64_t> median_i64(std::vector<int64_t> values);

}  // namespace qm

namespace qm::llm_stats_detail {

// The outcome of one call as the statistics object names it, before retry chains relabel it.
const char* call_outcome(const CallRecord& record);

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

// What settles the calls besides the log: whether the run is paused, the calls the user
// skipped, and the time an unfinished call of a running run is measured to.
struct SettleInputs {
  bool paused = false;
  std::unordered_set<std::string, IdHash, std::equal_to<>> skipped;
  std::string now;
};

// Retry chains in display order over n calls: every listed call that no call retries is the leaf
// of a chain that follows "retry_of_call_id" back to its root (stopping at an unknown id or a
// loop); chains are ordered by the position of the first leaf that reached the same root, then
// by leaf id as the page's locale compares text. id(i) and retry_of(i) give a call's id and
// non-empty retried id (or null); listed(i) whether the table counts it. Members leaf first.
struct ChainSource {
  size_t count = 0;
  std::function<bool(size_t)> listed;
  std::function<std::optional<std::string_view>(size_t)> id, retry_of;
  // A source that keeps its own lookups passes them here: the call an id names (the last listed
  // one), and whether a call's id is the non-empty "retry_of_call_id" of a listed call.
  std::function<std::optional<size_t>(std::string_view)> find;
  std::function<bool(size_t)> retried;
};
std::vector<std::vector<size_t>> build_chains(const ChainSource& source);

// The summary's "embeddings": the group's leaves, how many passed and failed, their prompt
// tokens, and the model and mode of the first.
Json embeddings_group(size_t count, size_t passed, size_t failed, double prompt_tokens, const Json& model,
                      const Json& mode);

// The stage whose chains the table gathers under one group row, and that row's slot.
inline constexpr const char* kEmbeddingsStage = "embeddings";
inline constexpr int32_t kGroupSlot = -1;

// Retry chains kept one after another in one list: chain k's members (positions, leaf first).
class ChainList {
 public:
  size_t size() const { return starts_.size() - 1; }
  std::span<const uint32_t> operator[](size_t chain) const {
    return {members_.data() + starts_[chain], starts_[chain + 1] - starts_[chain]};
  }
  void clear() {
    members_.clear();
    starts_.assign(1, 0);
  }
  void reserve(size_t chains, size_t members) {
    starts_.reserve(chains + 1);
    members_.reserve(members);
  }
  template <class Position>
  void push_back(const Position* members, size_t count) {
    members_.insert(members_.end(), members, members + count);
    starts_.push_back(static_cast<uint32_t>(members_.size()));
  }

 private:
  std::vector<uint32_t> members_;
  std::vector<uint32_t> starts_{0};  // where each chain's members start, and where the last ends
};

class CallTableBuilder {
 public:
  // What settling made of one call.
  struct Settled {
    int64_t unfinished_ms = 0;  // the running time of an unfinished call
    uint8_t outcome = 0;        // index into the outcome names, chain leaves relabelled
    int8_t warning = -1;        // the warning the call counts as, -1 for none
    // What the per-stage summary takes of the call: how "totals" counts it, whether it was
    // served from the cache, its integer timings and reasoning tokens, and its model.
    enum Count : uint8_t { Succeeded, Failed, Aborted, Skipped, Pending };
    Count count = Succeeded;
    bool cached = false;
    std::optional<int64_t> duration, ttft, reasoning;
    uint32_t model = 0;  // 1 + its index in models_; 0 for none
  };
  // A call's captured prompt and response from the payload log.
  struct Payload {
    std::optional<std::string> prompt, response;  // held
    bool response_first = false;
  };

  // Complete lines of the call log, in order (followed by SIMDJSON_PADDING readable bytes).
  void take_log(std::string_view lines);
  // Complete lines of the payload log, likewise.
  void take_payloads(std::string_view lines);
  // Settles what the lines taken since the last call and the inputs changed; returns whether the
  // table changed (its version then moved on).
  bool settle(SettleInputs inputs);

  size_t call_count() const { return replay_.calls.size(); }
  uint64_t version() const { return version_; }
  // The version at which the slots were last arranged otherwise than by appending.
  uint64_t layout_version() const { return layout_version_; }
  uint64_t row_version(size_t call) const { return row_version_[call]; }
  // The last version in which a member of the chain changed.
  uint64_t chain_version(size_t chain) const { return chain_version_[chain]; }
  // The version in which the embeddings group's row was placed (0 while there is none).
  uint64_t group_version() const { return group_version_; }

  // The table: chains (positions leaf first) and the slots of the collapsed and the open table
  // (a chain's index, or kGroupSlot for the embeddings group; in the open table the group's
  // chains follow it, in their order, before the chains after the group's place).
  const ChainList& chains() const { return chains_; }
  const std::vector<int32_t>& slots(bool embeddings_open) const {
    return embeddings_open ? slots_open_ : slots_closed_;
  }
  std::optional<size_t> position_of(std::string_view call_id) const;
  const CallRecord& record(size_t call) const { return replay_.calls[call]; }
  const Settled& settled(size_t call) const { return settled_[call]; }
  // The call's entry of the payload log; nothing when it has none.
  const Payload* payload_of(const CallRecord& c) const;
  // Still running: no end line gave it a "success".
  bool open(size_t call) const { return replay_.calls[call].open(); }

  // "calls", "chains", "per_stage", "embeddings" and "full_io" of the table's summary, as the
  // members of an object (without its braces).
  const std::string& summary();
  // The statistics object's "totals", with the number of calls served from the cache.
  Json totals(uint64_t& cached);
  // The statistics object's "per_stage" as compact JSON.
  void append_per_stage(std::string& out);
  // Each stage's name and its entry of "per_stage" as compact JSON, in the order of the names.
  template <class Each>
  void each_stage(Each each) {
    refresh_stages();
    for (const auto& [name, stage] : stages_) each(name, std::string_view(stage.text));
  }
  // The "warnings" object of the statistics.
  Json warnings();

 private:
  struct Stage {
    std::vector<size_t> members;
    bool dirty = true;  // the text is to be written again
    std::string text;
    // Kept as the members are settled, so that the warnings and totals cost no pass over them.
    uint64_t failed = 0, aborted = 0, skipped = 0, pending = 0, cached = 0;
    WarningCounts warnings{};
    // Counts a member's settled values in (by 1) or out (by -1); a member not yet settled counts
    // for nothing.
    void count(const Settled& s, uint64_t by);
  };

  // Notes the calls the replay began since the last time: their stage and the call they retry.
  void take_new_calls();

  // What arranging the chains reads of a call, noted when it is settled: the call its
  // non-empty "retry_of_call_id" names, whether a call retries it, and whether it is of the
  // embeddings stage.
  static constexpr uint32_t kNoCall = UINT32_MAX;
  struct Link {
    uint32_t parent = kNoCall;
    bool retried = false, embeddings = false;
  };

  Settled settle_call(size_t call, bool& changed_flags);
  // The call the call's "retry_of_call_id" names, if one began.
  std::optional<size_t> named_call(size_t call);
  const char* chain_success_label(size_t leaf);
  void rechain();
  bool place_chain(size_t chain, bool embeddings);
  bool append_chain(size_t call);
  void refresh_stages();
  void mark(size_t call);
  uint32_t model_id(const CallRecord& c);

  CallLogReplay replay_;
  std::vector<Settled> settled_;
  std::vector<uint64_t> row_version_;
  std::vector<uint32_t> named_;       // per call: how many calls name it in "retry_of_call_id"
  std::vector<uint32_t> named_call_;  // per call: the call its "retry_of_call_id" named when last looked up
  std::vector<Link> links_;
  std::unordered_map<std::string, uint32_t, IdHash, std::equal_to<>> named_early_;  // ids named before their begin
  std::unordered_map<std::string, Payload, IdHash, std::equal_to<>> payloads_;
  std::vector<size_t> touched_;
  std::vector<size_t> unfinished_;  // calls without a "success" at the last settle, in order
  std::vector<bool> with_io_;       // per call: whether it carries a captured prompt or response
  bool restructured_ = true;
  size_t chains_call_count_ = 0;  // calls the chains were arranged for
  bool settled_once_ = false;
  // The inputs of the last settle.
  SettleInputs inputs_;
  uint64_t cycle_ = 0;
  std::optional<std::string> cycle_end_;

  ChainList chains_;
  std::vector<int32_t> slots_closed_, slots_open_;
  bool has_group_ = false;
  size_t group_end_ = 0;                  // the open slot after the group's last chain
  uint64_t group_version_ = 0;            // see group_version()
  std::vector<size_t> embedding_chains_;  // chains whose leaf is of the embeddings stage, in order
  // The chains each call is a member of: call i's are member_of_[member_of_at_[i] .. member_of_at_[i + 1]).
  std::vector<uint32_t> member_of_, member_of_at_;
  std::vector<uint64_t> chain_version_;  // per chain: the last version a member changed in
  std::map<std::string, Stage, std::less<>> stages_;
  std::vector<std::string> models_;
  std::unordered_map<std::string, uint32_t, IdHash, std::equal_to<>> model_ids_;
  uint32_t last_model_ = 0;  // the model of the call settled last
  std::vector<Stage*> stage_of_;
  std::string_view last_stage_name_;  // the key in stages_ of the last call taken

  uint64_t version_ = 0, layout_version_ = 0;
  uint64_t summary_version_ = UINT64_MAX;
  std::string summary_;
  std::vector<size_t> changed_;
};

// A number no other table build of this process has.
uint64_t next_table_serial();

// A run folder's call table kept current with its files: the call log and the payload log
// followed, the pause flag and the skip markers by their stamps.
class FollowedCallTable final : private FollowedLines {
 public:
  // Brings the table up to the run folder's files; returns whether the table changed. A log
  // that is missing, unreadable or blank gives no statistics (ready() false); a line of it that
  // does not parse (a byte not UTF-8 included) is passed over.
  // A table at its start takes the log's bytes from log when given. Only a running run's logs
  // are followed as their writer's (Writing): the table of any other finds whatever changed in
  // them before it answers.
  bool follow(const std::filesystem::path& run, int dir_fd, EventLogText* log = nullptr,
              LogCursor::Writer writer = LogCursor::Writer::Done);
  bool ready() const { return ready_; }
  // The log the last follow found there but could not look at or read (the call log's or the
  // payload log's name), and why; nothing when it read every log that is there (an odd file in a
  // log's place counts as read: it gives no statistics).
  const char* failed_log() const { return failed_log_; }
  const std::string& failed_why() const { return failed_why_; }
  // The stamp of the call log the table holds, taken before its bytes were read; nothing when
  // it was not read.
  std::optional<FileStamp> call_log_stamp() const { return logs_.call_log_stamp(); }
  CallTableBuilder& table() { return table_; }
  const CallTableBuilder& table() const { return table_; }
  // Which build of the table this is: a new serial whenever it starts again from the start.
  uint64_t serial() const { return serial_; }

 private:
  void call_lines(std::string_view lines) override;
  void payload_lines(std::string_view lines) override;
  void start_over() override;

  LogFollow logs_;
  CallTableBuilder table_;
  bool ready_ = false;
  const char* failed_log_ = nullptr;
  std::string failed_why_;
  std::optional<FileStamp> skipped_seen_;
  bool paused_ = false;
  bool unsettled_ = false;  // lines were taken since the table was last settled
  std::unordered_set<std::string, IdHash, std::equal_to<>> skipped_;
  uint64_t serial_ = next_table_serial();
};

}  // namespace qm::llm_stats_detail

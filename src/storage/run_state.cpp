#include "storage/run_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/entry_kind.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/held_run_status.hpp"
#include "storage/json_line_parser.hpp"
#include "storage/log_cursor.hpp"
#include "storage/text_helpers.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace {

namespace dom = simdjson::dom;

// The keys of a log line that the replay reads.
enum Field : uint8_t {
  fEvent,
  fTs,
  fPid,
  fCycleSeq,
  fMessage,
  fStage,
  fTotal,
  fBarPosition,
  fEtaSeconds,
  fStageEtaSeconds,
  fElapsedInStage,
  fSubjectResolution,
  fBundleMode,
  fCallId,
  fRetryOfCallId,
  fSuccess,
  fCacheKey,
  fFieldCount
};

Field field_of(std::string_view k) {
  static constexpr std::pair<std::string_view, Field> kNames[] = {{"event", fEvent},
                                                                  {"ts", fTs},
                                                                  {"pid", fPid},
                                                                  {"cycle_seq", fCycleSeq},
                                                                  {"message", fMessage},
                                                                  {"stage", fStage},
                                                                  {"total", fTotal},
                                                                  {"bar_position", fBarPosition},
                                                                  {"eta_seconds", fEtaSeconds},
                                                                  {"stage_eta_seconds", fStageEtaSeconds},
                                                                  {"elapsed_in_stage", fElapsedInStage},
                                                                  {"subject_resolution", fSubjectResolution},
                                                                  {"bundle_mode", fBundleMode},
                                                                  {"call_id", fCallId},
                                                                  {"retry_of_call_id", fRetryOfCallId},
                                                                  {"success", fSuccess},
                                                                  {"cache_key", fCacheKey}};
  for (const auto& [name, f] : kNames)
    if (name == k) return f;
  return fFieldCount;
}

// One log line's fields; a repeated key counts with its last value, as the backend's parser has it.
struct Event {
  std::array<dom::element, fFieldCount> value;
  uint32_t present = 0;

  const dom::element* find(Field f) const { return present & (1u << f) ? &value[f] : nullptr; }
};

std::optional<uint64_t> non_negative_int(const Event& ev, Field key) {
  const dom::element* e = ev.find(key);
  if (!e) return std::nullopt;
  if (e->type() == dom::element_type::UINT64) return uint64_t(*e);
  if (e->type() == dom::element_type::INT64) {
    int64_t v = int64_t(*e);
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> string_key(const Event& ev, Field key) {
  const dom::element* e = ev.find(key);
  if (!e || !e->is_string()) return std::nullopt;
  return std::string(std::string_view(*e));
}

std::optional<double> number_key(const Event& ev, Field key) {
  const dom::element* e = ev.find(key);
  if (!e || !e->is_number()) return std::nullopt;
  double d = 0;
  if (e->get_double().get(d)) return std::nullopt;
  return d;
}

// Whether the process has begun to exit (the kernel's PF_EXITING flag) or has exited and not been
// reaped (a zombie): what /proc/<pid>/stat says. False when it cannot be read.
bool process_is_exiting(uint32_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat", kSmallFileMaxBytes);
  if (!stat) return false;
  // "pid (name) state ppid pgrp session tty tpgid flags ...": the name may hold anything.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::vector<std::string_view> fields;
  while (fields.size() < 7) {
    const size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return false;
    rest.remove_prefix(b);
    const size_t e = rest.find(' ');
    fields.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  if (fields.empty()) return false;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return true;
  constexpr uint64_t kProcessExiting = 0x4;  // PF_EXITING
  uint64_t flags = 0;
  if (fields.size() < 7) return false;
  const std::string_view text = fields[6];
  if (std::from_chars(text.data(), text.data() + text.size(), flags).ec != std::errc()) return false;
  return (flags & kProcessExiting) != 0;
}

// The signal-0 probe for a recorded pid: any error, and any pid outside the range we may
// signal, counts as gone; so does a process that is exiting (an engine that a stop request
// reached just before the application went away) or has exited and waits to be reaped.
bool recorded_pid_alive(uint32_t pid) {
  if (!pid_is_signalable(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 && !process_is_exiting(pid);
}

std::optional<std::string> updated_at_of(const std::filesystem::path& log) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return std::nullopt;
  auto text = format_utc(static_cast<int64_t>(st.st_mtim.tv_sec), "%Y-%m-%dT%H:%M:%SZ");
  return text ? *text : std::string(kUnknownTime);
}

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// A status the process holds for the run because it could not store it wins over the files.
void apply_held_status(const std::filesystem::path& run_dir, DerivedRunState& state) {
  auto held = held_run_status(run_dir);
  if (!held) return;
  state.status = held->status;
  if (held->error) state.error = held->error;
  if (state.status != "running") state.progress.in_flight_calls = 0;
}

struct EventLogReplay {
  uint64_t cycle = 0;
  std::map<std::string, uint64_t> in_flight;  // call id -> cycle number
  std::set<std::string> retried;
  // The completed calls, counted as their events arrive so that a poll of a long log does not
  // go over every call again: the successful ends of calls that no retry replaced, once per
  // cache key (ends without a key count each).
  std::unordered_map<std::string, uint64_t> counted_keys;  // cache key -> its counted ends
  uint64_t keyless_completed = 0;
  std::unordered_map<std::string, std::vector<std::string>> counted_of_call;  // keys counted ("" keyless)
  std::optional<std::string> error_mark, cancel_mark, error_message;
  std::optional<std::string> last_cycle_start, open_cycle_start;
  int64_t closed_ms = 0;
  std::optional<std::string> start_stage;
  std::optional<std::string> tick_stage;

  uint64_t completed() const { return keyless_completed + counted_keys.size(); }

  void count_end(const std::string& call_id, bool success, const std::optional<std::string>& cache_key) {
    if (!success || retried.count(call_id)) return;
    std::string key = cache_key.value_or(std::string());
    if (key.empty()) ++keyless_completed;
    else ++counted_keys[key];
    counted_of_call[call_id].push_back(std::move(key));
  }

  // A retry replaces the call it retries: its ends no longer count.
  void retry_of(const std::string& call_id) {
    if (!retried.insert(call_id).second) return;
    auto it = counted_of_call.find(call_id);
    if (it == counted_of_call.end()) return;
    for (const std::string& key : it->second) {
      if (key.empty()) {
        --keyless_completed;
      } else if (auto k = counted_keys.find(key); k != counted_keys.end() && --k->second == 0) {
        counted_keys.erase(k);
      }
    }
    counted_of_call.erase(it);
  }

  void close_cycle(const std::string& end_ts) {
    if (open_cycle_start) {
      auto s = iso_delta_ms::parse(*open_cycle_start);
      auto e = iso_delta_ms::parse(end_ts);
      if (s && e) {
        // Both are bounded stamps; the difference of two of them cannot overflow.
        int64_t d = *e - *s;
        if (d > 0) closed_ms = saturating_add(closed_ms, d);
      }
    }
    open_cycle_start.reset();
  }
};

void apply_event(EventLogReplay& r, DerivedRunState& st, const Event& ev, std::string_view kind) {
  if (kind == "cycle_start") {
    auto ts = string_key(ev, fTs);
    r.open_cycle_start = ts;
    r.last_cycle_start = ts;
    if (auto pid = non_negative_int(ev, fPid)) st.pid = recorded_pid(*pid);
    r.start_stage = "init";
    if (auto seq = non_negative_int(ev, fCycleSeq)) r.cycle = *seq;
    else if (r.cycle != std::numeric_limits<uint64_t>::max()) ++r.cycle;
    r.error_mark.reset();
    r.cancel_mark.reset();
    r.error_message.reset();
  } else if (kind == "cycle_end") {
    if (auto ts = string_key(ev, fTs)) r.close_cycle(*ts);
  } else if (kind == "cycle_cancelled") {
    auto ts = string_key(ev, fTs);
    r.cancel_mark = ts;
    if (ts) r.close_cycle(*ts);
  } else if (kind == "cycle_error") {
    auto ts = string_key(ev, fTs);
    r.error_mark = ts;
    r.error_message = string_key(ev, fMessage);
    if (ts) r.close_cycle(*ts);
  } else if (kind == "progress_tick") {
    DerivedProgress& p = st.progress;
    if (auto v = string_key(ev, fStage)) r.tick_stage = v;
    if (auto v = non_negative_int(ev, fTotal)) p.total = v;
    if (auto v = number_key(ev, fBarPosition)) p.bar_position = v;
    if (auto v = number_key(ev, fEtaSeconds)) p.eta_seconds = v;
    if (auto v = number_key(ev, fStageEtaSeconds)) p.stage_eta_seconds = v;
    if (auto v = number_key(ev, fElapsedInStage)) p.elapsed_in_stage = v;
    if (auto v = string_key(ev, fTs)) p.bar_position_at = v;
  } else if (kind == "entities_decision") {
    const dom::element* it = ev.find(fSubjectResolution);
    if (it && !it->is_null()) st.subject_resolution = to_json(*it);
    const dom::element* b = ev.find(fBundleMode);
    if (b && b->is_bool()) st.bundle_mode = bool(*b);
  } else if (kind == "begin") {
    if (auto id = string_key(ev, fCallId)) r.in_flight[*id] = r.cycle;
    if (auto retry = string_key(ev, fRetryOfCallId)) r.retry_of(*retry);
  } else if (kind == "end") {
    auto id = string_key(ev, fCallId);
    if (!id) return;
    r.in_flight.erase(*id);
    const dom::element* s = ev.find(fSuccess);
    bool ok = s && s->is_bool() && bool(*s);
    r.count_end(*id, ok, string_key(ev, fCacheKey));
  }
}

// A replay of the event log kept between derivations: what the complete lines up to the
// cursor's offset gave.
struct LogReplay {
  EventLogReplay r;
  DerivedRunState st;
  LogCursor cursor;
};

struct DerivedStateCacheEntry {
  std::optional<FileStamp> log, flag, marker;
  DerivedRunState state;
  LogReplay replay;
};

struct DeriveCache {
  std::mutex mutex;
  std::unordered_map<std::string, DerivedStateCacheEntry> entries;  // by run folder path
};

DeriveCache& derive_cache() {
  static DeriveCache* cache = new DeriveCache();
  return *cache;
}

}  // namespace

namespace {

// Applies every line of text, in order. The text must stay readable for SIMDJSON_PADDING bytes
// past its end.
void apply_lines(EventLogReplay& r, DerivedRunState& st, std::string_view all) {
  thread_local JsonLineParser parser;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    // White space in the Unicode sense, as the engine's tools may pad a line with it.
    line = trim_unicode(line);
    if (line.empty()) continue;
    auto doc = parser.parse(line);
    dom::object obj;
    if (!doc || doc->get_object().get(obj)) continue;
    Event ev;
    for (dom::key_value_pair kv : obj) {
      Field f = field_of(kv.key);
      if (f == fFieldCount) continue;
      ev.value[f] = kv.value;
      ev.present |= 1u << f;
    }
    auto kind = ev.find(fEvent);
    if (!kind || !kind->is_string()) continue;
    if (auto ts = string_key(ev, fTs)) st.last_event_at = std::move(ts);
    apply_event(r, st, ev, std::string_view(*kind));
  }
}

// Brings a replay up to the end of the event log. The log is only ever appended to, so a replay
// that has read the complete lines up to some offset continues from there, as long as the cursor
// finds the file only appended to.
// What the whole log gives: no events, the replay of its complete lines (lr itself), or that
// replay with a last line that has no line feed yet.
struct ReplayView {
  bool no_events = false;
  bool continued = false;  // lines taken by an earlier call went into the replay
  std::optional<std::pair<EventLogReplay, DerivedRunState>> with_partial;
  std::optional<std::string> refused;  // why a log that is there could not be read
};

ReplayView advance_replay(int dir_fd, LogReplay& lr, EventLogText* pre_read) {
  std::string fresh;
  bool readable = false;
  bool continued = false;
  std::optional<std::string> refused;
  if (pre_read && lr.cursor.at_start()) {
    // A replay from the start: the bytes someone has read already will do.
    if (const auto& bytes = pre_read->get()) {
      readable = true;
      lr = LogReplay{};
      lr.cursor.restart_with(bytes->stamp);
      fresh = bytes->data;
    }
    refused = pre_read->refused();
  } else {
    const bool had_lines = lr.cursor.offset() > 0;
    std::string why;
    switch (lr.cursor.read_on(dir_fd, kEventLogName, kCallLogMaxBytes, fresh, &why)) {
      case LogCursor::Read::Unreadable:
        if (!why.empty()) refused = fmt::format("read {}: {}", kEventLogName, why);
        break;
      case LogCursor::Read::Restarted: {
        LogCursor cursor = lr.cursor;
        lr = LogReplay{};
        lr.cursor = cursor;
        readable = true;
        break;
      }
      case LogCursor::Read::Continued:
        readable = true;
        continued = had_lines;
        break;
    }
  }
  if (!readable) {
    lr = LogReplay{};
    return ReplayView{true, false, std::nullopt, std::move(refused)};
  }
  pad_for_line_parser(fresh);

  size_t last_nl = fresh.rfind('\n');
  std::string_view complete =
      last_nl == std::string::npos ? std::string_view() : std::string_view(fresh).substr(0, last_nl + 1);
  std::string_view partial = std::string_view(fresh).substr(complete.size());
  // A line with a byte that is not UTF-8 does not parse, and is passed over as any line that does
  // not parse is (a line feed never falls inside a multi-byte sequence, so the damage stays in its
  // line): the lines after it, a cancel appended by the application among them, count.
  if (!complete.empty()) {
    apply_lines(lr.r, lr.st, complete);
    lr.cursor.take(complete);
  }
  ReplayView view;
  view.continued = continued;
  if (partial.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) {
    view.with_partial.emplace(lr.r, lr.st);
    apply_lines(view.with_partial->first, view.with_partial->second, partial);
  }
  return view;
}

DerivedRunState finish_replay(const std::filesystem::path& run_dir, const EventLogReplay& r, DerivedRunState st,
                              PidProbe probe);

DerivedRunState finish_view(const std::filesystem::path& run_dir, const LogReplay& lr, const ReplayView& view,
                            PidProbe probe) {
  if (view.no_events) {
    DerivedRunState st = finish_replay(run_dir, EventLogReplay{}, DerivedRunState{}, probe);
    if (view.refused) st.error = view.refused;
    return st;
  }
  if (view.with_partial) return finish_replay(run_dir, view.with_partial->first, view.with_partial->second, probe);
  return finish_replay(run_dir, lr.r, lr.st, probe);
}

// The status and the values computed over the whole replay.
DerivedRunState finish_replay(const std::filesystem::path& run_dir, const EventLogReplay& r, DerivedRunState st,
                              PidProbe probe) {
  st.updated_at = updated_at_of(run_dir / kEventLogName);
  st.progress.completed = r.completed();
  st.progress.stage = r.tick_stage ? r.tick_stage : r.start_stage;

  // A look that fails is no answer: the status it would decide stays unknown, and says why.
  auto there = [&](const char* name) {
    if (st.look_failed) return false;
    auto kind = look_up_kind(run_dir / name);
    if (kind) return kind->has_value();
    st.look_failed = fmt::format("look at {}: {}", name, kind.error());
    return false;
  };
  if (r.error_mark) st.status = "failed";
  else if (r.cancel_mark) st.status = "cancelled";
  else if (there(kCompletionMarker)) st.status = "completed";
  else if (there(kPausedFlagName)) st.status = "paused";
  else if (st.look_failed) st.status = "unknown";
  else if (!r.last_cycle_start) st.status = "unknown";
  else if (probe == PidProbe::Probe && st.pid && !recorded_pid_alive(*st.pid)) st.status = "paused";
  else st.status = "running";

  st.error = r.error_message;
  if (st.status == "running") {
    for (const auto& [id, cycle] : r.in_flight)
      if (cycle == r.cycle) ++st.progress.in_flight_calls;
  }
  if (r.last_cycle_start) {
    st.duration_ms = static_cast<uint64_t>(r.closed_ms < 0 ? 0 : r.closed_ms);
    st.open_cycle_start = r.open_cycle_start;
  }
  return st;
}

}  // namespace

std::optional<FileStamp> EventLogText::stamp(const char* name) {
  for (const auto& [known, value] : stamps_)
    if (known == name) return value;
  return fresh_stamp(name);
}

std::optional<FileStamp> EventLogText::fresh_stamp(const char* name) {
  auto value = file_stamp_at(dir_fd_, name);
  for (auto& [known, kept] : stamps_)
    if (known == name) return kept = value;
  stamps_.emplace_back(name, value);
  return value;
}

const std::optional<EventLogText::Bytes>& EventLogText::get() {
  if (read_) return bytes_;
  read_ = true;
  Bytes b;
  int open_errno = 0;
  auto file = open_regular_file_at(dir_fd_, kEventLogName, kCallLogMaxBytes, &open_errno);
  auto refuse = [&](const std::string& why) { refused_ = fmt::format("read {}: {}", kEventLogName, why); };
  struct stat st {};
  if (!file) {
    if (open_errno != ENOENT) refuse(file.error());
  } else if (::fstat(file->fd.get(), &st) != 0) {
    refuse(os_error_text(errno));
  } else {
    b.stamp = file_stamp_of(st);
    b.data.reserve(static_cast<size_t>(file->size) + simdjson::SIMDJSON_PADDING);
    if (auto read = read_regular_file_from(*file, 0, kCallLogMaxBytes, b.data); !read) {
      refuse(read.error());
    } else {
      pad_for_line_parser(b.data);
      bytes_ = std::move(b);
    }
  }
  return bytes_;
}

DerivedRunState derive_run_state_uncached(const std::filesystem::path& run_dir, PidProbe probe) {
  LogReplay lr;
  int fd = open_folder_handle(run_dir);
  ReplayView view = advance_replay(fd, lr, nullptr);
  close_folder_handle(fd);
  return finish_view(run_dir, lr, view, probe);
}

DerivedRunState derive_run_state(const std::filesystem::path& run_dir) {
  int fd = open_folder_handle(run_dir);
  DerivedRunState state = derive_run_state_at(run_dir, fd);
  close_folder_handle(fd);
  return state;
}

DerivedRunState derive_run_state_at(const std::filesystem::path& run_dir, int dir_fd, EventLogText* log) {
  // Looked up inside the folder's handle: this runs for every run on every poll of the run list.
  DerivedStateCacheEntry fresh;
  auto stamp = [&](const char* name) { return log ? log->fresh_stamp(name) : file_stamp_at(dir_fd, name); };
  fresh.log = stamp(kEventLogName);
  fresh.flag = stamp(kPausedFlagName);
  fresh.marker = stamp(kCompletionMarker);

  std::optional<DerivedRunState> state;
  {
    DeriveCache& c = derive_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.entries.find(run_dir.native());
    if (it != c.entries.end()) {
      // A log whose changes were not all checked is read on once the check is due, also while
      // it stays the same: a rewrite in place followed by an append is noticed within seconds.
      if (it->second.log == fresh.log && it->second.flag == fresh.flag && it->second.marker == fresh.marker &&
          !it->second.replay.cursor.verification_due())
        state = it->second.state;
      else
        // A growing log is read on from where it was left. The entry keeps a fresh replay: another
        // thread deriving the folder meanwhile must start from the beginning, not from the offset
        // of a replay whose events have been taken away.
        fresh.replay = std::exchange(it->second.replay, LogReplay{});
    }
  }
  if (!state) {
    ReplayView view = advance_replay(dir_fd, fresh.replay, log);
    state = finish_view(run_dir, fresh.replay, view, PidProbe::Probe);
    if (view.continued && state->status != "running") {
      // A run that has ended reads as a fresh process would read it: a rewrite in place that the
      // cursor could not see must not outlive the run.
      fresh.replay = LogReplay{};
      view = advance_replay(dir_fd, fresh.replay, nullptr);
      state = finish_view(run_dir, fresh.replay, view, PidProbe::Probe);
    }
    fresh.state = *state;
    // Only a running run's log keeps growing; the others give their memory back.
    if (state->status != "running") fresh.replay = LogReplay{};
    DeriveCache& c = derive_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // A state that rests on a failed look is derived afresh next time: the files did not change.
    if (state->look_failed) c.entries.erase(run_dir.native());
    else c.entries[run_dir.native()] = std::move(fresh);
  }

  apply_held_status(run_dir, *state);

  // The open cycle counts only while the run is running: a paused or stopped run's duration
  // stays where its last event left it.
  if (state->open_cycle_start && state->status == "running") {
    auto start = iso_delta_ms::parse(*state->open_cycle_start);
    auto now = iso_delta_ms::parse(iso_z_full());
    if (start && now) {
      uint64_t base = state->duration_ms.value_or(0);
      int64_t d = *now - *start;
      uint64_t add = d > 0 ? static_cast<uint64_t>(d) : 0;
      state->duration_ms =
          base > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max() : base + add;
    }
  }
  return *state;
}

std::optional<std::string> last_derived_status(const std::filesystem::path& run_dir) {
  DeriveCache& c = derive_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.entries.find(run_dir.native());
  if (it == c.entries.end()) return std::nullopt;
  if (auto held = held_run_status(run_dir)) return held->status;
  return it->second.state.status;
}

void forget_derived_states() {
  DeriveCache& c = derive_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.entries.clear();
}

void forget_derived_state(const std::filesystem::path& run_dir) {
  DeriveCache& c = derive_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.entries.erase(run_dir.native());
}

}  // namespace qm

#include "storage/run_state.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace {

std::optional<uint64_t> non_negative_int(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> string_key(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_key(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The signal-0 probe for a recorded pid: any error, and any pid outside the range we may
// signal, counts as gone.
bool recorded_pid_alive(uint32_t pid) {
  if (!pid_is_signalable(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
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

struct Replay {
  uint64_t cycle = 0;
  std::map<std::string, uint64_t> in_flight;  // call id -> cycle number
  std::set<std::string> retried;
  struct EndRecord {
    std::string call_id;
    bool success = false;
    std::optional<std::string> cache_key;
  };
  std::vector<EndRecord> ends;
  std::optional<std::string> error_mark, cancel_mark, error_message;
  std::optional<std::string> last_cycle_start, open_cycle_start;
  int64_t closed_ms = 0;
  std::optional<std::string> start_stage;
  std::optional<std::string> tick_stage;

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

void apply_event(Replay& r, DerivedRunState& st, const Json& ev, const std::string& kind) {
  if (kind == "cycle_start") {
    auto ts = string_key(ev, "ts");
    r.open_cycle_start = ts;
    r.last_cycle_start = ts;
    if (auto pid = non_negative_int(ev, "pid")) {
      if (*pid < (uint64_t{1} << 32)) st.pid = static_cast<uint32_t>(*pid);
      else st.pid.reset();
    }
    r.start_stage = "init";
    if (auto seq = non_negative_int(ev, "cycle_seq")) r.cycle = *seq;
    else if (r.cycle != std::numeric_limits<uint64_t>::max()) ++r.cycle;
    r.error_mark.reset();
    r.cancel_mark.reset();
    r.error_message.reset();
  } else if (kind == "cycle_end") {
    if (auto ts = string_key(ev, "ts")) r.close_cycle(*ts);
  } else if (kind == "cycle_cancelled") {
    auto ts = string_key(ev, "ts");
    r.cancel_mark = ts;
    if (ts) r.close_cycle(*ts);
  } else if (kind == "cycle_error") {
    auto ts = string_key(ev, "ts");
    r.error_mark = ts;
    r.error_message = string_key(ev, "message");
    if (ts) r.close_cycle(*ts);
  } else if (kind == "progress_tick") {
    DerivedProgress& p = st.progress;
    if (auto v = string_key(ev, "stage")) r.tick_stage = v;
    if (auto v = non_negative_int(ev, "total")) p.total = v;
    if (auto v = number_key(ev, "bar_position")) p.bar_position = v;
    if (auto v = number_key(ev, "eta_seconds")) p.eta_seconds = v;
    if (auto v = number_key(ev, "stage_eta_seconds")) p.stage_eta_seconds = v;
    if (auto v = number_key(ev, "elapsed_in_stage")) p.elapsed_in_stage = v;
    if (auto v = string_key(ev, "ts")) p.bar_position_at = v;
  } else if (kind == "entities_decision") {
    auto it = ev.find("subject_resolution");
    if (it != ev.end() && !it->is_null()) st.subject_resolution = *it;
    auto b = ev.find("bundle_mode");
    if (b != ev.end() && b->is_boolean()) st.bundle_mode = b->get<bool>();
  } else if (kind == "begin") {
    if (auto id = string_key(ev, "call_id")) r.in_flight[*id] = r.cycle;
    if (auto retry = string_key(ev, "retry_of_call_id")) r.retried.insert(*retry);
  } else if (kind == "end") {
    auto id = string_key(ev, "call_id");
    if (!id) return;
    r.in_flight.erase(*id);
    auto s = ev.find("success");
    bool ok = s != ev.end() && s->is_boolean() && s->get<bool>();
    r.ends.push_back({*id, ok, string_key(ev, "cache_key")});
  }
}

struct CacheEntry {
  std::optional<FileStamp> log, flag, marker;
  DerivedRunState state;
};

struct DeriveCache {
  std::mutex mutex;
  std::unordered_map<std::string, CacheEntry> entries;  // by run folder path
};

DeriveCache& derive_cache() {
  static DeriveCache* cache = new DeriveCache();
  return *cache;
}

}  // namespace

DerivedRunState derive_run_state_uncached(const std::filesystem::path& run_dir, PidProbe probe) {
  DerivedRunState st;
  const std::filesystem::path log_path = run_dir / kEventLogName;
  st.updated_at = updated_at_of(log_path);

  Replay r;
  if (auto text = read_file(log_path); text && is_valid_utf8(*text)) {
    std::string_view all(*text);
    size_t pos = 0;
    while (pos <= all.size()) {
      size_t nl = all.find('\n', pos);
      std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
      size_t b = line.find_first_not_of(" \t\r\n\f\v");
      if (b == std::string_view::npos) continue;
      size_t e = line.find_last_not_of(" \t\r\n\f\v");
      line = line.substr(b, e - b + 1);
      auto ev = parse_json(line);
      if (!ev || !ev->is_object()) continue;
      auto kind = string_key(*ev, "event");
      if (!kind) continue;
      apply_event(r, st, *ev, *kind);
    }
  }

  std::set<std::string> seen_keys;
  for (const auto& end : r.ends) {
    if (r.retried.count(end.call_id) || !end.success) continue;
    if (!end.cache_key || end.cache_key->empty()) {
      ++st.progress.completed;
    } else if (seen_keys.insert(*end.cache_key).second) {
      ++st.progress.completed;
    }
  }
  st.progress.stage = r.tick_stage ? r.tick_stage : r.start_stage;

  if (r.error_mark) st.status = "failed";
  else if (r.cancel_mark) st.status = "cancelled";
  else if (exists_following_links(run_dir / kCompletionMarker)) st.status = "completed";
  else if (exists_following_links(run_dir / kPausedFlagName)) st.status = "paused";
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

DerivedRunState derive_run_state(const std::filesystem::path& run_dir) {
  // Plain string joins: this runs for every run on every poll of the run list.
  auto stamp = [&](const char* name) -> std::optional<FileStamp> {
    std::string p = run_dir.native();
    p.push_back('/');
    p += name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                     static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
  };
  CacheEntry fresh;
  fresh.log = stamp(kEventLogName);
  fresh.flag = stamp(kPausedFlagName);
  fresh.marker = stamp(kCompletionMarker);

  std::optional<DerivedRunState> state;
  {
    DeriveCache& c = derive_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.entries.find(run_dir.native());
    if (it != c.entries.end() && it->second.log == fresh.log && it->second.flag == fresh.flag &&
        it->second.marker == fresh.marker)
      state = it->second.state;
  }
  if (!state) {
    state = derive_run_state_uncached(run_dir);
    fresh.state = *state;
    DeriveCache& c = derive_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.entries[run_dir.native()] = std::move(fresh);
  }

  // The open cycle counts only while the run is running: a paused or stopped run's duration
  // stays where its last event left it.
  if (state->open_cycle_start && state->status == "running") {
    auto start = iso_delta_ms::parse(*state->open_cycle_start);
    auto now = iso_delta_ms::parse(iso_z_full());
    if (start && now) {
      uint64_t base = state->duration_ms.value_or(0);
      int64_t d = *now - *start;
      uint64_t add = d > 0 ? static_cast<uint64_t>(d) : 0;
      state->duration_ms = base > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max()
                                                                            : base + add;
    }
  }
  return *state;
}

void forget_derived_state(const std::filesystem::path& run_dir) {
  DeriveCache& c = derive_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.entries.erase(run_dir.native());
}

}  // namespace qm

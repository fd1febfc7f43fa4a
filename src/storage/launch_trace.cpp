/*
 * Logs developer timing lines while the dev_tracing configuration flag is on. ltrace_backend fixes
 * a time origin on its first traced call and stamps each label with the seconds since then and
 * wall-clock seconds. record_dev_trace logs relayed lines at info, except four named labels, which
 * go to debug.
 */
#include "storage/launch_trace.hpp"

#include <atomic>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "storage/config.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {
std::once_flag g_t0_once;
// Set once under g_t0_once; g_t0_set lets tests see that the origin exists.
std::atomic<int64_t> g_t0_ns{0};
std::atomic<bool> g_t0_set{false};

// The flag is read on every call.
bool tracing_on() { return config_flag(get_config(), "dev_tracing"); }
}  // namespace

bool dev_tracing_t0_set() { return g_t0_set.load(); }

void ltrace_backend(std::string_view label) {
  if (!tracing_on()) return;
  std::call_once(g_t0_once, [] {
    g_t0_ns = monotonic_ns();
    g_t0_set = true;
  });
  // Monotonic nanoseconds since the origin, in seconds: 1500000000 ns gives t=1.500.
  double t = static_cast<double>(monotonic_ns() - g_t0_ns.load()) / 1e9;
  WallTime w = wall_now();
  // A wall clock before the epoch is logged as 0.
  double wall = w.before_epoch ? 0.0 : static_cast<double>(w.seconds) + static_cast<double>(w.nanos) / 1e9;
  log::info("[LAUNCH_TRACE] {} t={:.3f} wall={:.3f}", label, t, wall);
}

void record_dev_trace(std::string_view line) {
  if (!tracing_on()) return;
  static constexpr std::string_view kPrefix = "[LAUNCH_TRACE] ";
  if (line.substr(0, kPrefix.size()) == kPrefix) {
    std::string_view rest = line.substr(kPrefix.size());
    // Decodes UTF-8, so multi-byte spaces are skipped too, then takes the first word:
    // "[LAUNCH_TRACE]  runs_received x" yields runs_received.
    size_t i = 0, len = 0;
    while (i < rest.size() && is_unicode_whitespace(decode_utf8_at(rest, i, len))) i += len;
    size_t start = i;
    while (i < rest.size() && !is_unicode_whitespace(decode_utf8_at(rest, i, len))) i += len;
    std::string_view word = rest.substr(start, i - start);
    if (word == "runs_received" || word == "refreshruns_fired" || word == "pipeline_progress_event" ||
        word == "scheduleruns_skipped_pending") {
      log::debug("{}", line);
      return;
    }
  }
  // Any other line, with or without the prefix, is logged at info.
  log::info("{}", line);
}

}  // namespace qm

// list_runs over 1,000 run folders, each with a 2,000-line call log: the first listing (every
// cache of the process emptied: derived states, statistics, parsed sidecars and rows) and the
// steady state the page's 500 ms polling sees (warm caches), also with one run still running
// (its engine alive, its log growing between polls).
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "results/calls/call_replies.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_listing.hpp"
#include "storage/run_state.hpp"

namespace {

// Runs in the fixture and lines per call log, both chosen through qm::bench::sized.
const int kRuns = qm::bench::sized(1000, 20);
const int kLogLines = qm::bench::sized(2000, 50);

// Writes the fixture on the first call and returns the same home on later ones.
std::filesystem::path make_fixture() {
  static std::filesystem::path home;
  if (!home.empty()) return home;
  char tmpl[] = "/tmp/qm-bench-list-runs-XXXXXX";
  home = mkdtemp(tmpl);
  // Some 200 MB of logs: gone again when the benchmark ends.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  // HOME is set only on that first call; no benchmark in this file sets it again.
  setenv("HOME", home.c_str(), 1);
  const auto logs = home / ".quillmere" / "logs";
  for (int r = 0; r < kRuns; ++r) {
    char id[64];
    // For r = 61: day 6, minute 1, second 1, suffix ab61, giving 2026-01-06T10-01-01Z-ab61; the
    // minute and second pair differs for every r below 3,600, so names never collide here.
    snprintf(id, sizeof id, "2026-01-%02dT10-%02d-%02dZ-ab%02d", 1 + r % 28, r / 60 % 60, r % 60, r % 100);
    const auto dir = logs / id;
    std::filesystem::create_directories(dir);
    // created_at uses the same day as the folder name, and vault_dir points under /nonexistent.
    std::ofstream(dir / "run.json") << R"({"run_id":")" << id << R"(","agent":"app","created_at":"2026-01-)"
                                    << (1 + r % 28) << R"(T10:00:00Z","mode":"local","inputs":["/x/a.txt"],)"
                                    << R"("vault_dir":"/nonexistent/)" << id << R"(","progress":{"documents":3}})";
    std::ofstream log(dir / "llm-calls.jsonl");
    log << R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z","pid":999999,"cycle_seq":1,"schema":"llm-calls/v1"})"
        << "\n";
    for (int i = 1; i < kLogLines - 1; ++i) {
      switch (i % 4) {
        case 0:
          log << R"({"event":"begin","call_id":"c)" << i << R"(","stage":"extract","schema":"llm-calls/v1"})";
          break;
        case 1:
          // The end names the call begun on the previous line, i - 1.
          log << R"({"event":"end","call_id":"c)" << i - 1 << R"(","success":true,"cache_key":"k)" << i
              << R"(","schema":"llm-calls/v1"})";
          break;
        case 2:
          log << R"({"event":"counts","call_id":"c)" << i << R"(","prompt_tokens":120,"completion_tokens":80})";
          break;
        default:
          log << R"({"event":"progress_tick","stage":"extract","total":900,"bar_position":0.5,"eta_seconds":12.5,"ts":"2026-01-01T10:00:05Z"})";
      }
      log << "\n";
    }
    log << R"({"event":"cycle_end","ts":"2026-01-01T10:05:00Z","schema":"llm-calls/v1"})"
        << "\n";
    // Runs 0, 10, 20 and on get an llm-stats.json sidecar.
    if (r % 10 == 0) std::ofstream(dir / "llm-stats.json") << R"({"warnings":{"retries":1},"llm_cache":{"hits":3}})";
  }
  return home;
}

void forget_everything() {
  qm::forget_derived_states();
  qm::forget_llm_stats();
  qm::forget_run_list_rows();
}

void BM_ListRunsFirst(benchmark::State& state) {
  make_fixture();
  for (auto _ : state) {
    // Only the listing is timed: emptying the caches and checking the row count are paused out.
    state.PauseTiming();
    forget_everything();
    state.ResumeTiming();
    std::string reply = qm::write_run_list(qm::run_listing_stats).value();
    state.PauseTiming();
    if (qm::parse_json(reply).value_or(qm::Json()).size() != static_cast<std::size_t>(kRuns))
      state.SkipWithError("wrong row count");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ListRunsFirst)->Unit(benchmark::kMillisecond)->Apply(qm::bench::iterations<5>)->UseRealTime();

void BM_ListRunsSteady(benchmark::State& state) {
  make_fixture();
  // One untimed listing fills the caches, so each timed call sees the steady state.
  benchmark::DoNotOptimize(qm::list_runs(qm::run_listing_stats).value());  // warm the caches
  for (auto _ : state) {
    std::string reply = qm::write_run_list(qm::run_listing_stats).value();
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ListRunsSteady)->Unit(benchmark::kMillisecond)->UseRealTime();

// A run whose engine (a sleeping child of the benchmark) is alive, with a 2,000-line log.
std::filesystem::path live_run() {
  // Built once; an empty path means the spawn failed, and the next call retries it.
  static std::filesystem::path dir;
  if (!dir.empty()) return dir;
  static pid_t engine = 0;
  char arg0[] = "sleep", arg1[] = "3600";
  char* argv[] = {arg0, arg1, nullptr};
  // Without a live child there is no running run; the benchmark skips on the empty path.
  if (posix_spawnp(&engine, "sleep", nullptr, nullptr, argv, environ) != 0) return dir;
  std::atexit([] {
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
  });
  // The benchmark below expects this run as row 0 of the listing.
  dir = qm::logs_root() / "2026-03-01T09-00-00Z-live";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "run.json") << R"({"agent":"app","created_at":"2026-03-01T09:00:00Z","mode":"local"})";
  std::ofstream log(dir / "llm-calls.jsonl");
  // cycle_start carries the sleeping child's pid and the log gets no cycle_end, so the run stays
  // open with a live process.
  log << R"({"event":"cycle_start","ts":"2026-03-01T09:00:00Z","pid":)" << engine << R"(,"cycle_seq":1})"
      << "\n";
  for (int i = 0; i < kLogLines; ++i)
    log << R"({"event":"begin","call_id":"live)" << i << R"(","stage":"extract"})"
        << "\n";
  return dir;
}

void BM_ListRunsSteadyOneRunning(benchmark::State& state) {
  make_fixture();
  const auto dir = live_run();
  if (dir.empty()) {
    state.SkipWithError("no engine stand-in could be started");
    return;
  }
  // An untimed listing that warms the caches with the live run in them.
  benchmark::DoNotOptimize(qm::list_runs(qm::run_listing_stats).value());
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream log(dir / "llm-calls.jsonl", std::ios::app);
      // Three end lines per poll, closing live0, live1 and live2 on the first poll and continuing
      // from next after.
      for (int i = 0; i < 3; ++i, ++next)
        log << R"({"event":"end","call_id":"live)" << next << R"(","success":true,"cache_key":"g)" << next << R"("})"
            << "\n";
    }
    state.ResumeTiming();
    std::string reply = qm::write_run_list(qm::run_listing_stats).value();
    state.PauseTiming();
    qm::Json rows = qm::parse_json(reply).value_or(qm::Json());
    // kRuns + 1 rows: the fixture and the live run, which must come first and be listed as
    // running.
    if (rows.size() != static_cast<std::size_t>(kRuns) + 1 || rows[0]["status"] != "running")
      state.SkipWithError("the live run is not listed as running");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ListRunsSteadyOneRunning)->Unit(benchmark::kMillisecond)->UseRealTime();

// A running run whose 20,000-line log gains a few lines between two polls: the cached derivation
// reads on from where it stopped; the uncached one replays the whole log.
std::filesystem::path growing_run() {
  // make_fixture runs first so the home exists before logs_root is called.
  make_fixture();
  static std::filesystem::path dir;
  if (!dir.empty()) return dir;
  dir = qm::logs_root() / "growing";
  std::filesystem::create_directories(dir);
  // run.json holds only the agent; the log has 20,000 end lines after cycle_start and no
  // cycle_end.
  std::ofstream(dir / "run.json") << R"({"agent":"app"})";
  std::ofstream log(dir / "llm-calls.jsonl");
  log << R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z","schema":"llm-calls/v1"})"
      << "\n";
  for (int i = 0; i < 20000; ++i)
    log << R"({"event":"end","call_id":"g)" << i << R"(","success":true,"cache_key":"k)" << i << R"("})"
        << "\n";
  return dir;
}

void append_lines(const std::filesystem::path& dir, int n) {
  // static, so call ids n0, n1 and on never repeat across both derive benchmarks.
  static int next = 0;
  std::ofstream log(dir / "llm-calls.jsonl", std::ios::app);
  for (int i = 0; i < n; ++i)
    log << R"({"event":"begin","call_id":"n)" << next++ << R"("})"
        << "\n";
}

void BM_DeriveGrowingLog(benchmark::State& state) {
  auto dir = growing_run();
  // An untimed derive first, so each timed derive starts from a cached state.
  benchmark::DoNotOptimize(qm::derive_run_state(dir));
  for (auto _ : state) {
    state.PauseTiming();
    // Five lines per iteration, appended outside the timing.
    append_lines(dir, 5);
    state.ResumeTiming();
    benchmark::DoNotOptimize(qm::derive_run_state(dir));
  }
}
BENCHMARK(BM_DeriveGrowingLog)->Unit(benchmark::kMillisecond);

void BM_DeriveGrowingLogUncached(benchmark::State& state) {
  auto dir = growing_run();
  // No warm-up here; each timed call is the uncached derive.
  for (auto _ : state) {
    state.PauseTiming();
    append_lines(dir, 5);
    state.ResumeTiming();
    benchmark::DoNotOptimize(qm::derive_run_state_uncached(dir));
  }
}
BENCHMARK(BM_DeriveGrowingLogUncached)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qm::bench::run_with_the_apps_allocator(argc, argv); }

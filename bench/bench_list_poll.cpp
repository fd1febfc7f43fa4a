// The run list as the page polls it while a run is running, and the memory a first listing of
// big runs leaves behind.
//
// BM_PollWhileRunning/<calls>: 20 finished runs and one running run (its engine alive) whose call
// log holds <calls> calls and gains three calls between two polls. The 100,000-call poll is
// measured beside the 1,000-call poll, its reference.
// BM_FirstListingMemory: 16 finished runs of 20,000 calls each, listed once with every cache
// empty; the counters give the resident memory before and after (allocator tuned as the app
// tunes it). Run it alone (--benchmark_filter=Memory) for figures of a fresh process.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include "results/calls/call_replies.hpp"
#include "storage/run_folders.hpp"
#include "storage/run_listing.hpp"
#include "storage/run_state.hpp"

namespace {

namespace fs = std::filesystem;

// Creates a fresh directory under /tmp per call, named with the tag; one exit handler, registered
// with the first, removes them all.
fs::path temp_home(const char* tag) {
  std::string tmpl = "/tmp/qm-bench-" + std::string(tag) + "-XXXXXX";
  fs::path home = mkdtemp(tmpl.data());
  static std::vector<fs::path> made;
  if (made.empty())
    std::atexit([] {
      std::error_code ec;
      for (const auto& h : made) fs::remove_all(h, ec);
    });
  made.push_back(home);
  return home;
}

// One call as the engine logs it: begin, counts and end.
void write_call(std::ofstream& log, int i) {
  // Every 7th call reports 0 completion tokens and every 13th ends with finish_reason length; call
  // 91 gets both.
  log << R"({"event":"begin","call_id":"c)" << i << R"(","stage":"extract","category":"facts/chunk","model":"m1",)"
      << R"("started_at_iso":"2026-01-01T10:00:00Z","provider":"local","prompt_tokens_est":900})"
      << "\n"
      << R"({"event":"counts","call_id":"c)" << i << R"(","input":{"chunks":1},"output":{"facts":3}})"
      << "\n"
      << R"({"event":"end","call_id":"c)" << i << R"(","success":true,"duration_ms":1200,"prompt_tokens":880,)"
      << R"("completion_tokens":)" << (i % 7 == 0 ? 0 : 120) << R"(,"finish_reason":")"
      << (i % 13 == 0 ? "length" : "stop") << R"(","ttft_ms":300,"cache_key":"k)" << i << R"("})"
      << "\n";
}

// A run folder as the listing reads it: run.json, then a log opening with cycle_start and the
// given pid, then the calls.
void write_run(const fs::path& dir, const std::string& created, int calls, bool finished, long pid) {
  fs::create_directories(dir);
  std::ofstream(dir / "run.json") << R"({"agent":"app","created_at":")" << created << R"(","mode":"local"})";
  std::ofstream log(dir / "llm-calls.jsonl");
  log << R"({"event":"cycle_start","ts":"2026-01-01T10:00:00Z","pid":)" << pid << R"(,"cycle_seq":1})"
      << "\n";
  for (int i = 0; i < calls; ++i) write_call(log, i);
  // A running run stops here: its log has no cycle_end and its folder no embeddings marker.
  if (!finished) return;
  log << R"({"event":"cycle_end","ts":"2026-01-01T11:00:00Z"})"
      << "\n";
  fs::create_directories(dir / "stages" / "06-embeddings");
  std::ofstream(dir / "stages" / "06-embeddings" / "phase_1_marker.json") << "{}";
}

// Spawns one sleep 3600 child and returns its pid on every later call; returns 0 if the spawn
// fails, and the next call tries again because engine stays 0.
pid_t engine_stand_in() {
  static pid_t engine = 0;
  if (engine) return engine;
  char arg0[] = "sleep", arg1[] = "3600";
  char* argv[] = {arg0, arg1, nullptr};
  if (posix_spawnp(&engine, "sleep", nullptr, nullptr, argv, environ) != 0) return 0;
  std::atexit([] {
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
  });
  return engine;
}

// next is the index the next appended call gets, so call ids continue where the log ends.
struct PollHome {
  fs::path home;
  fs::path live;
  int next = 0;
};

// One home per live call count, built on first request: 20 finished runs of 2,000 calls each plus
// the live run.
PollHome& poll_home(int calls) {
  static std::map<int, PollHome> homes;
  auto [it, fresh] = homes.try_emplace(calls);
  PollHome& h = it->second;
  if (fresh) {
    h.home = temp_home("poll");
    const fs::path logs = h.home / ".quillmere" / "logs";
    for (int r = 0; r < 20; ++r) {
      char id[64];
      snprintf(id, sizeof id, "2026-01-%02dT10-00-00Z-ab%02d", 1 + r, r);
      write_run(logs / id, "2026-01-" + std::to_string(10 + r) + "T10:00:00Z", 2000, true, 999999);
    }
    // The check in the poll loop expects this run as row 0.
    h.live = logs / "2026-03-01T09-00-00Z-live";
    write_run(h.live, "2026-03-01T09:00:00Z", calls, false, engine_stand_in());
    h.next = calls;
  }
  // Set on every call so the listing reads the home of the current argument.
  setenv("HOME", h.home.c_str(), 1);
  return h;
}

void forget_everything() {
  qm::forget_derived_states();
  qm::forget_llm_stats();
  qm::forget_run_list_rows();
}

void BM_PollWhileRunning(benchmark::State& state) {
  if (!engine_stand_in()) {
    state.SkipWithError("no engine stand-in could be started");
    return;
  }
  PollHome& h = poll_home(static_cast<int>(state.range(0)));
  forget_everything();
  // One untimed listing after emptying the caches, so the timed polls start warm, as polling does
  // after the page's first listing.
  benchmark::DoNotOptimize(qm::write_run_list(qm::run_listing_stats).value());  // the first listing
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream log(h.live / "llm-calls.jsonl", std::ios::app);
      for (int i = 0; i < 3; ++i) write_call(log, h.next++);
    }
    state.ResumeTiming();
    std::string reply = qm::write_run_list(qm::run_listing_stats).value();
    state.PauseTiming();
    qm::Json rows = qm::parse_json(reply).value_or(qm::Json());
    // 21 rows are the 20 finished runs and the live one; completed must equal next, e.g. 1,006
    // after two polls of the 1,000-call run.
    if (rows.size() != 21 || rows[0]["status"] != "running" ||
        rows[0]["progress"]["completed"] != static_cast<uint64_t>(h.next))
      state.SkipWithError("the live run is not listed as running with every call");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PollWhileRunning)
    ->Arg(1000)
    ->Arg(qm::bench::sized(100000, 300))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Resident memory in kB from the VmRSS line of /proc/self/status; 0 if the line is absent.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

void BM_FirstListingMemory(benchmark::State& state) {
  static fs::path home;
  // The 16 runs are written only the first time this benchmark runs.
  if (home.empty()) {
    home = temp_home("memory");
    for (int r = 0; r < 16; ++r) {
      char id[64];
      snprintf(id, sizeof id, "2026-02-%02dT10-00-00Z-mm%02d", 1 + r, r);
      write_run(home / ".quillmere" / "logs" / id, "2026-02-" + std::to_string(10 + r) + "T10:00:00Z",
                qm::bench::sized(20000, 100), true, 999999);
    }
  }
  setenv("HOME", home.c_str(), 1);
  long before = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    forget_everything();
    // The caches are emptied before this reading, so before is the figure with the listing caches
    // empty.
    before = rss_kib();
    state.ResumeTiming();
    std::string reply = qm::write_run_list(qm::run_listing_stats).value();
    benchmark::DoNotOptimize(reply);
    state.PauseTiming();
    // The reply is released before the second reading, so after counts what the listing keeps
    // rather than its answer.
    reply = std::string();
    after = rss_kib();
    state.ResumeTiming();
  }
  // The counters hold the last iteration's readings, the only one with Iterations(1); kB divided
  // by 1024 gives MB, e.g. 204,800 gives 200.
  state.counters["rss_before_MB"] = static_cast<double>(before) / 1024.0;
  state.counters["rss_after_MB"] = static_cast<double>(after) / 1024.0;
}
BENCHMARK(BM_FirstListingMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qm::bench::run_with_the_apps_allocator(argc, argv); }

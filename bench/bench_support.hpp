#pragma once
// A temporary HOME with a run folder for the benchmarks, removed at exit.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/allocator.hpp"

namespace qm::bench {

// The smoke mode (QUILLMERE_BENCH_SMOKE=1): every benchmark runs its code paths once, at tiny
// sizes, to show that it still runs and measures something; its figures mean nothing.
inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("QUILLMERE_BENCH_SMOKE");
    return v != nullptr && std::string(v) == "1";
  }();
  return on;
}

// A fixture's size: `full` for a measurement, `tiny` in the smoke mode.
inline int sized(int full, int tiny) { return smoke() ? tiny : full; }

// How long a benchmark runs, applied at registration (`->Apply(qm::bench::min_time<3000>)`): at
// least that many milliseconds, or once in the smoke mode.
template <int Milliseconds>
void min_time(benchmark::internal::Benchmark* b) {
  if (smoke()) b->Iterations(1);
  else b->MinTime(Milliseconds / 1000.0);
}
// Exactly that many iterations, or one in the smoke mode.
template <int Count>
void iterations(benchmark::internal::Benchmark* b) {
  b->Iterations(smoke() ? 1 : Count);
}

inline const char* kBenchRunId = "2026-01-02T03-04-05Z-bnch";

struct BenchHome {
  std::filesystem::path home;
  BenchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    setenv("HOME", home.c_str(), 1);
    write(run() / "run.json", R"({"agent":"app"})");
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::filesystem::path run() const { return home / ".quillmere" / "logs" / kBenchRunId; }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
};

// The console's report, noting whether any benchmark reported an error (SkipWithError).
class CheckedReporter : public benchmark::ConsoleReporter {
 public:
  bool failed = false;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed = failed || run.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
};

inline BenchHome& bench_home() {
  static BenchHome h;
  return h;
}

// The benchmarks' main, with the allocator set up as the application sets it up: how freed
// memory goes back to the system weighs on what allocation-heavy work costs.
// A benchmark that reports an error, or a run that measures nothing at all, fails the program.
inline int run_with_the_apps_allocator(int argc, char** argv) {
  tune_allocator();
  std::vector<char*> args(argv, argv + argc);
  // Benchmarks without a time of their own run once in the smoke mode too.
  std::string once = "--benchmark_min_time=0.000001";
  if (smoke()) args.insert(args.begin() + 1, once.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  CheckedReporter reporter;
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (ran == 0 || reporter.failed) {
    std::fprintf(stderr, ran == 0 ? "no benchmark ran\n" : "a benchmark reported an error\n");
    return 1;
  }
  return 0;
}

}  // namespace qm::bench

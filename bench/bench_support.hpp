#pragma once
// A temporary HOME with a run folder for the benchmarks, removed at exit.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/allocator.hpp"

namespace qm::bench {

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

inline BenchHome& bench_home() {
  static BenchHome h;
  return h;
}

// The benchmarks' main, with the allocator set up as the application sets it up: how freed
// memory goes back to the system weighs on what allocation-heavy work costs.
inline int run_with_the_apps_allocator(int argc, char** argv) {
  tune_allocator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qm::bench

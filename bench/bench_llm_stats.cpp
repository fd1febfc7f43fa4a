// Building the statistics object from a call log of 100,000 calls, in MB/s, beside a reference
// that only parses the same file line by line with Python's json module: "x_python" is how many
// times faster than the reference a build is (the tool prints it as a rate, "/s"), on its threads
// ("threads:4") and on one thread ("threads:1"); both against the same reference time.
// Then the read_run_llm_stats reply of a 20,000-call log, first call (caches emptied) and
// repeated call, written as the command answers; beside it the ranged call table that run details
// read instead (the first range with the summary, caches emptied; a live re-read of the range in
// view with the marker of the last read, with the log unchanged and after it grew by a line, and
// how long the table then lags the log; one call's detail).
// Beside the builds, the reference of the call table's own aims: the same log parsed once with
// the project's line parser on one thread, every field the table reads touched
// (BM_parse_log_reference: the 100,000-call log, and the 20,000-call log of the first table), and
// the resident memory one 20,000-call table takes against its log's size. The whole statistics
// of the 100,000-call log are built both ways on one thread: as the value
// (BM_materialize_llm_stats_from_jsonl, threads:1) and as the text the command answers
// (BM_write_llm_stats_from_log); and the table's build against the reference in alternation
// (BM_build_beside_reference), the figure to read on a machine that is not idle.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "source_dir.hpp"
#include "platform/allocator.hpp"
#include "results/result_files.hpp"
#include "storage/json_line_parser.hpp"
#include "storage/text_helpers.hpp"
#include "results/calls/call_replies.hpp"
#include "results/calls/call_table.hpp"
#include "platform/files.hpp"
#include "results/parallel_work.hpp"
#include "storage/run_state.hpp"

namespace {

using qm::bench::bench_home;

const int kCalls = qm::bench::sized(100000, 400);
// The reply of the command and the call table read the first calls of that log.
const int kReplyCalls = qm::bench::sized(20000, 300);

// A log in the engine's shape: cycles, begin/stream_progress/end/counts lines, first attempts that
// fail in several ways and are retried, cached answers and a few calls still open.
std::string make_log() {
  const char* stages[] = {"01-extraction", "02-entities", "03-patterns", "04-insights", "05-actions"};
  const char* failures[] = {
      R"("success":false,"error":{"class":"httpx_ReadTimeout","message":"request timed out after 120s"},"llm_status":"LOAD")",
      R"("success":false,"error":{"class":"engine_ParseError","message":"parse_error: not JSON"},"llm_status":"PARSE_ERROR","finish_reason":"stop")",
      R"("success":false,"error":{"class":"engine_CapHitResponse","message":"completion hit max_tokens"},"llm_status":"CAP_HIT","finish_reason":"length")",
      R"("success":false,"error":{"class":"openai_RateLimitError","message":"429 Too Many Requests"},"llm_status":"LOAD")",
  };
  std::string out;
  out.reserve(size_t(kCalls) * 1200);
  out += R"({"schema":"llm-calls/v1","event":"cycle_start","cycle_seq":1,"ts":"2026-01-01T00:00:00Z"})"
         "\n";
  for (int i = 0; i < kCalls; ++i) {
    const char* stage = stages[(i / 997) % 5];
    bool retry = i > 0 && i % 10 == 0;
    std::string id = fmt::format("c{:06d}", i);
    std::string retry_keys =
        retry ? fmt::format(R"(,"attempt":2,"retry_of_call_id":"c{:06d}","retry_delay_ms":500)", i - 1)
              : R"(,"attempt":1)";
    std::string category = retry && i % 20 == 0 ? fmt::format("{}/sample-1", stage) : std::string(stage) + "/main";
    out += fmt::format(
        R"({{"schema":"llm-calls/v1","event":"begin","ts":"2026-01-01T00:00:00Z","call_id":"{}","stage":"{}","category":"{}",)"
        R"("model":"qwen3-8b","started_at_iso":"2026-01-01T00:{:02d}:{:02d}Z","template_hash":"9f2c4e1a7b3d","budget":{{"stage_cap":4096,"max_output":2048,"scaffolding":512}},)"
        R"("request_extras":{{"reasoning":true,"temperature":0.2}}{},"provider":"local","prompt_tokens_est":{},"max_tokens_reserved":2048}})"
        "\n",
        id, stage, category, (i / 60) % 60, i % 60, retry_keys, 900 + i % 400);
    if (i >= kCalls - 3) continue;  // still open
    out += fmt::format(
        R"({{"schema":"llm-calls/v1","event":"stream_progress","call_id":"{}","completion_tokens":{},"content_tokens":{},"ttft_ms":{}}})"
        "\n",
        id, 120 + i % 50, 80 + i % 40, 100 + i % 90);
    bool fail = i % 10 == 9;
    std::string outcome =
        fail ? failures[(i / 10) % 4] : std::string(R"("success":true,"error":null,"finish_reason":"stop")");
    out += fmt::format(
        R"({{"schema":"llm-calls/v1","event":"end","ts":"2026-01-01T00:00:01Z","call_id":"{}","prompt_tokens":{},"duration_ms":{},{},)"
        R"("completion_tokens":{},"reasoning_tokens":{},"reasoning_tokens_source":"usage","content_tokens":{},"ttft_ms":{},"ttfr_ms":{},)"
        R"("last_token_ms":{},"max_tokens_reserved":2048,"model":"qwen3-8b","mode":"local","provider":"local","cached":{},"cache_key":"{:032x}"}})"
        "\n",
        id, 880 + i % 300, 800 + i % 5000, outcome, 300 + i % 200, i % 7 == 0 ? 0 : 40 + i % 100, 200 + i % 150,
        100 + i % 90, 60 + i % 70, 700 + i % 4000, i % 13 == 0 ? "true" : "false", (unsigned)i * 2654435761u);
    out += fmt::format(
        R"({{"schema":"llm-calls/v1","event":"counts","call_id":"{}","input":{{"docs":{}}},"output":{{"facts":{},"entities":{}}}{}}})"
        "\n",
        id, 1 + i % 3, i % 17 == 0 ? 0 : 3 + i % 5, i % 4, fail && i % 40 == 19 ? R"(,"parse_error":true)" : "");
  }
  return out;
}

const std::filesystem::path& log_folder() {
  static std::filesystem::path dir = [] {
    auto d = bench_home().run();
    qm::bench::BenchHome::write(d / "llm-calls.jsonl", make_log());
    return d;
  }();
  return dir;
}

uint64_t log_bytes() {
  struct stat st {};
  ::stat((log_folder() / "llm-calls.jsonl").c_str(), &st);
  return static_cast<uint64_t>(st.st_size);
}

// The reference's seconds for the log, the median of three runs (without interpreter start-up).
double python_reference_seconds() {
  static double seconds = [] {
    std::string cmd = fmt::format("python3 {}/bench/reference_parse.py {}", qm::bench::source_dir(),
                                  (log_folder() / "llm-calls.jsonl").string());
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
      FILE* p = ::popen(cmd.c_str(), "r");
      double s = 0;
      long parsed = 0;
      if (p && std::fscanf(p, "%lf %ld", &s, &parsed) == 2) runs.push_back(s);
      if (p) ::pclose(p);
    }
    if (runs.empty()) return 0.0;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }();
  return seconds;
}

// How many times faster than the reference one iteration is.
void report_ratio(benchmark::State& state) {
  state.counters["x_python"] =
      benchmark::Counter(python_reference_seconds(), benchmark::Counter::kIsIterationInvariantRate);
}

// Restores the build's thread count when a single-thread benchmark ends.
struct ThreadLimit {
  unsigned saved = qm::work_thread_limit().load();
  explicit ThreadLimit(unsigned n) { qm::work_thread_limit() = n; }
  ~ThreadLimit() { qm::work_thread_limit() = saved; }
};

// The build alone: the object it returns is dropped outside the timing. Argument: the threads
// it may use.
void BM_materialize_llm_stats_from_jsonl(benchmark::State& state) {
  auto dir = log_folder();
  python_reference_seconds();
  ThreadLimit limit(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    qm::Json stats = qm::materialize_llm_stats_from_jsonl(dir);
    benchmark::DoNotOptimize(stats);
    state.PauseTiming();
    if (stats["totals"]["calls"] != kCalls) state.SkipWithError("wrong call count");
    stats = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log_bytes()));
  state.counters["calls"] = kCalls;
  report_ratio(state);
}
BENCHMARK(BM_materialize_llm_stats_from_jsonl)
    ->ArgName("threads")
    ->Arg(4)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(qm::bench::min_time<3000>)
    ->UseRealTime();

// The build and the release of the object, as a cache entry that is replaced costs.
void BM_materialize_llm_stats_and_drop(benchmark::State& state) {
  auto dir = log_folder();
  for (auto _ : state) benchmark::DoNotOptimize(qm::materialize_llm_stats_from_jsonl(dir));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log_bytes()));
}
BENCHMARK(BM_materialize_llm_stats_and_drop)
    ->Unit(benchmark::kMillisecond)
    ->Apply(qm::bench::min_time<3000>)
    ->UseRealTime();

// The reference's own timing, without interpreter start-up.
void BM_python_json_reference(benchmark::State& state) {
  std::string cmd = fmt::format("python3 {}/bench/reference_parse.py {}", qm::bench::source_dir(),
                                (log_folder() / "llm-calls.jsonl").string());
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    double seconds = 0;
    long parsed = 0;
    if (!p || std::fscanf(p, "%lf %ld", &seconds, &parsed) != 2) {
      if (p) ::pclose(p);
      state.SkipWithError("reference failed");
      break;
    }
    ::pclose(p);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log_bytes()));
}
BENCHMARK(BM_python_json_reference)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(qm::bench::iterations<3>);

// The command's reply for a 20,000-call log in a run folder of its own: the first call builds
// the statistics (every cache emptied), a repeated call writes the cached object.
constexpr const char* kReplyRun = "2026-01-02T03-04-05Z-rply";

const std::filesystem::path& reply_folder() {
  static std::filesystem::path dir = [] {
    auto d = bench_home().run().parent_path() / kReplyRun;
    std::string log = make_log();
    // The first 20,000 calls: each call's lines end before the next call's begin line.
    size_t cut = log.find(fmt::format(R"("call_id":"c{:06d}")", kReplyCalls));
    cut = log.rfind('\n', cut) + 1;
    qm::bench::BenchHome::write(d / "run.json", R"({"agent":"app"})");
    qm::bench::BenchHome::write(d / "llm-calls.jsonl", log.substr(0, cut));
    return d;
  }();
  return dir;
}

std::filesystem::path reference_log(int which) {
  return (which == 1 ? reply_folder() : log_folder()) / "llm-calls.jsonl";
}

void BM_read_run_llm_stats_first(benchmark::State& state) {
  reply_folder();
  for (auto _ : state) {
    state.PauseTiming();
    qm::forget_llm_stats();
    state.ResumeTiming();
    std::string reply = qm::write_run_llm_stats(kReplyRun).value();
    benchmark::DoNotOptimize(reply);
    state.counters["reply_MB"] = double(reply.size()) / 1e6;
  }
}
BENCHMARK(BM_read_run_llm_stats_first)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(qm::bench::min_time<2000>);

void BM_read_run_llm_stats_repeated(benchmark::State& state) {
  reply_folder();
  benchmark::DoNotOptimize(qm::write_run_llm_stats(kReplyRun).value());
  for (auto _ : state) benchmark::DoNotOptimize(qm::write_run_llm_stats(kReplyRun).value());
}
BENCHMARK(BM_read_run_llm_stats_repeated)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(qm::bench::min_time<2000>);

void BM_read_run_call_table_first(benchmark::State& state) {
  reply_folder();
  for (auto _ : state) {
    state.PauseTiming();
    qm::forget_llm_stats();
    qm::forget_call_tables();
    state.ResumeTiming();
    std::string reply = qm::write_run_call_table(kReplyRun, qm::CallTableRange{0, 100, false, ""}).value();
    benchmark::DoNotOptimize(reply);
    state.counters["reply_kB"] = double(reply.size()) / 1e3;
  }
}
BENCHMARK(BM_read_run_call_table_first)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(qm::bench::min_time<2000>);

void BM_read_run_call_table_live(benchmark::State& state) {
  reply_folder();
  std::string first = qm::write_run_call_table(kReplyRun, qm::CallTableRange{0, 100, false, ""}).value();
  std::string marker = qm::Json::parse(first)["marker"];
  for (auto _ : state) {
    std::string reply =
        qm::write_run_call_table(kReplyRun, qm::CallTableRange{kReplyCalls * 9 / 20, 60, false, marker}).value();
    benchmark::DoNotOptimize(reply);
    state.counters["reply_kB"] = double(reply.size()) / 1e3;
  }
}
BENCHMARK(BM_read_run_call_table_live)->Unit(benchmark::kMicrosecond)->UseRealTime()->Apply(qm::bench::min_time<2000>);

// A live re-read after the log grew by one line, as while the run is running: the range in view
// with the marker of the last read (the run's table takes the new line, and the reply holds what
// changed since the marker).
void append_begin_line(int n) {
  std::ofstream out(reply_folder() / "llm-calls.jsonl", std::ios::app);
  out << R"({"schema":"llm-calls/v1","event":"begin","call_id":"grown)" << n
      << R"(","stage":"05-actions","category":"05-actions/main","model":"qwen3-8b"})"
      << "\n";
}

std::string marker_of(const std::string& reply) { return qm::Json::parse(reply)["marker"]; }

int grown_lines = 0;

// The run list's polls derive a running run's state; the table takes a run for running from it.
void derive_as_the_run_list_does() { (void)qm::derive_run_state(reply_folder()); }

void BM_read_run_call_table_grown(benchmark::State& state) {
  derive_as_the_run_list_does();
  std::string marker = marker_of(qm::write_run_call_table(kReplyRun, qm::CallTableRange{0, 100, false, ""}).value());
  for (auto _ : state) {
    state.PauseTiming();
    append_begin_line(grown_lines++);
    state.ResumeTiming();
    std::string reply =
        qm::write_run_call_table(kReplyRun, qm::CallTableRange{kReplyCalls * 9 / 20, 60, false, marker}).value();
    state.PauseTiming();
    marker = marker_of(reply);
    state.ResumeTiming();
    state.counters["reply_kB"] = double(reply.size()) / 1e3;
  }
}
BENCHMARK(BM_read_run_call_table_grown)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(qm::bench::min_time<2000>);

// From the line appended to the first re-read whose table holds it (re-reads 1 ms apart): how
// long the table lags behind a growing log.
void BM_read_run_call_table_catches_up(benchmark::State& state) {
  derive_as_the_run_list_does();
  std::string marker = marker_of(qm::write_run_call_table(kReplyRun, qm::CallTableRange{0, 100, false, ""}).value());
  for (auto _ : state) {
    append_begin_line(grown_lines++);
    for (;;) {
      std::string next = marker_of(
          qm::write_run_call_table(kReplyRun, qm::CallTableRange{kReplyCalls * 9 / 20, 60, false, marker}).value());
      if (next != marker) {
        marker = next;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}
BENCHMARK(BM_read_run_call_table_catches_up)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(qm::bench::min_time<2000>);

const std::string kDetailCall = fmt::format("c{:06d}", kReplyCalls * 3 / 5);

// The reference: the log parsed once, line by line, with the project's line parser on one thread,
// every value of the fields the table reads touched (strings' bytes, numbers, booleans, and the
// members of the objects it keeps). Argument: 0 for the 100,000-call log, 1 for the 20,000-call
// log of the first table.
uint64_t touch(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::STRING: {
      std::string_view s(e);
      return s.size() + (s.empty() ? 0 : static_cast<unsigned char>(s[0]));
    }
    case simdjson::dom::element_type::INT64: return static_cast<uint64_t>(int64_t(e));
    case simdjson::dom::element_type::UINT64: return uint64_t(e);
    case simdjson::dom::element_type::DOUBLE: return static_cast<uint64_t>(double(e));
    case simdjson::dom::element_type::BOOL: return bool(e) ? 1 : 0;
    case simdjson::dom::element_type::OBJECT: {
      uint64_t sum = 0;
      for (auto kv : simdjson::dom::object(e)) sum += kv.key.size() + touch(kv.value);
      return sum;
    }
    case simdjson::dom::element_type::ARRAY: {
      uint64_t sum = 0;
      for (auto v : simdjson::dom::array(e)) sum += touch(v);
      return sum;
    }
    default: return 0;
  }
}

std::filesystem::path reference_log(int which);

// The reference's pass over a log's text.
uint64_t parse_and_touch(std::string_view all) {
  qm::JsonLineParser parser;
  uint64_t sum = 0;
  qm::for_each_line(all, [&](std::string_view raw) {
    std::string_view line = qm::trim_unicode(raw);
    if (line.empty()) return;
    auto doc = parser.parse(line);
    simdjson::dom::object obj;
    if (!doc || doc->get_object().get(obj)) return;
    for (auto kv : obj) sum += kv.key.size() + touch(kv.value);
  });
  return sum;
}

void BM_parse_log_reference(benchmark::State& state) {
  const auto path = reference_log(static_cast<int>(state.range(0)));
  auto text = qm::read_padded_utf8(path, uint64_t{1} << 32);
  if (!text) {
    state.SkipWithError("log unreadable");
    return;
  }
  const std::string_view all = qm::view_of(*text);
  for (auto _ : state) benchmark::DoNotOptimize(parse_and_touch(all));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}
BENCHMARK(BM_parse_log_reference)
    ->ArgName("log20k")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Apply(qm::bench::min_time<2000>)
    ->UseRealTime();

// Reads of the 100,000-call log on one thread, each from no table: what read returns is kept
// until the next iteration's caches are emptied.
template <class Read>
void read_cold_on_one_thread(benchmark::State& state, Read read) {
  const std::string run_id = log_folder().filename().string();
  ThreadLimit limit(1);
  for (auto _ : state) {
    state.PauseTiming();
    qm::forget_llm_stats();
    state.ResumeTiming();
    std::string reply = read(run_id);
    benchmark::DoNotOptimize(reply);
    state.counters["reply_MB"] = double(reply.size()) / 1e6;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log_bytes()));
}

// The table and its statistics, read whole: what the whole statistics object is written from
// (records, outcomes, chains, per-stage summary, warnings), with the first rows.
void BM_build_call_table_from_log(benchmark::State& state) {
  read_cold_on_one_thread(state, [](const std::string& id) {
    return qm::write_run_call_table(id, qm::CallTableRange{0, 100, false, ""}).value();
  });
}
BENCHMARK(BM_build_call_table_from_log)->Unit(benchmark::kMillisecond)->Apply(qm::bench::min_time<3000>)->UseRealTime();

// The same one-thread build of the 100,000-call table and the reference, in turn a dozen times,
// each build timed against the reference run just before it: on a machine whose speed drifts
// from one second to the next, the ratio of each pair holds where separate runs do not.
// Counters: the median and the lowest of the ratios, and each side's fastest time.
void BM_build_beside_reference(benchmark::State& state) {
  auto text = qm::read_padded_utf8(reference_log(0), uint64_t{1} << 32);
  if (!text) {
    state.SkipWithError("log unreadable");
    return;
  }
  const std::string_view all = qm::view_of(*text);
  const std::string run_id = log_folder().filename().string();
  ThreadLimit limit(1);
  std::vector<double> ratios, references, builds;
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (auto _ : state) {
    for (int pair = 0; pair < 12; ++pair) {
      const auto started = Clock::now();
      benchmark::DoNotOptimize(parse_and_touch(all));
      const double reference = seconds(Clock::now() - started);
      qm::forget_llm_stats();
      const auto build_started = Clock::now();
      benchmark::DoNotOptimize(qm::write_run_call_table(run_id, qm::CallTableRange{0, 100, false, ""}).value());
      const double build = seconds(Clock::now() - build_started);
      references.push_back(reference);
      builds.push_back(build);
      ratios.push_back(build / reference);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["build_per_reference"] = ratios[ratios.size() / 2];
  state.counters["lowest_ratio"] = ratios.front();
  state.counters["reference_ms"] = *std::min_element(references.begin(), references.end()) * 1e3;
  state.counters["build_ms"] = *std::min_element(builds.begin(), builds.end()) * 1e3;
}
BENCHMARK(BM_build_beside_reference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole statistics as the command writes them: the table built and every record written.
void BM_write_llm_stats_from_log(benchmark::State& state) {
  read_cold_on_one_thread(state, [](const std::string& id) { return qm::write_run_llm_stats(id).value(); });
}
BENCHMARK(BM_write_llm_stats_from_log)->Unit(benchmark::kMillisecond)->Apply(qm::bench::min_time<3000>)->UseRealTime();

// The whole statistics of the 100,000-call log as a value, from a table already built: what
// materialize_llm_stats_from_jsonl spends beyond the build, the value's construction alone.
void BM_stats_value_from_the_table(benchmark::State& state) {
  qm::llm_stats_detail::FollowedCallTable followed;
  const int fd = qm::open_folder_handle(log_folder());
  followed.follow(log_folder(), fd);
  qm::close_folder_handle(fd);
  for (auto _ : state) {
    qm::Json value = qm::llm_stats_detail::stats_value(followed.table());
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    value = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log_bytes()));
}
BENCHMARK(BM_stats_value_from_the_table)
    ->Unit(benchmark::kMillisecond)
    ->Apply(qm::bench::min_time<3000>)
    ->UseRealTime();

// Resident memory of one 20,000-call table (kept for the run's next reads) against the size of
// its log.
int64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return int64_t(resident) * int64_t(::sysconf(_SC_PAGESIZE));
}

void BM_call_table_resident_memory(benchmark::State& state) {
  reply_folder();
  struct stat st {};
  ::stat((reply_folder() / "llm-calls.jsonl").c_str(), &st);
  for (auto _ : state) {
    qm::forget_llm_stats();
    qm::give_back_free_memory();
    const int64_t before = resident_bytes();
    benchmark::DoNotOptimize(qm::write_run_call_table(kReplyRun, qm::CallTableRange{0, 100, false, ""}).value());
    qm::give_back_free_memory();
    const int64_t after = resident_bytes();
    state.counters["table_MB"] = double(after - before) / 1e6;
    state.counters["log_MB"] = double(st.st_size) / 1e6;
    state.counters["table_per_log"] = double(after - before) / double(st.st_size);
  }
}
BENCHMARK(BM_call_table_resident_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_read_run_call_detail(benchmark::State& state) {
  reply_folder();
  for (auto _ : state) benchmark::DoNotOptimize(qm::write_run_call_detail(kReplyRun, kDetailCall).value());
}
BENCHMARK(BM_read_run_call_detail)->Unit(benchmark::kMicrosecond)->UseRealTime()->Apply(qm::bench::min_time<1000>);

// A cache hit, as the run listing sees it on every refresh.
void BM_materialize_llm_stats_cached_hit(benchmark::State& state) {
  auto dir = log_folder();
  qm::materialize_llm_stats_cached(dir);
  for (auto _ : state) benchmark::DoNotOptimize(qm::materialize_llm_stats_cached(dir));
}
BENCHMARK(BM_materialize_llm_stats_cached_hit)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return qm::bench::run_with_the_apps_allocator(argc, argv); }

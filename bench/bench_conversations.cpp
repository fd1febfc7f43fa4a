// Conversations at 60 conversations of 20 turns each.
//
// BM_ListConversations: chatbot_list_conversations as the page calls it (warm: what earlier
// calls learnt is kept; first: every cache emptied), beside its reference
// BM_PythonReadsEveryTranscript: Python reading and parsing every transcript once (json.load in a
// loop, interpreter start-up left out).
// BM_SaveConversation/<count>: one chatbot_save_conversation of a 20-turn state with <count>
// conversations on disk; /60 is measured beside /1.
#include <stdio.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include "chat/conversations.hpp"
#include "platform/json.hpp"

namespace {

namespace fs = std::filesystem;

// Turns in every transcript written to disk and in the state each save writes.
constexpr int kTurns = 20;

// Every turn gets the same size: three resources and one sentence repeated three times as its
// answer; ids run from 1 and timestamps step 60,000 ms apart.
qm::Json conversation_state(int turns) {
  qm::Json list = qm::Json::array();
  for (int i = 0; i < turns; ++i) {
    qm::Json resources = qm::Json::array();
    for (int n = 1; n <= 3; ++n)
      resources.push_back({{"index", n},
                           {"kind", "chunk"},
                           {"record_id", "garden@" + std::to_string(n * 40)},
                           {"label", "sentence " + std::to_string(n)}});
    std::string answer;
    for (int r = 0; r < 3; ++r)
      answer += "From your data: Ana talked about the garden project [1]. You walked to the river [2]. ";
    list.push_back({{"id", i + 1},
                    {"q", "Question " + std::to_string(i) + " about the garden and the river walks?"},
                    {"a", answer},
                    {"ts", 1767225600000LL + i * 60000LL},
                    {"status", "done"},
                    {"lookupLog", {"garden"}},
                    {"durationMs", 1500},
                    {"resources", resources}});
  }
  return {{"open", true}, {"turns", list}};
}

struct ChatHome {
  fs::path home;
  std::vector<std::string> ids;
};

// Builds one home per conversation count on its first request, then reuses it; every call points
// HOME at the returned home.
ChatHome& chat_home(int conversations) {
  static std::map<int, ChatHome> homes;
  // fresh is true only on a count's first request; std::map keeps the returned reference valid as
  // other counts are added.
  auto [it, fresh] = homes.try_emplace(conversations);
  ChatHome& h = it->second;
  if (fresh) {
    std::string tmpl = "/tmp/qm-bench-chats-XXXXXX";
    h.home = mkdtemp(tmpl.data());
    // One exit handler, registered with the first home, removes every home pushed onto this list,
    // ignoring errors through error_code.
    static std::vector<fs::path> made;
    if (made.empty())
      std::atexit([] {
        std::error_code ec;
        for (const auto& p : made) fs::remove_all(p, ec);
      });
    made.push_back(h.home);
    const qm::Json state = conversation_state(kTurns);
    for (int c = 0; c < conversations; ++c) {
      char name[64];
      // For c = 61 this gives 2026-01-02T10-01-00Z-c061: the day steps every 60 conversations and
      // the minute runs 0 to 59 within it.
      snprintf(name, sizeof name, "2026-01-%02dT10-%02d-00Z-c%03d", 1 + c / 60, c % 60, c);
      qm::Json stored = state;
      stored["short_id"] = "c" + std::to_string(100 + c);
      setenv("HOME", h.home.c_str(), 1);
      (void)qm::write_convo_transcript(name, stored);
      // The id keeps the first 20 characters, the timestamp part: 2026-01-02T10-01-00Z for c = 61,
      // without the -c061 suffix.
      h.ids.push_back(std::string(name).substr(0, 20));
    }
  }
  setenv("HOME", h.home.c_str(), 1);
  return h;
}

void BM_ListConversations(benchmark::State& state) {
  chat_home(60);
  // Argument 1 empties the metadata cache before every timed call; argument 0 keeps it.
  const bool first = state.range(0) == 1;
  // An untimed listing first, so warm iterations begin with what it stored.
  benchmark::DoNotOptimize(qm::chatbot_list_conversations());
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      qm::forget_conversation_meta();
      state.ResumeTiming();
    }
    auto list = qm::chatbot_list_conversations();
    // 60 matches the home built above; a missing list or another count fails the run.
    if (!list || list->size() != 60) state.SkipWithError("wrong conversation count");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListConversations)->ArgName("first")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonReadsEveryTranscript(benchmark::State& state) {
  ChatHome& h = chat_home(60);
  // The script times each pass itself and prints its seconds on one line, so start-up and the pipe
  // stay out of the figure.
  const std::string script = "import glob, json, sys, time\n"
                             "files = sorted(glob.glob(sys.argv[1] + '/.quillmere/chats/*/transcript.json'))\n"
                             "for _ in range(int(sys.argv[2])):\n"
                             "    t = time.perf_counter()\n"
                             "    for f in files:\n"
                             "        with open(f) as fh: json.load(fh)\n"
                             "    print(time.perf_counter() - t, flush=True)\n";
  // The script goes through an environment variable to avoid shell escaping; max_iterations passes
  // give one printed line per loop iteration.
  std::string command =
      "python3 -c \"$QM_BENCH_SCRIPT\" '" + h.home.string() + "' " + std::to_string(state.max_iterations);
  setenv("QM_BENCH_SCRIPT", script.c_str(), 1);
  FILE* child = popen(command.c_str(), "r");
  if (!child) {
    state.SkipWithError("python3 could not be started");
    return;
  }
  char line[64];
  for (auto _ : state) {
    // fgets blocks until Python has finished the next pass; end of output before the loop ends
    // stops the benchmark with an error.
    if (!fgets(line, sizeof line, child)) {
      state.SkipWithError("python3 ended early");
      break;
    }
    state.SetIterationTime(std::strtod(line, nullptr));
  }
  pclose(child);
}
BENCHMARK(BM_PythonReadsEveryTranscript)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Apply(qm::bench::iterations<200>);

void BM_SaveConversation(benchmark::State& state) {
  // The argument is the number of conversations on disk; /1 and /60 each get their own home.
  ChatHome& h = chat_home(static_cast<int>(state.range(0)));
  qm::Json page_state = conversation_state(kTurns);
  // Every iteration saves the same state over the same first conversation.
  const std::string id = h.ids.front();
  for (auto _ : state) {
    if (!qm::chatbot_save_conversation(id, page_state)) state.SkipWithError("the save failed");
  }
}
BENCHMARK(BM_SaveConversation)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qm::bench::run_with_the_apps_allocator(argc, argv); }

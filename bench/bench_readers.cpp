// Readers over large runs: read_run_facts over 50,000 facts and list_run_tree over 2,000 entities.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "results/fact_readers.hpp"
#include "results/run_tree.hpp"

namespace {

using qm::bench::bench_home;
using qm::bench::BenchHome;

// Both sizes come from sized(): 50,000 facts and 2,000 entities for a measurement, 100 and 20 in
// the smoke mode, so the fact-count check below compares against whichever was chosen.
const int kFacts = qm::bench::sized(50000, 100);
const int kEntities = qm::bench::sized(2000, 20);

void make_facts() {
  // The static lambda runs once per process, so the first benchmark needing facts writes them into
  // the shared bench_home() run folder and later ones reuse the files.
  static bool done = [] {
    const char* topics[] = {"health", "work", "family", "friends", "money", "home", "learning", "travel"};
    for (int t = 0; t < 8; ++t) {
      std::string text;
      // Fact i goes to topic file i % 8: with 100 facts, topics 0 to 3 get 13 lines and topics 4
      // to 7 get 12, together exactly kFacts.
      for (int i = t; i < kFacts; i += 8) {
        // Each line varies with i: "event" when i % 3 is 0, confidence 0.60 to 0.94, a journal
        // file digit 1 to 9, offset i * 7 % 90000 and a six-digit call id; i = 5 gives a "fact" at
        // 0.65, offset 35, "c000005".
        text += fmt::format(
            R"({{"type":"{}","summary":"Went running in the park with Ada before breakfast, note {}.","confidence":0.{},)"
            R"("occurred_at":"2026-03-02","topics":["{}"],"tags":["running","park"],)"
            R"("entities":[{{"entity":{{"name":"Ada","entity_type":"person"}},"name":"Ada","type":"person","role":"friend"}}],)"
            R"("evidence":[{{"text":"Went running in the park with Ada before breakfast.","approximate":false,)"
            R"("file_path":"journal/2026-03-0{}","file_offset":{},"file_length":52}}],"source_call_id":"c{:06d}"}})"
            "\n",
            i % 3 == 0 ? "event" : "fact", i, 60 + i % 35, topics[t], 1 + i % 9, i * 7 % 90000, i);
      }
      BenchHome::write(bench_home().run() / "stages/01-extraction/facts" / (std::string(topics[t]) + ".jsonl"), text);
    }
    return true;
  }();
  (void)done;
}

void make_entities() {
  static bool done = [] {
    const char* types[] = {"person", "place", "organization", "project"};
    auto dir = bench_home().run() / "stages/02-entities/entities";
    for (int i = 0; i < kEntities; ++i) {
      std::string text;
      // Every third entity is written as 1 + i % 5 mention lines; the rest as one canonical
      // record, so both entity layouts are read.
      if (i % 3 == 0) {
        for (int m = 0; m < 1 + i % 5; ++m)
          text += fmt::format(R"({{"name":"Entity {}","entity_type":"{}","topic":"work","fact_summary":"mention {}"}})"
                              "\n",
                              i, types[i % 4], m);
      } else {
        std::string refs;
        // Builds 1 + i % 20 references such as ["work",0],["work",1], a comma before all but the
        // first.
        for (int r = 0; r < 1 + i % 20; ++r) refs += fmt::format("{}[\"work\",{}]", r ? "," : "", r);
        text = fmt::format(R"({{"canonical_id":"entity-{}","canonical_name":"entity {}","entity_type":"{}",)"
                           R"("aliases":[],"evidence_fact_refs":[{}]}})"
                           "\n",
                           i, i, types[i % 4], refs);
      }
      BenchHome::write(dir / fmt::format("entity-{}.jsonl", i), text);
    }
    return true;
  }();
  (void)done;
}

void BM_read_run_facts_50k(benchmark::State& state) {
  make_facts();
  for (auto _ : state) {
    auto facts = qm::read_run_facts(qm::bench::kBenchRunId).value();
    // SkipWithError marks the run failed, which CheckedReporter turns into a failing exit of the
    // program.
    if (facts.size() != static_cast<std::size_t>(kFacts)) state.SkipWithError("wrong fact count");
    benchmark::DoNotOptimize(facts);
  }
  // Counting kFacts per iteration makes the reported rate facts per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * kFacts);
}
BENCHMARK(BM_read_run_facts_50k)->Unit(benchmark::kMillisecond);

// The command's whole reply: records and their JSON.
void BM_read_run_facts_50k_json(benchmark::State& state) {
  make_facts();
  for (auto _ : state) {
    qm::Json out = qm::Json::array();
    // Measures the command's whole reply: reading, turning each record into JSON, and dumping the
    // array to one string.
    for (const auto& f : std::vector<qm::FactRecord>(qm::read_run_facts(qm::bench::kBenchRunId).value()))
      out.push_back(qm::to_json(f));
    benchmark::DoNotOptimize(out.dump());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFacts);
}
BENCHMARK(BM_read_run_facts_50k_json)->Unit(benchmark::kMillisecond);

void BM_list_run_tree_2k_entities(benchmark::State& state) {
  make_facts();
  // The tree reads the facts as well as the entities, so both fixtures are written first.
  make_entities();
  for (auto _ : state) {
    auto tree = qm::list_run_tree(qm::bench::kBenchRunId).value();
    benchmark::DoNotOptimize(tree);
  }
  // Counting kEntities per iteration makes the rate entities per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * kEntities);
}
BENCHMARK(BM_list_run_tree_2k_entities)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qm::bench::run_with_the_apps_allocator(argc, argv); }

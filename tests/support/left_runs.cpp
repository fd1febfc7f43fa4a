/*
 * Fakes what an earlier launch leaves behind: a sleeping process whose command line and
 * environment look like a run's engine, and a run folder marked running whose log may record that
 * process's pid.
 */
#include "support/left_runs.hpp"

#include "support/temp_home.hpp"

namespace qm::testing {

Result<ChildProcess> spawn_orphan_engine(const std::string& run_name) {
  SpawnSpec spec;
  spec.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(60)", "engine.runner"};
  spec.env_set = {{"QUILLMERE_RUN_NAME", run_name}};
  return spawn_process(spec);
}

void write_running_run(const std::filesystem::path& dir, std::optional<int64_t> pid) {
  write_text(dir / "run.json", R"({"agent":"app","status":"running"})");
  write_text(dir / "llm-calls.jsonl",
             pid ? R"({"event":"cycle_start","ts":"2026-01-01T00:00:00Z","pid":)" + std::to_string(*pid) + "}\n"
                 : std::string());
}

}  // namespace qm::testing

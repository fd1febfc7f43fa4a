#pragma once
// Runs an earlier launch left behind, for the tests of start-up repair.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace qm::testing {

// A process that passes for the engine of the named run (its command line runs "engine.runner",
// its environment names the run) and sleeps for a minute: an orphan of an earlier launch.
Result<ChildProcess> spawn_orphan_engine(const std::string& run_name);
// A run folder left "running": its "run.json", and an event log holding one cycle_start that
// records pid (an empty log when there is none).
void write_running_run(const std::filesystem::path& dir, std::optional<int64_t> pid);

}  // namespace qm::testing

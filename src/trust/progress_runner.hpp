#pragma once
// Runs one module of the engine package with the bundled Python runtime and streams every line
// it prints to the page as an event while it runs; standard error is kept for the failure report.
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "trust/child_output.hpp"

namespace qm {

struct ProgressRun {
  std::string module;  // "engine.setup_local"
  std::string event;   // "setup-progress"
  std::string label;   // prefixes log lines and names the run in error texts
  std::vector<std::string> args;
};

// Runs the module to its end. Each standard-output line is emitted as a JSON string; an
// unsuccessful exit emits a failure report and fails with "<label> failed (exit Some(n))".
Status stream_python_progress(EventSink& events, const ProgressRun& run);

}  // namespace qm

#pragma once
// Developer timing lines along the way from a run request to the engine's first output,
// switched on by the configuration key "dev_tracing".
#include <string_view>

namespace qm {

void ltrace_backend(std::string_view label);
void record_dev_trace(std::string_view line);
// Whether the first backend trace has fixed the time origin (tests).
bool dev_tracing_t0_set();

}  // namespace qm

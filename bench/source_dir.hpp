#pragma once
// The source tree the benchmarks were built from (for the reference scripts beside them), as the
// build folder was configured; defined in a source the build generates, compiled alone.

namespace qm::bench {

const char* source_dir();

}  // namespace qm::bench

/*
 * Builds the strace prefix for HeadlessClient: child processes followed, trace output discarded,
 * tracing limited to the given paths, and the listed calls failed with the given errno, from the
 * when-th call on if given.
 */
#include "support/failing_calls.hpp"

namespace qm::testing {

std::vector<std::string> failing(const std::vector<std::filesystem::path>& paths, const std::string& calls,
                                 const std::string& error, const std::string& when) {
  std::vector<std::string> argv = {kStrace, "-f", "-qq", "-o", "/dev/null"};
  for (const auto& p : paths) argv.insert(argv.end(), {"-P", p.string()});
  argv.insert(argv.end(), {"-e", "trace=" + calls, "-e",
                           "inject=" + calls + ":error=" + error + (when.empty() ? "" : ":when=" + when)});
  return argv;
}

}  // namespace qm::testing

#pragma once
// The headless driver with one kind of system call failing on chosen paths: it runs under strace,
// which makes those calls fail (`-P PATH -e inject=CALL:error=ERRNO`), as a descriptor limit, a worn
// disk or a stick pulled out make them fail on a user's machine.
#include <filesystem>
#include <string>
#include <vector>

namespace qm::testing {

inline constexpr const char* kStrace = "/usr/bin/strace";

// The command line that runs the driver with every call of `calls` (a comma-separated list) on one
// of `paths` failing with `error` (from the when-th call on, when given).
std::vector<std::string> failing(const std::vector<std::filesystem::path>& paths, const std::string& calls,
                                 const std::string& error, const std::string& when = "");

}  // namespace qm::testing

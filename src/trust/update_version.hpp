#pragma once
// Release versions "X.Y.Z" with an optional pre-release ("-rc.1") and build suffix ("+abc"),
// ordered by semantic-versioning precedence: a pre-release comes before its release.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct ReleaseVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
};

// Nothing when the text is not a version. A leading "v" is accepted.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Negative, zero or positive as a is older than, as old as, or newer than b (build suffixes
// are ignored).
int compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace qm

#pragma once
// A release manifest: {"version", "notes", "pub_date", "platforms": {"<os>-<arch>": {"url",
// "signature"}}}, the signature being the text of the archive's minisign signature file.
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qm {

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // of this platform's archive
  std::string signature;  // of this platform's archive
};

// The platform key of this build, e.g. "linux-x86_64".
const char* update_platform_key();

Result<UpdateManifest> parse_update_manifest(std::string_view text);

}  // namespace qm

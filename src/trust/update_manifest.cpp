/*
 * Turns the release manifest's text into its version, its optional notes, and the url and
 * signature of the entry for this build's platform key, which is fixed at compile time from the
 * processor architecture. Each required field that is missing or of the wrong JSON type has its
 * own error text naming the platform key.
 */
#include "trust/update_manifest.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"

namespace qm {

// An x86-64 build reads platforms["linux-x86_64"]; an architecture not listed here looks up
// "linux-unknown".
const char* update_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  std::string err;
  auto doc = parse_json(text, &err);
  if (!doc || !doc->is_object())
    return Err{"the release manifest is not a JSON object" + (err.empty() ? "" : ": " + err)};
  UpdateManifest m;
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_string()) return Err{"the release manifest has no \"version\" text"};
  m.version = version->get<std::string>();
  // Notes that are absent or not a string leave notes empty rather than failing the parse.
  if (auto notes = doc->find("notes"); notes != doc->end() && notes->is_string()) m.notes = notes->get<std::string>();
  const char* key = update_platform_key();
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(key)) {
    return Err{fmt::format("the release manifest offers no build for {}", key)};
  }
  // The key's presence was checked just above, so this reads the existing entry.
  const Json& entry = (*platforms)[key];
  if (!entry.is_object()) return Err{fmt::format("the release manifest's entry for {} is not an object", key)};
  auto url = entry.find("url");
  auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string())
    return Err{fmt::format("the release manifest's entry for {} has no \"url\"", key)};
  if (signature == entry.end() || !signature->is_string()) {
    return Err{fmt::format("the release manifest's entry for {} has no \"signature\"", key)};
  }
  m.url = url->get<std::string>();
  m.signature = signature->get<std::string>();
  return m;
}

}  // namespace qm
